// SPDX-License-Identifier: GPL-3.0-or-later
#include "datafolder.h"

#include "atomicfile.h"
#include "config.h"
#include "log.h"
#include "textutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tnsvc {

// Gets the data folder ready, and later tells whether it still takes writes. PrepareDataFolder
// goes from creation through type and owner to mode, and stops at the first failure with an error
// naming the folder. FolderWriteCheck::Problem works apart from it: it tries a real file and keeps
// the outcome for five seconds.
Result<void> PrepareDataFolder(const std::string &path)
{
    if (const Result<void> made = MakeFolders(path); !made)
        return Fail("cannot create the data folder " + path + " (" + made.error() + ")");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail("cannot use the data folder " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Fail("the data folder " + path + " is not a folder");
    if (st.st_uid != ::geteuid())
        return Fail("the data folder " + path + " belongs to another user; refusing to use it");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Drops the write bits of group and others and the file type bits, nothing else: 0775
        // becomes 0755, 01777 becomes 01755.
        const mode_t safe = st.st_mode & 07755;
        if (::chmod(path.c_str(), safe) != 0)
            return Fail("the data folder " + path + " can be written by other users and cannot be fixed: "
                        + std::strerror(errno));
        LogWarning(LogArea::Service, "the data folder " + path
                                         + " could be written by other users; their write access is taken away");
    }
    return {};
}

std::string FolderWriteCheck::Problem()
{
    // Held during the probe too, so callers arriving together wait for one probe and share its
    // answer.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // checkedAt_ starts at the clock's epoch, which could look recent; checked_ forces the first
    // probe.
    if (checked_ && now - checkedAt_ < std::chrono::seconds(5))
        return problem_;
    checked_ = true;
    checkedAt_ = now;
    // A small file written, flushed and removed, as the service writes its own files.
    const std::string probe = folder_ + "/.write-check-" + RandomHex(4);
    const Result<bool> written = CreateFileOnce(probe, std::string(512, 'x'));
    ::unlink(probe.c_str());
    if (written) {
        problem_.clear();
    } else {
        problem_ = "the data folder " + folder_ + " cannot be written (" + written.error() + ")";
    }
    return problem_;
}

} // namespace tnsvc
