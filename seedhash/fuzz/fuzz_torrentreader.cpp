// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry: the reader must never crash, hang or read outside the
// input, and it must agree with a second reader written here as plainly as
// possible: the same files accepted, the same info bytes found, the same
// hash. The second reader is recursive and slow, and shares no code with the
// real one, so a wrong rule in either shows up as a disagreement.
#include "torrentreader.h"

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Bencode by the book: one dictionary, canonical integers and string
// lengths, string keys, at most kMaxDepth nested lists and dictionaries,
// exactly one top-level "info" which is a dictionary, and then only ASCII
// white space.
class PlainReader {
public:
    explicit PlainReader(std::string_view in) : m_in(in) {}

    // The info dictionary's bytes, or false when the file is not a torrent.
    bool read(std::string_view &info)
    {
        if (peek() != 'd')
            return false;
        ++m_pos;
        bool haveInfo = false;
        while (peek() != 'e') {
            std::string_view key;
            if (!string(key))
                return false;
            const size_t start = m_pos;
            const bool isInfo = key == "info";
            if (isInfo && (haveInfo || peek() != 'd'))
                return false;
            if (!value(2))
                return false;
            if (isInfo) {
                haveInfo = true;
                info = m_in.substr(start, m_pos - start);
            }
        }
        ++m_pos;
        while (m_pos < m_in.size() && std::string_view(" \t\n\v\f\r").find(m_in[m_pos]) != std::string_view::npos)
            ++m_pos;
        return haveInfo && m_pos == m_in.size();
    }

private:
    // -1 at the end of the input, so that no test below matches it.
    int peek() const { return m_pos < m_in.size() ? static_cast<unsigned char>(m_in[m_pos]) : -1; }
    static bool digit(int c) { return c >= '0' && c <= '9'; }

    // A value at nesting level `depth` (the top-level dictionary is level 1).
    bool value(int depth)
    {
        const int c = peek();
        if (c == 'i')
            return integer();
        if (digit(c)) {
            std::string_view ignored;
            return string(ignored);
        }
        if (c != 'l' && c != 'd')
            return false;
        if (depth > seedhash::kMaxDepth)
            return false;
        ++m_pos;
        while (peek() != 'e') {
            if (peek() == -1)
                return false;
            if (c == 'd') {
                std::string_view key;
                if (!string(key))
                    return false;
            }
            if (!value(depth + 1))
                return false;
        }
        ++m_pos;
        return true;
    }

    bool integer()
    {
        ++m_pos; // 'i'
        std::string digits;
        if (peek() == '-') {
            digits += '-';
            ++m_pos;
        }
        while (digit(peek()))
            digits += m_in[m_pos++];
        if (peek() != 'e')
            return false;
        ++m_pos;
        const std::string_view magnitude = std::string_view(digits).substr(digits[0] == '-' ? 1 : 0);
        if (magnitude.empty())
            return false;
        if (magnitude[0] == '0')
            return digits == "0"; // neither "-0" nor leading zeros
        return true;
    }

    bool string(std::string_view &out)
    {
        std::string digits;
        while (digit(peek()))
            digits += m_in[m_pos++];
        if (digits.empty() || peek() != ':' || (digits[0] == '0' && digits.size() > 1))
            return false;
        ++m_pos;
        // Longer than the input can hold: no need to count further.
        if (digits.size() > 12)
            return false;
        const size_t length = std::stoull(digits);
        if (length > m_in.size() - m_pos)
            return false;
        out = m_in.substr(m_pos, length);
        m_pos += length;
        return true;
    }

    std::string_view m_in;
    size_t m_pos = 0;
};

std::string plainSha1Hex(std::string_view bytes)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

[[noreturn]] void disagree(const char *what)
{
    std::fprintf(stderr, "seedhash fuzzer: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const seedhash::InfoSpan span = seedhash::FindInfoSpan(data, size);
    if (!span.ok() && span.errorOffset > size)
        disagree("error offset outside the input");
    if (span.ok() && (span.offset > size || span.length > size - span.offset))
        disagree("info span outside the input");

    std::string_view info;
    const bool plainOk = PlainReader(input).read(info);
    if (span.ok() != plainOk)
        disagree(plainOk ? "the reader refuses a torrent the plain reader accepts"
                         : "the reader accepts a file the plain reader refuses");
    if (!plainOk)
        return 0;
    if (span.offset != size_t(info.data() - input.data()) || span.length != info.size())
        disagree("the readers find different info bytes");
    if (seedhash::InfoHashOf(input) != plainSha1Hex(info))
        disagree("the info-hash is not the SHA-1 of the info bytes");
    return 0;
}
