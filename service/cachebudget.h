// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tnsvc {

// One torrent's download folder in <cache>: its name, the disk space its files take and when
// it was last watched (the folder's modification time, in nanoseconds).
struct CacheFolder {
    std::string name;
    std::int64_t bytes = 0;
    std::int64_t stamp = 0;
};

// Walks <cache>; slow on a big cache, so callers hold no lock while it runs.
std::vector<CacheFolder> MeasureCacheFolders(const std::string &cacheDir);

// The folders to remove, least recently watched first, until what is left fits in `capBytes`.
// Folders for which `keep` says true stay whatever their age.
std::vector<std::string> FoldersOverBudget(std::vector<CacheFolder> folders, std::int64_t capBytes,
                                           const std::function<bool(const std::string &)> &keep);

// Marks a folder as watched now.
void TouchFolder(const std::string &folder);

// The space a user may still write on the disk that holds `folder`; 0 when it cannot be told.
std::int64_t FreeDiskBytes(const std::string &folder);
// The size of the file system holding `folder`; 0 when it cannot be told.
std::int64_t DiskBytes(const std::string &folder);

} // namespace tnsvc
