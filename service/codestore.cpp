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

// The first 8 bytes of the nonce's HMAC-SHA256 under `key`.
std::string Sign(const std::string &key, const std::string &nonce)
{
    const std::string message = kPurpose + nonce;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), mac, &length);
    return std::string(reinterpret_cast<const char *>(mac), kCodeBytes - kNonceBytes);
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
    std::lock_guard lock(mutex_);
    keys_.clear();
    persistent_ = false;
    return Persist();
}

bool PlayerCodeStore::Persistent() const
{
    std::lock_guard lock(mutex_);
    return persistent_;
}

Result<void> PlayerCodeStore::SaveKey()
{
    std::lock_guard lock(mutex_);
    if (persistent_)
        return {};
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSave_ < std::chrono::seconds(5))
        return Fail(saveProblem_);
    lastSave_ = now;
    Result<void> saved = Persist();
    saveProblem_ = saved ? std::string() : saved.error();
    return saved;
}

// Makes the key in the data folder the one that signs, or saves the signing key (a new
// one when there is none) when the folder has none (mutex held).
Result<void> PlayerCodeStore::Persist()
{
    const std::string keyPath = dataDir_ + "/" + kKeyFile;
    const auto notSaved = [&](const std::string &why) {
        saveProblem_ = "cannot save " + keyPath + " (" + why + "): player codes stay valid only until the service ends";
        return Fail(saveProblem_);
    };
    // Two services starting on one folder at once must agree on one key: the first file
    // written wins, and the other reads it on its second round.
    for (int round = 0; round < 2; ++round) {
        const std::optional<std::string> stored = ReadSmallFile(keyPath, 1024);
        std::string key;
        if (stored && ParseKey(*stored, key)) {
            if (keys_.empty() || keys_.front() != key)
                keys_.insert(keys_.begin(), key);
            persistent_ = true;
            return {};
        }
        if (keys_.empty())
            keys_.push_back(RandomBytes(kKeyBytes));
        const std::string text = tarnview::HexEncode(keys_.front(), tarnview::HexCase::Lower) + "\n";
        if (stored) {
            LogWarning(LogArea::Pages, keyPath + " is damaged; a new key makes the codes handed out so far invalid");
            if (const Result<void> replaced = ReplaceFile(keyPath, text); !replaced)
                return notSaved(replaced.error());
            persistent_ = true;
            return {};
        }
        const Result<bool> created = CreateFileOnce(keyPath, text);
        if (!created)
            return notSaved(created.error());
        if (*created) {
            persistent_ = true;
            return {};
        }
    }
    return notSaved("another copy of the service holds it");
}

std::string PlayerCodeStore::Issue() const
{
    const std::string nonce = RandomBytes(kNonceBytes);
    std::lock_guard lock(mutex_);
    return tarnview::HexEncode(nonce + Sign(keys_.front(), nonce), tarnview::HexCase::Lower);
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
    const std::string nonce = bytes.substr(0, kNonceBytes);
    std::lock_guard lock(mutex_);
    for (const std::string &key : keys_) {
        const std::string tag = Sign(key, nonce);
        if (CRYPTO_memcmp(tag.data(), bytes.data() + kNonceBytes, tag.size()) == 0)
            return true;
    }
    return false;
}

} // namespace tnsvc
