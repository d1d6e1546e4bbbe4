// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A minimal passive-mode FTP server on 127.0.0.1 for the downloader tests:
// anonymous login, EPSV, TYPE, SIZE and RETR of the files it was given, one
// control connection at a time, on its own thread.

#include <QByteArray>
#include <QList>
#include <QMap>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace testsupport {

// Serves an in-memory map of paths to contents over FTP from a background thread. The constructor
// opens the listening socket and starts run(), which hands each accepted control connection to
// session(); that loop takes commands from readLine(), looks their path up in m_files and answers
// through sendAll(). EPSV opens a second listening socket and tells the client its port, and RETR
// accepts the data connection there, so each RETR needs an EPSV before it. The test thread and the
// server thread share m_files under m_mutex, and m_stop ends the loops.
class TestFtpServer
{
public:
    TestFtpServer()
    {
        // m_port is set before the thread starts and not written again, so port() needs no lock.
        // When listening fails it stays 0, which a test can check; poll() ignores the descriptor
        // -1, so run() then just idles.
        m_listen = listenLoopback(&m_port);
        // Started in the body, not in the initializer list: m_mutex and m_files are declared after
        // m_thread and would not exist yet.
        m_thread = std::thread([this] { run(); });
    }

    ~TestFtpServer()
    {
        // The order matters: the flag lets the thread finish, join() waits for it, and only then
        // is the socket it polls closed.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    TestFtpServer(const TestFtpServer &) = delete;
    TestFtpServer &operator=(const TestFtpServer &) = delete;

    quint16 port() const { return m_port; }

    // `path` as it appears in the URL, e.g. "/pub/update.exe".
    void setFile(const QByteArray &path, const QByteArray &content)
    {
        // Files can be added while the server runs. A second call with the same path replaces the
        // content.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.insert(path, content);
    }

private:
    // Used for both the control port and the data ports. Returns the listening socket and stores
    // its port in host byte order; on failure returns -1 and stores 0.
    static int listenLoopback(quint16 *port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed sin_port asks the kernel for a free port, which getsockname() reads back
        // below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ::close(fd);
            *port = 0;
            return -1;
        }
        *port = ntohs(addr.sin_port);
        return fd;
    }

    // Gives -1 on a timeout as well as on an error. run() passes a short wait so that it sees
    // m_stop soon.
    static int acceptWithin(int listenFd, int ms)
    {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return -1;
        return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    static void sendAll(int fd, const QByteArray &data)
    {
        qsizetype done = 0;
        while (done < data.size()) {
            // send() may take only part of the data, so `done` moves on by what it took.
            // MSG_NOSIGNAL turns a vanished client into an error instead of a SIGPIPE that would
            // end the test program.
            const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }

    // One command line, without its line end; false when the peer left.
    bool readLine(int fd, QByteArray *line, QByteArray *buffered)
    {
        // Bytes after the first line end stay in `buffered` for the next call: "PWD\r\nTYPE I\r\n"
        // gives "PWD" now and "TYPE I" next time, without another recv().
        while (!buffered->contains("\r\n")) {
            pollfd p{fd, POLLIN, 0};
            if (m_stop)
                return false;
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            buffered->append(buf, n);
        }
        const qsizetype end = buffered->indexOf("\r\n");
        *line = buffered->left(end);
        buffered->remove(0, end + 2);
        return true;
    }

    void run()
    {
        while (!m_stop) {
            const int fd = acceptWithin(m_listen, 50);
            if (fd < 0)
                continue;
            session(fd);
            ::close(fd);
        }
    }

    void session(int fd)
    {
        sendAll(fd, "220 test server ready\r\n");
        QByteArray cwd = "/";
        QByteArray buffered;
        QByteArray line;
        int dataListen = -1;
        while (readLine(fd, &line, &buffered)) {
            const qsizetype space = line.indexOf(' ');
            const QByteArray cmd = (space < 0 ? line : line.left(space)).toUpper();
            const QByteArray arg = space < 0 ? QByteArray() : line.mid(space + 1);
            // A relative name is joined to cwd with one slash: after "CWD pub" from "/", cwd is
            // "/pub" and "RETR update.bin" looks up "/pub/update.bin".
            const QByteArray path = arg.startsWith('/') ? arg : (cwd.endsWith('/') ? cwd : cwd + '/') + arg;
            QByteArray content;
            bool found = false;
            {
                // The content is taken out under the lock, so the transfer itself does not block
                // setFile().
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_files.constFind(path);
                found = it != m_files.constEnd();
                if (found)
                    content = *it;
            }
            if (cmd == "USER") {
                sendAll(fd, "331 any password\r\n");
            } else if (cmd == "PASS") {
                sendAll(fd, "230 logged in\r\n");
            } else if (cmd == "PWD") {
                sendAll(fd, "257 \"" + cwd + "\"\r\n");
            } else if (cmd == "CWD") {
                cwd = path;
                sendAll(fd, "250 ok\r\n");
            } else if (cmd == "TYPE") {
                sendAll(fd, "200 ok\r\n");
            } else if (cmd == "EPSV") {
                // A repeated EPSV replaces the earlier data socket, which would otherwise leak.
                if (dataListen >= 0)
                    ::close(dataListen);
                quint16 dataPort = 0;
                dataListen = listenLoopback(&dataPort);
                sendAll(fd, "229 Entering Extended Passive Mode (|||" + QByteArray::number(dataPort) + "|)\r\n");
            } else if (cmd == "SIZE") {
                sendAll(fd, found ? "213 " + QByteArray::number(content.size()) + "\r\n"
                                  : QByteArray("550 no such file\r\n"));
            } else if (cmd == "RETR") {
                if (!found || dataListen < 0) {
                    sendAll(fd, "550 no such file\r\n");
                    continue;
                }
                const int data = acceptWithin(dataListen, 5000);
                sendAll(fd, "150 sending\r\n");
                if (data >= 0) {
                    // Closing the data connection afterwards is what marks the end of the file for
                    // the client.
                    sendAll(data, content);
                    ::close(data);
                }
                ::close(dataListen);
                // A data socket serves one transfer; -1 makes a RETR without a new EPSV fail with
                // 550.
                dataListen = -1;
                sendAll(fd, "226 done\r\n");
            } else if (cmd == "QUIT") {
                sendAll(fd, "221 bye\r\n");
                break;
            } else {
                sendAll(fd, "502 not implemented\r\n");
            }
        }
        // Reached with an open socket when the client sent EPSV but left before RETR.
        if (dataListen >= 0)
            ::close(dataListen);
    }

    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    QMap<QByteArray, QByteArray> m_files;
};

} // namespace testsupport
