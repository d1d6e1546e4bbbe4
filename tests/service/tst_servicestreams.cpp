// SPDX-License-Identifier: GPL-3.0-or-later
// Many players of the service at once, each proxying a web source that trickles: the service
// serves them without a thread each, answers other requests meanwhile, and lets go of each
// upstream transfer when its player hangs up.
#include "support/rangefileserver.h"
#include "servicefixture.h"

#include <QDir>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// A web server with one endless film: a HEAD says its (large) size, a GET sends a little of it
// every 100 ms for as long as its reader stays.
class TrickleServer : public QTcpServer {
public:
    TrickleServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Serve(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        connect(&tick_, &QTimer::timeout, this, [this] {
            for (const QPointer<QTcpSocket> &s : streams_)
                if (s && s->state() == QAbstractSocket::ConnectedState)
                    s->write(QByteArray(512, 'x'));
        });
        tick_.start(100);
        listen(QHostAddress::LocalHost, 0);
    }
    // Streams whose reader (the service) is still connected.
    int OpenStreams() const
    {
        int open = 0;
        for (const QPointer<QTcpSocket> &s : streams_)
            open += s && s->state() == QAbstractSocket::ConnectedState;
        return open;
    }

private:
    void Serve(QTcpSocket *socket)
    {
        QByteArray &buffer = pending_[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n"))
            return;
        const bool head = buffer.startsWith("HEAD ");
        buffer.clear();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1000000000\r\n\r\n");
        if (!head)
            streams_.push_back(socket);
    }

    QTimer tick_;
    std::vector<QPointer<QTcpSocket>> streams_;
    QHash<QTcpSocket *, QByteArray> pending_;
};

int ThreadsOf(qint64 pid) { return int(QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

} // namespace

class TestServiceStreams : public QObject {
    Q_OBJECT

private slots:
    void manyPlayersFewThreads();
    void sourceThatAnswersHeadWithABody();
};

void TestServiceStreams::manyPlayersFewThreads()
{
    TrickleServer source;
    QVERIFY(source.isListening());
    // Four workers, whatever this machine's cores: 64 players need more than that if each
    // holds one.
    constexpr int kWorkers = 4;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNVIEW_SERVICE_HTTP_WORKERS"), QString::number(kWorkers));
    ServiceProcess service;
    QVERIFY(service.start(QString(), env));
    const int atRest = ThreadsOf(service.pid());
    QVERIFY(atRest > 0);

    const QByteArray src = QUrl::toPercentEncoding(QStringLiteral("http://127.0.0.1:%1/film.mp4").arg(source.serverPort()));
    const QByteArray request = "GET /Nubix_V2/media?src=" + src + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + service.proofHeader()
        + "\r\n\r\n";
    // One player after another, each until its answer flows, as players open in a household.
    constexpr int kPlayers = 64;
    std::vector<std::unique_ptr<QTcpSocket>> players;
    std::vector<QByteArray> got(kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *p = players.back().get();
        QByteArray *into = &got[static_cast<std::size_t>(i)];
        connect(p, &QTcpSocket::readyRead, p, [p, into] { *into += p->readAll(); });
        p->connectToHost(QHostAddress::LocalHost, quint16(service.port()));
        QVERIFY(p->waitForConnected(10000));
        p->write(request);
        QTRY_VERIFY_WITH_TIMEOUT(into->startsWith("HTTP/1.1 200") && into->size() > into->indexOf("\r\n\r\n") + 4, 30000);
    }
    QCOMPARE(source.OpenStreams(), kPlayers);
    // Every player's body goes on while all are open.
    std::vector<qsizetype> seen;
    for (const QByteArray &g : got)
        seen.push_back(g.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        QTRY_VERIFY_WITH_TIMEOUT(got[i].size() > seen[i], 30000);
    // Not a thread per player (the service used to hold one or more for each): the workers, the
    // proxy's transfer thread and a few the service starts on demand.
    const int open = ThreadsOf(service.pid());
    QVERIFY2(open - atRest <= 2 * kWorkers + 4, QByteArray::number(atRest) + " threads at rest, " + QByteArray::number(open)
                                              + " with the players");
    // Another request is answered meanwhile.
    const HttpReply page = HttpGet(service.base() + QStringLiteral("/"));
    QVERIFY(page.ok);
    QVERIFY(page.status > 0);

    // Players that hang up end their upstream transfers.
    for (auto &p : players)
        p->abort();
    QTRY_COMPARE_WITH_TIMEOUT(source.OpenStreams(), 0, 30000);
    QVERIFY(service.stop());
}

// A web server that sends the file after a HEAD answer too (as small servers do): the proxy's
// next transfer to it must not read those bytes as its answer.
void TestServiceStreams::sourceThatAnswersHeadWithABody()
{
    QTemporaryDir media;
    QVERIFY(media.isValid());
    QByteArray film;
    for (int i = 0; i < 200000; ++i)
        film.append(char('a' + i % 26));
    QFile file(media.filePath(QStringLiteral("film.mp4")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(film);
    file.close();
    tarnview::testing::RangeFileServer source(media.path());
    ServiceProcess service;
    QVERIFY(service.start());
    const QString url = service.base() + QStringLiteral("/Nubix_V2/media?src=")
        + QString::fromLatin1(QUrl::toPercentEncoding(source.url(QStringLiteral("film.mp4"))));
    for (const QByteArray &range : {QByteArray(), QByteArray("Range: bytes=1000-")}) {
        // The service's own requests wait on the source, which runs in this thread's event loop.
        HttpReply reply;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            reply = HttpGet(url, range.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{range}, -1, 30000);
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 40000);
        asker.join();
        QVERIFY(reply.ok);
        QCOMPARE(reply.status, range.isEmpty() ? 200L : 206L);
        QCOMPARE(reply.body, range.isEmpty() ? film : film.mid(1000));
    }
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(TestServiceStreams)
#include "tst_servicestreams.moc"
