// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <memory>

class QProcess;

namespace tarnview {

// Starts the bundled service from the program's helper folder when the
// configured service is the local default and nothing answers there, and stops it again when
// this object goes (or, should the program crash, when the program's process
// ends).
class ServiceLauncher {
public:
    ServiceLauncher();
    ~ServiceLauncher();
    ServiceLauncher(const ServiceLauncher &) = delete;
    ServiceLauncher &operator=(const ServiceLauncher &) = delete;

    // host is "127.0.0.1:PORT". Returns true when the service answers
    // afterwards (already running, or started and listening in time).
    bool ensureRunning(const QString &host, const QString &helperFolder);

    bool startedByUs() const { return m_process != nullptr; }

    // True when something accepts connections at host:port within timeoutMs.
    static bool answers(const QString &host, int timeoutMs);

private:
    std::unique_ptr<QProcess> m_process;
};

} // namespace tarnview
