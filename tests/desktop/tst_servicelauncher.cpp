// SPDX-License-Identifier: GPL-3.0-or-later
// The bundled service as the program runs it: started again when it ends by itself, given up
// when it keeps ending, and never started again after the program stopped it.
#include "startup/servicelauncher.h"
#include "support/ports.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using tarnview::ServiceLauncher;

class TestServiceLauncher : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qputenv("TARNVIEW_SERVICE_DATA", QFile::encodeName(m_dir.filePath(u"service"_s)));
    }

    void killedServiceComesBack()
    {
        const QString host = u"127.0.0.1:%1"_s.arg(tarnview::testing::reservePort());
        {
            ServiceLauncher launcher;
            QVERIFY(launcher.ensureRunning(host, QStringLiteral(TARNVIEW_BIN_DIR)));
            const qint64 first = launcher.processId();
            QVERIFY(first > 0);
            QVERIFY(::kill(pid_t(first), SIGKILL) == 0);
            QTRY_VERIFY_WITH_TIMEOUT(launcher.processId() > 0 && launcher.processId() != first, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(ServiceLauncher::answers(host, 300), 15000);
        }
        // Stopped by its owner: it stays stopped.
        QTest::qWait(1500);
        QVERIFY(!ServiceLauncher::answers(host, 300));
    }

    void serviceThatKeepsEndingIsGivenUp()
    {
        // A stand-in that says it listens and ends at once, counting its starts.
        const QString helpers = m_dir.filePath(u"helpers"_s);
        const QString starts = m_dir.filePath(u"starts"_s);
        QFile script(helpers + u"/tarnview-service"_s);
        QVERIFY(QDir().mkpath(helpers));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho start >> \"$STARTS_FILE\"\necho listening\nexit 3\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("STARTS_FILE", QFile::encodeName(starts));

        const auto startCount = [&starts] {
            QFile f(starts);
            return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
        };
        ServiceLauncher launcher;
        QVERIFY(launcher.ensureRunning(u"127.0.0.1:%1"_s.arg(tarnview::testing::reservePort()), helpers));
        QTRY_COMPARE_WITH_TIMEOUT(startCount(), 4, 10000); // the first start and three more
        QTest::qWait(2000);
        QCOMPARE(startCount(), 4);
    }

private:
    QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(TestServiceLauncher)
#include "tst_servicelauncher.moc"
