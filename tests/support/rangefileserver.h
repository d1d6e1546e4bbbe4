// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace tarnview::testing {

// Serves the files of one folder over HTTP on 127.0.0.1 with byte ranges,
// as a web server holding videos would.
class RangeFileServer : public QTcpServer {
public:
    explicit RangeFileServer(const QString &root) : m_root(root)
    {
        // One newConnection signal may stand for several waiting clients, so the loop takes them
        // until none is left. The socket is the context of its own handlers, so they end with it.
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, so servers running at once do not clash; url()
        // reads the number back.
        listen(QHostAddress::LocalHost, 0);
    }

    // `name` goes in unchanged: a caller who needs percent-encoding must apply it, and serve()
    // decodes it once.
    QString url(const QString &name) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(serverPort()).arg(name);
    }

    // Counts complete request heads, including those answered with 404 or 416.
    int requests = 0;
    // The target of every request line, byte for byte as it came.
    QList<QByteArray> targets;

private:
    void serve(QTcpSocket *socket)
    {
        // A head may arrive in pieces, so bytes collect per socket until the blank line that ends
        // it.
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        ++requests;
        const QList<QByteArray> lines = head.split('\n');
        // value() gives an empty item where a malformed request lacks one, where plain indexing
        // would go out of bounds.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        targets.append(requestLine.value(1));
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(requestLine.value(1).mid(1)));
        QFile file(QDir(m_root).filePath(name));
        // The name is already decoded here, so "%2e%2e" gets a 404 just as ".." does.
        if (name.contains(QStringLiteral("..")) || !file.open(QIODevice::ReadOnly)) {
            socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const qint64 size = file.size();
        qint64 first = 0;
        // Both ends are inclusive, as in the Range header; without one the whole file is sent.
        qint64 last = size - 1;
        bool ranged = false;
        for (const QByteArray &line : lines) {
            static const QRegularExpression range(QStringLiteral("^range:\\s*bytes=(\\d*)-(\\d*)"),
                                                  QRegularExpression::CaseInsensitiveOption);
            const auto match = range.match(QString::fromLatin1(line.trimmed()));
            if (!match.hasMatch())
                continue;
            ranged = true;
            if (match.captured(1).isEmpty()) {
                // A suffix range asks for the final bytes: "bytes=-500" of a 2000-byte file gives
                // first = 1500, last = 1999.
                first = qMax<qint64>(0, size - match.captured(2).toLongLong());
            } else {
                first = match.captured(1).toLongLong();
                // An end past the file is cut to its last byte: "bytes=1500-9999" of 2000 bytes
                // stops at 1999.
                if (!match.captured(2).isEmpty())
                    last = qMin(last, match.captured(2).toLongLong());
            }
        }
        if (first >= size) {
            socket->write("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */"
                          + QByteArray::number(size) + "\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        file.seek(first);
        // The +1 counts the inclusive end: "bytes=0-99" reads 100 bytes.
        const QByteArray body = file.read(last - first + 1);
        QByteArray reply = ranged ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
        reply += "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
        if (ranged) {
            reply += "Content-Range: bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
                + QByteArray::number(size) + "\r\n";
        }
        socket->write(reply + "\r\n" + body);
    }

    QString m_root;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

} // namespace tarnview::testing
