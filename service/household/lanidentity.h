// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <string>

namespace tnsvc {

// The household service's TLS identity: a self-signed certificate and its key, made once and
// kept in the data folder. Programs pin its public key when they pair, so no authority is needed.
struct LanIdentity {
    std::string certificatePem;
    std::string keyPem;
    // SHA-256 of the certificate's public key (SubjectPublicKeyInfo, DER), lower-case hex: what a
    // paired program pins, and what the pairing proof binds.
    std::string fingerprint;
};

// Reads `<dataDir>/lan-certificate.pem` and `lan-key.pem` (0600), or makes them (P-256, ten years).
Result<LanIdentity> LoadOrCreateLanIdentity(const std::string &dataDir);

// The fingerprint of a PEM certificate's public key; empty when it cannot be read.
std::string PublicKeyFingerprint(const std::string &certificatePem);

} // namespace tnsvc
