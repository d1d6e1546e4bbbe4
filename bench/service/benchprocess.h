// SPDX-License-Identifier: GPL-3.0-or-later
// Child-process helpers shared by the service benchmarks.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <signal.h>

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

} // namespace benchprocess
