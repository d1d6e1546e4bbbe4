// SPDX-License-Identifier: GPL-3.0-or-later
#include "textutil.h"

#include "hex.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace tnsvc {

namespace {

// Converts text between the forms the service meets: percent escapes, base64, UTF-8, HTML and hex,
// plus random bytes from the kernel. The functions keep no state and return new strings. They work
// byte by byte and ignore the locale, and case folding touches ASCII letters only. The UTF-8 check
// and the repair share one sequence decoder, so they agree on what is valid.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

using tarnview::HexDigitValue;

void AppendEscape(std::string &out, unsigned char b)
{
    out += '%';
    out += tarnview::HexDigit(b >> 4, tarnview::HexCase::Upper);
    out += tarnview::HexDigit(b, tarnview::HexCase::Upper);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i)
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80)
        return 1;
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only start overlong forms and 0xF5 upward only values past U+10FFFF, so
    // they are refused as lead bytes, as are stray continuation bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 AF for "/", and values past the Unicode range, such as
    // F4 90 80 80. Two-byte forms need no test, as their lead byte starts at 0xC2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    // Surrogates are halves of UTF-16 pairs and not characters of their own.
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    return len;
}

} // namespace

std::string AsciiLower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = LowerChar(c);
    return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && AsciiLower(s.substr(0, prefix.size())) == AsciiLower(prefix);
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix)
{
    // The size test must come first: with a longer suffix the subtraction would wrap and substr
    // would throw.
    return s.size() >= suffix.size()
        && AsciiLower(s.substr(s.size() - suffix.size())) == AsciiLower(suffix);
}

std::string PercentDecode(std::string_view s, bool formEncoding)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A "%" without two hex digits after it is kept as it stands, so "100%" and "%zz" pass
        // unchanged. Decoding is done once: "%2520" gives "%20", and "%2B" gives "+" even with
        // form encoding.
        if (c == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2]));
            i += 2;
        } else if (c == '+' && formEncoding) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string PercentEncodeComponent(std::string_view s)
{
    std::string out;
    out.reserve(s.size() * 3);
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // Only the unreserved characters of URLs stay. "/" and "&" are escaped too, so this suits
        // a single component and not a whole address; "é" in UTF-8 becomes "%C3%A9".
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-'
            || b == '.' || b == '_' || b == '~')
            out += c;
        else
            AppendEscape(out, b);
    }
    return out;
}

std::string EscapeForWire(std::string_view url)
{
    std::string out;
    out.reserve(url.size());
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        // "%" is left alone so that existing escapes are not escaped twice: "a b%20c" gives
        // "a%20b%20c". Delimiters such as "/", "?" and "&" also stay, so the address keeps its
        // structure.
        if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^'
            || c == '`' || c == '{' || c == '|' || c == '}')
            AppendEscape(out, b);
        else
            out += c;
    }
    return out;
}

std::string Base64UrlEncode(std::string_view bytes)
{
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left over gives two characters and two bytes give three, without "=" padding: "M"
    // becomes "TQ" and "Ma" becomes "TWE".
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16)
            | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> Base64Decode(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A single character left after full groups of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-' || c == '+')
            v = 62;
        else if (c == '_' || c == '/')
            v = 63;
        else
            return std::nullopt;
        // Old bits may shift out at the top, since only the lowest `bits` bits are still wanted.
        // For "TWE" the values 19, 22 and 4 give 0x4D with four bits left, then 0x61 with two
        // left; those last bits are dropped.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

bool IsValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = Utf8SequenceLength(s, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string SanitizeUtf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = Utf8SequenceLength(s, i);
        // Only one byte is skipped, so a valid character right after a bad byte survives. A
        // sequence cut off after two bytes yields two replacement characters, and the result may
        // grow to three times the input.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string HtmlEscape(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Both quote signs are escaped, so the result fits an attribute in either kind of quotes.
        // Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string RandomBytes(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
    // An interrupting signal only causes a retry; other errors throw, so a caller does not get a
    // partly filled string.
    while (filled < bytes) {
        const ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("no random numbers available");
        }
        filled += static_cast<std::size_t>(n);
    }
    return raw;
}

// The argument counts bytes, so the text is twice as long: 16 gives 32 digits.
std::string RandomHex(std::size_t bytes) { return tarnview::HexEncode(RandomBytes(bytes), tarnview::HexCase::Lower); }

} // namespace tnsvc
