// SPDX-License-Identifier: GPL-3.0-or-later
// The systemd units that run the service on an always-on machine: systemd accepts them, they start
// the installed service, the journal gets each line's level, and a stop ends the service at once.
#include "installtree.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <csignal>

using namespace tarnview::testing;

namespace {

QString execStart(const QString &unit)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^ExecStart=(.*)$"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(readFile(unit)));
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

class TestSystemdUnit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_prefix = m_root.filePath(QStringLiteral("prefix"));
        QString output;
        QVERIFY2(installBuild(m_prefix, &output), qPrintable(output));
        if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
            QSKIP("systemd-analyze is not installed");
    }

    void unitsVerify_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("user");
        QTest::addColumn<QString>("arguments");
        QTest::newRow("system") << "lib/systemd/system/tarnview-service.service" << false
                                << "--data /var/lib/tarnview";
        QTest::newRow("user") << "lib/systemd/user/tarnview-service.service" << true << "";
    }
    void unitsVerify()
    {
        QFETCH(QString, unit);
        QFETCH(bool, user);
        QFETCH(QString, arguments);
        const QString path = m_prefix + u'/' + unit;
        // The unit starts the service of this install, not one found elsewhere.
        const QString service = m_prefix + QStringLiteral("/" TARNVIEW_INSTALL_HELPERDIR "/tarnview-service");
        QCOMPARE(execStart(path), (service + u' ' + arguments).trimmed());
        QProcess verify;
        verify.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString runtime = m_root.filePath(QStringLiteral("runtime"));
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        verify.setProcessEnvironment(env);
        QStringList args;
        if (user)
            args << QStringLiteral("--user");
        verify.start(QStringLiteral("systemd-analyze"), args << QStringLiteral("verify") << path);
        QVERIFY(verify.waitForFinished(60000));
        const QString said = QString::fromUtf8(verify.readAll());
        // systemd-analyze exits 0 on an unknown key or a bad value and only warns: any word from
        // it about our unit is a fault.
        QVERIFY2(verify.exitCode() == 0 && !said.contains(QFileInfo(path).fileName()), qPrintable(said));
    }

    // What the unit runs, run the way systemd runs it: standard error is the journal's stream,
    // so each line carries its level; SIGTERM (systemctl stop) ends it within the unit's stop time.
    void runsUnderTheJournal_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::newRow("journal stream") << true;
        QTest::newRow("a terminal or file") << false;
    }
    void runsUnderTheJournal()
    {
        QFETCH(bool, journal);
        const QString command = execStart(m_prefix + QStringLiteral("/lib/systemd/user/tarnview-service.service"));
        QVERIFY(!command.isEmpty());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // A data folder others may write to: the service says so as a warning and closes it.
        const QString data = home.filePath(QStringLiteral("service"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(::chmod(QFile::encodeName(data).constData(), 0777) == 0);
        const QString log = home.filePath(QStringLiteral("journal"));
        QVERIFY(writeFile(log, {}));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(log).constData(), &st) == 0);

        QProcess service;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARNVIEW_SERVICE_DATA"), data);
        env.insert(QStringLiteral("TARNVIEW_SERVICE_LISTEN"), QStringLiteral("127.0.0.1:0"));
        // Nothing leaves this machine: no DHT, local discovery, router port mapping or mDNS.
        for (const char *off : {"TARNVIEW_SERVICE_DHT", "TARNVIEW_SERVICE_LSD", "TARNVIEW_SERVICE_UPNP",
                                "TARNVIEW_SERVICE_NATPMP", "TARNVIEW_SERVICE_MDNS"})
            env.insert(QString::fromLatin1(off), QStringLiteral("0"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_DHT_BOOTSTRAP"), QStringLiteral("none"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
        env.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        if (journal)
            env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
        service.setProcessEnvironment(env);
        service.setStandardErrorFile(log, QIODevice::Append);
        service.start(command, {});
        QVERIFY2(service.waitForStarted(), qPrintable(service.errorString()));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += service.readAllStandardOutput()).contains("listening on")
                                     || service.state() == QProcess::NotRunning,
                                 60000);
        QVERIFY2(service.state() == QProcess::Running, readFile(log).constData());
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        // The unit allows 5 s before it kills the rest of the group.
        QVERIFY(service.waitForFinished(5000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
        const QByteArray said = readFile(log);
        QVERIFY2(said.contains("tarnview-service warning [service]: the data folder"), said.constData());
        QCOMPARE(said.contains("<4>tarnview-service warning"), journal);
        QCOMPARE(said.startsWith('<'), journal);
    }

private:
    QTemporaryDir m_root;
    QString m_prefix;
};

QTEST_GUILESS_MAIN(TestSystemdUnit)
#include "tst_systemdunit.moc"
