// SPDX-License-Identifier: GPL-3.0-or-later
// Child-process helpers shared by the service benchmarks.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace benchprocess {

// Reads `p`'s output into `out` until `re` matches it or `ms` have passed.
inline bool WaitForLine(QProcess &p, const QRegularExpression &re, QByteArray &out, QRegularExpressionMatch &match,
                        int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired() && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
        match = re.match(QString::fromUtf8(out));
        if (match.hasMatch())
            return true;
    }
    return false;
}

// Ends `p` with SIGTERM, and kills it when it does not go.
inline void Stop(QProcess &p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000))
        p.kill();
    p.waitForFinished(5000);
}

// Starts tarnview-service on a free loopback port with its data in `dataDir`. Its BitTorrent
// side stays on loopback (no DHT, TCP only, any free port) and calls `peers` ("ip:port,...",
// may be empty); `env` adds or overrides settings. Returns the port, or 0 when it did not start.
inline int StartService(QProcess &service, const QString &dataDir, const QString &peers = QString(),
                        const QProcessEnvironment &env = QProcessEnvironment())
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_DHT_BOOTSTRAP"), QStringLiteral("none"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_LSD"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_UPNP"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_NATPMP"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_RESERVE_MB"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_UTP"), QStringLiteral("0"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
    e.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
    if (!peers.isEmpty())
        e.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"), peers);
    e.insert(env);
    service.setProcessEnvironment(e);
    service.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"),
                  {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--data"), dataDir});
    QByteArray out;
    QRegularExpressionMatch m;
    if (!WaitForLine(service, QRegularExpression(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)\\n")), out, m, 10000))
        return 0;
    return m.captured(1).toInt();
}

// A memory figure of /proc/<pid>/status ("VmHWM:", "VmRSS:"), in MiB; -1 when it cannot be read.
inline double StatusMb(qint64 pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(field.size())) / 1024.0;
    }
    return -1;
}

// Peak resident set size of a process, in MiB; -1 when it cannot be read.
inline double PeakRssMb(qint64 pid) { return StatusMb(pid, "VmHWM:"); }

// Resident set size of a process now, in MiB; -1 when it cannot be read.
inline double RssMb(qint64 pid) { return StatusMb(pid, "VmRSS:"); }

// Writes `sizeMb` MiB of pseudo-random bytes (xorshift from `seed`, so they do not compress)
// to `path`; false when it cannot be written.
inline bool WriteRandomFile(const QString &path, qint64 sizeMb, quint32 seed)
{
    std::printf("writing a %lld MiB file...\n", static_cast<long long>(sizeMb));
    std::fflush(stdout);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (qint64 m = 0; m < sizeMb; ++m) {
        for (char &c : block) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            c = static_cast<char>(seed);
        }
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace benchprocess
