// SPDX-License-Identifier: GPL-3.0-or-later
#include "atomicfile.h"

#include "textutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tnsvc {

namespace {

// "/x/y" gives "/x", "/y" gives "/", and a bare "y" gives ".".
std::string Folder(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// A complete, flushed file under a fresh name beside `path`; returns that name.
Result<std::string> WriteTemporary(const std::string &path, const std::string &content)
{
    // Staying in the same folder keeps both names on one file system, which link() and rename()
    // require.
    const std::string temporary = path + ".new-" + RandomHex(6);
    // O_EXCL refuses a name that already exists instead of writing into it. The 0600 mode carries
    // over to the final file, because link() and rename() keep the same inode.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail(std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing is treated as a full disk; retrying it could loop
            // forever.
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The content is flushed before the caller gives it the final name, so that a crash does not
    // leave that name on a half-written file.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // close() can report a late write error too, but the first error is the one kept.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Fail(std::strerror(error));
    }
    return temporary;
}

// The new name must reach the disk too.
void SyncFolder(const std::string &path)
{
    // Failure here is ignored: the file already has its name.
    const int dir = ::open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

// An empty file gives an empty string, while a missing, unreadable or oversized one gives nullopt.
std::optional<std::string> ReadSmallFile(const std::string &path, std::size_t maxBytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        // Testing `n < 0` first keeps a negative count out of the cast. A file of exactly
        // `maxBytes` passes.
        if (n < 0 || content.size() + static_cast<std::size_t>(n) > maxBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// True means the file was created, false that `path` already existed and was left untouched; any
// other failure is an error.
Result<bool> CreateFileOnce(const std::string &path, const std::string &content)
{
    const Result<std::string> temporary = WriteTemporary(path, content);
    if (!temporary)
        return Fail(temporary.error());
    // link() gives the name only when nobody has it yet.
    const int linked = ::link(temporary->c_str(), path.c_str());
    // Saved before unlink() can overwrite it.
    const int error = errno;
    ::unlink(temporary->c_str());
    if (linked != 0 && error != EEXIST)
        return Fail(std::strerror(error));
    SyncFolder(path);
    return linked == 0;
}

// rename() swaps the name in one step, so a reader opening `path` finds either the old content or
// the new, complete one.
Result<void> ReplaceFile(const std::string &path, const std::string &content)
{
    const Result<std::string> temporary = WriteTemporary(path, content);
    if (!temporary)
        return Fail(temporary.error());
    if (::rename(temporary->c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary->c_str());
        return Fail(std::strerror(error));
    }
    SyncFolder(path);
    return {};
}

} // namespace tnsvc
