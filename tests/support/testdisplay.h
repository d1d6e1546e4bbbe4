// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnview::testing {

// An X display of the test process's own: an Xvfb server that ends with the
// process. Programs a test drives, and the tools it drives them with, see no
// window, pointer or keyboard focus of another test running at the same time.
class TestDisplay {
public:
    // Starts the display on first use and points DISPLAY and XAUTHORITY of
    // this process, and so of every program it starts from then on, at it.
    static void use() { static TestDisplay display; }

    // The display as above with a window manager on it (openbox, which draws
    // frames, keeps windows above others and shows them full screen), for
    // tests of what a window asks of its window manager. Both end with the
    // process.
    static void useWithWindowManager()
    {
        use();
        static WindowManager manager;
    }

    TestDisplay(const TestDisplay &) = delete;
    TestDisplay &operator=(const TestDisplay &) = delete;

private:
    class WindowManager {
    public:
        WindowManager()
        {
            const QByteArray program = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("openbox")));
            if (program.isEmpty())
                qFatal("openbox is not installed");
            const pid_t parent = ::getpid();
            m_pid = ::fork();
            if (m_pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent)
                    ::_exit(1);
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                const char *arguments[] = {program.constData(), "--sm-disable", nullptr};
                ::execv(arguments[0], const_cast<char **>(arguments));
                ::_exit(127);
            }
            // Ready once it names itself on the root window.
            for (int waited = 0; waited < 20000; waited += 50) {
                QProcess xprop;
                xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                xprop.waitForFinished(5000);
                if (xprop.readAllStandardOutput().contains("window id"))
                    return;
                ::usleep(50 * 1000);
            }
            qFatal("openbox did not start on the test display");
        }
        ~WindowManager()
        {
            if (m_pid > 0) {
                ::kill(m_pid, SIGTERM);
                ::waitpid(m_pid, nullptr, 0);
            }
        }

    private:
        pid_t m_pid = -1;
    };

    TestDisplay()
    {
        const QByteArray server = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("Xvfb")));
        const QByteArray authority = QFile::encodeName(m_dir.filePath(QStringLiteral("Xauthority")));
        const QByteArray log = QFile::encodeName(m_dir.filePath(QStringLiteral("Xvfb.log")));
        if (server.isEmpty())
            qFatal("Xvfb is not installed");
        if (!m_dir.isValid() || !writeAuthority(authority))
            qFatal("no folder for the test display's authority file");
        int output[2];
        const int errors = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (errors < 0 || ::pipe2(output, O_CLOEXEC) != 0)
            qFatal("no pipe for the test display");
        // -displayfd: the server takes the first free display number and
        // writes it out once it accepts clients.
        const char *arguments[] = {server.constData(), "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                                   "tcp", "-noreset", "-auth", authority.constData(), nullptr};
        const pid_t parent = ::getpid();
        m_server = ::fork();
        if (m_server == 0) {
            // The server ends with the test, however the test ends.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(1);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(errors, STDERR_FILENO);
            ::execv(arguments[0], const_cast<char **>(arguments));
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(errors);
        if (m_server < 0)
            qFatal("could not start Xvfb");
        const QByteArray number = readLine(output[0], 30000);
        ::close(output[0]);
        if (number.isEmpty()) {
            QFile messages(QString::fromLocal8Bit(log));
            messages.open(QIODevice::ReadOnly);
            qFatal("Xvfb did not open a display: %s", messages.readAll().constData());
        }
        qputenv("DISPLAY", ':' + number);
        qputenv("XAUTHORITY", authority);
    }

    ~TestDisplay()
    {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
    }

    // One entry for any address and display, with a fresh cookie, in the
    // format of Xau: each field a 16-bit big-endian length and its bytes.
    static bool writeAuthority(const QByteArray &file)
    {
        std::array<quint32, 4> cookie;
        QRandomGenerator::system()->fillRange(cookie.data(), cookie.size());
        const auto field = [](const QByteArray &bytes) {
            return QByteArray(1, char(bytes.size() >> 8)) + char(bytes.size() & 0xff) + bytes;
        };
        const QByteArray entry = QByteArray("\xff\xff", 2) // FamilyWild
            + field({}) + field({}) + field("MIT-MAGIC-COOKIE-1")
            + field(QByteArray(reinterpret_cast<const char *>(cookie.data()), sizeof cookie));
        const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, entry.constData(), size_t(entry.size())) == entry.size();
        return ::close(fd) == 0 && written;
    }

    // The first line `fd` gives within `timeoutMs`, without its newline.
    static QByteArray readLine(int fd, int timeoutMs)
    {
        QByteArray line;
        pollfd wait{fd, POLLIN, 0};
        while (::poll(&wait, 1, timeoutMs) > 0) {
            char c = 0;
            if (::read(fd, &c, 1) != 1)
                return {};
            if (c == '\n')
                return line;
            line += c;
        }
        return {};
    }

    QTemporaryDir m_dir;
    pid_t m_server = -1;
};

} // namespace tarnview::testing
