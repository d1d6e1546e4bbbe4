// SPDX-License-Identifier: GPL-3.0-or-later
#include "cachesweep.h"

#include "torrentstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace tnsvc {

namespace {

// Deletes cache folders without data and decides when a looked-up torrent has expired.
// SweepCacheFolders hands the direct subfolders named by an info-hash to RemoveFolderWithoutData,
// which asks HoldsNoData before it deletes anything.
bool IsFolder(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool HoldsNoData(const std::string &folder)
{
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return false;
        if (S_ISREG(st.st_mode) && st.st_size > 0)
            return false;
    }
    // An error ends the loop just as the end of the tree does; only `ec` tells a full walk from a
    // broken one.
    return !ec;
}

bool RemoveFolderWithoutData(const std::string &folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || !HoldsNoData(folder))
        return false;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return !ec;
}

std::size_t SweepCacheFolders(const std::string &cacheDir)
{
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(cacheDir, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string path = entry.path().string();
        if (NormalizeInfoHash(name) == name && IsFolder(path) && RemoveFolderWithoutData(path))
            ++removed;
    }
    return removed;
}

bool LookupExpired(bool everRead, std::chrono::steady_clock::time_point lastAsked,
                   std::chrono::steady_clock::time_point now, std::chrono::seconds keep,
                   std::chrono::seconds metadataWait)
{
    // The longer wait decides: with `keep` 5 s and `metadataWait` 20 s, a torrent never read
    // expires once more than 20 s have passed since it was last asked for.
    return !everRead && now - lastAsked > std::max(keep, metadataWait);
}

} // namespace tnsvc
