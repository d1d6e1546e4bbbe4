// SPDX-License-Identifier: GPL-3.0-or-later
#include "servicesecret.h"

#include "atomicfile.h"
#include "hex.h"
#include "textutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tnsvc {

namespace {

// Lets a request show that its sender knows the service's secret. ProofFor derives an HMAC-SHA256
// from the secret and the request target, HeaderFor wraps it in a header line, and Proves computes
// it again to compare. SameText checks the sizes first because CRYPTO_memcmp reads the same length
// from both; its time does not depend on where the texts differ.
bool SameText(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

ServiceSecret::ServiceSecret(const std::string &chosen) : value_(chosen.empty() ? RandomHex(32) : chosen) {}

std::string ServiceSecret::ProofFor(std::string_view target) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const std::string message = "proof for " + std::string(target);
    HMAC(EVP_sha256(), value_.data(), static_cast<int>(value_.size()),
         reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &length);
    // Only the first 20 of the MAC's 32 bytes are used, giving "t" and 40 hex digits.
    return "t" + tarnview::HexEncode(std::string(reinterpret_cast<const char *>(mac), 20), tarnview::HexCase::Lower);
}

std::string ServiceSecret::HeaderFor(std::string_view target) const
{
    return std::string(kProofHeader) + ": " + ProofFor(target);
}

bool ServiceSecret::Proves(const http::Request &req) const
{
    const std::vector<std::string> values = req.headers.GetAll(kProofHeader);
    // A missing header and a repeated one both prove nothing.
    if (values.size() != 1)
        return false;
    return SameText(values.front(), value_) || SameText(values.front(), ProofFor(req.target));
}

Result<void> ServiceSecret::Save(const std::string &dataDir, int port) const
{
    return ReplaceFile(dataDir + "/" + kSecretFileName, std::to_string(port) + " " + value_ + "\n");
}

} // namespace tnsvc
