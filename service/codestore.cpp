// SPDX-License-Identifier: GPL-3.0-or-later
#include "codestore.h"

#include "atomicfile.h"
#include "hex.h"
#include "log.h"
#include "textutil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>

namespace tnsvc {

namespace {

constexpr std::size_t kCodeBytes = 16;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kKeyBytes = 32;
constexpr char kKeyFile[] = "codes.key";
// Keys of other uses can never make a valid code.
constexpr char kPurpose[] = "tarnview player code v1:";

// The key as stored: 64 hex digits and a line end.
bool ParseKey(const std::string &text, std::string &key)
{
    std::string digits = text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
        digits.pop_back();
    return digits.size() == kKeyBytes * 2 && tarnview::HexDecode(digits, key);
}

} // namespace

bool LooksLikePlayerCode(const std::string &text)
{
    if (text.size() != kCodeBytes * 2)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

PlayerCodeStore::PlayerCodeStore(std::string dataDir) : dataDir_(std::move(dataDir)) {}

Result<void> PlayerCodeStore::Load()
{
    // Codes of earlier versions, one per line; a torn last line is just not a code.
    std::ifstream in(dataDir_ + "/codes.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (LooksLikePlayerCode(line))
            storedCodes_.insert(line);
    }

    const std::string keyPath = dataDir_ + "/" + kKeyFile;
    const std::optional<std::string> stored = ReadSmallFile(keyPath, 1024);
    if (stored && ParseKey(*stored, key_)) {
        persistent_ = true;
        return {};
    }
    key_ = RandomBytes(kKeyBytes);
    const std::string text = tarnview::HexEncode(key_, tarnview::HexCase::Lower) + "\n";
    const auto notSaved = [&](const std::string &why) {
        return Fail("cannot save " + keyPath + " (" + why + "): player codes stay valid only until the service ends");
    };
    if (stored) {
        LogWarning(LogArea::Pages, keyPath + " is damaged; a new key makes the codes handed out so far invalid");
        if (const Result<void> replaced = ReplaceFile(keyPath, text); !replaced)
            return notSaved(replaced.error());
        persistent_ = true;
        return {};
    }
    // Two services starting on one folder at once must agree on one key: the first file
    // written wins, and the other reads it.
    const Result<bool> created = CreateFileOnce(keyPath, text);
    if (!created)
        return notSaved(created.error());
    if (!*created) {
        const std::optional<std::string> other = ReadSmallFile(keyPath, 1024);
        std::string otherKey;
        if (!other || !ParseKey(*other, otherKey))
            return notSaved("another copy of the service holds it");
        key_ = otherKey;
    }
    persistent_ = true;
    return {};
}

std::string PlayerCodeStore::Sign(const std::string &nonce) const
{
    const std::string message = kPurpose + nonce;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), mac, &length);
    return std::string(reinterpret_cast<const char *>(mac), kCodeBytes - kNonceBytes);
}

std::string PlayerCodeStore::Issue() const
{
    const std::string nonce = RandomBytes(kNonceBytes);
    return tarnview::HexEncode(nonce + Sign(nonce), tarnview::HexCase::Lower);
}

bool PlayerCodeStore::IsIssued(const std::string &code) const
{
    if (!LooksLikePlayerCode(code))
        return false;
    if (storedCodes_.count(code) != 0)
        return true;
    std::string bytes;
    if (!tarnview::HexDecode(code, bytes))
        return false;
    const std::string tag = Sign(bytes.substr(0, kNonceBytes));
    return CRYPTO_memcmp(tag.data(), bytes.data() + kNonceBytes, tag.size()) == 0;
}

} // namespace tnsvc
