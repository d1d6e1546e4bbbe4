// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace tnsvc {

// The player codes this service has handed out. They are kept in a file of the data
// folder, one per line, so that a browser profile's code stays valid across restarts.
class PlayerCodeStore {
public:
    explicit PlayerCodeStore(std::string filePath);

    // Reads the file; a missing file is an empty store. False when it cannot be read.
    bool Load();
    // A fresh random code, recorded before it is returned. Empty when it cannot be saved.
    std::string Issue();
    bool IsIssued(const std::string &code) const;

private:
    std::string filePath_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> codes_;
};

// Well-formed codes are 32 lower-case hex digits.
bool LooksLikePlayerCode(const std::string &text);

} // namespace tnsvc
