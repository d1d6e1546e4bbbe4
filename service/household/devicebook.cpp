// SPDX-License-Identifier: GPL-3.0-or-later
#include "household/devicebook.h"

#include "atomicfile.h"
#include "textutil.h"

#include "hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <sstream>

namespace tnsvc {

namespace {

// Keeps the paired devices in memory and in a tab-separated file, and decides who joins the list
// and who is on it. A code is made on demand, Pair checks a proof derived from it and stores the
// hash of a new key, and Knows later checks credentials against those hashes. The calls that use
// the list take mutex_ and then run ReloadIfChanged, and a change ends in Save. Both helpers count
// on the lock being held and must not take it themselves.
constexpr std::size_t kMaxDevices = 256;
constexpr std::size_t kMaxName = 64;

std::string Sha256Hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    return tarnview::HexEncode(digest, size, tarnview::HexCase::Lower);
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes of both texts. Its
// running time does not tell where they differ.
bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A name as a person gave it, safe for one field of a line.
std::string CleanName(std::string_view name)
{
    std::string out;
    for (char c : SanitizeUtf8(name))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    // The limit counts bytes: 63 letters and a two-byte character make 65, and the cut leaves half
    // of that character.
    if (out.size() > kMaxName) {
        out.resize(kMaxName);
        out = SanitizeUtf8(out); // a cut in the middle of a character
    }
    return out.empty() ? std::string("device") : out;
}

// Size and inode are mixed in so that a replacement with the same time still tends to change the
// number. A missing file gives 0, which differs from the initial -1 of loadedStamp_, so the first
// call loads.
std::int64_t Stamp(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec
           + static_cast<std::int64_t>(st.st_size) * 7 + static_cast<std::int64_t>(st.st_ino) * 13;
}

} // namespace

DeviceBook::DeviceBook(std::string dataDir) : path_(std::move(dataDir) + "/devices.txt") {}

// The result is lowercase hex and Pair compares it byte by byte, so a proof in uppercase does not
// match.
std::string DeviceBook::PairingProof(std::string_view code, std::string_view fingerprint)
{
    const std::string message = "tarnview-pair:" + std::string(fingerprint);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), code.data(), static_cast<int>(code.size()), reinterpret_cast<const unsigned char *>(message.data()),
         message.size(), mac, &size);
    return tarnview::HexEncode(mac, size, tarnview::HexCase::Lower);
}

std::string DeviceBook::PairingCode(bool *fresh)
{
    std::lock_guard lock(mutex_);
    if (fresh)
        *fresh = code_.empty();
    if (code_.empty()) {
        const std::string bytes = RandomBytes(4);
        std::uint32_t n = 0;
        for (unsigned char c : bytes)
            n = n << 8 | c;
        // The remainder is 0 to 899999, so the code has six digits and no leading zero: n = 900001
        // gives 100001.
        code_ = std::to_string(100000 + n % 900000);
    }
    return code_;
}

void DeviceBook::ReloadIfChanged()
{
    const std::int64_t stamp = Stamp(path_);
    if (stamp == loadedStamp_)
        return;
    // Set before the read, so a change made during it shows as a new stamp on the next call.
    loadedStamp_ = stamp;
    devices_.clear();
    const auto text = ReadSmallFile(path_, 1 << 20);
    if (!text)
        return;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line) && devices_.size() < kMaxDevices) {
        Device d;
        std::istringstream fields(line);
        std::string paired;
        // A line that lacks a field is skipped, and the next Save, which writes only what was
        // loaded, drops it from the file.
        if (!std::getline(fields, d.id, '\t') || !std::getline(fields, d.keyHash, '\t')
            || !std::getline(fields, d.name, '\t') || !std::getline(fields, paired))
            continue;
        d.pairedAt = std::atoll(paired.c_str());
        if (!d.id.empty() && d.keyHash.size() == 64)
            devices_.push_back(std::move(d));
    }
}

Result<void> DeviceBook::Save()
{
    std::string text;
    for (const Device &d : devices_)
        text += d.id + '\t' + d.keyHash + '\t' + d.name + '\t' + std::to_string(d.pairedAt) + '\n';
    Result<void> saved = ReplaceFile(path_, text);
    // Keeps the next call from reading back what was just written.
    loadedStamp_ = Stamp(path_);
    return saved;
}

Result<DeviceBook::Paired> DeviceBook::Pair(std::string_view proofHex, std::string_view name, std::string_view fingerprint)
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now < pausedUntil_)
        return Fail("pairing is paused after a wrong code; try again in a little while");
    if (code_.empty() || fingerprint.empty() || !SameText(proofHex, PairingProof(code_, fingerprint))) {
        // Each wrong try costs the code and a wait that doubles, so guessing six digits takes
        // longer than anyone has.
        ++failures_;
        code_.clear();
        // The first failure waits 30 s, the second 60 s, and from the eighth on it stays at 30 *
        // 128 = 3840 s. Tries during the pause return above and neither cost the code nor lengthen
        // the wait.
        pausedUntil_ = now + std::chrono::seconds(30) * (1 << std::min(failures_ - 1, 7));
        return Fail("wrong pairing code");
    }
    // Save rewrites the whole file, so what another process changed must be read in first or it
    // would be lost.
    ReloadIfChanged();
    if (devices_.size() >= kMaxDevices)
        return Fail("too many paired devices; remove one first");
    Paired paired{RandomHex(6), Base64UrlEncode(RandomBytes(32))};
    devices_.push_back(Device{paired.id, Sha256Hex(paired.key), CleanName(name), static_cast<std::int64_t>(std::time(nullptr))});
    if (Result<void> saved = Save(); !saved) {
        devices_.pop_back();
        return Fail("cannot save the device: " + saved.error());
    }
    failures_ = 0;
    code_.clear();
    return paired;
}

bool DeviceBook::Knows(std::string_view credential)
{
    const auto colon = credential.find(':');
    if (colon == std::string_view::npos || colon == 0 || credential.size() > 256)
        return false;
    const std::string_view id = credential.substr(0, colon);
    const std::string hash = Sha256Hex(credential.substr(colon + 1));
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    bool known = false;
    for (const Device &d : devices_)
        known |= d.id == id && SameText(d.keyHash, hash);
    return known;
}

std::vector<DeviceBook::Device> DeviceBook::List()
{
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    return devices_;
}

Result<bool> DeviceBook::Remove(std::string_view id)
{
    std::lock_guard lock(mutex_);
    ReloadIfChanged();
    const auto before = devices_.size();
    std::erase_if(devices_, [&](const Device &d) { return d.id == id; });
    if (devices_.size() == before)
        return false;
    if (Result<void> saved = Save(); !saved)
        return Fail(saved.error());
    return true;
}

} // namespace tnsvc
