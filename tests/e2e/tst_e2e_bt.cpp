// SPDX-License-Identifier: GPL-3.0-or-later
// Torrents streamed through the real program and its own service, from a seeder
// on 127.0.0.1: a typed hash, magnet links (hex and base-32 hash), a .torrent on
// the command line and a folder torrent all end in a playing video, seeking
// works, a folder torrent plays its film first and its file list plays the
// others, the status line is empty while the video plays, and a hash nobody
// seeds ends in the failure message.
#include "servicefixture.h"
#include "support/devtools.h"
#include "support/mainwindowdriver.h"
#include "support/programrun.h"
#include "support/tryheld.h"

#include <libtorrent/torrent_info.hpp>

#include <QCryptographicHash>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace lt = libtorrent;
using namespace tarnview::testing;

namespace {

const QString kPrefix = QStringLiteral(u"我正在使用播放特权观看：");

// RFC 4648 base-32 without padding, as magnet links write a 20-byte hash.
QString base32(const QByteArray &bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<quint8>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QLatin1Char(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

// How an ASCII link is written after "&url=" when the program passes it on as
// a generic link: letters and digits stay, a space becomes "+", every other
// byte is %XX with upper-case digits. The browser reports the escapes of the
// unreserved marks "-._~" as the marks themselves (the same address by the URL
// rules), so they are expected plain here.
QString escapedAscii(const QString &link)
{
    QString out;
    for (const QChar c : link) {
        const ushort u = c.unicode();
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '-' || u == '.'
            || u == '_' || u == '~')
            out += c;
        else if (u == ' ')
            out += u'+';
        else
            out += u'%' + QStringLiteral("%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

const QString kClock = QStringLiteral("(function(){var v=document.querySelector('video');"
                                      "return v ? v.currentTime : -1;})()");

// One line in the history of `run`, whose history file exists (its name does
// not matter here).
bool addHistoryLine(const ProgramRun &run)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {run.home(QStringLiteral("Database.TN")),
                  QStringLiteral("insert into logs (name, url, timer) values ('line', '%1/Player.Asp?url=tnurl://x', "
                                 "'2024-01-01 00:00:00')")
                      .arg(run.serviceBase())});
    return sqlite.waitForFinished(5000) && sqlite.exitCode() == 0;
}

} // namespace

class TestEndToEndBt : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_media;
    SeedingProcess m_seed;
    // A folder torrent seeded with the single files: its hash and each file's index.
    QString m_folderTorrent;
    QString m_folderHash;
    QHash<QString, int> m_folderIndex; // by the path below the torrent's folder
    const QStringList m_singles{QStringLiteral("hash-clip.mp4"), QStringLiteral("magnet-clip.mp4"),
                                QStringLiteral("base32-clip.mp4"), QStringLiteral("opened-clip.mp4")};
    enum Single { ByHash, ByMagnet, ByBase32, Opened };

    // A program run whose service finds the seeder.
    void prepare(ProgramRun &run, int metadataWait = 20)
    {
        QVERIFY(run.createHistory());
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"), QStringLiteral("127.0.0.1:%1").arg(m_seed.port));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_UTP"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_METADATA_WAIT"), QString::number(metadataWait));
        // Parallel runs must not fight over the default BitTorrent port; stay on loopback.
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
        run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
    }

    // Waits for the player page whose address ends in `value`, checks that its
    // video plays (the clock advances) and that the page and then the window
    // caption name `fileName`.
    static void expectPlaying(ProgramRun &run, QProcess *program, const QString &value, const QString &fileName)
    {
        DevTools devtools(run.debugPort);
        const QString ending = QStringLiteral("&url=") + value;
        const auto find = [&] { return devtools.pageEndingWith(ending); };
        const auto seen = [&] {
            return QStringLiteral("expected ...%1\npages: %2\nwindows: %3\n%4")
                .arg(ending, devtools.pageUrls().join(u' '), ProgramRun::windowTitles(program->processId()).join(u'|'),
                     run.log());
        };
        QJsonObject page;
        // Each wait is kept once it held: while the program swaps one page for the next the
        // page list can miss the player for a moment (tryheld.h).
        TRY_HELD2_WITH_TIMEOUT(!(page = find()).isEmpty(), qPrintable(seen()), 45000);
        QVERIFY2(page.value(QStringLiteral("url")).toString().contains(QStringLiteral("/Player.Asp?PidCode=")),
                 qPrintable(page.value(QStringLiteral("url")).toString()));

        // Metadata may still be on its way: the page reloads itself into the player.
        double first = 0;
        TRY_HELD2_WITH_TIMEOUT((first = devtools.evaluate(find(), kClock).toDouble()) > 0.5,
                               qPrintable(devtools.evaluate(find(), QStringLiteral("document.body.innerText"))
                                              .toString() + u'\n' + run.log()),
                               45000);
        // Generous: on two busy cores the page's renderer competes with the other tests.
        TRY_HELD2_WITH_TIMEOUT(devtools.evaluate(find(), kClock).toDouble() > first + 0.5,
                               qPrintable(devtools.videoState(find())), 30000);
        QString title;
        TRY_HELD2_WITH_TIMEOUT((title = devtools.evaluate(find(), QStringLiteral("document.title")).toString())
                                   == kPrefix + fileName,
                               qPrintable(title), 10000);
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), fileName, 15000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|')));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_media.isValid());
        const QString clip = m_media.filePath(QStringLiteral("clip.mp4"));
        QVERIFY(makeClip(clip, 30));
        // One clip under several names: each name makes its own torrent.
        QStringList files;
        for (const QString &name : m_singles) {
            QVERIFY(QFile::copy(clip, m_media.filePath(name)));
            files << m_media.filePath(name);
        }
        // A folder whose film is neither its first file nor the first by name,
        // beside its readme, subtitles, a trailer, a clip in a sub-folder and a
        // sample of the film.
        QVERIFY(makeClip(m_media.filePath(QStringLiteral("short.mp4")), 8));
        QVERIFY(makeClip(m_media.filePath(QStringLiteral("shorter.mp4")), 4));
        const QString folder = m_media.filePath(QStringLiteral(u"合集 series"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral(u"/花絮")));
        const QList<QPair<QString, QString>> copies{
            {QStringLiteral("film.mp4"), clip},
            {QStringLiteral("trailer.mp4"), m_media.filePath(QStringLiteral("short.mp4"))},
            {QStringLiteral(u"花絮/片花.mp4"), m_media.filePath(QStringLiteral("shorter.mp4"))},
            {QStringLiteral("film-sample.mp4"), m_media.filePath(QStringLiteral("shorter.mp4"))}};
        for (const auto &[name, source] : copies)
            QVERIFY(QFile::copy(source, folder + u'/' + name));
        for (const char *name : {"Readme.txt", "film.srt"}) {
            QFile text(folder + u'/' + QLatin1StringView(name));
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("1\n00:00:01,000 --> 00:00:02,000\nhello\n");
        }
        files << folder;

        QDir().mkpath(m_media.filePath(QStringLiteral("torrents")));
        QVERIFY2(m_seed.start(QStringList{QStringLiteral("--out"), m_media.filePath(QStringLiteral("torrents"))} + files),
                 m_seed.output.constData());
        QCOMPARE(m_seed.hashes.size(), files.size());
        m_folderTorrent = m_seed.torrents.last();
        m_folderHash = m_seed.hashes.last();
        const lt::torrent_info info(m_folderTorrent.toStdString());
        for (const lt::file_index_t i : info.files().file_range()) {
            if (!info.files().pad_file_at(i))
                m_folderIndex.insert(QString::fromStdString(info.files().file_path(i)).section(u'/', 1),
                                     static_cast<int>(i));
        }
        QCOMPARE(m_folderIndex.size(), 6);
    }

    // Typed inputs in one run: the bare hash (then a seek to the middle), a
    // magnet link with the hex hash and one with the base-32 hash.
    void typedHashAndMagnetsPlay()
    {
        ProgramRun run;
        prepare(run);
        if (QTest::currentTestFailed())
            return;
        QProcess *program = run.start();
        QVERIFY2(ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000),
                 qPrintable(run.log()));
        DevTools devtools(run.debugPort);
        QString why;

        // (1) The hash as the seeder printed it, in lower case with spaces around.
        QVERIFY2(run.typeAndPlay(QStringLiteral("  ") + m_seed.hashes[ByHash].toLower() + QStringLiteral(" "), &why), qPrintable(why));
        const QString hashValue = QStringLiteral("bt://") + m_seed.hashes[ByHash] + QStringLiteral("/0");
        expectPlaying(run, program, hashValue, m_singles[ByHash]);
        if (QTest::currentTestFailed())
            return;
        const QJsonObject page = devtools.pageWithUrl(hashValue);
        // A torrent of one file has no file list.
        QCOMPARE(devtools.evaluate(page, QStringLiteral("document.querySelectorAll('#filelist-menu, #filelist').length")).toInt(-1), 0);

        // A seek to the middle plays from there: a played stretch starts at the
        // middle and the clock goes on past it.
        const double duration = devtools.evaluate(
            page, QStringLiteral("(function(){var v=document.querySelector('video');"
                                 "var d=v.duration; v.currentTime=d/2; return d;})()")).toDouble();
        QVERIFY2(qAbs(duration - 30.0) < 0.5, qPrintable(QString::number(duration)));
        const QString fromMiddle = QStringLiteral(
            "(function(){var v=document.querySelector('video'); var mid=v.duration/2;"
            "if (v.seeking || v.currentTime < mid + 1) return false;"
            "for (var i = 0; i < v.played.length; ++i)"
            "  if (v.played.start(i) > mid - 0.5 && v.played.start(i) < mid + 0.5 && v.played.end(i) > mid + 1)"
            "    return true;"
            "return false;})()");
        TRY_HELD_WITH_TIMEOUT(devtools.evaluate(devtools.pageWithUrl(hashValue), fromMiddle).toBool(), 20000);
        const double afterSeek = devtools.evaluate(devtools.pageWithUrl(hashValue), kClock).toDouble();
        TRY_HELD2_WITH_TIMEOUT(devtools.evaluate(devtools.pageWithUrl(hashValue), kClock).toDouble() > afterSeek,
                               qPrintable(devtools.videoState(devtools.pageWithUrl(hashValue))), 30000);

        // (2) A magnet link with the hex hash plays that hash.
        QVERIFY(m_seed.magnets[ByMagnet].contains(m_seed.hashes[ByMagnet].toLower()));
        QVERIFY2(run.typeAndPlay(m_seed.magnets[ByMagnet], &why), qPrintable(why));
        expectPlaying(run, program, QStringLiteral("bt://") + m_seed.hashes[ByMagnet] + QStringLiteral("/0"),
                      m_singles[ByMagnet]);
        if (QTest::currentTestFailed())
            return;

        // (3) The same kind of link with the base-32 hash is passed on escaped,
        // as any other link, and the player page decodes and streams it.
        QString magnet32 = m_seed.magnets[ByBase32];
        const QString hex = m_seed.hashes[ByBase32].toLower();
        const QString b32 = base32(QByteArray::fromHex(hex.toLatin1()));
        QCOMPARE(b32.size(), 32);
        QVERIFY(magnet32.contains(QStringLiteral("btih:") + hex));
        magnet32.replace(QStringLiteral("btih:") + hex, QStringLiteral("btih:") + b32);
        QVERIFY2(run.typeAndPlay(magnet32, &why), qPrintable(why));
        expectPlaying(run, program, escapedAscii(magnet32), m_singles[ByBase32]);
    }

    // A .torrent on the command line plays once the program is ready; a folder
    // torrent handed over from a second start shows the notice and plays its
    // film, with the status line empty while it plays; its file list shows the
    // playable files, stays usable in full screen, and plays another file,
    // which the history records.
    void openedTorrentsPlay()
    {
        ProgramRun run;
        prepare(run);
        if (QTest::currentTestFailed())
            return;
        QProcess *program = run.start({m_seed.torrents[Opened]});
        expectPlaying(run, program, QStringLiteral("bt://") + m_seed.hashes[Opened] + QStringLiteral("/0"),
                      m_singles[Opened]);
        if (QTest::currentTestFailed())
            return;

        QProcess *second = run.start({m_folderTorrent});
        QVERIFY(hasEnded(second, 15000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(ProgramRun::answerBox(program->processId(), QStringLiteral(u"提示"), 30000),
                 qPrintable(ProgramRun::windowTitles(program->processId()).join(u'|') + run.log()));
        const auto value = [&](const QString &path) {
            return QStringLiteral("bt://%1/%2").arg(m_folderHash).arg(m_folderIndex.value(path, -1));
        };
        const QString film = value(QStringLiteral("film.mp4"));
        expectPlaying(run, program, film, QStringLiteral("film.mp4"));
        if (QTest::currentTestFailed())
            return;
        DevTools devtools(run.debugPort);
        const auto evaluate = [&](const QString &expression) {
            return devtools.evaluate(devtools.pageWithUrl(QStringLiteral("&url=") + film), expression);
        };

        // While the frames play the status line says nothing, also after the
        // status answers that were on their way when playback began.
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(evaluate(QStringLiteral("document.getElementById('status').textContent")).toString(), QString());
            QTest::qWait(400);
        }

        // The list holds every playable file, the film first and marked.
        const QString entries = QStringLiteral(
            "Array.from(document.querySelectorAll('#filelist li')).map(function (li) {"
            "  return li.querySelector('.filelist-name').textContent + (li.classList.contains('current') ? ' *' : '');"
            "}).join('|')");
        QCOMPARE(evaluate(entries).toString(), QStringLiteral(u"film.mp4 *|trailer.mp4|花絮/片花.mp4"));

        // Clicks where a user would click: the list button, the full-screen
        // button, then the trailer's entry in the list shown in full screen.
        // Each is clicked once, when it is what the mouse reaches at its place;
        // the mouse moving over the video brings the sliding menu out.
        const QString locate = QStringLiteral(
            "(function () { var e = document.querySelector(\"%1\"); var r = e.getBoundingClientRect();"
            "  var x = r.left + r.width / 2, y = r.top + r.height / 2;"
            "  return {x: x, y: y, shown: e.contains(document.elementFromPoint(x, y))}; })()");
        const auto clickOn = [&](const QString &selector) {
            const QJsonObject page = devtools.pageWithUrl(QStringLiteral("&url=") + film);
            for (int attempt = 0; attempt < 10; ++attempt) {
                devtools.moveMouse(page, 100, 100);
                QTest::qWait(500); // the menu and the list slide for 0.2 s
                const QJsonObject at = devtools.evaluate(page, locate.arg(selector)).toObject();
                if (at.value(QStringLiteral("shown")).toBool())
                    return devtools.click(page, at.value(QStringLiteral("x")).toDouble(), at.value(QStringLiteral("y")).toDouble());
            }
            return false;
        };
        QVERIFY(clickOn(QStringLiteral("#filelist-button")));
        QTRY_COMPARE(evaluate(QStringLiteral("getComputedStyle(document.getElementById('filelist')).visibility")).toString(),
                     QStringLiteral("visible"));
        QVERIFY(clickOn(QStringLiteral("#filelist-fullscreen")));
        QTRY_VERIFY(evaluate(QStringLiteral("document.fullscreenElement === document.documentElement")).toBool());
        const QString trailer = value(QStringLiteral("trailer.mp4"));
        QVERIFY(clickOn(QStringLiteral("#filelist a[data-index='%1']").arg(m_folderIndex.value(QStringLiteral("trailer.mp4")))));
        expectPlaying(run, program, trailer, QStringLiteral("trailer.mp4"));

        // The history holds both files as they played.
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {run.home(QStringLiteral("Database.TN")), QStringLiteral("select url from logs")});
        QVERIFY(sqlite.waitForFinished(5000) && sqlite.exitCode() == 0);
        const QStringList urls = QString::fromUtf8(sqlite.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        for (const QString &played : {film, trailer})
            QVERIFY2(urls.contains(run.serviceBase() + QStringLiteral("/Player.Asp?url=") + played), qPrintable(urls.join(u' ')));
    }

    // A hash nobody seeds: while the service looks for it (a bounded wait)
    // the player shows the lookup page and the window keeps taking input;
    // once the wait is over, the failure message, and no player page for it.
    void unseededHashFails()
    {
        constexpr int kWaitSeconds = 12;
        ProgramRun run;
        prepare(run, kWaitSeconds);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(addHistoryLine(run));
        QProcess *program = run.start();
        const qint64 pid = program->processId();
        QVERIFY2(ProgramRun::waitForTitle(pid, QStringLiteral("Tarnview V2.3"), 60000), qPrintable(run.log()));
        MainWindowDriver window(pid);
        QVERIFY(window.find(QStringLiteral("Tarnview V2.3")));
        const QString nobody = QString::fromLatin1(
            QCryptographicHash::hash("seeded by nobody", QCryptographicHash::Sha1).toHex().toUpper());
        QVERIFY(!ProgramRun::windowTitles(pid).contains(QStringLiteral(u"错误")));
        QString why;
        QVERIFY2(run.typeAndPlay(nobody, &why), qPrintable(why));

        // The player shows at once how the lookup goes.
        DevTools devtools(run.debugPort);
        const QString lookupPage = QStringLiteral("/lookup/") + nobody;
        const QString lookupText = QStringLiteral("document.getElementById('state').textContent + '|' + "
                                                  "document.getElementById('peers').textContent + '|' + "
                                                  "document.getElementById('waited').textContent");
        const auto shown = [&] { return devtools.evaluate(devtools.pageWithUrl(lookupPage), lookupText).toString(); };
        TRY_HELD2_WITH_TIMEOUT(shown().contains(QStringLiteral(u"最长等待 %1 秒").arg(kWaitSeconds)),
                               qPrintable(shown()), 8000);
        QVERIFY2(shown().contains(QStringLiteral(u"个节点")), qPrintable(shown()));

        // Meanwhile the window takes input: its menu opens and closes, a line
        // of the history list is selected and its pop-up menu opens and closes.
        bool menuWorked = false;
        for (int attempt = 0; attempt < 3 && !menuWorked; ++attempt)
            menuWorked = window.openAndCloseFirstMenu();
        QVERIFY(menuWorked);
        window.moveListToScreenLeft();
        bool listWorked = false;
        for (int attempt = 0; attempt < 3 && !listWorked; ++attempt)
            listWorked = window.openAndCloseMenuOnFirstLine();
        QVERIFY(listWorked);
        // All of that happened while the lookup was still waiting.
        QVERIFY2(!ProgramRun::windowTitles(pid).contains(QStringLiteral(u"错误")), qPrintable(shown()));

        // The box cannot be read from outside, but it is the only one: none
        // was there before the hash was typed (checked above). It comes once
        // the service's wait is over.
        QVERIFY2(ProgramRun::answerBox(pid, QStringLiteral(u"错误"), (kWaitSeconds + 15) * 1000),
                 qPrintable(ProgramRun::windowTitles(pid).join(u'|')));
        TRY_HELD2_WITH_TIMEOUT(shown().contains(QStringLiteral(u"没有找到")), qPrintable(shown()), 5000);
        // Its heading and title say so too, not that the lookup goes on.
        QCOMPARE(devtools.evaluate(devtools.pageWithUrl(lookupPage),
                                   QStringLiteral("document.querySelector('h1').textContent + '|' + document.title"))
                     .toString(),
                 QStringLiteral(u"没有找到这个种子的信息|没有找到这个种子的信息"));

        // No player page was opened for that hash.
        QVERIFY(devtools.pageWithUrl(QStringLiteral("&url=bt://") + nobody).isEmpty());
        QCOMPARE(program->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndBt)
#include "tst_e2e_bt.moc"
