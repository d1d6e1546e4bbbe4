// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a torrent's info-hash: a validating bencode reader that finds the
// "info" dictionary as its bytes stand in the file, the SHA-1 over them, and
// fetching the file from a path, a file:// URL or an http(s) URL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace seedhash {

enum class ReadError {
    None,
    Empty,          // no bytes at all
    NotADictionary, // the document does not start with a dictionary
    Truncated,      // the input ends inside a value
    BadSyntax,      // a byte where no value may start, a bad integer or length, a non-string key
    TooDeep,        // more nested lists/dictionaries than kMaxDepth
    TrailingData,   // bytes other than ASCII white space after the top-level dictionary
    DuplicateInfo,  // two "info" keys at the top level
    NoInfo,         // no "info" key at the top level
    InfoNotDictionary,
};

// Nesting of lists and dictionaries allowed, the top-level dictionary included.
inline constexpr int kMaxDepth = 256;

struct InfoSpan {
    ReadError error = ReadError::None;
    size_t errorOffset = 0; // where the reader stopped, when error != None
    size_t offset = 0;      // first byte of the info dictionary ('d')
    size_t length = 0;      // up to and including its closing 'e'
    bool ok() const { return error == ReadError::None; }
};

// Checks that `data` is exactly one well-formed bencoded dictionary (ASCII
// white space may follow it) and finds its top-level "info" value, which must
// be a dictionary. The reader
// works without recursion; memory and time are linear in the input.
InfoSpan FindInfoSpan(const unsigned char *data, size_t size);
inline InfoSpan FindInfoSpan(std::string_view bytes)
{
    return FindInfoSpan(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

const char *ErrorText(ReadError error);

// SHA-1 of `size` bytes as 40 lower-case hexadecimal digits.
std::string Sha1Hex(const unsigned char *data, size_t size);

// The info-hash of a torrent held in memory (40 lower-case hex digits), or
// an empty text with `error` set.
std::string InfoHashOf(std::string_view torrent, std::string *error = nullptr);

// Limits for reading a torrent from where a caller points.
inline constexpr size_t kMaxTorrentBytes = 64u * 1024 * 1024;
inline constexpr long kFetchTimeoutSeconds = 20;
inline constexpr long kConnectTimeoutSeconds = 5;

// Asked several times a second while a download runs; true gives it up.
using StopRequest = std::function<bool()>;

// Reads the bytes of a torrent from `source`: an http:// or https:// URL
// (fetched, redirects followed within http/https), a file:// URL (local
// host only, percent-decoded), or else a file path. Regular files only, at
// most kMaxTorrentBytes. False with `error` set on any failure, also when
// `stop` (when given) ended a download.
bool ReadSource(const std::string &source, std::string &bytes, std::string *error = nullptr,
                const StopRequest &stop = {});

// ReadSource followed by InfoHashOf.
std::string InfoHashOfSource(const std::string &source, std::string *error = nullptr,
                             const StopRequest &stop = {});

} // namespace seedhash
