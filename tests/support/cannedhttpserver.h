// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace tarnview::testing {

// Answers every HTTP request on 127.0.0.1 with one canned body and records
// the request lines and the bodies they came with (Content-Length). Runs on
// the thread that owns it.
class CannedHttpServer : public QTcpServer {
public:
    // Requests are served entirely from signal handlers, so the owning thread has to run its event
    // loop for a client to get an answer.
    CannedHttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // One request may arrive over several readyRead signals, so the bytes gather
                    // per socket until the head and the whole body are there.
                    m_pending[socket] += socket->readAll();
                    const QByteArray &data = m_pending[socket];
                    const qsizetype headEnd = data.indexOf("\r\n\r\n");
                    if (headEnd < 0)
                        return;
                    const QByteArray head = data.left(headEnd);
                    // Stays 0 when no Content-Length line is found, so such a request is complete
                    // at its blank line.
                    qsizetype length = 0;
                    for (const QByteArray &line : head.split('\n')) {
                        // Header names are case-insensitive, and trimming drops the "\r" that
                        // splitting on "\n" leaves behind.
                        if (line.trimmed().toLower().startsWith("content-length:"))
                            length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
                    }
                    // The 4 is the blank-line separator: with headEnd 60 and a length of 5,
                    // nothing is answered before 69 bytes are in.
                    if (data.size() < headEnd + 4 + length)
                        return;
                    const QString requestLine = QString::fromUtf8(data.left(data.indexOf("\r\n")));
                    requests.append(requestLine);
                    bodies.append(data.mid(headEnd + 4, length));
                    const bool post = requestLine.startsWith(QStringLiteral("POST "));
                    const int status = post ? postStatus : 200;
                    const QByteArray reply = "HTTP/1.1 " + QByteArray::number(status)
                        + " Canned\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
                    socket->write(reply);
                    socket->disconnectFromHost();
                    // Comes last because `data` refers to this entry.
                    m_pending.remove(socket);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which host() then reports.
        listen(QHostAddress::LocalHost, 0);
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }

    // Read when each reply is built, so a change applies from the next answer on.
    QByteArray body;
    int postStatus = 200; // the status of every answer to a POST
    QStringList requests;
    QList<QByteArray> bodies; // one for each request line

private:
    QHash<QTcpSocket *, QByteArray> m_pending;
};

} // namespace tarnview::testing
