// SPDX-License-Identifier: GPL-3.0-or-later
#include "socketfolder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tnwin {

namespace {

constexpr char kAdvice[] = "; remove it, then start the program again";

SocketFolder refused(int problem, std::string text)
{
    SocketFolder result;
    result.problem = problem;
    result.text = std::move(text);
    return result;
}

SocketFolder unsafe(const std::string &what) { return refused(TNW_LISTEN_UNSAFE_FOLDER, what + kAdvice); }

SocketFolder failed(const std::string &what, int err)
{
    return refused(TNW_LISTEN_FAILED, what + ": " + std::generic_category().message(err));
}

std::string withoutTrailingSlashes(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// $XDG_RUNTIME_DIR is used only as it should be: an absolute path to a
// folder of ours that nobody else can write to. Otherwise (unset, or a
// session variable inherited by another user) the fallback takes its place.
bool usableRuntimeDir(const char *dir)
{
    struct stat st {};
    return dir && dir[0] == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

// The folder that holds ours must not let anybody else rename or replace
// what is in it: owned by root or us, and either closed to others or
// sticky (as /tmp is).
SocketFolder checkParent(const std::string &dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return failed("cannot use " + dir, errno);
    if (!S_ISDIR(st.st_mode))
        return failed("cannot use " + dir, ENOTDIR);
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool othersHeldOff = (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
    if (!ownerOk || !othersHeldOff)
        return refused(TNW_LISTEN_UNSAFE_FOLDER,
                       dir + " lets other users replace what is in it; set TMPDIR or XDG_RUNTIME_DIR to a private folder");
    SocketFolder ok;
    ok.path = dir;
    return ok;
}

SocketFolder privateFolder(const std::string &dir, bool create)
{
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failed("cannot create " + dir, errno);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return unsafe(dir + " is a symbolic link, not a folder");
        if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return unsafe(dir + " is a file, not a folder");
        return failed("cannot open " + dir, err);
    }
    // Checked on the folder opened, so nothing can be swapped in between.
    struct stat st {};
    SocketFolder result;
    if (::fstat(fd, &st) != 0) {
        result = failed("cannot check " + dir, errno);
    } else if (st.st_uid != ::geteuid()) {
        result = unsafe(dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    } else if ((st.st_mode & 077) != 0 && (!create || ::fchmod(fd, 0700) != 0)) {
        result = create ? failed("cannot close up " + dir, errno)
                        : refused(TNW_LISTEN_FAILED, dir + " is open to other users");
    } else {
        result.path = dir;
    }
    ::close(fd);
    return result;
}

} // namespace

SocketFolder findSocketFolder(bool create)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (usableRuntimeDir(runtime))
        return privateFolder(withoutTrailingSlashes(runtime) + "/tarnview-wm", create);

    const char *tmp = std::getenv("TMPDIR");
    const std::string base = withoutTrailingSlashes(tmp && tmp[0] == '/' ? tmp : "/tmp");
    SocketFolder parent = checkParent(base);
    if (parent.problem != TNW_LISTEN_OK)
        return parent;
    const std::string dir = (base == "/" ? std::string() : base) + "/tarnview-wm-" + std::to_string(::geteuid());
    return privateFolder(dir, create);
}

} // namespace tnwin
