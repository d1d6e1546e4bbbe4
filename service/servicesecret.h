// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/message.h"
#include "result.h"

#include <string>
#include <string_view>

namespace tnsvc {

// The header that proves a request comes from this service itself (its probe, its converter,
// its subtitle fetcher) or from the program that shares its data folder. Pages never see it.
inline constexpr char kProofHeader[] = "X-Tarnview-Proof";
// Where the service leaves its secret for the program: "<port> <secret>\n", readable by its
// user only, written anew at every start.
inline constexpr char kSecretFileName[] = "service-secret";

// A secret made afresh for each run of the service.
class ServiceSecret {
public:
    // `chosen`: a secret the service's starter chose (empty: a new random one).
    explicit ServiceSecret(const std::string &chosen = {});

    // The header line ("Name: value") for a request of exactly `target` (path and query as
    // sent): it proves that one request and no other, so a command line that shows it gives
    // nothing else away.
    std::string HeaderFor(std::string_view target) const;
    // True when the request carries the secret itself or the proof for its own target.
    bool Proves(const http::Request &req) const;
    // Writes the secret for the program into `dataDir` (atomically, mode 0600).
    Result<void> Save(const std::string &dataDir, int port) const;

private:
    std::string ProofFor(std::string_view target) const;

    std::string value_;
};

} // namespace tnsvc
