// SPDX-License-Identifier: GPL-3.0-or-later
// The household mode: the service serves its LAN door over TLS to paired programs only.
// The door is on 127.0.0.2 here, a loopback address other than the service's own, so that
// nothing leaves the machine; the service tells its callers apart by the door they came in by.
#include "servicefixture.h"
#include "support/ports.h"

#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <curl/curl.h>

namespace {

struct LanReply {
    long status = 0;
    QByteArray body;
    CURLcode code = CURLE_OK;
};

size_t Collect(char *data, size_t size, size_t count, void *out)
{
    static_cast<QByteArray *>(out)->append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

// A request to the LAN door that trusts only the public key `pinHex` (as a paired program does).
LanReply Lan(const QString &url, const QByteArray &pinHex, const QList<QByteArray> &headers = {},
             const QByteArray *postBody = nullptr)
{
    LanReply reply;
    CURL *curl = curl_easy_init();
    const QByteArray address = url.toUtf8();
    const QByteArray pin = "sha256//" + QByteArray::fromHex(pinHex).toBase64();
    curl_slist *list = nullptr;
    for (const QByteArray &h : headers)
        list = curl_slist_append(list, h.constData());
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (postBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
    }
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

QByteArray Proof(const QByteArray &code, const QByteArray &fingerprint)
{
    return QMessageAuthenticationCode::hash("tarnview-pair:" + fingerprint, code, QCryptographicHash::Sha256).toHex();
}

// The last value the service logged after `prefix` (digits or hex).
QByteArray Logged(const QByteArray &log, const char *pattern)
{
    QByteArray last;
    auto it = QRegularExpression(QString::fromLatin1(pattern)).globalMatch(QString::fromUtf8(log));
    while (it.hasNext())
        last = it.next().captured(1).toLatin1();
    return last;
}

} // namespace

class TestHousehold : public QObject {
    Q_OBJECT

    ServiceProcess m_service;
    QString m_door;
    QByteArray m_fingerprint;
    QByteArray m_device;   // "id:key" of the device paired in pairs()
    QByteArray m_usedCode; // the code it paired with
    quint16 m_doorPort = 0;

    QByteArray code() { return Logged(m_service.errorOutput(), "pairing code ([0-9]{6})"); }

    bool startService(const QString &dataDir = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // One door port for the whole test: restarted, the service opens the same door, as its
        // unit's configuration would.
        if (m_doorPort == 0)
            m_doorPort = tarnview::testing::reservePort();
        env.insert(QStringLiteral("TARNVIEW_SERVICE_LAN"), QStringLiteral("127.0.0.2:%1").arg(m_doorPort));
        if (!m_service.start(dataDir, env))
            return false;
        if (!QTest::qWaitFor([this] { return !code().isEmpty(); }, 10000))
            return false;
        const QByteArray log = m_service.errorOutput();
        if (Logged(log, "served on 127\\.0\\.0\\.2:([0-9]+)") != QByteArray::number(m_doorPort))
            return false;
        m_door = QStringLiteral("https://127.0.0.2:%1").arg(m_doorPort);
        m_fingerprint = Logged(log, "certificate key ([0-9a-f]{64})");
        return !m_fingerprint.isEmpty();
    }

private slots:
    void initTestCase() { QVERIFY(startService()); }

    // Before any pairing: every request through the door is refused, whatever it asks for and
    // whatever key it makes up; from this machine nothing changes.
    void strangersAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("header");
        const char *paths[] = {"/Nubix_V2", "/Nubix_V2/ToTNPass.asp", "/Nubix_V2/Player.Asp?PidCode=x&url=bt://A/0",
                               "/Nubix_V2/media?src=http%3A%2F%2F127.0.0.1%2Fa.mp4",
                               "/req_subBT/info_hash/03B41749C173A405D44691E42EAE30EE3BCE68D8/req_num/1000/req_offset/0",
                               "/Nubix_V2/stream-status/03B41749C173A405D44691E42EAE30EE3BCE68D8/0",
                               "/Nubix_V2/update.txt", "/no/such/route"};
        for (const char *path : paths) {
            QTest::addRow("%s, no key", path) << QString::fromLatin1(path) << QByteArray();
            QTest::addRow("%s, made-up key", path) << QString::fromLatin1(path)
                                                   << QByteArray("X-Tarnview-Device: 0123456789ab:bm90LWEta2V5");
        }
    }
    void strangersAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, header);
        QList<QByteArray> headers;
        if (!header.isEmpty())
            headers << header;
        const LanReply reply = Lan(m_door + path, m_fingerprint, headers);
        QCOMPARE(reply.code, CURLE_OK);
        QCOMPARE(reply.status, 401L);
        QCOMPARE(HttpGet(m_service.base() + QStringLiteral("/Nubix_V2/update.txt")).status, 200L);
    }

    void doorSpeaksOnlyTls()
    {
        // Plain HTTP at the door gets no HTTP answer: the bytes are no TLS hello.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.2"), static_cast<quint16>(m_door.section(u':', -1).toInt()));
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /Nubix_V2 HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(3000))
            answer += socket.readAll();
        QVERIFY2(!answer.contains("HTTP/1."), answer.constData());
        QCOMPARE(socket.state() == QAbstractSocket::ConnectedState && answer.isEmpty(), false);
    }

    void pairs()
    {
        m_usedCode = code();
        const QByteArray body = "proof=" + Proof(m_usedCode, m_fingerprint) + "&name=Living%20room";
        const LanReply reply = Lan(m_door + QStringLiteral("/Nubix_V2/pair"), m_fingerprint, {}, &body);
        QCOMPARE(reply.status, 200L);
        const QByteArray id = Logged(reply.body, "\"device\":\"([0-9a-f]+)\"");
        const QByteArray key = Logged(reply.body, "\"key\":\"([A-Za-z0-9_-]+)\"");
        QVERIFY2(!id.isEmpty() && key.size() >= 40, reply.body.constData());
        m_device = id + ':' + key;
        // The key is the device's alone: only its hash is kept.
        QFile devices(m_service.dataDir() + QStringLiteral("/devices.txt"));
        QVERIFY(devices.open(QIODevice::ReadOnly));
        const QByteArray stored = devices.readAll();
        QVERIFY(stored.contains(id) && stored.contains("Living room") && !stored.contains(key));
        QCOMPARE(devices.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    }

    void pairedDeviceIsServed_data()
    {
        QTest::addColumn<QByteArray>("how");
        QTest::newRow("header") << QByteArray("X-Tarnview-Device: ");
        QTest::newRow("cookie") << QByteArray("Cookie: DOZUZE=1; TNDEVICE=");
    }
    void pairedDeviceIsServed()
    {
        QFETCH(QByteArray, how);
        QVERIFY(!m_device.isEmpty());
        const LanReply start = Lan(m_door + QStringLiteral("/Nubix_V2"), m_fingerprint, {how + m_device});
        QCOMPARE(start.status, 200L);
        // A route that refuses other sites takes the device's key as the program's proof.
        const LanReply listing = Lan(m_door + QStringLiteral("/req_subBT/info_hash/03B41749C173A405D44691E42EAE30EE3BCE68D8"
                                                             "/req_num/1000/req_offset/0"),
                                     m_fingerprint, {how + m_device});
        QVERIFY2(listing.status != 401 && listing.status != 403, listing.body.constData());
    }

    // A pairing proof is bound to the certificate the program saw: one made through a machine in
    // the middle (another key), a replay of a used code, and a wrong code are all refused.
    void pairingProofsThatMustFail_data()
    {
        QTest::addColumn<QByteArray>("proof");
        QTest::newRow("machine in the middle") << Proof(code(), QByteArray(64, 'a'));
        QTest::newRow("the used code again") << Proof(m_usedCode, m_fingerprint);
        QTest::newRow("a guessed code") << Proof("000000", m_fingerprint);
    }
    void pairingProofsThatMustFail()
    {
        QFETCH(QByteArray, proof);
        const QByteArray body = "proof=" + proof + "&name=x";
        const LanReply reply = Lan(m_door + QStringLiteral("/Nubix_V2/pair"), m_fingerprint, {}, &body);
        QCOMPARE(reply.status, 403L);
        QVERIFY(!reply.body.contains("\"key\""));
    }

    // Restarted (as its unit restarts it), the service keeps its certificate and its devices.
    void restartKeepsDevicesAndKey()
    {
        const QString data = m_service.dataDir();
        const QByteArray before = m_fingerprint;
        QVERIFY(m_service.stop());
        QVERIFY(startService(data));
        QCOMPARE(m_fingerprint, before);
        QCOMPARE(Lan(m_door + QStringLiteral("/Nubix_V2"), m_fingerprint, {"X-Tarnview-Device: " + m_device}).status, 200L);
    }

    // A removed device's key is refused at once, while the service runs.
    void removedDeviceIsRefused()
    {
        QProcess remove;
        remove.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"),
                     {QStringLiteral("--data"), m_service.dataDir(), QStringLiteral("--remove-device"),
                      QString::fromLatin1(m_device.left(m_device.indexOf(':')))});
        QVERIFY(remove.waitForFinished(30000));
        QCOMPARE(remove.exitCode(), 0);
        QCOMPARE(Lan(m_door + QStringLiteral("/Nubix_V2"), m_fingerprint, {"X-Tarnview-Device: " + m_device}).status, 401L);
        QVERIFY(m_service.errorOutput().contains("household mode: refused"));
    }

    void cleanupTestCase() { QVERIFY(m_service.stop()); }
};

QTEST_GUILESS_MAIN(TestHousehold)
#include "tst_household.moc"
