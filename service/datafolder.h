// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <chrono>
#include <mutex>
#include <string>

namespace tnsvc {

// Makes the data folder (and its parents) with mode 0700, or checks the one that is there:
// it must be a folder of this user. Write access for group or others is taken away, as
// anyone who can write there can swap the service's files. A folder of another user is
// refused.
Result<void> PrepareDataFolder(const std::string &path);

// Whether files can be written in the folder right now (a read-only or full disk cannot).
// The answer is kept a few seconds, so pages may ask on every request.
class FolderWriteCheck {
public:
    explicit FolderWriteCheck(std::string folder) : folder_(std::move(folder)) {}
    // Empty when writing works, else what is wrong, in words.
    std::string Problem();

private:
    std::string folder_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point checkedAt_{};
    bool checked_ = false;
    std::string problem_;
};

} // namespace tnsvc
