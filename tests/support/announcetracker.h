// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace tarnview::testing {

// A BitTorrent tracker over HTTP on 127.0.0.1, answering announces in the
// compact form: every client that announced a torrent is handed all the
// others that did (at the address its connection came from and the port it
// announced). Runs on the thread that owns it, from its event loop.
class AnnounceTracker : public QTcpServer {
public:
    AnnounceTracker()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        listen(QHostAddress::LocalHost, 0);
    }

    QString announceUrl() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(serverPort()); }
    // How many announces came for a torrent (upper-case hex v1 hash), not
    // counting those of clients leaving it.
    int announces(const QByteArray &hashHex) const { return m_announces.value(QByteArray::fromHex(hashHex)); }
    // How many clients are in its swarm now. (Some clients announce that they
    // stop before they start, so an announce alone says little.)
    int clients(const QByteArray &hashHex) const
    {
        return int(m_clients.value(QByteArray::fromHex(hashHex)).size());
    }

private:
    struct Client {
        quint32 ip;
        quint16 port;
        bool operator==(const Client &) const = default;
    };

    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        m_pending.remove(socket);
        const QByteArray target = requestLine.value(1);
        const qsizetype question = target.indexOf('?');
        QByteArray hash;
        int port = 0;
        bool stopped = false;
        // The raw query: the hash is 20 bytes in percent escapes, which a
        // decoding parser would turn into text.
        for (const QByteArray &pair : target.mid(question + 1).split('&')) {
            const QByteArray key = pair.left(pair.indexOf('='));
            const QByteArray value = pair.mid(pair.indexOf('=') + 1);
            if (key == "info_hash")
                hash = QByteArray::fromPercentEncoding(value);
            else if (key == "port")
                port = value.toInt();
            else if (key == "event")
                stopped = value == "stopped";
        }
        QByteArray body;
        if (question < 0 || !target.startsWith("/announce") || hash.size() != 20 || port <= 0 || port > 65535) {
            body = "d14:failure reason11:bad requeste";
        } else {
            if (!stopped)
                ++m_announces[hash];
            QList<Client> &clients = m_clients[hash];
            const Client self{socket->peerAddress().toIPv4Address(), quint16(port)};
            clients.removeAll(self);
            QByteArray peers;
            for (const Client &c : std::as_const(clients)) {
                const char entry[6] = {char(c.ip >> 24), char(c.ip >> 16), char(c.ip >> 8), char(c.ip),
                                       char(c.port >> 8), char(c.port)};
                peers.append(entry, 6);
            }
            if (!stopped)
                clients.append(self);
            body = "d8:intervali30e12:min intervali5e5:peers" + QByteArray::number(peers.size()) + ':' + peers + 'e';
        }
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                      + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QHash<QTcpSocket *, QByteArray> m_pending;
    QHash<QByteArray, QList<Client>> m_clients; // by the raw hash
    QHash<QByteArray, int> m_announces;
};

} // namespace tarnview::testing
