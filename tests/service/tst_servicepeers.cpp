// SPDX-License-Identifier: GPL-3.0-or-later
// Torrent streaming against BitTorrent clients of other makers, all on 127.0.0.1: a seeder
// that neither sends nor rejects cancelled requests, a seeder that goes away and comes back on
// the same address (within the stall wait, and after a minute), a second file asked right after
// the first finished, and a seeder that sends a bad piece and is never called again.
#include "seeders.h"
#include "servicefixture.h"
#include "support/ports.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

using namespace Qt::StringLiterals;
using tarnview::testing::reservePort;

class TestServicePeers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void firstBytesFromTransmission_data();
    void firstBytesFromTransmission();
    void seederBackOnSameAddress();
    void seederBackAfterAMinute();
    void secondFileRightAfterFirst();
    void verifiedPiecesOutliveBannedSeeder();

private:
    QProcessEnvironment serviceEnv(int peerPort, const QString &stallWait = u"30"_s) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(peerPort));
        env.insert(u"TARNVIEW_SERVICE_STALL_WAIT"_s, stallWait);
        // transmission-cli takes a few seconds to hand over a torrent's metadata.
        env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
        return env;
    }
    // film.mp4 in `data`, a torrent of it beside the folder, seeded by aria2c (300 KiB/s) on `port`.
    bool seedFilmWithAria2(const QString &data, const QByteArray &film, int port, ForeignSeeder *seeder,
                           QByteArray *hash) const
    {
        const QString torrent = data + u".torrent"_s;
        if (!WriteFileIn(data + u"/film.mp4"_s, film)
            || !RunTool(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, data + u"/film.mp4"_s}))
            return false;
        *hash = TorrentInfoHash(torrent);
        if (seeder->startAria2(torrent, data, port, 300))
            return true;
        qWarning("aria2c did not seed: %s", seeder->output().constData());
        return false;
    }
    static QString listing(const ServiceProcess &s, const QByteArray &hash)
    {
        return s.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(hash));
    }
    static QString stream(const ServiceProcess &s, const QByteArray &hash, int index)
    {
        return s.base() + u"/Nubix_V2/stream/%1/%2"_s.arg(QString::fromLatin1(hash)).arg(index);
    }

    QTemporaryDir m_dir;
};

void TestServicePeers::initTestCase()
{
    for (const QString &tool : {u"transmission-cli"_s, u"transmission-create"_s, u"aria2c"_s, u"mktorrent"_s})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), qPrintable(tool + u" is needed (scripts/deps.sh)"_s));
}

void TestServicePeers::firstBytesFromTransmission_data()
{
    QTest::addColumn<QString>("encryption");
    QTest::newRow("plaintext preferred") << u"-et"_s;
    QTest::newRow("encryption preferred") << u"-ep"_s;
}

void TestServicePeers::firstBytesFromTransmission()
{
    // This seeder answers cancelled requests with neither data nor a reject; a reader that
    // waits on them never gets its first bytes unless they are asked for again.
    QFETCH(QString, encryption);
    const QString data = m_dir.path() + u"/trx-"_s + encryption;
    const QByteArray film = PatternBytes(6 * 1024 * 1024 + 777, 41);
    QVERIFY(WriteFileIn(data + u"/film.mp4"_s, film));
    const QString torrent = data + u"/../film"_s + encryption + u".torrent"_s;
    QVERIFY(RunTool(u"transmission-create"_s, {u"-o"_s, torrent, u"-s"_s, u"256"_s, data + u"/film.mp4"_s}));
    const QByteArray hash = TorrentInfoHash(torrent);
    QVERIFY(!hash.isEmpty());

    ForeignSeeder seeder;
    const int port = reservePort();
    QVERIFY2(seeder.startTransmission(torrent, data, port, encryption), seeder.output().constData());
    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(port)));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));
    const HttpReply first = HttpGet(stream(service, hash, 0), {"Range: bytes=0-65535"}, -1, 90000);
    QCOMPARE(first.status, 206L);
    QCOMPARE(first.body.size(), 65536);
    QVERIFY(first.body == film.left(65536));
    QVERIFY(service.stop());
}

void TestServicePeers::seederBackOnSameAddress()
{
    // The only seeder dies during the stream and comes back on the same address 16 s later.
    const QString data = m_dir.path() + u"/away"_s;
    const QByteArray film = PatternBytes(3 * 1024 * 1024 + 99, 42);
    ForeignSeeder seeder;
    const int port = reservePort();
    QByteArray hash;
    QVERIFY(seedFilmWithAria2(data, film, port, &seeder, &hash));
    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(port)));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));

    BackgroundGet reader(stream(service, hash, 0), {}, 120000);
    QTest::qWait(2500);
    seeder.kill();
    QTest::qWait(16000);
    QVERIFY2(seeder.restart(), seeder.output().constData());
    const HttpReply &whole = reader.reply();
    QCOMPARE(whole.status, 200L);
    QCOMPARE(whole.body.size(), film.size());
    QVERIFY(whole.body == film);
    QVERIFY(service.stop());
}

void TestServicePeers::seederBackAfterAMinute()
{
    // Away longer than the stall wait: the first reader is told the stream broke off, and once
    // the seeder is back a new request (as the player page makes) is served by it.
    const QString data = m_dir.path() + u"/minute"_s;
    const QByteArray film = PatternBytes(3 * 1024 * 1024 + 7, 43);
    ForeignSeeder seeder;
    const int port = reservePort();
    QByteArray hash;
    QVERIFY(seedFilmWithAria2(data, film, port, &seeder, &hash));
    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(port, u"20"_s)));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));

    BackgroundGet reader(stream(service, hash, 0), {}, 120000);
    QTest::qWait(2500);
    seeder.kill();
    QElapsedTimer away;
    away.start();
    const HttpReply &broken = reader.reply();
    QVERIFY2(broken.body.size() < film.size(), "the stream ends short while no peer has the rest");
    QVERIFY(broken.body == film.left(broken.body.size()));
    QTest::qWait(int(std::max<qint64>(0, 61000 - away.elapsed())));
    QVERIFY2(seeder.restart(), seeder.output().constData());

    const QByteArray rest = "Range: bytes=" + QByteArray::number(broken.body.size()) + '-';
    const HttpReply again = HttpGet(stream(service, hash, 0), {rest}, -1, 90000);
    QCOMPARE(again.status, 206L);
    QVERIFY(again.body == film.mid(broken.body.size()));
    QVERIFY(service.stop());
}

void TestServicePeers::secondFileRightAfterFirst()
{
    // Interest changes only when it really changes: "not interested" only once everything
    // wanted is here, never as a passing state while a reader's priorities settle. This seeder
    // chokes a peer that said "not interested" and takes it back only at its next round, 10 s
    // later: the second file's first bytes must come before that (they take well under a
    // second when the service is not kept choked).
    const QString data = m_dir.path() + u"/pair"_s;
    const QByteArray a = PatternBytes(1024 * 1024 + 5, 43);
    const QByteArray b = PatternBytes(2 * 1024 * 1024 + 9, 44);
    QVERIFY(WriteFileIn(data + u"/Pair/a.mp4"_s, a));
    QVERIFY(WriteFileIn(data + u"/Pair/b.mp4"_s, b));
    const QString torrent = m_dir.path() + u"/pair.torrent"_s;
    QVERIFY(RunTool(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, data + u"/Pair"_s}));
    const QByteArray hash = TorrentInfoHash(torrent);

    ForeignSeeder seeder;
    const int port = reservePort();
    QVERIFY2(seeder.startAria2(torrent, data, port), seeder.output().constData());
    QProcessEnvironment env = serviceEnv(port);
    env.insert(u"TARNVIEW_SERVICE_DEBUG"_s, u"1"_s);
    const QString log = m_dir.path() + u"/pair-service.log"_s;
    ServiceProcess service;
    service.setErrorLog(log);
    QVERIFY(service.start(QString(), env));
    const QJsonObject listed = QJsonDocument::fromJson(HttpGet(listing(service, hash)).body).object();
    QCOMPARE(listed.value(u"total"_s).toInt(), 2);
    int indexA = -1;
    for (const QJsonValue &entry : listed.value(u"files"_s).toArray()) {
        if (entry[u"path"_s].toString().endsWith(u"a.mp4"_s))
            indexA = entry[u"index"_s].toInt();
    }
    QVERIFY(indexA == 0 || indexA == 1);

    QVERIFY(HttpGet(stream(service, hash, indexA)).body == a);
    const HttpReply firstOfB = HttpGet(stream(service, hash, 1 - indexA), {"Range: bytes=0-65535"}, -1, 7000);
    QVERIFY2(firstOfB.body == b.left(65536), QByteArray::number(firstOfB.body.size()).constData());
    QVERIFY(service.stop());

    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    static const QRegularExpression interest(u" ==> (NOT_INTERESTED|INTERESTED) "_s);
    bool finishedSinceLastChange = false;
    QString lastKind;
    int changes = 0;
    while (!logFile.atEnd()) {
        const QString line = QString::fromUtf8(logFile.readLine());
        if (line.contains(u"bt: torrent_finished: "_s))
            finishedSinceLastChange = true;
        const auto m = interest.match(line);
        if (!m.hasMatch() || m.captured(1) == lastKind)
            continue;
        ++changes;
        if (m.captured(1) == u"NOT_INTERESTED"_s)
            QVERIFY2(finishedSinceLastChange, qPrintable(u"not interested while still downloading: "_s + line));
        finishedSinceLastChange = false;
        lastKind = m.captured(1);
    }
    QVERIFY2(changes >= 1, "no interest message in the service's log");
}

void TestServicePeers::verifiedPiecesOutliveBannedSeeder()
{
    // The seeder on one address first sends good pieces (all but piece 8, which its copy
    // lacks), then comes back with a copy whose piece 8 is corrupted, sends it and is banned.
    // The pieces verified before still play, no wrong byte is ever served, and the banned
    // address is not called again. (Seeded all at once, the bad piece may arrive before the
    // good ones a reader asks for, and the ban would then take those with it.)
    constexpr int kPiece = 64 * 1024;
    const QByteArray film = PatternBytes(24 * kPiece + 321, 45);
    const QString good = m_dir.path() + u"/ban-good"_s;
    const QString bad = m_dir.path() + u"/ban-bad"_s;
    QVERIFY(WriteFileIn(good + u"/film.mp4"_s, film));
    const QString torrent = m_dir.path() + u"/ban.torrent"_s;
    QVERIFY(RunTool(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, good + u"/film.mp4"_s}));
    const QByteArray hash = TorrentInfoHash(torrent);
    QByteArray withoutPiece8 = film;
    QByteArray corrupted = film;
    for (int i = 8 * kPiece + 100; i < 8 * kPiece + 200; ++i) {
        withoutPiece8[i] = 0;
        corrupted[i] = static_cast<char>(~corrupted[i]);
    }
    QVERIFY(WriteFileIn(good + u"/film.mp4"_s, withoutPiece8));
    QVERIFY(WriteFileIn(bad + u"/film.mp4"_s, corrupted));

    ForeignSeeder seeder;
    const int port = reservePort();
    QVERIFY2(seeder.startAria2(torrent, good, port, 0, ForeignSeeder::Check::Verified), seeder.output().constData());
    QProcessEnvironment env = serviceEnv(port);
    env.insert(u"TARNVIEW_SERVICE_DEBUG"_s, u"1"_s);
    const QString log = m_dir.path() + u"/ban-service.log"_s;
    ServiceProcess service;
    service.setErrorLog(log);
    QVERIFY(service.start(QString(), env));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));
    const QByteArray laterRange = "Range: bytes=" + QByteArray::number(12 * kPiece) + "-" + QByteArray::number(14 * kPiece - 1);
    const HttpReply before = HttpGet(stream(service, hash, 0), {laterRange}, -1, 60000);
    QCOMPARE(before.status, 206L);
    QVERIFY2(before.body == film.mid(12 * kPiece, 2 * kPiece), QByteArray::number(before.body.size()).constData());

    // Back on the same address with the bad copy: the reader waiting for piece 8 gets it.
    seeder.kill();
    ForeignSeeder badSeeder;
    QVERIFY2(badSeeder.startAria2(torrent, bad, port), badSeeder.output().constData());
    const QByteArray fromPiece8 = "Range: bytes=" + QByteArray::number(8 * kPiece) + "-";
    {
        BackgroundGet waiter(stream(service, hash, 0), {fromPiece8}, 8000);
        auto logText = [&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains("bt: peer_ban: "), 40000);
    }

    // The whole file stops short of the bad piece: never a wrong byte.
    const HttpReply whole = HttpGet(stream(service, hash, 0), {}, -1, 5000);
    QVERIFY2(whole.body.size() <= 8 * kPiece, QByteArray::number(whole.body.size()).constData());
    QVERIFY(whole.body == film.left(whole.body.size()));

    // What was verified before still plays, whatever became of the peer that sent it.
    const HttpReply after = HttpGet(stream(service, hash, 0), {laterRange}, -1, 10000);
    QCOMPARE(after.status, 206L);
    QVERIFY(after.body == film.mid(12 * kPiece, 2 * kPiece));

    // Nobody else has piece 8, and the banned address is never called again: a reader
    // waiting for the piece is told there are no peers.
    badSeeder.kill();
    QTcpServer bannedAddress;
    QVERIFY(bannedAddress.listen(QHostAddress::LocalHost, static_cast<quint16>(port)));
    int calls = 0;
    connect(&bannedAddress, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *s = bannedAddress.nextPendingConnection()) {
            ++calls;
            s->deleteLater();
        }
    });
    BackgroundGet reader(stream(service, hash, 0), {fromPiece8}, 9000);
    const QString status = service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash));
    auto problem = [&] { return QJsonDocument::fromJson(HttpGet(status).body).object().value(u"problem"_s).toString(); };
    QTRY_COMPARE_WITH_TIMEOUT(problem(), u"no_peers"_s, 7000);
    while (!reader.done())
        QTest::qWait(100);
    QTest::qWait(100);
    QCOMPARE(calls, 0);
    QVERIFY(reader.reply().body.isEmpty());
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(TestServicePeers)
#include "tst_servicepeers.moc"
