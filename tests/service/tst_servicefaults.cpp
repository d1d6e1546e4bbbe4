// SPDX-License-Identifier: GPL-3.0-or-later
// A torrent stream read whole while the swarm misbehaves the ways real ones do: a peer that
// drops every connection after 10 s, a peer that has everything and never unchokes, every
// seed gone for a minute and back, the tracker that named the peers gone, a tracker that names
// the service itself, a peer sending corrupted pieces among honest ones (staying, leaving right
// after its first bad piece, or the only one with the last piece until an honest seeder comes),
// a torrent that completes while nobody reads it. Every row reads the
// whole file through the service and gets it byte-exact, and no honest seeder is ever banned.
// All on 127.0.0.1: honest tarnview-seed and aria2c seeders with upload caps, and the faulty
// peers made here.
#include "seeders.h"
#include "servicefixture.h"
#include "support/ports.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <memory>

using namespace Qt::StringLiterals;
using tarnview::testing::reservePort;

namespace {

constexpr int kPieceKiB = 64;
// Pieces of 16 blocks, where the blocks of one piece come from several peers at once.
constexpr int kMixedPieceKiB = 256;
constexpr qsizetype kFilmBytes = 6 * 1024 * 1024 + 4321;

// Forwards every connection to a seeder on `target` and cuts it `lifetimeMs` after it came:
// a peer on a flaky line, or one that closes connections it does not like.
class Dropper : public QObject {
public:
    Dropper(int target, int lifetimeMs) : m_target(target), m_lifetimeMs(lifetimeMs)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *down = m_server.nextPendingConnection())
                pipe(down);
        });
    }
    bool listen(int port) { return m_server.listen(QHostAddress::LocalHost, static_cast<quint16>(port)); }
    int drops() const { return m_drops; }

private:
    void pipe(QTcpSocket *down)
    {
        auto *up = new QTcpSocket(down);
        connect(down, &QTcpSocket::readyRead, up, [down, up] {
            if (up->state() == QAbstractSocket::ConnectedState)
                up->write(down->readAll());
        });
        connect(up, &QTcpSocket::connected, down, [down, up] { up->write(down->readAll()); });
        connect(up, &QTcpSocket::readyRead, down, [down, up] { down->write(up->readAll()); });
        connect(up, &QTcpSocket::disconnected, down, &QTcpSocket::disconnectFromHost);
        connect(down, &QTcpSocket::disconnected, down, &QObject::deleteLater);
        QTimer::singleShot(m_lifetimeMs, down, [this, down, up] {
            ++m_drops;
            up->abort();
            down->abort();
            down->deleteLater();
        });
        up->connectToHost(QHostAddress::LocalHost, static_cast<quint16>(m_target));
    }

    QTcpServer m_server;
    int m_target;
    int m_lifetimeMs;
    int m_drops = 0;
};

// Answers the handshake for the torrent, says it has every piece, and never unchokes anyone.
class Choker : public QObject {
public:
    Choker(const QByteArray &infoHash, int pieces) : m_infoHash(infoHash), m_pieces(pieces)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                ++m_connections;
                connect(s, &QTcpSocket::readyRead, s, [this, s] { answer(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    bool listen(int port) { return m_server.listen(QHostAddress::LocalHost, static_cast<quint16>(port)); }
    int connections() const { return m_connections; }

private:
    void answer(QTcpSocket *s)
    {
        if (s->property("greeted").toBool()) {
            s->readAll(); // interested, requests: all ignored
            return;
        }
        if (s->bytesAvailable() < 68)
            return;
        s->read(68);
        s->setProperty("greeted", true);
        QByteArray hello = "\x13"
                           "BitTorrent protocol";
        hello += QByteArray(8, '\0') + m_infoHash + QByteArray("-XX0001-chokes-never");
        QByteArray bits((m_pieces + 7) / 8, '\xff');
        if (const int spare = bits.size() * 8 - m_pieces; spare > 0)
            bits[bits.size() - 1] = static_cast<char>(0xff << spare);
        QByteArray bitfield;
        const quint32 length = static_cast<quint32>(bits.size() + 1);
        for (int shift = 24; shift >= 0; shift -= 8)
            bitfield += static_cast<char>((length >> shift) & 0xff);
        bitfield += '\x05' + bits;
        s->write(hello + bitfield);
    }

    QTcpServer m_server;
    QByteArray m_infoHash;
    int m_pieces;
    int m_connections = 0;
};

// An HTTP tracker that names `peers` (loopback ports) to whoever announces, until it goes.
class Tracker {
public:
    explicit Tracker(const QList<int> &peers)
    {
        std::string compact;
        for (int port : peers) {
            compact += std::string("\x7f\x00\x00\x01", 4);
            compact += static_cast<char>((port >> 8) & 0xff);
            compact += static_cast<char>(port & 0xff);
        }
        const std::string body = "d8:intervali30e5:peers" + std::to_string(compact.size()) + ":" + compact + "e";
        m_server = std::make_unique<UpstreamServer>();
        m_server->server().Get("/announce", [this, body](const httplib::Request &, httplib::Response &res) {
            ++m_announces;
            res.set_content(body, "text/plain");
        });
    }
    bool start() { return m_server->start(); }
    QString url() const { return m_server->url(u"/announce"_s); }
    int announces() const { return m_announces; }
    void goAway() { m_server.reset(); }

private:
    std::unique_ptr<UpstreamServer> m_server;
    std::atomic<int> m_announces{0};
};

// A copy of `film` whose every 16 KiB block (the unit peers send) has 64 bytes turned over.
QByteArray Corrupted(QByteArray film)
{
    for (qsizetype block = 0; block < film.size(); block += 16 * 1024) {
        for (qsizetype i = block + 100; i < std::min(film.size(), block + 164); ++i)
            film[i] = static_cast<char>(~film[i]);
    }
    return film;
}

} // namespace

class TestServiceFaults : public QObject {
    Q_OBJECT

public:
    enum class Fault { Dropper, Choker, SeedsAway, TrackerGone, TrackerNamesUs, BadPeer, BadPeerLeaves, BadLastPiece, CompletesUnread };
    Q_ENUM(Fault)

private slots:
    void initTestCase();
    void streamGoesOn_data();
    void streamGoesOn();

private:
    QTemporaryDir m_dir;
};

void TestServiceFaults::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(u"aria2c"_s).isEmpty(), "aria2c is needed (scripts/deps.sh)");
}

void TestServiceFaults::streamGoesOn_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::newRow("dropper") << Fault::Dropper;
    QTest::newRow("choker") << Fault::Choker;
    QTest::newRow("seeds-away") << Fault::SeedsAway;
    QTest::newRow("tracker-gone") << Fault::TrackerGone;
    // The tracker hands the service its own address among the peers, as public ones do.
    QTest::newRow("tracker-names-us") << Fault::TrackerNamesUs;
    QTest::newRow("bad-peer") << Fault::BadPeer;
    // Gone right after its first corrupted piece failed, before anything could be learnt
    // about it from later ones: what is known then must still point at it alone.
    QTest::newRow("bad-peer-leaves") << Fault::BadPeerLeaves;
    // The last piece the film lacks comes first from the bad peer only, fails, and then from an
    // honest seeder: the piece that passes is the one that completes the torrent.
    QTest::newRow("bad-last-piece") << Fault::BadLastPiece;
    // Only the start is read; the rest comes in the background, a slow peer still holding
    // requests it has not sent (a whole piece picked, a few blocks of it asked at a time) when
    // the faster one brings the last block. The service must live on as a seed.
    QTest::newRow("completes-unread") << Fault::CompletesUnread;
}

void TestServiceFaults::streamGoesOn()
{
    QFETCH(Fault, fault);
    const QString row = m_dir.path() + u"/"_s + QString::fromLatin1(QTest::currentDataTag());
    const QByteArray film = PatternBytes(kFilmBytes, 47 + static_cast<int>(fault));
    const QString file = row + u"/honest/film.mp4"_s;
    QVERIFY(WriteFileIn(file, film));

    // Two honest seeders, slow enough that the whole film takes several seconds (about 10 s
    // from both): tarnview-seed makes the torrent, aria2c seeds it too. Beside the dropper,
    // slower still, so that the film (some 15 s from all three) is not in before its first drop.
    const int honestKBps = fault == Fault::Dropper ? 50 : 300;
    const bool badPeer = fault == Fault::BadPeer || fault == Fault::BadPeerLeaves || fault == Fault::BadLastPiece;
    const int pieceKiB = badPeer || fault == Fault::CompletesUnread ? kMixedPieceKiB : kPieceKiB;
    SeedingProcess seed;
    QVERIFY2(seed.start({u"--out"_s, row, u"--v1"_s, u"--piece-kib"_s, QString::number(pieceKiB), u"--upload-kbps"_s,
                         QString::number(honestKBps), file}),
             seed.output.constData());
    const QByteArray hash = seed.hashes.value(0).toLatin1();
    const QString torrent = seed.torrents.value(0);
    ForeignSeeder aria;
    const int ariaPort = reservePort();
    const qsizetype lastPiece = (kFilmBytes - 1) / (pieceKiB * 1024) * (pieceKiB * 1024);
    if (fault == Fault::BadLastPiece) {
        // aria2c checks its copy and offers all but the last piece, which it lacks; the seeder
        // with everything is away until the bad peer's copy of that piece has failed.
        QByteArray withoutLast = film;
        withoutLast.replace(lastPiece, film.size() - lastPiece, QByteArray(film.size() - lastPiece, '\0'));
        QVERIFY(WriteFileIn(row + u"/partial/film.mp4"_s, withoutLast));
        QVERIFY2(aria.startAria2(torrent, row + u"/partial"_s, ariaPort, honestKBps, ForeignSeeder::Check::Verified),
                 aria.output().constData());
        seed.kill();
    } else {
        // Slow enough beside the seeder that it picks whole pieces and sends a few blocks of
        // them at a time.
        const int ariaKBps = fault == Fault::CompletesUnread ? 40 : honestKBps;
        QVERIFY2(aria.startAria2(torrent, row + u"/honest"_s, ariaPort, ariaKBps), aria.output().constData());
    }
    QList<int> peers{seed.port, ariaPort};
    const int ownPort = reservePort(); // the service's BitTorrent port

    // The faulty peer of the row, listed first: a client tries the peers it was given in order.
    std::unique_ptr<Dropper> dropper;
    std::unique_ptr<Choker> choker;
    std::unique_ptr<Tracker> tracker;
    ForeignSeeder fast;
    ForeignSeeder bad;
    switch (fault) {
    case Fault::Dropper: {
        // Faster than the others behind it: most blocks are asked of it, and every 10 s it
        // takes them away.
        const int fastPort = reservePort();
        QVERIFY2(fast.startAria2(torrent, row + u"/honest"_s, fastPort, 300), fast.output().constData());
        dropper = std::make_unique<Dropper>(fastPort, 10000);
        const int port = reservePort();
        QVERIFY(dropper->listen(port));
        peers.prepend(port);
        break;
    }
    case Fault::Choker: {
        choker = std::make_unique<Choker>(QByteArray::fromHex(hash),
                                          static_cast<int>((kFilmBytes + pieceKiB * 1024 - 1) / (pieceKiB * 1024)));
        const int port = reservePort();
        QVERIFY(choker->listen(port));
        peers.prepend(port);
        break;
    }
    case Fault::TrackerGone:
        tracker = std::make_unique<Tracker>(peers);
        QVERIFY(tracker->start());
        break;
    case Fault::TrackerNamesUs:
        tracker = std::make_unique<Tracker>(QList<int>{ownPort} + peers);
        QVERIFY(tracker->start());
        break;
    case Fault::BadPeer:
    case Fault::BadPeerLeaves:
    case Fault::BadLastPiece: {
        // As fast as each honest one, so that its blocks are in most pieces they send too; for
        // the last piece, only that piece spoiled.
        QByteArray spoiled = Corrupted(film);
        if (fault == Fault::BadLastPiece)
            spoiled = film.left(lastPiece) + spoiled.mid(lastPiece);
        QVERIFY(WriteFileIn(row + u"/bad/film.mp4"_s, spoiled));
        const int port = reservePort();
        QVERIFY2(bad.startAria2(torrent, row + u"/bad"_s, port, honestKBps), bad.output().constData());
        peers.prepend(port);
        break;
    }
    case Fault::CompletesUnread: {
        // A second fast one: the more peers, the likelier one of them holds unsent requests
        // when the last block comes.
        const int fastPort = reservePort();
        QVERIFY2(fast.startAria2(torrent, row + u"/honest"_s, fastPort, honestKBps), fast.output().constData());
        peers.append(fastPort);
        break;
    }
    case Fault::SeedsAway:
        break;
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QStringList addresses;
    for (int port : peers)
        addresses << u"127.0.0.1:%1"_s.arg(port);
    if (tracker)
        env.insert(u"TARNVIEW_SERVICE_TRACKERS"_s, tracker->url()); // the only source of peers
    else
        env.insert(u"TARNVIEW_SERVICE_PEERS"_s, addresses.join(u','));
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
    // Longer than the seeders' minute away: the reader waits for them instead of breaking off.
    env.insert(u"TARNVIEW_SERVICE_STALL_WAIT"_s, u"150"_s);
    env.insert(u"TARNVIEW_SERVICE_DEBUG"_s, u"1"_s);
    env.insert(u"TARNVIEW_SERVICE_BT_PORT"_s, QString::number(ownPort));
    ServiceProcess service;
    const QString logPath = row + u"/service.log"_s;
    service.setErrorLog(logPath);
    auto logText = [&] {
        QFile f(logPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QVERIFY(service.start(QString(), env));
    const QString base = service.base();
    const QString hex = QString::fromLatin1(hash);
    QVERIFY(HttpGet(base + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(hex), {}, -1, 60000)
                .body.contains("\"index\": 0, "));
    const QString statusUrl = base + u"/Nubix_V2/stream-status/%1/0"_s.arg(hex);
    auto status = [&] { return QJsonDocument::fromJson(HttpGet(statusUrl).body).object(); };

    const QString streamUrl = base + u"/Nubix_V2/stream/%1/0"_s.arg(hex);
    if (fault == Fault::CompletesUnread) {
        // The start only; the service fetches the rest with nobody waiting for it.
        const HttpReply start = HttpGet(streamUrl, {"Range: bytes=0-1048575"}, -1, 120000);
        QCOMPARE(start.status, 206L);
        QVERIFY2(start.body == film.left(1024 * 1024), "the stream's start served other bytes than the film's");
        // A crash ends the service: no use waiting on it then.
        QTRY_VERIFY_WITH_TIMEOUT(service.processId() == 0 || status().value(u"progress"_s).toDouble() == 1.0, 240000);
        // What the engine does once the torrent is complete comes on its next round of
        // housekeeping (logged), right after the library dropped what it needs to download.
        QTRY_VERIFY_WITH_TIMEOUT(service.processId() == 0 || logText().contains("complete: seeding " + hash.toUpper()), 30000);
        QVERIFY2(service.processId() != 0, "the service died as the torrent completed");
    }
    BackgroundGet reader(streamUrl, {}, 300000);
    switch (fault) {
    case Fault::SeedsAway: {
        // Every seeder goes once a tenth of the film is here, and comes back on its address a
        // minute later.
        QTRY_VERIFY_WITH_TIMEOUT(status().value(u"progress"_s).toDouble() >= 0.1, 60000);
        QVERIFY2(!reader.done(), "the film came too fast to take its seeders away in the middle");
        seed.kill();
        aria.kill();
        QElapsedTimer away;
        away.start();
        while (away.elapsed() < 60000 && !reader.done())
            QTest::qWait(200);
        QVERIFY2(!reader.done(), "the reader ended while no seeder was there");
        QVERIFY2(seed.restart(), seed.output.constData());
        QVERIFY2(aria.restart(), aria.output().constData());
        break;
    }
    case Fault::BadPeerLeaves:
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("bt: hash_failed: "), 60000);
        bad.kill();
        break;
    case Fault::BadLastPiece:
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("bt: hash_failed: "), 60000);
        QVERIFY2(seed.restart(), seed.output.constData());
        break;
    case Fault::TrackerGone:
        // Gone once it has named the peers and the service found one.
        QTRY_VERIFY_WITH_TIMEOUT(tracker->announces() >= 1 && status().value(u"peers"_s).toInt() >= 1, 30000);
        tracker->goAway();
        break;
    default:
        break;
    }
    // The faulty peers here answer from this thread's event loop: wait without blocking it.
    QTRY_VERIFY_WITH_TIMEOUT(reader.done(), 280000);
    const HttpReply &whole = reader.reply();
    QCOMPARE(whole.status, 200L);
    QCOMPARE(whole.body.size(), film.size());
    QVERIFY2(whole.body == film, "the stream served other bytes than the film's");

    const QJsonObject last = status();
    QCOMPARE(last.value(u"failed"_s).toBool(), false);
    QCOMPARE(last.value(u"progress"_s).toDouble(), 1.0);
    // Never an honest seeder banned. A ban of a connected peer is logged with its address and
    // port, as an alert ("peer [ 127.0.0.1:P ...] banned") and as the torrent's own line
    // ("BANNING PEER: "127.0.0.1:P""); both are looked at.
    for (const QByteArray &line : logText().split('\n')) {
        if (!line.contains("bt: peer_ban: ") && !line.contains("*** BANNING PEER: "))
            continue;
        for (int honest : {seed.port, ariaPort}) {
            const QByteArray address = "127.0.0.1:" + QByteArray::number(honest);
            QVERIFY2(!line.contains(address + " ") && !line.contains(address + "\""), line.constData());
        }
    }
    switch (fault) {
    case Fault::BadPeer:
    case Fault::BadLastPiece:
        // Only the one that sent corrupted pieces, counted once.
        QCOMPARE(last.value(u"banned"_s).toInt(), 1);
        break;
    case Fault::BadPeerLeaves:
        QVERIFY(last.value(u"banned"_s).toInt() <= 1);
        break;
    case Fault::TrackerNamesUs:
        // It knows its own address: never a connection to itself.
        for (const QByteArray &line : logText().split('\n')) {
            QVERIFY2(!(line.contains("bt: peer_connect: ") && line.contains("outgoing connection")
                       && line.contains("peer [ 127.0.0.1:" + QByteArray::number(ownPort) + " ")),
                     line.constData());
        }
        QCOMPARE(last.value(u"banned"_s).toInt(), 0);
        break;
    case Fault::Dropper:
        QVERIFY2(dropper->drops() >= 1, "the dropper never held a connection for 10 s");
        QCOMPARE(last.value(u"banned"_s).toInt(), 0);
        break;
    case Fault::Choker:
        QVERIFY2(choker->connections() >= 1, "the service never called the choking peer");
        QCOMPARE(last.value(u"banned"_s).toInt(), 0);
        break;
    default:
        QCOMPARE(last.value(u"banned"_s).toInt(), 0);
        break;
    }
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(TestServiceFaults)
#include "tst_servicefaults.moc"
