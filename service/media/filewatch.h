// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

namespace tnsvc {

// Wakes readers of files that are still being written, from one thread for all of them: a
// reader at the end of what is written so far asks to be woken at the file's next write or
// close (or when it moves or goes) instead of waiting on a thread of its own.
class FileWatch {
public:
    static FileWatch &Instance();
    ~FileWatch();
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;

    // Calls `wake` once, at the next change of the file at `path` (from the watch's thread: it
    // must only schedule). One registration per `key`: a later one replaces it. False when
    // the file cannot be watched (it is gone, or no watch is left).
    bool WakeOnChange(const std::string &path, const void *key, std::function<void()> wake);
    // Forgets the registration of `key`, if any.
    void Forget(const void *key);

private:
    FileWatch();
    struct Impl;
    Impl *d;
};

} // namespace tnsvc
