// SPDX-License-Identifier: GPL-3.0-or-later
// Files the player engine cannot play as they are, through the real program and its own
// service: typed into the input box and played, an H.264 film with AC3 5.1 sound (its sound
// converted) and an HEVC 10-bit film (its picture converted) from an http link, the AC3 film
// as a torrent from a loopback seeder, and a directly played MP4 beside them. Each shows
// pictures and sound, names itself in the window caption, is recorded once in the history and
// plays on after a seek to its middle. A file with no picture and a cut-off file say that no
// information can be had and are not recorded.
#include "mediafixture.h"
#include "servicefixture.h"
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/tryheld.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace tarnview::testing;
using namespace Qt::StringLiterals;

namespace {

const QString kPrefix = u"我正在使用播放特权观看："_s;
const QString kNoInfo = u"暂时无法获取播放信息"_s;
constexpr int kSeconds = 8;

// The player's clock, its decoded pictures and sound, and the duration it knows.
const QString kState = u"(function(){var v=document.getElementById('player');return v?[v.currentTime,"
                       "v.webkitDecodedFrameCount,v.webkitAudioDecodedByteCount,v.duration]:[];})()"_s;
// The file name the page plays, as the service handed it over.
const QString kPageName = u"(function(){try{return JSON.parse(document.getElementById('page-data').textContent)"
                          ".name;}catch(e){return '';}})()"_s;

int historyRows(const QString &db, const QString &url = QString())
{
    QProcess sqlite;
    sqlite.start(u"sqlite3"_s, {db, url.isEmpty() ? u"select count(*) from logs"_s
                                                   : u"select count(*) from logs where url = '%1'"_s.arg(url)});
    sqlite.waitForFinished(5000);
    return QString::fromUtf8(sqlite.readAllStandardOutput()).trimmed().toInt();
}

QStringList sources(int seconds)
{
    const QString duration = QString::number(seconds);
    return {u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=duration="_s + duration + u":size=160x96:rate=25"_s,
            u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration="_s + duration};
}

} // namespace

class TestEndToEndMedia : public QObject {
    Q_OBJECT

private:
    ClipServer m_clips;
    SeedingProcess m_seed;
    std::unique_ptr<ProgramRun> m_run;
    QProcess *m_program = nullptr;
    int m_recorded = 0; // history lines the plays so far left

    QString webLink(const QString &file) const { return m_clips.url(u"e2e/"_s + file); }
    // The player page of the program's view while it plays `name`.
    QJsonObject playerOf(DevTools &devtools, const QString &name)
    {
        const QJsonObject page = devtools.pageWithUrl(u"/Player.Asp?PidCode="_s);
        return !page.isEmpty() && devtools.evaluate(page, kPageName).toString() == name ? page : QJsonObject();
    }
    QString why() const
    {
        return u"windows: %1\n%2"_s.arg(ProgramRun::windowTitles(m_program->processId()).join(u'|'), m_run->log());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!Ffmpeg().isEmpty(), "ffmpeg is needed to make the test files");
        const QStringList av = sources(kSeconds);
        QVERIFY(!MakeFile(u"e2e/direct.mp4"_s, av + QStringList{u"-c:v"_s, u"libx264"_s, u"-c:a"_s, u"aac"_s}).isEmpty());
        const QString ac3 = MakeFile(u"e2e/h264-ac3.mkv"_s, av + QStringList{u"-c:v"_s, u"libx264"_s, u"-c:a"_s, u"ac3"_s,
                                                                              u"-ac"_s, u"6"_s});
        QVERIFY(!ac3.isEmpty());
        QVERIFY(!MakeFile(u"e2e/hevc-10bit.mkv"_s,
                          av + QStringList{u"-c:v"_s, u"libx265"_s, u"-x265-params"_s, u"log-level=error"_s, u"-pix_fmt"_s,
                                           u"yuv420p10le"_s, u"-c:a"_s, u"aac"_s})
                     .isEmpty());
        QVERIFY(!MakeFile(u"e2e/sound-only.mp4"_s, {u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=duration=3"_s, u"-c:a"_s, u"aac"_s})
                     .isEmpty());
        // The first half of a file whose index is at its end.
        const QString whole = MakeFile(u"e2e/whole.mp4"_s, sources(4) + QStringList{u"-c:v"_s, u"libx264"_s, u"-c:a"_s, u"aac"_s});
        QFile in(whole);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QFile cut(ClipFolder() + u"/e2e/truncated.mp4"_s);
        QVERIFY(cut.open(QIODevice::WriteOnly));
        cut.write(in.read(in.size() / 2));
        cut.close();
        QVERIFY(m_clips.start());

        // The AC3 film under a name of its own, seeded as a torrent of one file.
        const QString seeded = ClipFolder() + u"/e2e-seed/seeded-ac3.mkv"_s;
        QDir().mkpath(QFileInfo(seeded).path());
        QFile::remove(seeded);
        QVERIFY(QFile::copy(ac3, seeded));
        QVERIFY2(m_seed.start({u"--out"_s, QFileInfo(seeded).path(), seeded}), m_seed.output.constData());

        m_run = std::make_unique<ProgramRun>();
        QVERIFY(m_run->createHistory());
        m_run->extraEnvironment.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:%1"_s.arg(m_seed.port));
        m_run->extraEnvironment.insert(u"TARNVIEW_SERVICE_UTP"_s, u"0"_s);
        m_program = m_run->start();
        QVERIFY2(ProgramRun::waitForTitle(m_program->processId(), u"Tarnview V2.3"_s, 60000), qPrintable(m_run->log()));
    }

    void cleanupTestCase()
    {
        m_run.reset();
        m_seed.stop();
    }

    void plays_data()
    {
        QTest::addColumn<QString>("input"); // what is typed: an http link, or "seed" for the torrent's hash
        QTest::addColumn<QString>("name");
        QTest::newRow("H.264 + AAC in MP4, played as it is") << webLink(u"direct.mp4"_s) << u"direct.mp4"_s;
        QTest::newRow("H.264 + AC3 5.1 in MKV, sound converted") << webLink(u"h264-ac3.mkv"_s) << u"h264-ac3.mkv"_s;
        QTest::newRow("HEVC 10-bit in MKV, picture converted") << webLink(u"hevc-10bit.mkv"_s) << u"hevc-10bit.mkv"_s;
        QTest::newRow("H.264 + AC3 5.1 as a torrent") << u"seed"_s << u"seeded-ac3.mkv"_s;
    }

    void plays()
    {
        QFETCH(QString, input);
        QFETCH(QString, name);
        const QString db = m_run->home(u"Database.TN"_s);
        QString failure;
        QVERIFY2(m_run->typeAndPlay(input == u"seed" ? m_seed.hashes.value(0) : input, &failure), qPrintable(failure));

        // The page names the file once its pictures and sound decode, and the window says so.
        DevTools devtools(m_run->debugPort);
        // Each wait is kept once it held: while the program swaps one page for the next the
        // page list can miss the player for a moment (tryheld.h).
        TRY_HELD2_WITH_TIMEOUT(!playerOf(devtools, name).isEmpty(), qPrintable(why()), 45000);
        const auto state = [&] { return devtools.evaluate(playerOf(devtools, name), kState).toArray(); };
        const auto title = [&] { return devtools.evaluate(playerOf(devtools, name), u"document.title"_s).toString(); };
        QString named;
        TRY_HELD_WITH_TIMEOUT((named = title()) == kPrefix + name || named == kPrefix + kNoInfo, 45000);
        QVERIFY2(named == kPrefix + name,
                 qPrintable(devtools.evaluate(playerOf(devtools, name), u"document.getElementById('status').textContent"_s)
                                .toString()));
        QVERIFY2(ProgramRun::waitForTitle(m_program->processId(), name, 15000), qPrintable(why()));
        QJsonArray s = state();
        QVERIFY(s.at(1).toInt() > 0);
        QVERIFY(s.at(2).toInt() > 0);
        QVERIFY2(std::abs(s.at(3).toDouble() - kSeconds) < 0.5, "the whole duration is known from the start");

        // Recorded once, under the address the player opened, without its code.
        const QString address = playerOf(devtools, name).value(u"url"_s).toString();
        const QString stored = m_run->serviceBase() + u"/Player.Asp?url="_s + address.section(u"&url="_s, 1);
        QTRY_COMPARE_WITH_TIMEOUT(historyRows(db), m_recorded + 1, 5000);
        QCOMPARE(historyRows(db, stored), 1);
        ++m_recorded;

        // A seek to the middle plays on from there, pictures and sound.
        const double middle = kSeconds / 2.0;
        devtools.evaluate(playerOf(devtools, name), u"document.getElementById('player').currentTime = %1"_s.arg(middle));
        TRY_HELD_WITH_TIMEOUT((s = state()).at(0).toDouble() > middle + 0.5, 15000);
        QVERIFY2(s.at(0).toDouble() < middle + 3, "playing on from the middle, not from elsewhere");
        QJsonArray later;
        TRY_HELD_WITH_TIMEOUT((later = state()).at(1).toInt() > s.at(1).toInt() && later.at(2).toInt() > s.at(2).toInt(),
                              5000);
        QCOMPARE(historyRows(db), m_recorded);
    }

    void unplayableSaysNoInformation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("no video stream") << u"sound-only.mp4"_s;
        QTest::newRow("truncated") << u"truncated.mp4"_s;
    }

    void unplayableSaysNoInformation()
    {
        QFETCH(QString, name);
        QString failure;
        QVERIFY2(m_run->typeAndPlay(webLink(name), &failure), qPrintable(failure));
        DevTools devtools(m_run->debugPort);
        TRY_HELD2_WITH_TIMEOUT(!playerOf(devtools, name).isEmpty(), qPrintable(why()), 30000);
        QString title;
        TRY_HELD2_WITH_TIMEOUT((title = devtools.evaluate(playerOf(devtools, name), u"document.title"_s).toString())
                                   == kPrefix + kNoInfo,
                               qPrintable(title), 20000);
        QVERIFY2(ProgramRun::waitForTitle(m_program->processId(), kNoInfo, 15000), qPrintable(why()));
        QTest::qWait(1000);
        QCOMPARE(historyRows(m_run->home(u"Database.TN"_s)), m_recorded);
    }
};

QTEST_GUILESS_MAIN(TestEndToEndMedia)
#include "tst_e2e_media.moc"
