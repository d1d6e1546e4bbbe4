// SPDX-License-Identifier: GPL-3.0-or-later
// Two programs, each in a home of its own, against one household service: each pairs with the
// code from the service's log, both play the same torrent film from it over TLS, they carry on
// when the service is restarted, and a device removed from the service is refused and its
// program says so and plays from its bundled service instead. The service's LAN door is on
// 127.0.0.2, so nothing leaves the machine.
#include "seeders.h"
#include "servicefixture.h"
#include "support/devtools.h"
#include "support/programrun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace tarnview::testing;

namespace {

QByteArray lastMatch(const QByteArray &text, const char *pattern)
{
    QByteArray last;
    auto it = QRegularExpression(QString::fromLatin1(pattern)).globalMatch(QString::fromUtf8(text));
    while (it.hasNext())
        last = it.next().captured(1).toUtf8();
    return last;
}

// Waits in real time (the page checks spin event loops of their own).
template <typename Check>
bool within(int ms, Check check)
{
    QElapsedTimer clock;
    clock.start();
    while (!check()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(200);
    }
    return true;
}

} // namespace

class TestE2eHousehold : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QProcess m_seed;
    QString m_magnet;
    QString m_hash;
    ServiceProcess m_service;
    QString m_serviceData;
    quint16 m_doorPort = 0;
    QString m_door;

    bool startService()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARNVIEW_SERVICE_LAN"), QStringLiteral("127.0.0.2:%1").arg(m_doorPort));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"), QStringLiteral("127.0.0.1:%1").arg(m_seedPort));
        if (!m_service.start(m_serviceData, env))
            return false;
        m_serviceData = m_service.dataDir();
        return QTest::qWaitFor([this] { return !pairingCode().isEmpty(); }, 10000);
    }
    QString pairingCode() { return QString::fromLatin1(lastMatch(m_service.errorOutput(), "pairing code ([0-9]{6})")); }

    int pair(ProgramRun &run, const QString &name, QString *output)
    {
        QProcess pairing;
        pairing.setProcessEnvironment(run.environment());
        pairing.setProcessChannelMode(QProcess::MergedChannels);
        pairing.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview"), {QStringLiteral("--pair"), m_door, pairingCode(), name});
        pairing.waitForFinished(60000);
        *output = QString::fromUtf8(pairing.readAll());
        return pairing.exitStatus() == QProcess::NormalExit ? pairing.exitCode() : -1;
    }

    // The program's player page for the film, once its video has played a second.
    static bool plays(DevTools &devtools, const QString &hash, QString *where)
    {
        const QJsonObject page = devtools.pageWithUrl(QStringLiteral("&url=bt://") + hash + QStringLiteral("/0"));
        if (page.isEmpty())
            return false;
        *where = page.value(QStringLiteral("url")).toString();
        const QJsonValue time = devtools.evaluate(page, QStringLiteral("(document.querySelector('video') || {}).currentTime || 0"));
        return time.toDouble() > 1.0;
    }

    int m_seedPort = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString film = m_dir.filePath(QStringLiteral("film.mp4"));
        QVERIFY(makeClip(film, 20));
        m_seedPort = reservePort();
        m_seed.setProcessChannelMode(QProcess::MergedChannels);
        m_seed.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"),
                     {QStringLiteral("--port"), QString::number(m_seedPort), QStringLiteral("--out"), m_dir.path(), film});
        QByteArray said;
        QVERIFY(QTest::qWaitFor([&] { said += m_seed.readAll(); return said.contains("seeding on"); }, 30000));
        m_magnet = QString::fromLatin1(lastMatch(said, "magnet (magnet:\\S+)"));
        m_hash = QString::fromLatin1(lastMatch(said, "info-hash ([0-9A-F]{40})"));
        QVERIFY(!m_magnet.isEmpty() && !m_hash.isEmpty());
        m_doorPort = reservePort();
        m_door = QStringLiteral("127.0.0.2:%1").arg(m_doorPort);
        QVERIFY(startService());
    }

    void twoProgramsShareOneService()
    {
        ProgramRun a, b;
        QString said;
        QCOMPARE(pair(a, QStringLiteral("Living room"), &said), 0);
        QVERIFY2(said.contains(m_door), qPrintable(said));
        // The device key is a password: the file is the user's alone.
        const QFileInfo link(a.path(QStringLiteral("config/tarnview-household.ini")));
        QVERIFY(link.exists());
        QCOMPARE(link.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        const QString usedCode = pairingCode();
        QCOMPARE(pair(b, QStringLiteral("Kitchen"), &said), 0);
        QVERIFY(usedCode != pairingCode()); // a code serves one pairing

        for (ProgramRun *run : {&a, &b})
            run->extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE"), QString()); // the program chooses
        QProcess *first = a.start({m_magnet});
        QProcess *second = b.start({m_magnet});
        DevTools devA(a.debugPort), devB(b.debugPort);
        QString whereA, whereB;
        QVERIFY2(within(90000, [&] { return plays(devA, m_hash, &whereA); }), qPrintable(a.log()));
        QVERIFY2(within(90000, [&] { return plays(devB, m_hash, &whereB); }), qPrintable(b.log()));
        QVERIFY2(whereA.startsWith(QStringLiteral("https://") + m_door), qPrintable(whereA));
        QVERIFY2(whereB.startsWith(QStringLiteral("https://") + m_door), qPrintable(whereB));
        // Neither program started a service of its own.
        QVERIFY(!QFile::exists(a.path(QStringLiteral("service/service-secret"))));

        // Restarted, as its unit would restart it: the programs' players carry on from it.
        QVERIFY(m_service.stop());
        QVERIFY(startService());
        const QJsonObject page = devA.pageWithUrl(QStringLiteral("&url=bt://") + m_hash + QStringLiteral("/0"));
        devA.evaluate(page, QStringLiteral("location.reload()"));
        QVERIFY2(within(90000, [&] { return plays(devA, m_hash, &whereA); }), qPrintable(a.log()));

        // A device removed on the service is refused from then on: its program says so at its
        // next start and plays from its bundled service.
        const QByteArray devices = [&] {
            QProcess list;
            list.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"), {QStringLiteral("--data"), m_serviceData, QStringLiteral("--devices")});
            list.waitForFinished(30000);
            return list.readAll();
        }();
        const QByteArray kitchen = lastMatch(devices, "([0-9a-f]+)\\tKitchen");
        QVERIFY2(!kitchen.isEmpty(), devices.constData());
        QVERIFY(RunTool(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-service"),
                        {QStringLiteral("--data"), m_serviceData, QStringLiteral("--remove-device"), QString::fromLatin1(kitchen)}));
        second->terminate();
        QVERIFY(hasEnded(second, 20000));
        QProcess *again = b.start();
        QVERIFY2(ProgramRun::answerBox(again->processId(), QStringLiteral(u"提示"), 60000), qPrintable(b.log(1)));
        QVERIFY2(ProgramRun::waitForTitle(again->processId(), QStringLiteral("Tarnview V2.3"), 60000), qPrintable(b.log(1)));
        QVERIFY(QFile::exists(b.path(QStringLiteral("service/service-secret")))); // its own service now
        QVERIFY(m_service.errorOutput().contains("household mode: refused"));
        QVERIFY(first->state() == QProcess::Running);
    }

    void cleanupTestCase()
    {
        m_service.stop();
        m_seed.terminate();
        m_seed.waitForFinished(10000);
    }
};

QTEST_MAIN(TestE2eHousehold)
#include "tst_e2e_household.moc"
