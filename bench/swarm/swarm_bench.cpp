// SPDX-License-Identifier: GPL-3.0-or-later
// A 1080p film of a few hundred MB streamed by torrent into the player page in the embedded
// browser, from a swarm simulated on this machine: tarnview-seed, aria2c and transmission-cli
// peers on 127.0.0.1, upload caps from 50 KiB/s to 5 MiB/s, one peer sending bad pieces, and
// peers leaving and coming back while the film plays (a fifth of them in each part). The film
// plays from its start, and a few seconds later from a seek to its middle; stalls are counted from the video's
// own `waiting`/`playing` events and from its time not moving while it should play. The
// baseline, measured in the same run: the first frame of the same film from one tarnview-seed
// without a cap. At the end the whole file is read through the service and compared with the
// film, and the service's peak memory is read. Needs a display (run it under xvfb-run).
//
//   swarm_bench [--peers N] [--size-mb N] [--play-seconds N] [--runs N]
//   (defaults: 25 peers, a 200 MB film, 30 s of playing after the seek, 3 first-frame runs)
//
// The film is made once with ffmpeg and kept in bench/cache beside this program.
//
// Exit status: 0 every goal met (byte-exact, no stall over 1 s once playing, first frame at
// most 1.5x the fast seeder's, peak memory under 300 MB), 3 a goal missed, 1 a run failed.
#include "benchprocess.h"
#include "browsertest.h"
#include "servicefixture.h"
#include "swarm.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

namespace {

constexpr double kMemoryGoalMb = 300;
constexpr double kFirstFrameGoal = 1.5;
constexpr double kStallGoalMs = 1000;
constexpr int kSeekAfterMs = 6000; // of playing from the start

// Records what the page's video does, from the start of every page: its events with the
// time they came, and ten times a second its position, whether it is paused or seeking.
const QString kRecorder = uR"((function () {
  var log = window.swarmLog = { events: [], samples: [] };
  ['loadeddata', 'playing', 'waiting', 'seeking', 'seeked', 'error', 'ended'].forEach(function (type) {
    document.addEventListener(type, function (e) {
      if (e.target && e.target.tagName === 'VIDEO') log.events.push([type, Date.now(), e.target.currentTime]);
    }, true);
  });
  setInterval(function () {
    var v = document.querySelector('video');
    if (v) log.samples.push([Date.now(), v.currentTime, v.paused || v.ended ? 1 : 0, v.seeking ? 1 : 0]);
  }, 100);
})();)"_s;

// A 1080p film at about 10 Mbit/s with sound, its index first so that it plays while it
// streams; made once and kept.
QString Film(int sizeMb)
{
    const QString cache = QCoreApplication::applicationDirPath() + u"/cache"_s;
    const QString film = cache + u"/swarm-film-%1mb.mp4"_s.arg(sizeMb);
    if (QFile::exists(film))
        return film;
    QDir().mkpath(cache);
    const int seconds = std::max(10, sizeMb * 8 / 10);
    std::printf("making a %d s 1080p film with ffmpeg (kept in %s)...\n", seconds, qPrintable(cache));
    std::fflush(stdout);
    const QString partial = film + u".part.mp4"_s;
    const bool made = RunTool(u"ffmpeg"_s,
                              {u"-loglevel"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                               u"testsrc2=duration=%1:size=1920x1080:rate=30"_s.arg(seconds), u"-f"_s, u"lavfi"_s,
                               u"-i"_s, u"sine=frequency=440:duration=%1"_s.arg(seconds), u"-vf"_s,
                               u"noise=alls=10:allf=t"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s,
                               u"-b:v"_s, u"10M"_s, u"-maxrate"_s, u"12M"_s, u"-bufsize"_s, u"12M"_s, u"-g"_s, u"60"_s,
                               u"-pix_fmt"_s, u"yuv420p"_s, u"-c:a"_s, u"aac"_s, u"-b:a"_s, u"128k"_s, u"-movflags"_s,
                               u"+faststart"_s, partial},
                              1800000);
    return made && QFile::rename(partial, film) ? film : QString();
}

QProcessEnvironment ServiceEnv(const QString &peers)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, peers);
    // transmission-cli takes a few seconds to hand over a torrent's metadata.
    env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"30"_s);
    env.insert(u"TARNVIEW_SERVICE_CACHE_MB"_s, u"4096"_s);
    return env;
}

QJsonObject Status(const ServiceProcess &service, const QByteArray &hash)
{
    return QJsonDocument::fromJson(
               HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/0"_s.arg(QString::fromLatin1(hash))).body)
        .object();
}

QJsonObject PageLog(QWebEnginePage &page)
{
    return QJsonDocument::fromJson(RunScript(page, u"JSON.stringify(window.swarmLog || {})"_s).toString().toUtf8()).object();
}

// Milliseconds (wall clock) of the first `type` event at or after `since`; -1 when none.
double FirstEvent(const QJsonObject &log, const QString &type, qint64 since)
{
    for (const QJsonValue &e : log.value(u"events"_s).toArray()) {
        const QJsonArray a = e.toArray();
        if (a[0].toString() == type && a[1].toDouble() >= static_cast<double>(since))
            return a[1].toDouble();
    }
    return -1;
}

struct FirstFrameTime {
    double listing = -1; // the torrent's file list (its metadata) is here
    double frame = -1;   // the first decoded frame
};

// Milliseconds from asking for the torrent's file list (as the program does before it opens
// the page) to its answer and to the first decoded frame of a fresh page; -1 when it never
// came.
FirstFrameTime FirstFrame(QWebEnginePage &page, const ServiceProcess &service, const QByteArray &hash)
{
    FirstFrameTime t;
    tarnview::testing::LoadPage(page, u"about:blank"_s);
    const QString code = QString::fromLatin1(IssuedPlayerCode(service));
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    const QString listing = service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(QString::fromLatin1(hash));
    if (!HttpGet(listing).body.contains("\"index\": 0"))
        return t;
    t.listing = static_cast<double>(QDateTime::currentMSecsSinceEpoch() - start);
    page.load(QUrl(service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + code + u"&url=bt://"_s + QString::fromLatin1(hash)
                   + u"/0"_s));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        if (const double at = FirstEvent(PageLog(page), u"loadeddata"_s, start); at > 0) {
            t.frame = at - static_cast<double>(start);
            break;
        }
    }
    return t;
}

struct Stalls {
    int count = 0;
    double longestMs = 0;
    double startMs = -1; // from the start of the part (a load or a seek) to the first `playing`
};

// The stalls of one part, from `from` to `to` (wall clock, ms): once the video plays, every
// `waiting` until the next `playing`, and every stretch in which its time does not move
// while it is neither paused nor seeking.
Stalls CountStalls(const QJsonObject &log, qint64 from, qint64 to)
{
    Stalls s;
    const double playingSince = FirstEvent(log, u"playing"_s, from);
    if (playingSince < 0)
        return s;
    s.startMs = playingSince - static_cast<double>(from);
    double waitingSince = -1;
    for (const QJsonValue &v : log.value(u"events"_s).toArray()) {
        const QJsonArray e = v.toArray();
        const double at = e[1].toDouble();
        if (at < playingSince || at > static_cast<double>(to))
            continue;
        const QString type = e[0].toString();
        if (type == u"waiting"_s && waitingSince < 0) {
            waitingSince = at;
            ++s.count;
        } else if (type == u"playing"_s && waitingSince >= 0) {
            s.longestMs = std::max(s.longestMs, at - waitingSince);
            waitingSince = -1;
        }
    }
    if (waitingSince >= 0)
        s.longestMs = std::max(s.longestMs, static_cast<double>(to) - waitingSince);
    double stillSince = -1;
    double lastTime = -1;
    for (const QJsonValue &v : log.value(u"samples"_s).toArray()) {
        const QJsonArray a = v.toArray();
        const double at = a[0].toDouble();
        if (at < playingSince || at > static_cast<double>(to))
            continue;
        const bool moving = a[1].toDouble() != lastTime || a[2].toInt() != 0 || a[3].toInt() != 0;
        lastTime = a[1].toDouble();
        if (moving) {
            stillSince = -1;
            continue;
        }
        if (stillSince < 0)
            stillSince = at - 100; // the time stood since the sample before
        s.longestMs = std::max(s.longestMs, at - stillSince);
    }
    return s;
}

// Peers leave and come back while a part plays: every so often one that is there goes (the
// first stays: it made the torrent) and comes back on its address some seconds later.
class Churn {
public:
    Churn(Swarm &swarm, int departures, int overMs) : m_swarm(swarm)
    {
        const int every = std::max(1000, overMs / std::max(1, departures));
        for (int i = 0; i < departures; ++i)
            QTimer::singleShot(every * i + every / 2, &m_context, [this] { leaveOne(); });
    }
    ~Churn()
    {
        for (int peer : m_away)
            m_swarm.comeBack(peer);
    }
    int departures() const { return m_departures; }

private:
    void leaveOne()
    {
        std::vector<int> there;
        for (int i = 1; i < m_swarm.size(); ++i) {
            if (m_swarm.present(i) && std::find(m_away.begin(), m_away.end(), i) == m_away.end())
                there.push_back(i);
        }
        if (there.empty())
            return;
        const int peer = there[QRandomGenerator::global()->bounded(static_cast<int>(there.size()))];
        m_swarm.leave(peer);
        m_away.push_back(peer);
        ++m_departures;
        const int awayMs = 4000 + QRandomGenerator::global()->bounded(8000);
        QTimer::singleShot(awayMs, &m_context, [this, peer] {
            m_swarm.comeBack(peer);
            m_away.erase(std::find(m_away.begin(), m_away.end(), peer));
        });
    }

    Swarm &m_swarm;
    QObject m_context;
    std::vector<int> m_away;
    int m_departures = 0;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

int Fail(const char *what)
{
    std::fprintf(stderr, "swarm_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    int peers = 25;
    int sizeMb = 200;
    int playSeconds = 30;
    int runs = 3;
    const QStringList args = app.arguments();
    bool usage = args.size() % 2 == 0;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const int v = args[i + 1].toInt();
        if (args[i] == u"--peers"_s)
            peers = v;
        else if (args[i] == u"--size-mb"_s)
            sizeMb = v;
        else if (args[i] == u"--play-seconds"_s)
            playSeconds = v;
        else if (args[i] == u"--runs"_s)
            runs = v;
        else
            usage = true;
    }
    if (usage || peers < 3 || sizeMb < 8 || playSeconds < 5 || runs < 1) {
        std::fprintf(stderr, "usage: swarm_bench [--peers N (>= 3)] [--size-mb N] [--play-seconds N] [--runs N]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const QString film = Film(sizeMb);
    if (film.isEmpty())
        return Fail("ffmpeg could not make the film");
    // Beside the film, so that every peer's copy can be a link to it.
    QTemporaryDir work(QFileInfo(film).path() + u"/run-XXXXXX"_s);
    Swarm swarm;
    const QList<Swarm::Peer> mix = Swarm::Mix(peers, 50, 5120);
    std::printf("starting %d peers...\n", peers);
    std::fflush(stdout);
    if (!swarm.start(film, work.path() + u"/swarm"_s, mix))
        return Fail(qPrintable(swarm.why()));
    for (int i = 0; i < swarm.size(); ++i)
        std::printf("  peer %2d: %s\n", i, qPrintable(swarm.describe(i)));
    SeedingProcess fast;
    QDir().mkpath(work.path() + u"/fast"_s);
    if (::link(QFile::encodeName(film).constData(), QFile::encodeName(work.path() + u"/fast/"_s + QFileInfo(film).fileName()).constData()) != 0
        || !fast.start({u"--out"_s, work.path() + u"/fast"_s, u"--v1"_s, work.path() + u"/fast/"_s + QFileInfo(film).fileName()}))
        return Fail("the fast seeder did not start");
    if (fast.hashes.value(0).toLatin1() != swarm.hash())
        return Fail("the fast seeder seeds another torrent");
    const QByteArray hash = swarm.hash();

    TestBrowser browser(QSize(640, 360));
    QWebEngineScript recorder;
    recorder.setSourceCode(kRecorder);
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    browser.page->scripts().insert(recorder);
    QWebEnginePage &page = *browser.page;

    // Once for nothing: the browser's first video in a process pays for its own start.
    {
        ServiceProcess warmUp;
        if (!warmUp.start(QString(), ServiceEnv(u"127.0.0.1:%1"_s.arg(fast.port))))
            return Fail("the service did not start");
        FirstFrame(page, warmUp, hash);
        tarnview::testing::LoadPage(page, u"about:blank"_s);
        warmUp.stop();
    }
    std::vector<double> fastFirst, swarmFirst, fastListing, swarmListing;
    for (int run = 0; run < runs; ++run) {
        ServiceProcess one;
        if (!one.start(QString(), ServiceEnv(u"127.0.0.1:%1"_s.arg(fast.port))))
            return Fail("the service did not start");
        const FirstFrameTime fromOne = FirstFrame(page, one, hash);
        fastFirst.push_back(fromOne.frame);
        fastListing.push_back(fromOne.listing);
        tarnview::testing::LoadPage(page, u"about:blank"_s);
        one.stop();
        // transmission-cli refuses a second session from an address that finished the film.
        if (run > 0 && !swarm.restartTransmission())
            return Fail(qPrintable(swarm.why()));
        ServiceProcess many;
        const QString serviceLog = work.path() + u"/service-%1.log"_s.arg(run + 1);
        many.setErrorLog(serviceLog);
        if (!many.start(QString(), ServiceEnv(swarm.addresses())))
            return Fail("the service did not start");
        const FirstFrameTime fromMany = FirstFrame(page, many, hash);
        swarmFirst.push_back(fromMany.frame);
        swarmListing.push_back(fromMany.listing);
        std::printf("run %d: first frame %.0f ms from one fast seeder (file list %.0f ms), %.0f ms from the swarm (file "
                    "list %.0f ms)\n",
                    run + 1, fromOne.frame, fromOne.listing, fromMany.frame, fromMany.listing);
        std::fflush(stdout);
        if (run + 1 < runs) {
            tarnview::testing::LoadPage(page, u"about:blank"_s);
            many.stop();
            continue;
        }

        // The last run plays on: from the start, then from the middle, peers coming and going.
        const int departures = std::max(1, peers / 5);
        Stalls fromStart, fromMiddle;
        int churned = 0;
        const qint64 loaded = QDateTime::currentMSecsSinceEpoch() - static_cast<qint64>(swarmFirst.back());
        {
            // The seek comes early, while most of the film is still to come.
            Churn churn(swarm, departures, kSeekAfterMs);
            QTest::qWait(kSeekAfterMs);
            fromStart = CountStalls(PageLog(page), loaded, QDateTime::currentMSecsSinceEpoch());
            churned += churn.departures();
        }
        const qint64 seek = QDateTime::currentMSecsSinceEpoch();
        RunScript(page, u"(function(){var v=document.querySelector('video');v.currentTime=v.duration/2;})()"_s);
        {
            Churn churn(swarm, departures, playSeconds * 1000);
            QTest::qWait(playSeconds * 1000);
            fromMiddle = CountStalls(PageLog(page), seek, QDateTime::currentMSecsSinceEpoch());
            churned += churn.departures();
        }
        const QJsonObject status = Status(many, hash);
        tarnview::testing::LoadPage(page, u"about:blank"_s);
        QTest::qWait(3000); // peers that came back last are up again

        // Byte-exact: the whole film through the service.
        QFile f(film);
        f.open(QIODevice::ReadOnly);
        const QByteArray expected = f.readAll();
        QElapsedTimer clock;
        clock.start();
        const HttpReply whole = HttpGet(many.base() + u"/Nubix_V2/stream/%1/0"_s.arg(QString::fromLatin1(hash)), {}, -1,
                                        600000);
        const double readSeconds = static_cast<double>(clock.elapsed()) / 1000.0;
        const bool exact = whole.status == 200 && whole.body == expected;
        const double peakMb = benchprocess::PeakRssMb(many.processId());
        many.stop();

        const double fastMedian = Median(fastFirst);
        const double swarmMedian = Median(swarmFirst);
        const double ratio = swarmMedian / std::max(1.0, fastMedian);
        const int stalls = fromStart.count + fromMiddle.count;
        const double longest = std::max(fromStart.longestMs, fromMiddle.longestMs);
        std::printf("%d peers (%d tarnview-seed, %d aria2c, %d transmission-cli, 1 sending bad pieces), caps 50 KiB/s to "
                    "5 MiB/s, %d departures and returns while playing; %lld MB film\n",
                    peers, static_cast<int>(std::count_if(mix.begin(), mix.end(), [](auto p) { return p.kind == Swarm::Kind::Libtorrent; })),
                    static_cast<int>(std::count_if(mix.begin(), mix.end(), [](auto p) { return p.kind == Swarm::Kind::Aria2; })),
                    static_cast<int>(std::count_if(mix.begin(), mix.end(), [](auto p) { return p.kind == Swarm::Kind::Transmission; })),
                    churned, static_cast<long long>(expected.size() / 1000000));
        std::printf("first frame, median of %d: swarm %.0f ms vs one fast seeder %.0f ms, ratio %.2f (goal <= %.1f); of "
                    "which the file list %.0f vs %.0f ms\n",
                    runs, swarmMedian, fastMedian, ratio, kFirstFrameGoal, Median(swarmListing), Median(fastListing));
        std::printf("from the start: playing after %.0f ms, %d stalls, longest %.0f ms; from the middle: playing %.0f ms "
                    "after the seek, %d stalls, longest %.0f ms (goal: none over %.0f ms)\n",
                    fromStart.startMs, fromStart.count, fromStart.longestMs, fromMiddle.startMs, fromMiddle.count,
                    fromMiddle.longestMs, kStallGoalMs);
        std::printf("whole film read back in %.1f s: %s; peers banned for bad data: %d; peak service RSS %.1f MiB (goal < "
                    "%.0f MB)\n",
                    readSeconds, exact ? "byte-exact" : "WRONG", status.value(u"banned"_s).toInt(), peakMb,
                    kMemoryGoalMb);
        if (!exact || fromStart.startMs < 0 || fromMiddle.startMs < 0 || swarmMedian < 0 || fastMedian < 0) {
            QFile log(serviceLog);
            log.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "the service's last words:\n%s\n", log.readAll().right(4000).constData());
            return 1;
        }
        const bool met = ratio <= kFirstFrameGoal && longest <= kStallGoalMs && peakMb < kMemoryGoalMb;
        std::printf("%s (%d stalls in all, longest %.0f ms)\n", met ? "goals met" : "goal missed", stalls, longest);
        return met ? 0 : 3;
    }
    return 1;
}
