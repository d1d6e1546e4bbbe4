// SPDX-License-Identifier: GPL-3.0-or-later
// Torrents reaching the real program: a .torrent or a magnet link on the
// command line plays once the program is ready, and one opened while a copy
// runs is handed to that copy, which plays it (with the notice for several
// files); a second start that cannot reach the running copy never crashes
// and plays its torrent itself.
#include "support/closewindow.h"
#include "support/devtools.h"
#include "support/mainwindowdriver.h"
#include "support/programrun.h"
#include "support/tryheld.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSettings>
#include <QTest>

using namespace tarnview::testing;

namespace {

QByteArray bstr(const QByteArray &s)
{
    return QByteArray::number(s.size()) + ':' + s;
}

struct Torrent {
    QByteArray bytes;
    QString hash; // upper case
};

// A small torrent whose info dictionary holds `files` (one file: single-file form).
Torrent makeTorrent(const QByteArray &name, const QList<QPair<QByteArray, int>> &files)
{
    qint64 total = 0;
    for (const auto &file : files)
        total += file.second;
    const qint64 pieces = (total + 16383) / 16384;
    QByteArray info = "d";
    if (files.size() == 1) {
        info += "6:lengthi" + QByteArray::number(files.first().second) + "e";
    } else {
        info += "5:filesl";
        for (const auto &file : files)
            info += "d6:lengthi" + QByteArray::number(file.second) + "e4:pathl" + bstr(file.first) + "ee";
        info += "e";
    }
    info += "4:name" + bstr(name) + "12:piece lengthi16384e6:pieces" + bstr(QByteArray(pieces * 20, 'x')) + "e";
    Torrent t;
    t.bytes = "d8:announce" + bstr("http://127.0.0.1:1/announce") + "4:info" + info + "e";
    t.hash = QString::fromLatin1(QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex().toUpper());
    return t;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestEndToEndTorrent : public QObject {
    Q_OBJECT
private slots:
    void commandLineTorrentAndHandoff()
    {
        ProgramRun run;
        QVERIFY(run.createHistory());
        QDir().mkpath(run.path(QStringLiteral("service/torrents")));
        QDir().mkpath(run.path(QStringLiteral("films dir")));

        const Torrent single = makeTorrent("film.mp4", {{"film.mp4", 100000}});
        const Torrent triple = makeTorrent("set", {{"b.mp4", 3000}, {"a.mp4", 2000}, {"c.mp4", 1000}});
        // The service knows both torrents; the user has them somewhere else.
        QVERIFY(writeFile(run.path(QStringLiteral("service/torrents/one.torrent")), single.bytes));
        QVERIFY(writeFile(run.path(QStringLiteral("service/torrents/three.torrent")), triple.bytes));
        const QString firstPath = run.path(QStringLiteral("films dir/Film.TORRENT"));
        const QString secondPath = run.path(QStringLiteral("films dir/set.torrent"));
        QVERIFY(writeFile(firstPath, single.bytes));
        QVERIFY(writeFile(secondPath, triple.bytes));

        // A quoted path with an upper-case extension, as a file manager may pass it.
        QProcess *first = run.start({u'"' + firstPath + u'"'});
        DevTools devtools(run.debugPort);
        QJsonObject page;
        const QString firstValue = QStringLiteral("&url=bt://") + single.hash + QStringLiteral("/0");
        // Each wait is kept once it held: while the program swaps one page for the next the
        // page list can miss the player for a moment (tryheld.h).
        TRY_HELD2_WITH_TIMEOUT(!(page = devtools.pageWithUrl(firstValue)).isEmpty(), qPrintable(run.log()), 60000);
        QVERIFY(page.value(QStringLiteral("url")).toString().contains(QStringLiteral("/Player.Asp?PidCode=")));

        // A second start with another torrent hands it over and ends at once,
        // without a window of its own.
        QProcess *second = run.start({secondPath});
        QVERIFY(hasEnded(second, 15000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(first->state() == QProcess::Running);

        // Three files: the running copy tells the user before it plays the first.
        QVERIFY2(ProgramRun::answerBox(first->processId(), QStringLiteral(u"提示"), 20000),
                 qPrintable(ProgramRun::windowTitles(first->processId()).join(u'|') + run.log(1)));
        const QString secondValue = QStringLiteral("&url=bt://") + triple.hash + QStringLiteral("/0");
        TRY_HELD_WITH_TIMEOUT(!devtools.pageWithUrl(secondValue).isEmpty(), 20000);

        // A second start without arguments only shows the running window.
        QProcess *third = run.start();
        QVERIFY(hasEnded(third, 15000));
        QCOMPARE(third->exitCode(), 0);
        QVERIFY(first->state() == QProcess::Running);
    }

    void magnetLinksFromAWebBrowser()
    {
        // A web browser's magnet handler starts the program with the link as
        // its one argument; the service knows both torrents.
        ProgramRun run;
        QVERIFY(run.createHistory());
        QDir().mkpath(run.path(QStringLiteral("service/torrents")));
        const Torrent first = makeTorrent("first.mp4", {{"first.mp4", 50000}});
        const Torrent second = makeTorrent("second.mp4", {{"second.mp4", 60000}});
        QVERIFY(writeFile(run.path(QStringLiteral("service/torrents/first.torrent")), first.bytes));
        QVERIFY(writeFile(run.path(QStringLiteral("service/torrents/second.torrent")), second.bytes));
        const auto magnet = [](const Torrent &t, const QString &name) {
            return QStringLiteral("magnet:?xt=urn:btih:") + t.hash.toLower() + QStringLiteral("&dn=") + name
                + QStringLiteral("&tr=udp%3A%2F%2F127.0.0.1%3A1");
        };

        QProcess *running = run.start({magnet(first, QStringLiteral("first.mp4"))});
        DevTools devtools(run.debugPort);
        TRY_HELD2_WITH_TIMEOUT(
            !devtools.pageWithUrl(QStringLiteral("&url=bt://") + first.hash + QStringLiteral("/0")).isEmpty(),
            qPrintable(ProgramRun::windowTitles(running->processId()).join(u'|') + u'\n' + run.log()), 60000);

        // The next link goes to the running copy, which plays it.
        QProcess *handedOver = run.start({magnet(second, QStringLiteral("second.mp4"))});
        QVERIFY(hasEnded(handedOver, 15000));
        QCOMPARE(handedOver->exitCode(), 0);
        TRY_HELD2_WITH_TIMEOUT(
            !devtools.pageWithUrl(QStringLiteral("&url=bt://") + second.hash + QStringLiteral("/0")).isEmpty(),
            qPrintable(run.log(1)), 20000);
        QVERIFY(running->state() == QProcess::Running);
    }

    // A second start whose hand-off fails while a copy runs (here the record
    // of the running window names no window) never crashes: without a
    // torrent it ends by itself before it builds a window; with one it starts
    // normally and plays the torrent itself.
    void failedHandoffStartsNormally()
    {
        ProgramRun run;
        QVERIFY(run.createHistory());
        QDir().mkpath(run.path(QStringLiteral("service/torrents")));
        const Torrent film = makeTorrent("film.mp4", {{"film.mp4", 100000}});
        QVERIFY(writeFile(run.path(QStringLiteral("service/torrents/film.torrent")), film.bytes));
        const QString torrentPath = run.path(QStringLiteral("film.torrent"));
        QVERIFY(writeFile(torrentPath, film.bytes));

        QProcess *first = run.start();
        QVERIFY2(ProgramRun::waitForTitle(first->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        // Handle 256 is process 1's, which serves no window messages.
        const auto breakRecord = [&run] {
            QSettings store(run.path(QStringLiteral("config/DOZUZE.ini")), QSettings::IniFormat);
            store.setValue(QStringLiteral("Nubix/FrmHwnd"), QStringLiteral("256"));
            store.sync();
        };

        // Many starts without a torrent, several at a time.
        breakRecord();
        constexpr int kBatches = 3;
        constexpr int kAtOnce = 8;
        for (int batch = 0; batch < kBatches; ++batch) {
            QList<QProcess *> copies;
            for (int i = 0; i < kAtOnce; ++i)
                copies.append(run.start());
            for (QProcess *copy : std::as_const(copies)) {
                QVERIFY(hasEnded(copy, 60000));
                QCOMPARE(copy->exitStatus(), QProcess::NormalExit);
                QCOMPARE(copy->exitCode(), 0);
            }
        }
        QCOMPARE(first->state(), QProcess::Running);
        // None of them built a window: a window records itself at once.
        QCOMPARE(run.frmHwnd(), 256);

        // With a torrent: a window of its own, which plays it and then closes
        // as any window does.
        for (int round = 0; round < 3; ++round) {
            breakRecord();
            // Its own debugging port, held for this test until the run ends.
            const quint16 debugPort = reservePort();
            run.extraEnvironment.insert(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"),
                                        QStringLiteral("127.0.0.1:%1").arg(debugPort));
            QProcess *second = run.start({torrentPath});
            run.extraEnvironment.remove(QStringLiteral("QTWEBENGINE_REMOTE_DEBUGGING"));
            const int logIndex = run.startCount() - 1;
            DevTools devtools(debugPort);
            const QString value = QStringLiteral("&url=bt://") + film.hash + QStringLiteral("/0");
            TRY_HELD2_WITH_TIMEOUT(!devtools.pageWithUrl(value).isEmpty(), qPrintable(run.log(logIndex)), 60000);
            // Its one visible window (the caption may name what plays by now).
            const QString window = searchWindows({QStringLiteral("--all"), QStringLiteral("--pid"),
                                                  QString::number(second->processId()), QStringLiteral("--onlyvisible"),
                                                  QStringLiteral("--name"), QStringLiteral(".")})
                                       .section(u'\n', 0, 0)
                                       .trimmed();
            QVERIFY(!window.isEmpty());
            QVERIFY(requestWindowClose(window));
            QVERIFY(hasEnded(second, 30000));
            QCOMPARE(second->exitStatus(), QProcess::NormalExit);
            QCOMPARE(second->exitCode(), 0);
        }
        QCOMPARE(first->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndTorrent)
#include "tst_e2e_torrent.moc"
