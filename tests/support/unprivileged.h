// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of permission faults, also when the suite runs as root: permission
// bits do not stop root, so as root the fault is played by a child process
// that has dropped to the unprivileged user 65534 (nobody/nogroup).
#pragma once

#include <QDirIterator>
#include <QFile>
#include <QStringList>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnview::testing {

inline constexpr uid_t kNobodyId = 65534;

// Hands files and folders (folders with all they hold, links not followed)
// to uid and gid 65534. Root only.
inline bool handOverToNobody(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (::lchown(QFile::encodeName(path).constData(), kNobodyId, kNobodyId) != 0)
            return false;
        QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            if (::lchown(QFile::encodeName(it.next()).constData(), kNobodyId, kNobodyId) != 0)
                return false;
    }
    return true;
}

// Drops every privilege of this process to uid/gid 65534 (no supplementary
// groups); true when it runs as that user now. Root only; also fit for a
// child process between fork and exec.
inline bool dropToNobody()
{
    const gid_t gid = kNobodyId;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(kNobodyId, kNobodyId, kNobodyId) == 0 && ::geteuid() == kNobodyId;
}

// Runs `child` in a forked process that has dropped every privilege to
// uid/gid 65534 (no supplementary groups) before it starts, and returns the
// child's result (its exit status, 0..255), or -1 when the child could not
// be run or drop its privileges. Root only.
inline int runAsNobody(const std::function<int()> &child)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!dropToNobody())
            ::_exit(255);
        const int result = child();
        std::fflush(stdout);
        std::fflush(stderr);
        // No exit handlers and no destructors: the objects of this process
        // (temporary folders, sockets) belong to the parent.
        ::_exit(result & 0xff);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) != 255 ? WEXITSTATUS(status) : -1;
}

// Runs `body`, a part of a test, where file permissions bind: in place for
// a normal user; as root in a child that runs as uid/gid 65534 after
// `handOver` (the test's fixture, made by root) was given to that user. The
// child prints its own failures; the test fails when it failed.
inline void runWherePermissionsBind(const QStringList &handOver, const std::function<void()> &body)
{
    if (::geteuid() != 0) {
        body();
        return;
    }
    QVERIFY(handOverToNobody(handOver));
    const int result = runAsNobody([&body] {
        body();
        return QTest::currentTestFailed() ? 1 : 0;
    });
    QVERIFY2(result == 0, result < 0 ? "could not run as uid 65534"
                                     : "the part run as uid 65534 failed (its messages are above)");
}

} // namespace tarnview::testing
