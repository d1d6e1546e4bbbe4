// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A tiny HTTP server on 127.0.0.1 for the update tests. It runs on its own
// thread with blocking sockets, answers one connection at a time with the
// reply set up for the request's path (404 otherwise), sends it in the given
// segments with a pause between them, and then closes the connection.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace testsupport {

class TestHttpServer
{
public:
    struct Reply {
        QByteArray head;            // status line and headers, ending in an empty line
        QList<QByteArray> segments; // body, written piece by piece
        int pauseMs = 0;            // between two segments
    };

    // A 200 reply; with `withLength` false the end of the body is the end of
    // the connection. The body goes out in pieces of `segmentBytes` (0 = one).
    static Reply ok(const QByteArray &body, bool withLength = true, int segmentBytes = 0, int pauseMs = 0)
    {
        Reply r;
        r.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
        if (withLength)
            r.head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        r.head += "\r\n";
        r.segments = split(body, segmentBytes);
        r.pauseMs = pauseMs;
        return r;
    }

    static QList<QByteArray> split(const QByteArray &body, int segmentBytes)
    {
        QList<QByteArray> out;
        if (segmentBytes <= 0) {
            out.append(body);
            return out;
        }
        for (qsizetype i = 0; i < body.size(); i += segmentBytes)
            out.append(body.mid(i, segmentBytes));
        return out;
    }

    TestHttpServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(m_listen, 16) == 0) {
            socklen_t len = sizeof addr;
            ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
            m_port = ntohs(addr.sin_port);
        }
        m_thread = std::thread([this] { run(); });
    }

    ~TestHttpServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    quint16 port() const { return m_port; }
    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }

    void setReply(const QByteArray &path, const Reply &reply)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.insert(path, reply);
    }

    // The heads of the requests received so far, oldest first.
    QList<QByteArray> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd)
    {
        QByteArray request;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!request.contains("\r\n\r\n") && std::chrono::steady_clock::now() < deadline && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            request.append(buf, n);
        }
        const QByteArray head = request.left(request.indexOf("\r\n\r\n"));
        const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray path = words.size() > 1 ? words.at(1) : QByteArray();

        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.append(head);
            auto it = m_replies.constFind(path);
            if (it != m_replies.constEnd()) {
                reply = *it;
            } else {
                const QByteArray body = "<html><body>not here</body></html>";
                reply.head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nConnection: close\r\n"
                             "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
                reply.segments = {body};
            }
        }
        if (!sendAll(fd, reply.head))
            return;
        for (qsizetype i = 0; i < reply.segments.size(); ++i) {
            if (i > 0 && reply.pauseMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
            if (m_stop || !sendAll(fd, reply.segments.at(i)))
                return;
        }
        ::shutdown(fd, SHUT_WR);
        // Let the client read to the end before the socket goes away.
        char sink[256];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 1000) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }

    static bool sendAll(int fd, const QByteArray &data)
    {
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QMap<QByteArray, Reply> m_replies;
    QList<QByteArray> m_requests;
};

} // namespace testsupport
