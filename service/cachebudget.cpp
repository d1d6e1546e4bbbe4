// SPDX-License-Identifier: GPL-3.0-or-later
#include "cachebudget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>

namespace tnsvc {

namespace {

// Measures what each cache folder takes on the disk and picks the ones to give up when the sum
// passes a cap. MeasureCacheFolders supplies the sizes and modification times, TouchFolder renews
// such a time, and FoldersOverBudget sorts by it; it returns names and deletes nothing itself. The
// two statvfs readers report on the file system as a whole.
std::int64_t DiskUsage(const std::string &folder)
{
    std::int64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        // st_blocks counts allocated units of 512 bytes, so a sparse file costs what it occupies,
        // not its length. lstat keeps the targets of symbolic links out.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<std::int64_t>(st.st_blocks) * 512;
    }
    return total;
}

} // namespace

std::vector<CacheFolder> MeasureCacheFolders(const std::string &cacheDir)
{
    std::vector<CacheFolder> folders;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(cacheDir, ec)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        folders.push_back({entry.path().filename().string(), DiskUsage(entry.path().string()),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec});
    }
    return folders;
}

std::vector<std::string> FoldersOverBudget(std::vector<CacheFolder> folders, std::int64_t capBytes,
                                           const std::function<bool(const std::string &)> &keep)
{
    std::int64_t total = 0;
    for (const CacheFolder &f : folders)
        total += f.bytes;
    std::vector<std::string> out;
    if (total <= capBytes)
        return out;
    // Equal stamps are ordered by name, so the same folders give the same choice each time.
    std::sort(folders.begin(), folders.end(), [](const CacheFolder &a, const CacheFolder &b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.name < b.name;
    });
    for (const CacheFolder &f : folders) {
        if (total <= capBytes)
            break;
        // A kept folder still counts in the total. With a cap of 10 and sizes 6 (kept), 5 and 4,
        // oldest first, the 5 goes and 10 remain.
        if (keep && keep(f.name))
            continue;
        out.push_back(f.name);
        total -= f.bytes;
    }
    return out;
}

void TouchFolder(const std::string &folder) { ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0); }

std::int64_t FreeDiskBytes(const std::string &folder)
{
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return 0;
    // f_bavail leaves out blocks reserved for privileged users; it is counted in units of
    // f_frsize.
    return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t DiskBytes(const std::string &folder)
{
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
}

} // namespace tnsvc
