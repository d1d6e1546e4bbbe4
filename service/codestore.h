// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace tnsvc {

// The player codes this service hands out. A code is 16 bytes written as 32 lower-case
// hex digits: 8 random bytes and the first 8 bytes of their HMAC-SHA256 under a key kept
// in the data folder (codes.key). So a browser profile's code stays valid across restarts
// while nothing grows with the number of codes handed out. Codes that earlier versions
// stored one per line in codes.txt stay valid; that file is only read.
class PlayerCodeStore {
public:
    explicit PlayerCodeStore(std::string dataDir);

    // Reads the key, or makes and saves a new one, and reads codes.txt. When the key
    // cannot be saved (a read-only or full data folder) the store still works with a key
    // that lasts until the service ends: the result says why, Persistent() is false.
    Result<void> Load();
    bool Persistent() const;
    // Tries again to save the key that could not be saved (at most every few seconds), so
    // the codes handed out since stay valid after a restart. Should another copy of the
    // service have saved a key meanwhile, new codes are signed with that one, and the
    // codes handed out so far stay valid until this service ends.
    Result<void> SaveKey();

    std::string Issue() const;
    bool IsIssued(const std::string &code) const;

private:
    Result<void> Persist();

    std::string dataDir_;
    std::unordered_set<std::string> storedCodes_; // from codes.txt
    mutable std::mutex mutex_;
    std::vector<std::string> keys_; // the first signs new codes; every one checks them
    bool persistent_ = false;
    std::chrono::steady_clock::time_point lastSave_{};
    std::string saveProblem_;
};

// Well-formed codes are 32 lower-case hex digits.
bool LooksLikePlayerCode(const std::string &text);

} // namespace tnsvc
