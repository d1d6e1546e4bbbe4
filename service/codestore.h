// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <string>
#include <unordered_set>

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
    bool Persistent() const { return persistent_; }

    std::string Issue() const;
    bool IsIssued(const std::string &code) const;

private:
    std::string Sign(const std::string &nonce) const;

    std::string dataDir_;
    std::string key_;
    bool persistent_ = false;
    std::unordered_set<std::string> storedCodes_; // from codes.txt
};

// Well-formed codes are 32 lower-case hex digits.
bool LooksLikePlayerCode(const std::string &text);

} // namespace tnsvc
