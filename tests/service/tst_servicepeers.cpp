// SPDX-License-Identifier: GPL-3.0-or-later
// Torrent streaming against BitTorrent clients of other makers, all on 127.0.0.1: a seeder
// that neither sends nor rejects cancelled requests, a seeder that goes away and comes back on
// the same address, a second file asked right after the first finished, and a seeder that sends
// a bad piece.
#include "servicefixture.h"
#include "support/ports.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <libtorrent/torrent_info.hpp>

#include <signal.h>

#include <thread>

using namespace Qt::StringLiterals;
using tarnview::testing::reservePort;

namespace {

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

bool Run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray InfoHashOf(const QString &torrentFile)
{
    libtorrent::error_code ec;
    const libtorrent::torrent_info ti(torrentFile.toStdString(), ec);
    if (ec)
        return {};
    const auto &v1 = ti.info_hashes().v1;
    return QByteArray(v1.data(), 20).toHex().toUpper();
}

bool Accepts(int port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return probe.waitForConnected(200);
}

// One BitTorrent client of another maker, seeding from a folder on 127.0.0.1:port.
class ForeignSeeder {
public:
    ~ForeignSeeder() { stop(); }

    // transmission-cli with its DHT, local discovery, peer exchange and uTP off.
    bool startTransmission(const QString &torrent, const QString &dataDir, int port, const QString &encryption)
    {
        const QString config = dataDir + u"/../transmission-"_s + QString::number(port);
        QDir(config).removeRecursively();
        const QByteArray settings = R"({"dht-enabled": false, "lpd-enabled": false, "pex-enabled": false,
 "utp-enabled": false, "port-forwarding-enabled": false, "rpc-enabled": false,
 "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1", "peer-port": )"
            + QByteArray::number(port) + "}\n";
        if (!WriteFile(config + u"/settings.json"_s, settings))
            return false;
        m_port = port;
        m_program = u"transmission-cli"_s;
        m_args = {u"-g"_s, config, u"-w"_s, dataDir, u"-p"_s, QString::number(port), encryption, torrent};
        return start(QByteArray("Seeding"));
    }

    // aria2c seeding what is in the folder as it is (a corrupted piece is sent as it is too).
    bool startAria2(const QString &torrent, const QString &dataDir, int port, const QString &uploadLimit = u"0"_s)
    {
        m_port = port;
        m_program = u"aria2c"_s;
        m_args = {u"--enable-dht=false"_s, u"--enable-dht6=false"_s, u"--bt-enable-lpd=false"_s,
                  u"--enable-peer-exchange=false"_s, u"--disable-ipv6=true"_s, u"--interface=127.0.0.1"_s,
                  u"--listen-port="_s + QString::number(port), u"--seed-ratio=0.0"_s, u"--bt-seed-unverified=true"_s,
                  u"--check-integrity=false"_s, u"--max-upload-limit="_s + uploadLimit, u"--summary-interval=0"_s,
                  u"--console-log-level=warn"_s, u"-d"_s, dataDir, torrent};
        return start(QByteArray());
    }

    bool restart() { return start(m_ready); }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Gone at once, as a crash or a lost network would leave it.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    QByteArray output() const { return m_output; }

private:
    bool start(const QByteArray &readyText)
    {
        m_ready = readyText;
        m_output.clear();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(m_program, m_args);
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(100);
            m_output += m_process.readAll();
            if ((readyText.isEmpty() || m_output.contains(readyText)) && Accepts(m_port))
                return true;
        }
        return false;
    }

    QProcess m_process;
    QString m_program;
    QStringList m_args;
    QByteArray m_ready;
    QByteArray m_output;
    int m_port = 0;
};

} // namespace

class TestServicePeers : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void firstBytesFromTransmission_data();
    void firstBytesFromTransmission();
    void seederBackOnSameAddress();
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
    QVERIFY(WriteFile(data + u"/film.mp4"_s, film));
    const QString torrent = data + u"/../film"_s + encryption + u".torrent"_s;
    QVERIFY(Run(u"transmission-create"_s, {u"-o"_s, torrent, u"-s"_s, u"256"_s, data + u"/film.mp4"_s}));
    const QByteArray hash = InfoHashOf(torrent);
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
    QVERIFY(WriteFile(data + u"/film.mp4"_s, film));
    const QString torrent = m_dir.path() + u"/away.torrent"_s;
    QVERIFY(Run(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, data + u"/film.mp4"_s}));
    const QByteArray hash = InfoHashOf(torrent);

    ForeignSeeder seeder;
    const int port = reservePort();
    QVERIFY2(seeder.startAria2(torrent, data, port, u"300K"_s), seeder.output().constData());
    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(port)));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));

    HttpReply whole;
    std::thread reader([&] { whole = HttpGet(stream(service, hash, 0), {}, -1, 120000); });
    QTest::qWait(2500);
    seeder.kill();
    QTest::qWait(16000);
    QVERIFY2(seeder.restart(), seeder.output().constData());
    reader.join();
    QCOMPARE(whole.status, 200L);
    QCOMPARE(whole.body.size(), film.size());
    QVERIFY(whole.body == film);
    QVERIFY(service.stop());
}

void TestServicePeers::secondFileRightAfterFirst()
{
    // Interest changes only when it really changes: "not interested" only once everything
    // wanted is here, never as a passing state while a reader's priorities settle (such a
    // burst makes this seeder choke the service until its next round).
    const QString data = m_dir.path() + u"/pair"_s;
    const QByteArray a = PatternBytes(1024 * 1024 + 5, 43);
    const QByteArray b = PatternBytes(2 * 1024 * 1024 + 9, 44);
    QVERIFY(WriteFile(data + u"/Pair/a.mp4"_s, a));
    QVERIFY(WriteFile(data + u"/Pair/b.mp4"_s, b));
    const QString torrent = m_dir.path() + u"/pair.torrent"_s;
    QVERIFY(Run(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, data + u"/Pair"_s}));
    const QByteArray hash = InfoHashOf(torrent);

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
    const int indexA = listed.value(u"files"_s)[0][u"path"_s].toString().endsWith(u"a.mp4"_s) ? 0 : 1;

    QVERIFY(HttpGet(stream(service, hash, indexA)).body == a);
    const HttpReply firstOfB = HttpGet(stream(service, hash, 1 - indexA), {"Range: bytes=0-65535"}, -1, 60000);
    QVERIFY(firstOfB.body == b.left(65536));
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
    // The only seeder sends a corrupted piece 8 (of 64 KiB pieces) and is banned for it.
    const QString data = m_dir.path() + u"/bad"_s;
    constexpr int kPiece = 64 * 1024;
    const QByteArray film = PatternBytes(24 * kPiece + 321, 45);
    QVERIFY(WriteFile(data + u"/film.mp4"_s, film));
    const QString torrent = m_dir.path() + u"/bad.torrent"_s;
    QVERIFY(Run(u"mktorrent"_s, {u"-l"_s, u"16"_s, u"-o"_s, torrent, data + u"/film.mp4"_s}));
    const QByteArray hash = InfoHashOf(torrent);
    QByteArray corrupted = film;
    for (int i = 8 * kPiece + 100; i < 8 * kPiece + 200; ++i)
        corrupted[i] = static_cast<char>(~corrupted[i]);
    QVERIFY(WriteFile(data + u"/film.mp4"_s, corrupted));

    ForeignSeeder seeder;
    const int port = reservePort();
    QVERIFY2(seeder.startAria2(torrent, data, port), seeder.output().constData());
    ServiceProcess service;
    QVERIFY(service.start(QString(), serviceEnv(port)));
    QVERIFY(HttpGet(listing(service, hash)).body.contains("\"index\": 0, "));

    const QByteArray laterRange = "Range: bytes=" + QByteArray::number(12 * kPiece) + "-" + QByteArray::number(14 * kPiece - 1);
    const HttpReply before = HttpGet(stream(service, hash, 0), {laterRange}, -1, 60000);
    QVERIFY2(before.body == film.mid(12 * kPiece, 2 * kPiece), QByteArray::number(before.status) + " " + QByteArray::number(before.body.size()));

    // The whole file stops short of the bad piece: never a wrong byte.
    const HttpReply whole = HttpGet(stream(service, hash, 0), {}, -1, 90000);
    QVERIFY2(whole.body.size() <= 8 * kPiece, QByteArray::number(whole.body.size()).constData());
    QVERIFY(whole.body == film.left(whole.body.size()));

    // What was verified before still plays, whatever became of the peer that sent it.
    const HttpReply after = HttpGet(stream(service, hash, 0), {laterRange}, -1, 60000);
    QCOMPARE(after.status, 206L);
    QVERIFY(after.body == film.mid(12 * kPiece, 2 * kPiece));
    const QJsonObject status = QJsonDocument::fromJson(
        HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash))).body).object();
    QVERIFY2(status.contains(u"problem"_s), QJsonDocument(status).toJson().constData());
    QVERIFY(service.stop());
}

QTEST_GUILESS_MAIN(TestServicePeers)
#include "tst_servicepeers.moc"
