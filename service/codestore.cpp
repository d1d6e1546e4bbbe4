// SPDX-License-Identifier: GPL-3.0-or-later
#include "codestore.h"

#include "textutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace tnsvc {

namespace {
constexpr std::size_t kCodeBytes = 16;
}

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

PlayerCodeStore::PlayerCodeStore(std::string filePath) : filePath_(std::move(filePath)) {}

bool PlayerCodeStore::Load()
{
    std::lock_guard lock(mutex_);
    if (::access(filePath_.c_str(), F_OK) != 0 && errno == ENOENT)
        return true;
    std::ifstream in(filePath_);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (LooksLikePlayerCode(line))
            codes_.insert(line);
    }
    return true;
}

std::string PlayerCodeStore::Issue()
{
    std::lock_guard lock(mutex_);
    std::string code;
    do {
        code = RandomHex(kCodeBytes);
    } while (codes_.count(code) != 0);

    // Appending one short line with O_APPEND keeps earlier codes intact even when the
    // service is killed in the middle of a write.
    const int fd = ::open(filePath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    const std::string line = code + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !synced)
        return {};
    codes_.insert(code);
    return code;
}

bool PlayerCodeStore::IsIssued(const std::string &code) const
{
    std::lock_guard lock(mutex_);
    return codes_.count(code) != 0;
}

} // namespace tnsvc
