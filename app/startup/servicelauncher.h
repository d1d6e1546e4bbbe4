// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/logging.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <memory>

class QProcess;

namespace tarnview {

// Starts the bundled service from the program's helper folder when the
// configured service is the local default and nothing answers there, and stops it again when
// this object goes (or, should the program crash, when the program's process
// ends). A service it started that ends by itself once it was listening (a
// crash, a kill) is started again, a few times a minute at most, so that the
// next Play finds it.
class ServiceLauncher {
public:
    ServiceLauncher();
    ~ServiceLauncher();
    ServiceLauncher(const ServiceLauncher &) = delete;
    ServiceLauncher &operator=(const ServiceLauncher &) = delete;

    // host is "127.0.0.1:PORT". Returns true when the service answers
    // afterwards (already running, or started and listening in time).
    bool ensureRunning(const QString &host, const QString &helperFolder)
    {
        return start(host, helperFolder) && waitUntilListening();
    }

    // The two halves of ensureRunning, so that other start-up work can run
    // while a service that had to be started gets ready. start() returns at
    // once: true when something answers at host or the service was started.
    bool start(const QString &host, const QString &helperFolder);
    // After a true start(): true once the service answers (at once when it
    // already did; a started one within its start time).
    bool waitUntilListening();

    bool startedByUs() const { return m_process != nullptr; }
    // The process id of the service this object started, 0 when none runs.
    qint64 processId() const;

    // True when something accepts connections at host:port within timeoutMs.
    static bool answers(const QString &host, int timeoutMs);

private:
    void restartWhenItEnds();
    void restart();

    QString m_host;
    std::unique_ptr<QProcess> m_process;
    QElapsedTimer m_sinceStart;
    bool m_waiting = false; // started, not yet seen listening
    QList<qint64> m_restarts; // m_sinceStart's clock, newest last
    RepeatedLineFilter m_serviceErrors;
};

} // namespace tarnview
