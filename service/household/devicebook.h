// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tnsvc {

// The programs paired with a household service, in `<data>/devices.txt` (0600): one line per
// device, "id <TAB> SHA-256 of its key <TAB> name <TAB> when paired". Keys are never stored,
// only their hashes, so the file gives nobody a way in. The file is read again whenever it
// changes, so a device removed by `tarnview-service --remove-device` is refused at once.
class DeviceBook {
public:
    struct Device {
        std::string id;
        std::string keyHash;
        std::string name;
        std::int64_t pairedAt = 0;
    };
    struct Paired {
        std::string id;
        std::string key; // base64url; handed to the device once, never kept
    };

    explicit DeviceBook(std::string dataDir);

    // The code a person types into the program to pair it: six digits, made when there is none
    // and again after every pairing or after wrong tries. `fresh` tells whether it was just made
    // (so the caller can show it).
    std::string PairingCode(bool *fresh = nullptr);

    // Pairs the device whose proof is HMAC-SHA256(code, "tarnview-pair:" + fingerprint), the
    // fingerprint being the public key the device saw in its TLS session: a device that talked
    // to another machine in between (a machine in the middle) sees another key and cannot prove
    // it. After a wrong proof the code is replaced and pairing waits, 30 s and doubling.
    Result<Paired> Pair(std::string_view proofHex, std::string_view name, std::string_view fingerprint);

    // True for "id:key" of a paired device.
    bool Knows(std::string_view credential);

    std::vector<Device> List();
    // False when there is no such device.
    Result<bool> Remove(std::string_view id);

    // The proof a device sends (also used by the program).
    static std::string PairingProof(std::string_view code, std::string_view fingerprint);

private:
    void ReloadIfChanged();
    Result<void> Save();

    std::string path_;
    std::mutex mutex_;
    std::vector<Device> devices_;
    std::int64_t loadedStamp_ = -1;
    std::string code_;
    int failures_ = 0;
    std::chrono::steady_clock::time_point pausedUntil_{};
};

} // namespace tnsvc
