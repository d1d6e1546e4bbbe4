// SPDX-License-Identifier: GPL-3.0-or-later
// Closing the real program while work of it waits on a server that never
// answers: the process ends at once, it does not wait for that server, and
// its history file is left alone, without its write-ahead log.
#include "support/closewindow.h"
#include "support/devtools.h"
#include "support/programrun.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace tarnview::testing;

namespace {

// Takes every connection and never answers.
class SilentServer : public QTcpServer {
public:
    bool listenOn(quint16 port) { return listen(QHostAddress::LocalHost, port); }
    int connectionsTaken()
    {
        while (hasPendingConnections())
            m_held.emplace_back(nextPendingConnection());
        return int(m_held.size());
    }

private:
    std::vector<std::unique_ptr<QTcpSocket>> m_held;
};

// The X window of the program's main window, as it is captioned once ready.
QString mainWindowId(qint64 pid)
{
    return searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"), QString::number(pid),
                          QStringLiteral("--name"), QStringLiteral("^Tarnview V2.3$")})
        .section(u'\n', 0, 0)
        .trimmed();
}

} // namespace

class TestEndToEndExit : public QObject {
    Q_OBJECT
private slots:
    void closingDuringAStalledFetchEndsAtOnce_data()
    {
        QTest::addColumn<QString>("road");
        // A link to a .torrent followed in the player: the torrent is read
        // from there.
        QTest::newRow("torrent link over http") << QStringLiteral("torrent link");
        // A hash looked up at the listing service.
        QTest::newRow("file listing of a hash") << QStringLiteral("listing");
    }

    void closingDuringAStalledFetchEndsAtOnce()
    {
        QFETCH(QString, road);
        ProgramRun run;
        QVERIFY(run.createHistory());
        SilentServer silent;
        QVERIFY(silent.listenOn(reservePort()));
        const QString silentHost = QStringLiteral("127.0.0.1:%1").arg(silent.serverPort());
        if (road == u"listing")
            run.extraEnvironment.insert(QStringLiteral("TARNVIEW_LISTING"), silentHost);

        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));

        if (road == u"listing") {
            QString why;
            QVERIFY2(run.typeAndPlay(QStringLiteral("0123456789abcdef0123456789abcdef01234567"), &why),
                     qPrintable(why));
        } else {
            DevTools devtools(run.debugPort);
            const QJsonObject startPage = devtools.pageWithUrl(run.serviceBase());
            QVERIFY2(!startPage.isEmpty(), "the start page is not in the player");
            devtools.evaluate(startPage, QStringLiteral("location.href = 'http://%1/film.torrent'").arg(silentHost));
        }
        // The program's request has reached the server, which keeps it waiting.
        QTRY_VERIFY_WITH_TIMEOUT(silent.connectionsTaken() > 0, 20000);

        const QString window = mainWindowId(program->processId());
        QVERIFY(!window.isEmpty());
        QElapsedTimer sinceClose;
        sinceClose.start();
        // "From Cancel" is 0: closing the window ends the program.
        QVERIFY(requestWindowClose(window));
        // The fetch alone would keep it for 20 s and more.
        QVERIFY2(hasEnded(program, 5000), qPrintable(run.log()));
        qInfo("ended %lld ms after the close", static_cast<long long>(sinceClose.elapsed()));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 0);
        // The history's write-ahead log was folded back into its file.
        for (const char *beside : {"Database.TN-wal", "Database.TN-shm"})
            QVERIFY2(!QFile::exists(run.home(QLatin1StringView(beside))), beside);
        QVERIFY(QFile::exists(run.home(QStringLiteral("Database.TN"))));
    }
};

QTEST_GUILESS_MAIN(TestEndToEndExit)
#include "tst_e2e_exit.moc"
