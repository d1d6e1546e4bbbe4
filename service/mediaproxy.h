// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tnsvc {

// Sent as "Via" on every upstream request, so a source that leads back here is noticed.
inline constexpr char kViaMarker[] = "tarnview-service";

struct SourceInfo {
    bool ok = false;
    std::int64_t size = -1; // -1 when the source does not say
    std::string contentType;
    std::string error;
};

// Asks an http(s)/ftp source for its size and type without fetching the body.
SourceInfo ProbeSource(const std::string &url);

// Fetches bytes first..last (inclusive; to the end when `last` is empty) of the source and
// hands them on in chunks. `write` returns false to stop (the reader went away);
// `keepGoing` is polled during the transfer. Returns the number of bytes handed on.
std::uint64_t StreamSource(const std::string &url, std::uint64_t first, std::optional<std::uint64_t> last,
                           const std::function<bool(const char *, std::size_t)> &write,
                           const std::function<bool()> &keepGoing);

// The Content-Type to send: the source's own, or one guessed from the file name.
std::string MediaContentType(const std::string &sourceType, const std::string &fileName);

} // namespace tnsvc
