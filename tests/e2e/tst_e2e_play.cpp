// SPDX-License-Identifier: GPL-3.0-or-later
// The real program against the real bundled service, on a real display:
// it reaches its ready state, plays a typed http or ftp link in the player, names
// what plays in its caption and keeps it in the history.
#include "support/closewindow.h"
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"
#include "support/tryheld.h"

#include <QProcess>
#include <QSet>
#include <QTcpSocket>
#include <QTest>

using namespace tarnview::testing;

namespace {

const QString kPrefix = QStringLiteral(u"我正在使用播放特权观看：");

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(300);
}

int historyRows(const QString &db)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {db, QStringLiteral("select count(*) from logs")});
    sqlite.waitForFinished(5000);
    return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toInt();
}

} // namespace

class TestEndToEndPlay : public QObject {
    Q_OBJECT
private slots:
    void typedWebLinkPlays_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("http") << QStringLiteral("http");
        QTest::newRow("ftp") << QStringLiteral("ftp");
    }

    void typedWebLinkPlays()
    {
        QFETCH(QString, scheme);
        ProgramRun run;
        QTemporaryDir media;
        const QString clipName = QStringLiteral("sample-clip.mp4");
        QVERIFY(makeClip(media.filePath(clipName)));
        RangeFileServer server(media.path());
        QVERIFY(server.isListening());
        QString link = server.url(clipName);
        QProcess ftp;
        if (scheme == u"ftp") {
            const quint16 port = reservePort();
            ftp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            ftp.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-m"), QStringLiteral("pyftpdlib"), QStringLiteral("-i"),
                                                  QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                                                  QStringLiteral("-d"), media.path()});
            QVERIFY(ftp.waitForStarted(5000));
            QTRY_VERIFY_WITH_TIMEOUT(portAnswers(port), 10000);
            link = QStringLiteral("ftp://127.0.0.1:%1/%2").arg(port).arg(clipName);
        }
        QVERIFY(run.createHistory());

        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        QVERIFY(run.frmHwnd() != 0);

        QString why;
        QVERIFY2(run.typeAndPlay(link, &why), qPrintable(why));

        DevTools devtools(run.debugPort);
        QJsonObject player;
        // Each wait is kept once it held: while the program swaps one page for the next the
        // page list can miss the player for a moment (tryheld.h).
        TRY_HELD_WITH_TIMEOUT(!(player = devtools.pageWithUrl(QStringLiteral("/Player.Asp?PidCode="))).isEmpty(), 20000);
        // The link went through the conversion page into the service's own form.
        QVERIFY2(player.value(QStringLiteral("url")).toString().contains(QStringLiteral("&url=tnurl://")),
                 qPrintable(player.value(QStringLiteral("url")).toString()));

        // The video really plays: its clock advances.
        const QString clock = QStringLiteral("(function(){var v=document.querySelector('video');"
                                             "return v ? v.currentTime : -1;})()");
        double first = 0;
        TRY_HELD_WITH_TIMEOUT((first = devtools.evaluate(player, clock).toDouble()) > 0.5, 30000);
        TRY_HELD_WITH_TIMEOUT(devtools.evaluate(player, clock).toDouble() > first, 15000);
        QCOMPARE(devtools.evaluate(player, QStringLiteral("document.title")).toString(), kPrefix + clipName);

        // The caption names what plays and the history keeps it once.
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), clipName, 15000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|')));
        QTRY_COMPARE_WITH_TIMEOUT(historyRows(run.home(QStringLiteral("Database.TN"))), 1, 5000);

        const QString shot = QStringLiteral(TARNVIEW_BIN_DIR "/../e2e-playing-%1.png").arg(scheme);
        QVERIFY(run.windowScreenshot(program->processId(), shot));
        qInfo("screenshot: %s", qPrintable(shot));

        // Playing the same link again records nothing new.
        QVERIFY(run.typeAndPlay(link));
        QVERIFY(ProgramRun::waitForTitle(program->processId(), clipName, 15000));
        QTest::qWait(1500);
        QCOMPARE(historyRows(run.home(QStringLiteral("Database.TN"))), 1);
        if (ftp.state() != QProcess::NotRunning) {
            ftp.kill();
            ftp.waitForFinished(3000);
        }
    }

    // Links as a web browser copies them from its address bar: names in
    // UTF-8 percent escapes, spaces as %20, "#" as %23, "+" as it is. Each
    // reaches the web server as the very bytes of the copied link, and plays.
    void browserCopiedLinksPlay()
    {
        struct Row {
            const char *what;
            QString name;   // the file's name on the server
            QByteArray path; // the link's path as copied
        };
        const Row rows[] = {
            {"chinese", QStringLiteral(u"全屏测试.mp4"), "/%E5%85%A8%E5%B1%8F%E6%B5%8B%E8%AF%95.mp4"},
            {"japanese with a space", QStringLiteral(u"アニメ 第1話.mp4"),
             "/%E3%82%A2%E3%83%8B%E3%83%A1%20%E7%AC%AC1%E8%A9%B1.mp4"},
            {"spaces", QStringLiteral("my film 2.mp4"), "/my%20film%202.mp4"},
            {"plus", QStringLiteral("a+b.mp4"), "/a+b.mp4"},
            {"hash sign", QStringLiteral("part#1.mp4"), "/part%231.mp4"},
        };
        QTemporaryDir media;
        QVERIFY(makeClip(media.filePath(QStringLiteral("clip.mp4")), 10));
        for (const Row &row : rows)
            QVERIFY(QFile::copy(media.filePath(QStringLiteral("clip.mp4")), media.filePath(row.name)));
        RangeFileServer server(media.path());
        QVERIFY(server.isListening());

        ProgramRun run;
        QVERIFY(run.createHistory());
        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        DevTools devtools(run.debugPort);
        const QString clock = QStringLiteral("(function(){var v=document.querySelector('video');"
                                             "return v ? v.currentTime : -1;})()");
        for (const Row &row : rows) {
            server.targets.clear();
            const QString link = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort())
                + QString::fromLatin1(row.path);
            QString why;
            QVERIFY2(run.typeAndPlay(link, &why), qPrintable(why));
            // The film's name in the caption: this row's player page plays.
            QVERIFY2(ProgramRun::waitForTitle(program->processId(), row.name, 30000),
                     qPrintable(QStringLiteral("%1: %2 / requests: %3")
                                    .arg(QLatin1StringView(row.what),
                                         ProgramRun::windowTitles(program->processId()).join(u'|'),
                                         QString::fromLatin1(server.targets.join(' ')))));
            TRY_HELD_WITH_TIMEOUT(
                devtools.evaluate(devtools.pageWithUrl(QStringLiteral("/Player.Asp?PidCode=")), clock).toDouble() > 0.3,
                30000);
            // The film itself, and subtitle files beside it under the same name.
            QVERIFY2(server.targets.contains(row.path), row.what);
            const QByteArray stem = row.path.chopped(4);
            for (const QByteArray &target : std::as_const(server.targets))
                QVERIFY2(target.startsWith(stem + '.'), qPrintable(QStringLiteral("%1: %2")
                                                                       .arg(QLatin1StringView(row.what),
                                                                            QString::fromLatin1(target))));
        }
    }

    // A start prints nothing of the browser engine's start-up report, and a
    // film that cannot be had, asked for again and again, one warning each;
    // TARNVIEW_LOG brings both back.
    void quietByDefault_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("verbose");
        QTest::newRow("unset") << QString() << false;
        QTest::newRow("engine and service") << QStringLiteral("engine,service") << true;
    }

    void quietByDefault()
    {
        QFETCH(QString, setting);
        QFETCH(bool, verbose);
        QTemporaryDir media;
        RangeFileServer server(media.path()); // answers 404 to everything
        ProgramRun run;
        QVERIFY(run.createHistory());
        // The tests' own silencing of the report is not in the way here.
        run.extraEnvironment.insert(QStringLiteral("QT_LOGGING_RULES"), QString());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_LOG"), setting);
        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        const QString missing = server.url(QStringLiteral("missing.mp4"));
        for (int play = 0; play < 3; ++play) {
            const int before = server.requests;
            QVERIFY(run.typeAndPlay(missing));
            QTRY_VERIFY_WITH_TIMEOUT(server.requests > before, 20000);
            QVERIFY(ProgramRun::waitForTitle(program->processId(), QStringLiteral(u"暂时无法获取播放信息"), 20000));
        }
        QTest::qWait(1000);
        const QString log = run.log();
        QCOMPARE(log.contains(QStringLiteral("qt.webenginecontext")), verbose);
        QStringList warnings;
        for (const QString &line : log.split(u'\n')) {
            if (line.startsWith(QStringLiteral("tarnview-service warning")))
                warnings.append(line);
        }
        QVERIFY2(!warnings.isEmpty(), qPrintable(log)); // the failure is told
        const qsizetype distinct = QSet<QString>(warnings.cbegin(), warnings.cend()).size();
        if (verbose)
            QVERIFY2(distinct < warnings.size(), qPrintable(warnings.join(u'\n')));
        else
            QVERIFY2(distinct == warnings.size(), qPrintable(warnings.join(u'\n')));
    }

    // What cannot play names no film and records nothing; the page says why,
    // and what was wanted when the text was no link at all.
    void unplayableLinkNamesNothing()
    {
        ProgramRun run;
        QVERIFY(run.createHistory());
        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        DevTools devtools(run.debugPort);
        const std::pair<QString, QString> rows[] = {
            {QStringLiteral("ed2k://|file|film.avi|123|ABCDEF|/"), QStringLiteral(u"这个链接无法在线播放。")},
            {QStringLiteral(u"我的电影"), QStringLiteral(u"输入的不是链接")},
            {QString(), QStringLiteral(u"没有输入任何内容")},
        };
        for (const auto &[text, sentence] : rows) {
            QString why;
            QVERIFY2(run.typeAndPlay(text, &why), qPrintable(why));
            QVERIFY(ProgramRun::waitForTitle(program->processId(), QStringLiteral(u"暂时无法获取播放信息"), 20000));
            const QString body = QStringLiteral("document.body ? document.body.innerText : ''");
            TRY_HELD_WITH_TIMEOUT(
                devtools.evaluate(devtools.pageWithUrl(QStringLiteral("/Player.Asp?PidCode=")), body)
                    .toString()
                    .contains(sentence),
                15000);
        }
        QTest::qWait(500);
        QCOMPARE(historyRows(run.home(QStringLiteral("Database.TN"))), 0);
    }

    void restartWithTheStoredCodeBecomesReady()
    {
        // The player code the service handed out is kept by the browser
        // profile; a second start must find it there and become ready.
        ProgramRun run;
        QVERIFY(run.createHistory());
        QProcess *first = run.start();
        QVERIFY2(ProgramRun::waitForTitle(first->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        const QString window = searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"),
                                              QString::number(first->processId()), QStringLiteral("--name"),
                                              QStringLiteral("^Tarnview V2.3$")})
                                   .section(u'\n', 0, 0)
                                   .trimmed();
        QVERIFY(!window.isEmpty());
        // Closed as a user closes it ("From Cancel" is 0): the program ends.
        QVERIFY(requestWindowClose(window));
        QVERIFY2(hasEnded(first, 20000), qPrintable(run.log()));

        QProcess *second = run.start();
        QVERIFY2(ProgramRun::waitForTitle(second->processId(), QStringLiteral("Tarnview V2.3"), 30000),
                 qPrintable(run.log(1)));
    }

    void serviceDownKeepsWaiting()
    {
        ProgramRun run;
        QVERIFY(run.createHistory());
        // A remote service address where nothing answers: the program does not
        // start its own there and waits, reloading now and then.
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE"), QStringLiteral("127.0.0.2:%1").arg(reservePort()));
        QProcess *program = run.start();
        // The update check cannot reach the service either and says so first.
        QVERIFY(ProgramRun::answerBox(program->processId(), QStringLiteral(u"错误"), 30000));
        QVERIFY(ProgramRun::waitForTitle(program->processId(), QStringLiteral(u"系统初始化..."), 30000));
        QTest::qWait(4000);
        QVERIFY(ProgramRun::windowTitles(program->processId()).contains(QStringLiteral(u"系统初始化...")));
        QCOMPARE(program->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndPlay)
#include "tst_e2e_play.moc"
