// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTcpServer>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnview::testing {

// True when a server could listen on loopback port `port` now.
inline bool nobodyListens(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// A loopback port for a server that another process of the test opens later:
// nothing listens on it now, and no other test takes it while this test
// process runs. 0 when none is found.
//
// A port the kernel hands out for port 0 is free only for that moment: until
// the server binds it, another test may get the same port for port 0, and
// outgoing connections take their local ports from that range too. So the
// port comes from just below that range (net.ipv4.ip_local_port_range), where
// the kernel hands out nothing by itself, and is claimed with a lock on a file
// named after it, which tests running at the same time respect. The lock is
// held until the process ends, however it ends.
inline quint16 reservePort()
{
    int ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const int low = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt();
        if (low > 0)
            ephemeralLow = low;
    }
    const int high = std::max(ephemeralLow, 2048);
    const int low = std::max(1024, high - 8192);

    const QString folder = QDir::temp().filePath(QStringLiteral("tarnview-test-ports-%1").arg(::getuid()));
    QDir().mkpath(folder);
    const int count = high - low;
    const int start = static_cast<int>(QRandomGenerator::global()->bounded(count));
    for (int i = 0; i < count; ++i) {
        const auto port = static_cast<quint16>(low + (start + i) % count);
        const QByteArray lockFile = QFile::encodeName(folder + QStringLiteral("/%1").arg(port));
        // Kept open (and so locked) until the process ends; not inherited by
        // the programs it starts.
        const int fd = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && nobodyListens(port))
            return port;
        ::close(fd);
    }
    return 0;
}

} // namespace tarnview::testing
