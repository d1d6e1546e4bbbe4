// SPDX-License-Identifier: GPL-3.0-or-later
// Torrents that bring their own sources, with no peer configured in the service: a magnet's
// tracker (tr=), peer (x.pe=) and web seed (ws=); a .torrent's web seeds of both kinds; a
// private .torrent whose only source is its tracker. And the DHT's nodes across a restart,
// between two services on 127.0.0.1 that know no other node.
#include "seeders.h"
#include "servicefixture.h"
#include "support/ports.h"
#include "support/rangefileserver.h"
#include "tracker.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <curl/curl.h>

using namespace Qt::StringLiterals;
using tarnview::testing::RangeFileServer;
using tarnview::testing::reservePort;

namespace {

// Streams torrents whose sole source is named by their own link or .torrent, and compares the
// bytes with the film on disk. The main test runs once for each kind of source: it starts local
// servers, makes a torrent, starts a service told of no peer, and hands it the file, the link or
// both. Servers in the test thread answer while its event loop turns, so long waits poll instead
// of blocking. Two further tests follow the service through its log, saved state and status
// answers.
constexpr int kPiece = 64 * 1024;

// The one source each row leaves the service. MagnetWebSeed needs two deliveries, a posted file
// list and the link, because a web seed holds file data and cannot answer for the metadata.
enum class Source { MagnetTracker, MagnetPeer, MagnetWebSeed, TorrentWebSeed, TorrentHttpSeed, PrivateTracker };

// Gives one field of file 0's status as text: a boolean becomes true or false, a whole number its
// digits. A missing field or a body that is not JSON gives empty bytes, which toLongLong() reads
// as 0.
QByteArray StatusOf(const ServiceProcess &s, const QByteArray &hash, const QString &key)
{
    const QJsonObject o = QJsonDocument::fromJson(
                              HttpGet(s.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash))).body)
                              .object();
    return o.value(key).toVariant().toString().toUtf8();
}

// A seed that answers for a piece at a time (GET /seed?info_hash=..&piece=N[&ranges=a-b,...],
// ends inclusive), on 127.0.0.1. Requests may come pipelined on one connection.
class PieceSeedServer : public QTcpServer {
public:
    PieceSeedServer(const QByteArray &data, int pieceSize) : m_data(data), m_pieceSize(pieceSize)
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
                // Deleted later, not here, because the socket is still emitting this signal.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which url() reads back. A failure shows in
        // isListening(), which the test checks.
        listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return u"http://127.0.0.1:%1/seed"_s.arg(serverPort()); }

private:
    // Collects what has arrived and answers each complete request head in order; a head cut off
    // halfway stays in the buffer for the next readyRead.
    void serve(QTcpSocket *socket)
    {
        QByteArray &buffer = m_pending[socket];
        buffer += socket->readAll();
        for (qsizetype end = buffer.indexOf("\r\n\r\n"); end >= 0; end = buffer.indexOf("\r\n\r\n")) {
            const QByteArray target = buffer.left(buffer.indexOf("\r\n")).split(' ').value(1);
            buffer.remove(0, end + 4);
            const QUrlQuery query(QString::fromLatin1(target.mid(target.indexOf('?') + 1)));
            const qint64 piece = query.queryItemValue(u"piece"_s).toLongLong();
            // mid() stops at the end of the data, so the last piece may be short: piece 20 of the
            // film starts at 1310720 and has 4321 bytes.
            const QByteArray whole = m_data.mid(piece * m_pieceSize, m_pieceSize);
            const QString ranges = query.queryItemValue(u"ranges"_s);
            QByteArray body = ranges.isEmpty() ? whole : QByteArray();
            for (const QString &range : ranges.split(u',', Qt::SkipEmptyParts)) {
                const qint64 from = range.section(u'-', 0, 0).toLongLong();
                const qint64 to = range.section(u'-', 1, 1).toLongLong();
                // Both ends count, hence the 1: 0-16383 is 16384 bytes. Several ranges are joined
                // in the order asked, with nothing between them.
                body += whole.mid(from, to - from + 1);
            }
            // Content-Length lets the client find the end of this answer when another follows on
            // the same connection.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                          + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }

    // A reference, so the server serves what the test reads into film after this object is built;
    // the data must outlive the server.
    const QByteArray &m_data;
    int m_pieceSize;
    QHash<QTcpSocket *, QByteArray> m_pending;
};

} // namespace

// Qt Test runs initTestCase first and pairs a _data slot with the test of the same name. Each test
// starts its own service, so no torrent is carried from one to the next.
class TestServiceSources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void playsFromItsOwnSources_data();
    void playsFromItsOwnSources();
    void dhtNodesSurviveRestart();
    void playerPageAsksBeforeItsRequest();

private:
    QTemporaryDir m_dir;
};

void TestServiceSources::initTestCase()
{
    // Done once here, before a test starts a thread that reads a stream.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QVERIFY2(!QStandardPaths::findExecutable(u"aria2c"_s).isEmpty(), "aria2c is needed (scripts/deps.sh)");
}

// The row names double as folder names once spaces become dashes, so they must stay unique and
// free of slashes.
void TestServiceSources::playsFromItsOwnSources_data()
{
    QTest::addColumn<Source>("source");
    QTest::newRow("magnet naming its tracker") << Source::MagnetTracker;
    QTest::newRow("magnet naming its peer") << Source::MagnetPeer;
    QTest::newRow("magnet naming a web server, no peer") << Source::MagnetWebSeed;
    QTest::newRow("torrent with a url-list, no peer") << Source::TorrentWebSeed;
    QTest::newRow("torrent with httpseeds, no peer") << Source::TorrentHttpSeed;
    QTest::newRow("private torrent, only its tracker") << Source::PrivateTracker;
}

// The order matters: the servers start first because their addresses go into the torrent, the
// torrent exists before aria2c seeds it, and the seeder is up before the service looks for it.
void TestServiceSources::playsFromItsOwnSources()
{
    QFETCH(Source, source);
    const QString folder = m_dir.path() + u"/"_s + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
    // Twenty full pieces and a short one, 1315041 bytes, so the stream also covers a last piece of
    // irregular length.
    constexpr qint64 kFilmSize = 20 * kPiece + 4321;
    QByteArray film; // written by MakeTestTorrent

    TestTracker tracker;
    QVERIFY(tracker.start());
    RangeFileServer web(folder);
    PieceSeedServer pieceServer(film, kPiece);
    QVERIFY(pieceServer.isListening());

    TorrentSources sources;
    // The magnet row puts the tracker into the .torrent as well: aria2c is started from that file
    // and has to learn from it where to announce.
    if (source == Source::PrivateTracker || source == Source::MagnetTracker)
        sources.trackers << tracker.announceUrl();
    if (source == Source::TorrentWebSeed)
        sources.webSeeds << web.url(u"film.mp4"_s);
    if (source == Source::TorrentHttpSeed)
        sources.httpSeeds << pieceServer.url();
    // The private flag lies in the info dictionary and so changes the info hash; it ties the
    // torrent to its trackers, without DHT or peer exchange.
    sources.isPrivate = source == Source::PrivateTracker;
    const TestTorrent made = MakeTestTorrent(folder, {{u"film.mp4"_s, kFilmSize}}, false, kPiece, sources);
    QVERIFY(!made.bytes.isEmpty());
    {
        QFile f(folder + u"/film.mp4"_s);
        QVERIFY(f.open(QIODevice::ReadOnly));
        film = f.readAll();
        QCOMPARE(film.size(), kFilmSize);
    }
    const QString torrentFile = folder + u".torrent"_s;
    QVERIFY(WriteFileIn(torrentFile, made.bytes));
    const QByteArray hash = made.infoHash;

    ForeignSeeder seeder;
    const bool seeded = source == Source::MagnetTracker || source == Source::MagnetPeer || source == Source::PrivateTracker;
    // Chosen before aria2c starts, since the x.pe= of the link has to name it.
    const int seederPort = seeded ? reservePort() : 0;
    if (seeded) {
        QVERIFY2(seeder.startAria2(torrentFile, folder, seederPort, 0, ForeignSeeder::Check::Verified),
                 seeder.output().constData());
    }
    // A service started before this could get an empty peer list and would then wait for its next
    // announce.
    if (source == Source::MagnetTracker || source == Source::PrivateTracker)
        QTRY_VERIFY_WITH_TIMEOUT(tracker.announces(hash) > 0, 30000); // the seeder is known there

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
    ServiceProcess service;
    QVERIFY2(service.start(QString(), env), service.output().constData());

    const bool magnet = source == Source::MagnetTracker || source == Source::MagnetPeer || source == Source::MagnetWebSeed;
    // Magnets with a tracker or a peer skip this post: they fetch the file list from the seeder.
    if (!magnet || source == Source::MagnetWebSeed) {
        // The .torrent as the program hands it over (for the web-seed magnet: its file list,
        // without a source; the link brings the source).
        const QByteArray bytes = source == Source::MagnetWebSeed
            ? MakeTestTorrent(folder + u"-plain"_s, {{u"film.mp4"_s, kFilmSize}}, false, kPiece).bytes
            : made.bytes;
        // The link below carries the hash of made, so the file posted for the web-seed magnet must
        // have that info hash too: name, size and piece length are the same.
        const HttpReply posted = HttpPost(service.base() + u"/torrents"_s, bytes, "application/x-bittorrent");
        QCOMPARE(posted.status, 200L);
    }
    if (magnet) {
        QByteArray link = "magnet:?xt=urn:btih:" + hash.toLower() + "&dn=film.mp4";
        if (source == Source::MagnetTracker)
            link += "&tr=" + QUrl::toPercentEncoding(tracker.announceUrl());
        if (source == Source::MagnetPeer)
            link += "&x.pe=127.0.0.1:" + QByteArray::number(seederPort);
        if (source == Source::MagnetWebSeed)
            link += "&ws=" + QUrl::toPercentEncoding(web.url(u"film.mp4"_s));
        // The link is escaped again as the value of url: its & becomes %26 and an inner %3A
        // becomes %253A. Otherwise &tr= would end the parameter.
        const QString player = service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s
            + QString::fromLatin1(IssuedPlayerCode(service) + "&url=" + QUrl::toPercentEncoding(QString::fromLatin1(link)));
        QCOMPARE(HttpGet(player).status, 200L);
        QTRY_COMPARE_WITH_TIMEOUT(StatusOf(service, hash, u"metadata"_s), QByteArray("true"), 40000);
    }

    // The web server runs on this thread: the stream is read on another one.
    BackgroundGet stream(service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(QString::fromLatin1(hash)), {}, 90000);
    // Polling keeps the event loop turning for the servers here, and 95 s outlasts the reader's
    // own 90 s limit, so that limit ends a stuck read first.
    QTRY_VERIFY_WITH_TIMEOUT(stream.done(), 95000);
    QCOMPARE(stream.reply().status, 200L);
    QVERIFY2(stream.reply().body == film, QByteArray::number(stream.reply().body.size()).constData());
    if (source == Source::MagnetWebSeed || source == Source::TorrentWebSeed)
        QVERIFY(web.requests > 0);
    // What the player draws: the whole file verified, as one range.
    QCOMPARE(StatusOf(service, hash, u"downloaded"_s), QByteArray::number(film.size()));
    const QJsonObject status = QJsonDocument::fromJson(
                                   HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash))).body)
                                   .object();
    // A range is a start and an end past the last byte, here [[0,1315041]].
    QCOMPARE(QJsonDocument(status.value(u"ranges"_s).toArray()).toJson(QJsonDocument::Compact),
             "[[0," + QByteArray::number(film.size()) + "]]");
    QVERIFY(service.stop());
}

// Two runs of the service on one data folder, with a second instance alive during the first run
// alone. In the second run the node's address has to come from the saved state.
void TestServiceSources::dhtNodesSurviveRestart()
{
    // The service knows no node; a second one starts from it and so becomes known to it.
    // Started again while that node is away, the service asks it first: it kept it. All on
    // loopback, and no bootstrap node of the internet is ever asked.
    const int servicePort = reservePort();
    const int nodePort = reservePort();
    QVERIFY(servicePort > 0 && nodePort > 0);
    QProcessEnvironment common = QProcessEnvironment::systemEnvironment();
    common.insert(u"TARNVIEW_SERVICE_DHT"_s, u"1"_s);
    common.insert(u"TARNVIEW_SERVICE_DEBUG"_s, u"1"_s);
    QProcessEnvironment serviceEnv = common;
    // With no bootstrap node the service cannot reach out first; the contact has to come from the
    // other instance, which bootstraps from it.
    serviceEnv.insert(u"TARNVIEW_SERVICE_DHT_BOOTSTRAP"_s, u"none"_s);
    serviceEnv.insert(u"TARNVIEW_SERVICE_BT_PORT"_s, QString::number(servicePort));
    QProcessEnvironment nodeEnv = common;
    nodeEnv.insert(u"TARNVIEW_SERVICE_DHT_BOOTSTRAP"_s, u"127.0.0.1:%1"_s.arg(servicePort));
    nodeEnv.insert(u"TARNVIEW_SERVICE_BT_PORT"_s, QString::number(nodePort));

    const QString data = m_dir.path() + u"/dht-data"_s;
    ServiceProcess service;
    QVERIFY2(service.start(data, serviceEnv), service.output().constData());
    ServiceProcess node;
    QVERIFY2(node.start(QString(), nodeEnv), node.output().constData());
    const QByteArray fromNode = "dht_pkt: <== [127.0.0.1:" + QByteArray::number(nodePort) + "]";
    // Stopping before this packet has arrived could leave no node to keep.
    QTRY_VERIFY_WITH_TIMEOUT(service.errorOutput().contains(fromNode), 30000);
    QVERIFY(service.stop());
    QVERIFY(node.stop());
    QFile state(data + u"/session.dat"_s);
    QVERIFY(state.open(QIODevice::ReadOnly));
    // The node as the DHT keeps it: IPv4 address and port, six bytes.
    const QByteArray nodeBytes = QByteArray::fromHex("7f000001") + char(nodePort >> 8) + char(nodePort & 0xff);
    // The port follows the address, high byte first: port 6881 would be 1a e1 after 7f 00 00 01.
    QVERIFY2(state.readAll().contains(nodeBytes), "the node is not kept");

    ServiceProcess again;
    QVERIFY2(again.start(data, serviceEnv), again.output().constData());
    // An outgoing packet whose first key is 'a' is a query, as its arguments sort first; a reply
    // would carry 'r' instead.
    const QByteArray queryToNode = "dht_pkt: ==> [127.0.0.1:" + QByteArray::number(nodePort) + "] { 'a':";
    QTRY_VERIFY_WITH_TIMEOUT(again.errorOutput().contains(queryToNode), 30000);
    QVERIFY(again.stop());
}

// Here a peer is configured and the page names the torrent by hash. The test polls the status
// alone at first, so bytes that appear were fetched without a stream request.
void TestServiceSources::playerPageAsksBeforeItsRequest()
{
    // A player page shown for a torrent whose file list is not known yet: once it is, the
    // start of the file comes in before the page asks for a byte of it, and not the whole file.
    const QString folder = m_dir.path() + u"/warm"_s;
    const QByteArray film = PatternBytes(6 * 1024 * 1024 + 77, 9);
    QVERIFY(WriteFileIn(folder + u"/film.mp4"_s, film));
    SeedingProcess seeder;
    QVERIFY2(seeder.start({folder + u"/film.mp4"_s}), seeder.output.constData());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(seeder.port));
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
    ServiceProcess service;
    QVERIFY2(service.start(QString(), env), service.output().constData());
    const QByteArray hash = seeder.hashes[0].toLatin1();
    const QString player = service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s
        + QString::fromLatin1(IssuedPlayerCode(service)) + u"&url=bt://"_s + QString::fromLatin1(hash) + u"/0"_s;
    QCOMPARE(HttpGet(player).status, 200L);
    QTRY_VERIFY_WITH_TIMEOUT(StatusOf(service, hash, u"downloaded"_s).toLongLong() > 0, 30000);
    const QJsonObject status = QJsonDocument::fromJson(
                                   HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash))).body)
                                   .object();
    QCOMPARE(status.value(u"readers"_s).toInt(), 0);
    QCOMPARE(status.value(u"ranges"_s).toArray().first().toArray().first().toInteger(), 0);
    // The film is 6291533 bytes, large enough for a fetched beginning to be told from the whole.
    QVERIFY2(StatusOf(service, hash, u"downloaded"_s).toLongLong() < film.size(), "the whole file came without a reader");
    const HttpReply whole = HttpGet(service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(QString::fromLatin1(hash)), {}, -1, 60000);
    QVERIFY(whole.body == film);
    QVERIFY(service.stop());
}

// Gives the servers inside the test an event loop without needing a display.
QTEST_GUILESS_MAIN(TestServiceSources)
#include "tst_servicesources.moc"
