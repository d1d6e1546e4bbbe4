// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentreader.h"

#include <vector>

namespace seedhash {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// ASCII white space: space, tab, line feed, vertical tab, form feed, return.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Parses a string at data[pos] ("<length>:<bytes>"): a length in canonical
// decimal (no sign, no leading zero except "0") that fits in what is left.
// On success pos is past the string and [start, start + length) its bytes.
ReadError readString(const unsigned char *data, size_t size, size_t &pos, size_t &start, size_t &length)
{
    size_t p = pos;
    if (p >= size)
        return ReadError::Truncated;
    if (!isDigit(data[p]))
        return ReadError::BadSyntax;
    if (data[p] == '0' && p + 1 < size && isDigit(data[p + 1]))
        return ReadError::BadSyntax;
    size_t value = 0;
    while (p < size && isDigit(data[p])) {
        // Any length beyond the input is a truncation; stopping there also
        // keeps the value far from overflow.
        value = value * 10 + (data[p] - '0');
        if (value > size)
            return ReadError::Truncated;
        ++p;
    }
    if (p >= size)
        return ReadError::Truncated;
    if (data[p] != ':')
        return ReadError::BadSyntax;
    ++p;
    if (value > size - p)
        return ReadError::Truncated;
    start = p;
    length = value;
    pos = p + value;
    return ReadError::None;
}

// Parses an integer at data[pos] ("i<digits>e"): optional minus, at least
// one digit, no leading zero, no "-0". Its value is never needed.
ReadError readInteger(const unsigned char *data, size_t size, size_t &pos)
{
    size_t p = pos + 1; // past 'i'
    if (p < size && data[p] == '-')
        ++p;
    size_t firstDigit = p;
    while (p < size && isDigit(data[p]))
        ++p;
    if (p >= size)
        return ReadError::Truncated;
    if (data[p] != 'e' || p == firstDigit)
        return ReadError::BadSyntax;
    if (data[firstDigit] == '0' && (p - firstDigit > 1 || data[firstDigit - 1] == '-'))
        return ReadError::BadSyntax;
    pos = p + 1;
    return ReadError::None;
}

struct Frame {
    bool dictionary;
    bool expectKey; // dictionaries: the next item is a key
};

} // namespace

InfoSpan FindInfoSpan(const unsigned char *data, size_t size)
{
    InfoSpan result;
    auto fail = [&result](ReadError e, size_t at) {
        result.error = e;
        result.errorOffset = at;
        result.offset = result.length = 0;
        return result;
    };
    if (size == 0)
        return fail(ReadError::Empty, 0);
    if (data[0] != 'd')
        return fail(ReadError::NotADictionary, 0);

    std::vector<Frame> stack;
    stack.reserve(16);
    stack.push_back({true, true});
    size_t pos = 1;
    bool infoKeySeen = false;
    bool infoPending = false; // the last top-level key was "info"
    size_t infoStart = 0;
    bool haveInfo = false;

    // A value at top level just ended at `pos`: close the info span.
    auto valueEnded = [&] {
        Frame &top = stack.back();
        if (top.dictionary)
            top.expectKey = true;
        if (stack.size() == 1 && infoPending) {
            infoPending = false;
            result.offset = infoStart;
            result.length = pos - infoStart;
            haveInfo = true;
        }
    };

    while (!stack.empty()) {
        if (pos >= size)
            return fail(ReadError::Truncated, pos);
        const unsigned char c = data[pos];
        Frame &top = stack.back();

        if (c == 'e') {
            if (top.dictionary && !top.expectKey)
                return fail(ReadError::BadSyntax, pos); // a key without a value
            stack.pop_back();
            ++pos;
            if (!stack.empty())
                valueEnded();
            continue;
        }

        if (top.dictionary && top.expectKey) {
            size_t keyStart = 0, keyLength = 0;
            if (ReadError e = readString(data, size, pos, keyStart, keyLength); e != ReadError::None)
                return fail(e, pos);
            top.expectKey = false;
            if (stack.size() == 1 && keyLength == 4 && data[keyStart] == 'i' && data[keyStart + 1] == 'n' &&
                data[keyStart + 2] == 'f' && data[keyStart + 3] == 'o') {
                if (infoKeySeen)
                    return fail(ReadError::DuplicateInfo, keyStart);
                infoKeySeen = true;
                infoPending = true;
            }
            continue;
        }

        // A value.
        if (stack.size() == 1 && infoPending) {
            if (c != 'd')
                return fail(ReadError::InfoNotDictionary, pos);
            infoStart = pos;
        }
        if (c == 'i') {
            if (ReadError e = readInteger(data, size, pos); e != ReadError::None)
                return fail(e, pos);
            valueEnded();
        } else if (isDigit(c)) {
            size_t s = 0, n = 0;
            if (ReadError e = readString(data, size, pos, s, n); e != ReadError::None)
                return fail(e, pos);
            valueEnded();
        } else if (c == 'l' || c == 'd') {
            if (stack.size() >= size_t(kMaxDepth))
                return fail(ReadError::TooDeep, pos);
            stack.push_back({c == 'd', true});
            ++pos;
        } else {
            return fail(ReadError::BadSyntax, pos);
        }
    }

    // A torrent file is one dictionary. Some tools end it with a line end
    // or a few blanks, which is harmless; any other byte after it means the
    // file is damaged or not what it claims to be.
    while (pos < size && isAsciiSpace(data[pos]))
        ++pos;
    if (pos != size)
        return fail(ReadError::TrailingData, pos);
    if (!haveInfo)
        return fail(ReadError::NoInfo, pos);
    return result;
}

const char *ErrorText(ReadError error)
{
    switch (error) {
    case ReadError::None: return "no error";
    case ReadError::Empty: return "empty file";
    case ReadError::NotADictionary: return "not a torrent (no bencoded dictionary)";
    case ReadError::Truncated: return "truncated torrent";
    case ReadError::BadSyntax: return "malformed bencoding";
    case ReadError::TooDeep: return "nesting too deep";
    case ReadError::TrailingData: return "data after the end of the torrent";
    case ReadError::DuplicateInfo: return "more than one info dictionary";
    case ReadError::NoInfo: return "no info dictionary";
    case ReadError::InfoNotDictionary: return "info is not a dictionary";
    }
    return "unknown error";
}

} // namespace seedhash
