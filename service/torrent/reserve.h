// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "torrent/torrent.h"

#include <cstdint>
#include <map>
#include <string>

namespace tnsvc::torrent {

using Torrents = std::map<std::string, Torrent>; // by upper-case v1 hash

// The free space kept on the download's file system, shared by every torrent on it. Guarded
// by the engine's mutex.
class FreeSpaceReserve {
public:
    // `configured`: bytes to keep free, or < 0 for max(1 GiB, 5 % of the disk).
    FreeSpaceReserve(std::string folder, std::int64_t configured) : folder_(std::move(folder)), configured_(configured) {}

    std::int64_t Bytes() const;
    // Free bytes above the reserve (no limit without one).
    std::int64_t Room() const;
    // The missing pieces the torrents may fetch do not fit above it.
    bool Tight(const Torrents &torrents) const;
    // Every download waits in upload mode.
    bool Held() const { return held_; }
    // Looks at the free space: lets through what fits, holds the rest (see Budget).
    void Keep(Torrents &torrents);

private:
    void Budget(Torrents &torrents) const;

    std::string folder_;
    std::int64_t configured_;
    bool held_ = false;
};

} // namespace tnsvc::torrent
