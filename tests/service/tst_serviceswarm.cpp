// SPDX-License-Identifier: GPL-3.0-or-later
// A torrent streamed from a small swarm on 127.0.0.1: tarnview-seed, aria2c and
// transmission-cli peers with upload caps, one of them sending corrupted pieces, and a peer
// leaving and coming back while two readers stream, one from the start and one from the
// middle. Every byte is the file's, and nothing fails. (How fast and how smoothly a film
// plays from a large swarm is bench/swarm's business.)
#include "servicefixture.h"
#include "swarm.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

using namespace Qt::StringLiterals;

class TestServiceSwarm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void streamsWhilePeersComeAndGo();

private:
    QTemporaryDir m_dir;
};

void TestServiceSwarm::initTestCase()
{
    for (const QString &tool : {u"transmission-cli"_s, u"aria2c"_s})
        QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), qPrintable(tool + u" is needed (scripts/deps.sh)"_s));
}

void TestServiceSwarm::streamsWhilePeersComeAndGo()
{
    const QByteArray film = PatternBytes(5 * 1024 * 1024 + 4321, 46);
    const QString file = m_dir.path() + u"/film.mp4"_s;
    QVERIFY(WriteFileIn(file, film));
    // tarnview-seed, aria2c sending corrupted pieces, transmission-cli, tarnview-seed, aria2c:
    // 200 KiB/s to 2 MiB/s.
    const QList<Swarm::Peer> peers = Swarm::Mix(5, 200, 2048);
    QCOMPARE(peers[1].kind, Swarm::Kind::Corrupt);
    Swarm swarm;
    QVERIFY2(swarm.start(file, m_dir.path() + u"/swarm"_s, peers), qPrintable(swarm.why()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, swarm.addresses());
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
    ServiceProcess service;
    QVERIFY(service.start(QString(), env));
    const QString hash = QString::fromLatin1(swarm.hash());
    QVERIFY(HttpGet(service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(hash))
                .body.contains("\"index\": 0, "));

    const QString stream = service.base() + u"/Nubix_V2/stream/%1/0"_s.arg(hash);
    const qsizetype middle = film.size() / 2 + 77;
    BackgroundGet fromStart(stream, {}, 90000);
    BackgroundGet fromMiddle(stream, {"Range: bytes=" + QByteArray::number(middle) + "-"}, 90000);
    // The fastest aria2c goes away during the streams and comes back on its address.
    const int leaving = swarm.size() - 1;
    QCOMPARE(swarm.kind(leaving), Swarm::Kind::Aria2);
    QTest::qWait(700);
    swarm.leave(leaving);
    QTest::qWait(3000);
    swarm.comeBack(leaving);

    const HttpReply &whole = fromStart.reply();
    QCOMPARE(whole.status, 200L);
    QCOMPARE(whole.body.size(), film.size());
    QVERIFY(whole.body == film);
    const HttpReply &half = fromMiddle.reply();
    QCOMPARE(half.status, 206L);
    QVERIFY(half.body == film.mid(middle));

    const QJsonObject status = QJsonDocument::fromJson(
                                   HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(hash)).body)
                                   .object();
    QCOMPARE(status.value(u"failed"_s).toBool(), false);
    QCOMPARE(status.value(u"progress"_s).toDouble(), 1.0);
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(TestServiceSwarm)
#include "tst_serviceswarm.moc"
