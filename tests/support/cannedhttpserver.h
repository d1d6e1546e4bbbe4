// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

namespace tarnview::testing {

// Answers every HTTP request on 127.0.0.1 with one canned body and records
// the request lines. Runs on the thread that owns it.
class CannedHttpServer : public QTcpServer {
public:
    CannedHttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                // TCP may deliver one request in several pieces, so the bytes gather per socket
                // until the blank line that ends the headers.
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_pending[socket] += socket->readAll();
                    const QByteArray &data = m_pending[socket];
                    if (!data.contains("\r\n\r\n"))
                        return;
                    // Only the first line is kept, such as "GET /list HTTP/1.1", without its
                    // headers.
                    requests.append(QString::fromUtf8(data.left(data.indexOf("\r\n"))));
                    const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                             "Connection: close\r\nContent-Length: "
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
                    socket->write(reply);
                    socket->disconnectFromHost();
                    // `data` refers into this entry, so it may go only after its last use.
                    m_pending.remove(socket);
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which `host()` then reports.
        listen(QHostAddress::LocalHost, 0);
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }

    // Read anew for each reply, so a test can change it between requests.
    QByteArray body;
    QStringList requests;

private:
    QHash<QTcpSocket *, QByteArray> m_pending;
};

} // namespace tarnview::testing
