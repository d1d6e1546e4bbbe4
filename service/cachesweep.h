// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tnsvc {

// Cache folders that hold no downloaded byte are left by torrents that were looked up but
// never watched, by downloads the cache budget removed, and by earlier versions, which made
// a folder for every torrent they added. They go when their torrent leaves the session and
// at start.

// True when no file below `folder` holds a byte. Symbolic links are not followed; a folder
// that cannot be read counts as holding data.
bool HoldsNoData(const std::string &folder);

// Removes `folder` when it holds no data. True when it is gone (or was never there).
bool RemoveFolderWithoutData(const std::string &folder);

// Every folder of `cacheDir` named by an info-hash that holds no data goes; anything else
// stays. Returns how many went.
std::size_t SweepCacheFolders(const std::string &cacheDir);

// Whether a torrent in the session was only looked up and can leave it: nothing was ever
// read from it and nobody has asked for it for `keep`, nor within the metadata wait, so a
// lookup still waiting for its answer is not cut short.
bool LookupExpired(bool everRead, std::chrono::steady_clock::time_point lastAsked,
                   std::chrono::steady_clock::time_point now, std::chrono::seconds keep,
                   std::chrono::seconds metadataWait);

} // namespace tnsvc
