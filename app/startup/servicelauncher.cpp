// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/servicelauncher.h"

#include "base/logging.h"
#include "net/serviceproof.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarnview {
namespace {

// Runs the bundled service as a child process, but only when nothing accepts connections at its
// address yet. start() probes the address and spawns the child, then waitUntilListening() reads
// its standard output until it reports listening. From then on the finished signal leads through a
// delayed timer to restart(), which reuses the same QProcess. m_sinceStart is started once per
// successful start() and serves both as the start-up deadline and as the clock for the restart
// times.
constexpr int kStartTimeoutMs = 15000;
// A service that keeps ending is given up after this many restarts in a minute.
constexpr int kRestartsPerMinute = 3;
constexpr int kRestartDelayMs = 500;

// Splits at the last colon and writes the outputs only on success. A missing colon, an empty name,
// an empty or non-numeric port, port 0 and ports above 65535 are refused.
bool splitHost(const QString &host, QString *name, quint16 *port)
{
    const qsizetype colon = host.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint value = host.mid(colon + 1).toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return false;
    *name = host.left(colon);
    *port = static_cast<quint16>(value);
    return true;
}

} // namespace

ServiceLauncher::ServiceLauncher() = default;

ServiceLauncher::~ServiceLauncher()
{
    if (m_process)
        m_process->disconnect(); // its end is ours now, not one to restart after
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(3000)) {
            m_process->kill();
            m_process->waitForFinished(1000);
        }
    }
}

qint64 ServiceLauncher::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// Blocks for up to timeoutMs. Only the connection is tested: nothing is sent, so any program
// listening on that port counts as an answer.
bool ServiceLauncher::answers(const QString &host, int timeoutMs)
{
    QString name;
    quint16 port = 0;
    if (!splitHost(host, &name, &port))
        return false;
    QTcpSocket socket;
    socket.connectToHost(name, port);
    return socket.waitForConnected(timeoutMs);
}

bool ServiceLauncher::start(const QString &host, const QString &helperFolder)
{
    m_host = host;
    if (answers(host, 300))
        return true;
    const QString program = QDir(helperFolder).filePath(QStringLiteral("tarnview-service"));
    if (!QFileInfo(program).isExecutable()) {
        qCWarning(lcService) << "bundled service not found at" << program;
        return false;
    }
    // The program's own requests read the service's secret from this folder.
    const QString dataDir = ServiceDataFolder();
    QDir().mkpath(dataDir);

    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments({QStringLiteral("--listen"), host, QStringLiteral("--data"), dataDir});
    // Its warnings go to our standard error; one that repeats (a film asked
    // for again and again) once a minute, unless TARNVIEW_LOG asks for the
    // service's lines.
    const bool everyLine = LogSettingNames(qEnvironmentVariable("TARNVIEW_LOG"), u"service");
    QProcess *process = m_process.get();
    QObject::connect(process, &QProcess::readyReadStandardError, process, [this, process, everyLine] {
        const QByteArray bytes = process->readAllStandardError();
        const QByteArray out = everyLine ? bytes : m_serviceErrors.feed(bytes, m_sinceStart.elapsed());
        if (!out.isEmpty()) {
            std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
            std::fflush(stderr);
        }
    });
    QString name;
    quint16 port = 0;
    if (splitHost(host, &name, &port)) {
        // The program's own requests prove themselves with it (see serviceproof.h).
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TARNVIEW_SERVICE_SECRET"), QString::fromLatin1(NewServiceSecret(port)));
        m_process->setProcessEnvironment(environment);
    }
    // The service must not outlive the program, even when the program is killed.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_sinceStart.start();
    m_process->start();
    if (!m_process->waitForStarted(5000)) {
        qCWarning(lcService) << "bundled service did not start:" << m_process->errorString();
        m_process.reset();
        return false;
    }
    m_waiting = true;
    return true;
}

bool ServiceLauncher::waitUntilListening()
{
    if (!m_waiting)
        return true; // it answered before start() would have started it
    m_waiting = false;
    QByteArray output;
    while (m_sinceStart.elapsed() < kStartTimeoutMs && m_process->state() == QProcess::Running) {
        m_process->waitForReadyRead(200);
        // Output is accumulated because the word may arrive split over two reads.
        output += m_process->readAllStandardOutput();
        if (output.contains("listening")) {
            // Keep the pipe drained for the rest of the run, or a chatty
            // service would block on a full pipe.
            QProcess *process = m_process.get();
            QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                             [process] { process->readAllStandardOutput(); });
            restartWhenItEnds();
            return true;
        }
    }
    qCWarning(lcService) << "bundled service is not listening:" << output;
    // Reached when the child ended or the time ran out; a last probe decides, and no restart
    // handler is attached on this path.
    return answers(m_host, 300);
}

void ServiceLauncher::restartWhenItEnds()
{
    QProcess *process = m_process.get();
    QObject::connect(process, &QProcess::finished, process, [this, process](int code, QProcess::ExitStatus status) {
        const qint64 now = m_sinceStart.elapsed();
        // With restarts at 1000, 20000 and 40000 ms, an end at 50000 finds three entries and gives
        // up, while one at 61500 drops the first and restarts.
        while (!m_restarts.isEmpty() && now - m_restarts.first() > 60000)
            m_restarts.removeFirst();
        if (m_restarts.size() >= kRestartsPerMinute) {
            qCWarning(lcService) << "the bundled service ended again (exit" << code << "), not restarted:"
                                 << kRestartsPerMinute << "restarts within a minute";
            return;
        }
        m_restarts.append(now);
        qCWarning(lcService) << "the bundled service ended"
                             << (status == QProcess::CrashExit ? "by a signal" : "with exit") << code
                             << "; starting it again";
        // With process as context, the timer dies together with the QProcess and cannot call into
        // a destroyed launcher.
        QTimer::singleShot(kRestartDelayMs, process, [this] { restart(); });
    });
}

void ServiceLauncher::restart()
{
    if (answers(m_host, 300)) {
        qCWarning(lcService) << "something else answers at" << m_host << "now; the service is not restarted";
        return;
    }
    // The same object keeps its program, arguments and signal connections, so the next end is
    // handled too.
    m_process->start();
}

} // namespace tarnview
