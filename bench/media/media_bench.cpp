// SPDX-License-Identifier: GPL-3.0-or-later
// Converted playback against direct play, one run, ratios (needs a display: xvfb-run -a):
//  1. navigation to the first frame (the title naming the file, which waits for pictures and
//     sound) at 1080p: H.264 + AC3 in MKV (audio converted) and HEVC in MKV (video converted)
//     against the same picture as H.264 + AAC in MP4 (played as it is);
//  2. a seek to 50 % to the first frame after it, converted streams;
//  3. the service's conversion of the HEVC film against a bare ffmpeg doing the same
//     conversion of the same file: realtime factor and cores used;
//  4. the service's peak memory while a 2 GB film is converted (audio to AAC) and read;
//  5. the service's memory at rest after 30 plays (converted picture, converted sound, direct
//     play; each read a while, then left as a user leaves), against its memory at start;
//  6. the peak memory of the converter of a 4K HEVC 10-bit film, run as the service runs it.
//
//   media_bench [--runs N] [--skip-big] [--memory-only]
#include "conversion.h"
#include "mediafixture.h"
#include "support/pagescript.h"
#include "servicefixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

namespace {

const QString kPrefix = u"我正在使用播放特权观看："_s;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The link of a clip as the conversion page gives it. Each play has an address of its own, so
// that the service probes it afresh as it does a file played the first time.
QString Link(const ClipServer &clips, const QString &name)
{
    static int take = 0;
    const QString url = clips.url(name) + u"?take="_s + QString::number(++take);
    return u"tnurl://"_s + QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Where the time to the first frame went, in ms from the page's navigation start (-1: the
// stage did not happen), read from the page's resource timings, the service's Server-Timing
// fields and the marks the player script sets.
const char *const kStageNames[] = {"asked",         "probed",     "plan",          "library",    "playlist",
                                   "segment asked", "first byte", "segment whole", "first frame"};
constexpr int kStages = 9;
const QString kStageScript = uR"((function () {
  var all = performance.getEntriesByType('resource');
  function entry(re) { for (var i = 0; i < all.length; i++) if (re.test(all[i].name)) return all[i]; return null; }
  function mark(n) { var m = performance.getEntriesByName(n, 'mark'); return m.length ? m[0].startTime : -1; }
  function server(e, n) {
    for (var i = 0; e && i < e.serverTiming.length; i++) if (e.serverTiming[i].name === n) return e.serverTiming[i].duration;
    return -1;
  }
  var post = entry(/\/playback$/), list = entry(/\/v\.m3u8$/), seg = entry(/\/v\/\d+\.ts$/);
  return [post ? post.startTime : -1, post ? post.startTime + server(post, 'probe') : -1, mark('plan'), mark('library'),
          list ? list.responseEnd : -1, seg ? seg.requestStart : -1, seg ? seg.responseStart : -1,
          seg ? seg.responseEnd : -1, mark('playing')];
})())"_s;

struct Timing {
    double firstFrame = -1; // ms
    double seek = -1;       // ms
    std::vector<double> stages;
};

// Ms from the start of the load until the page's title is `title`, -1 when it never is.
double WaitForTitle(QWebEnginePage &page, const QString &title, QElapsedTimer &clock)
{
    while (page.title() != title && clock.elapsed() < 60000)
        QTest::qWait(2);
    return page.title() == title ? static_cast<double>(clock.elapsed()) : -1;
}

// Opens the player page of `name` and waits for the title; then seeks to the middle and waits
// until pictures decode from there.
Timing Play(QWebEnginePage &page, const QString &playerBase, const ClipServer &clips, const QString &name, bool seek)
{
    Timing t;
    page.load(QUrl(u"about:blank"_s));
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    page.load(QUrl(playerBase + Link(clips, name)));
    t.firstFrame = WaitForTitle(page, kPrefix + QFileInfo(name).fileName(), clock);
    if (t.firstFrame < 0)
        return t;
    // A segment read while the converter writes it is in the page's timings once it is whole.
    QTest::qWait(1500);
    for (const QVariant &v : RunScript(page, kStageScript).toList())
        t.stages.push_back(v.toDouble());
    if (!seek)
        return t;
    const QString state = u"(function(){var v=document.getElementById('player');return [v.currentTime,v.webkitDecodedFrameCount,v.duration];})()"_s;
    const QVariantList before = RunScript(page, state).toList();
    const double middle = before.value(2).toDouble() / 2;
    clock.restart();
    RunScript(page, u"document.getElementById('player').currentTime = %1"_s.arg(middle));
    const int frames = before.value(1).toInt();
    while (clock.elapsed() < 30000) {
        const QVariantList s = RunScript(page, state).toList();
        if (s.value(0).toDouble() > middle + 0.04 && s.value(1).toInt() > frames + 1) {
            t.seek = static_cast<double>(clock.elapsed());
            break;
        }
        QTest::qWait(2);
    }
    return t;
}

// The way the player page played every file before it asked the service first: a plain
// <video src> of the file's address here, "played" under the same rule as the player's title
// (pictures and sound decode while time runs).
double PlainVideo(QWebEnginePage &page, const QString &serviceBase, const QString &media)
{
    page.load(QUrl(u"about:blank"_s));
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    page.setHtml(uR"(<!DOCTYPE html><title>-</title><video id="player" autoplay preload="auto" src="%1"></video>
<script>
var v = document.getElementById('player');
function check() {
  if (v.webkitDecodedFrameCount > 0 && v.webkitAudioDecodedByteCount > 0 && v.currentTime > 0) document.title = 'playing';
  else if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(check);
}
if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(check);
var timer = setInterval(function () { check(); if (document.title === 'playing') clearInterval(timer); }, 50);
</script>)"_s.arg(media),
                 QUrl(serviceBase + u"/Nubix_V2/"_s));
    return WaitForTitle(page, u"playing"_s, clock);
}

struct Cpu {
    double wall = 0;
    double cpu = 0; // user + system of the children
};

Cpu ChildrenCpu()
{
    rusage r{};
    getrusage(RUSAGE_CHILDREN, &r);
    Cpu c;
    c.cpu = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    return c;
}

// Reads every segment of a converted stream as a player would, as fast as they come.
bool ReadWholeStream(const QString &base, const QJsonObject &plan)
{
    const QString playlist = base + plan.value(u"playlist"_s).toString();
    const QString folder = playlist.left(playlist.lastIndexOf(u'/') + 1);
    const int audioTracks = static_cast<int>(HttpGet(playlist).body.count("TYPE=AUDIO"));
    const int count = static_cast<int>(HttpGet(folder + u"v.m3u8"_s).body.count("#EXTINF"));
    for (int i = 0; i < count; ++i) {
        if (HttpGet(folder + u"v/%1.ts"_s.arg(i), {}, -1, 120000).status != 200)
            return false;
        for (int a = 0; a < audioTracks; ++a)
            if (HttpGet(folder + u"a%1/%2.ts"_s.arg(a).arg(i), {}, -1, 120000).status != 200)
                return false;
    }
    return count > 0;
}

// CPU seconds of the children `pid` has waited for (the service's converters).
double ChildCpuOf(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: state is field 3, cutime and cstime 16 and 17.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return 0;
    return (fields[13].toDouble() + fields[14].toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The command the service runs to convert the file at `input` from its start, writing into
// the working folder. The service answers its own addresses only to requests with its proof
// (`proofHeader`, "Name: value"), as it sends them itself.
QStringList BareConverterCommand(const QString &input, const QByteArray &proofHeader = {})
{
    tnsvc::ProbeOptions options;
    if (!proofHeader.isEmpty())
        options.headers = proofHeader.toStdString() + "\r\n";
    const tnsvc::ProbeResult probe =
        tnsvc::ProbeMedia(ProbeProgram().toStdString(), input.toStdString(), std::chrono::seconds(20), options);
    if (!probe.info)
        return {};
    const tnsvc::MediaInfo &info = *probe.info;
    const tnsvc::PlaybackPlan plan = tnsvc::DecidePlayback(info);
    const tnsvc::ConversionSettings settings;
    const tnsvc::SegmentLayout layout =
        tnsvc::SegmentLayout::Even(info.startTime, info.startTime + info.duration, settings.segmentSeconds);
    const tnsvc::ConverterJob job{Ffmpeg().toStdString(), input.toStdString(), &info, &plan, &layout, 0, ".",
                                  settings.preset, settings.maxHeight};
    QStringList command;
    for (const std::string &arg : tnsvc::ConverterArguments(job, options.headers))
        command << QString::fromStdString(arg);
    return command;
}

// Reads one field ("VmRSS", "VmHWM") of /proc/<pid>/status, in KiB; -1 when there is none.
long StatusKiB(qint64 pid, const char *field)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QString::fromLatin1(field) + u":\\s+(\\d+) kB"_s);
    const auto m = line.match(QString::fromLatin1(status.readAll()));
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// The service's resident memory once it has settled: the least of a few readings a little
// apart (a reading can fall in the middle of a request).
long SettledRssKiB(qint64 pid)
{
    long least = -1;
    for (int i = 0; i < 5; ++i) {
        const long now = StatusKiB(pid, "VmRSS");
        least = least < 0 ? now : std::min(least, now);
        QTest::qWait(200);
    }
    return least;
}

// Runs `command` to its end and gives its peak resident memory (KiB), read while it runs.
long RunForPeakKiB(const QStringList &command, const QString &folder, double &seconds)
{
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.setWorkingDirectory(folder);
    QElapsedTimer clock;
    clock.start();
    p.start(command.first(), command.mid(1));
    if (!p.waitForStarted())
        return -1;
    long peak = 0;
    while (!p.waitForFinished(50))
        peak = std::max(peak, StatusKiB(p.processId(), "VmHWM"));
    seconds = clock.elapsed() / 1000.0;
    return p.exitCode() == 0 ? peak : -1;
}

long PeakKiB(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression hwm(u"VmHWM:\\s+(\\d+) kB"_s);
    return hwm.match(QString::fromLatin1(status.readAll())).captured(1).toLong();
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    int runs = 3;
    bool big = true;
    bool memoryOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (QByteArray(argv[i]) == "--skip-big")
            big = false;
        else if (QByteArray(argv[i]) == "--memory-only")
            memoryOnly = true;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("media_bench: %d runs, %d cores\n", runs, cores);

    // The same 20 s picture and tone in three files.
    const QStringList source{u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=duration=20:size=1920x1080:rate=25"_s,
                             u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration=20"_s};
    const QString direct = MakeFile(u"bench/direct.mp4"_s, source + QStringList{u"-c:v"_s, u"libx264"_s, u"-preset"_s,
                                                                                 u"veryfast"_s, u"-c:a"_s, u"aac"_s});
    const QString ac3 = MakeFile(u"bench/audio.mkv"_s, {u"-i"_s, direct, u"-c:v"_s, u"copy"_s, u"-c:a"_s, u"ac3"_s, u"-ac"_s, u"6"_s});
    const QString hevc = MakeFile(u"bench/video.mkv"_s, {u"-i"_s, direct, u"-c:v"_s, u"libx265"_s, u"-preset"_s, u"ultrafast"_s,
                                                         u"-x265-params"_s, u"log-level=error"_s, u"-c:a"_s, u"copy"_s});
    if (direct.isEmpty() || ac3.isEmpty() || hevc.isEmpty()) {
        std::fprintf(stderr, "media_bench: cannot make the films\n");
        return 1;
    }
    ClipServer clips;
    ServiceProcess service;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TARNVIEW_MEDIA_AHEAD_SECONDS"_s, u"100000"_s);
    if (!clips.start() || !service.start(QString(), env)) {
        std::fprintf(stderr, "media_bench: cannot start the service\n");
        return 1;
    }
    const long startKiB = SettledRssKiB(service.processId());
    static const QRegularExpression cookie(u"^DOZUZE=([0-9A-Za-z_-]+);"_s);
    const QString code = cookie.match(QString::fromLatin1(HttpGet(service.base() + u"/Nubix_V2"_s).header("set-cookie"))).captured(1);
    const QString player = service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + code + u"&url="_s;

    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    page.settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    QWebEngineView view;
    view.setPage(&page);
    view.resize(960, 540);
    view.show();

    const auto mediaAddress = [&](const QString &name) {
        return u"/Nubix_V2/media?src="_s + QString::fromLatin1(QUrl::toPercentEncoding(clips.url(name)));
    };
    auto plan = [&](const QString &name) {
        const QByteArray body = "code=" + code.toLatin1() + "&media=" + QUrl::toPercentEncoding(mediaAddress(name)) + "&name=x";
        return QJsonDocument::fromJson(HttpPost(service.base() + u"/Nubix_V2/playback"_s, body,
                                                "application/x-www-form-urlencoded")
                                           .body)
            .object();
    };
    const QString names[3] = {u"bench/direct.mp4"_s, u"bench/audio.mkv"_s, u"bench/video.mkv"_s};
    if (!memoryOnly) {
    // 1 and 2, rounds alternated; the plain <video src> of the direct film is the baseline.
    std::vector<double> first[3], seek[3], plain;
    std::vector<double> stages[3][kStages];
    const QString labels[3] = {u"direct"_s, u"audio converted"_s, u"video converted"_s};
    const auto directMedia = [&](int r) {
        const QString url = clips.url(names[0]) + u"?plain="_s + QString::number(r);
        return u"/Nubix_V2/media?src="_s + QString::fromLatin1(QUrl::toPercentEncoding(url));
    };
    Play(page, player, clips, names[0], false); // warms the engine and the probe helper
    PlainVideo(page, service.base(), directMedia(-1));
    for (int r = 0; r < runs; ++r) {
        if (const double ms = PlainVideo(page, service.base(), directMedia(r)); ms >= 0)
            plain.push_back(ms);
        for (int k = 0; k < 3; ++k) {
            const Timing t = Play(page, player, clips, names[k], k > 0);
            if (t.firstFrame >= 0)
                first[k].push_back(t.firstFrame);
            if (t.seek >= 0)
                seek[k].push_back(t.seek);
            for (std::size_t i = 0; i < t.stages.size() && i < kStages; ++i)
                if (t.stages[i] >= 0)
                    stages[k][i].push_back(t.stages[i]);
        }
    }
    page.load(QUrl(u"about:blank"_s));
    const double base = Median(first[0]);
    std::printf("first frame, 1080p (median of %d): plain <video src> %.0f ms; direct %.0f ms (%.2fx of plain); "
                "audio converted %.0f ms (%.2fx of direct, goal <= 1.5x); video converted %.0f ms (%.2fx, goal <= 3x)\n",
                runs, Median(plain), base, base / Median(plain), Median(first[1]), Median(first[1]) / base,
                Median(first[2]), Median(first[2]) / base);
    std::printf("stages, ms from the page's start (medians; probed = the service has the probe's answer, plan = the "
                "page has the plan):\n%-16s", "");
    for (const char *stage : kStageNames)
        std::printf("%16s", stage);
    for (int k = 0; k < 3; ++k) {
        std::printf("\n%-16s", qPrintable(labels[k]));
        for (const auto &samples : stages[k])
            samples.empty() ? std::printf("%16s", "-") : std::printf("%16.0f", Median(samples));
    }
    std::printf("\n");
    std::printf("seek to 50 %% to the first frame after it: audio converted %.0f ms, video converted %.0f ms (goal <= 1500 ms)\n",
                Median(seek[1]), Median(seek[2]));

    // 3. The whole HEVC film converted by the service and read as fast as it comes, against
    // the service's own converter command run bare on the same input address (the service's
    // media proxy) with the same outputs; rounds alternated.
    QTest::qWait(1500); // the page's session has ended
    const QStringList bareCommand = BareConverterCommand(service.base() + mediaAddress(names[2]), service.proofHeader());
    std::vector<double> serviceRuns, serviceCores, bareRuns, bareCores;
    bool converted = !bareCommand.isEmpty();
    QElapsedTimer clock;
    for (int r = 0; r < runs && converted; ++r) {
        const double serviceCpu = ChildCpuOf(service.processId());
        clock.start();
        converted = ReadWholeStream(service.base(), plan(names[2]));
        serviceRuns.push_back(clock.elapsed() / 1000.0);
        QTest::qWait(500); // the service reaps its converter
        serviceCores.push_back((ChildCpuOf(service.processId()) - serviceCpu) / serviceRuns.back());

        QTemporaryDir out;
        const Cpu before = ChildrenCpu();
        clock.restart();
        QProcess bare;
        bare.setStandardOutputFile(QProcess::nullDevice());
        bare.setWorkingDirectory(out.path());
        bare.start(bareCommand.first(), bareCommand.mid(1));
        converted = bare.waitForFinished(600000) && bare.exitCode() == 0 && converted;
        bareRuns.push_back(clock.elapsed() / 1000.0);
        bareCores.push_back((ChildrenCpu().cpu - before.cpu) / bareRuns.back());
    }
    const double serviceSeconds = Median(serviceRuns), bareSeconds = Median(bareRuns);
    std::printf("conversion of the 20 s 1080p HEVC film (medians of %d): service %.2f s (%.2fx realtime, %.1f cores), "
                "bare ffmpeg %.2f s (%.2fx realtime, %.1f cores): service speed %.2fx of bare (goal >= 0.9x)%s\n",
                static_cast<int>(serviceRuns.size()), serviceSeconds, 20 / serviceSeconds, Median(serviceCores),
                bareSeconds, 20 / bareSeconds, Median(bareCores), bareSeconds / serviceSeconds,
                converted ? "" : " [a conversion did not complete]");

    // 4. A 2 GB film (the 1080p picture at a high bit rate, repeated) with AC3 sound.
    if (big) {
        const QString chunk = MakeFile(u"bench/bigchunk.mkv"_s, {u"-i"_s, direct, u"-c:v"_s, u"libx264"_s, u"-preset"_s,
                                                                 u"ultrafast"_s, u"-b:v"_s, u"60M"_s, u"-c:a"_s, u"ac3"_s});
        const QString film = MakeFile(u"bench/big.mkv"_s, {u"-stream_loop"_s, u"23"_s, u"-i"_s, chunk, u"-c"_s, u"copy"_s});
        const qint64 size = QFileInfo(film).size();
        clock.restart();
        const bool done = ReadWholeStream(service.base(), plan(u"bench/big.mkv"_s));
        std::printf("converting a %.2f GB film (audio to AAC) and reading it all: %.1f s, %s; service peak RSS %ld MiB "
                    "(goal < 400 MB)\n",
                    static_cast<double>(size) / 1e9, clock.elapsed() / 1000.0, done ? "complete" : "INCOMPLETE",
                    PeakKiB(service.processId()) / 1024);
    }
    } // !memoryOnly

    // 5. 30 plays in the player page (video converted, sound converted, direct play in
    // turn; each to its first frame, then a seek to the middle and its first frame there),
    // each play of a file of its own. Then the service at rest, its sessions ended, against
    // its memory at start.
    {
        QElapsedTimer clock;
        clock.start();
        int played = 0;
        for (int r = 0; r < 30; ++r)
            played += Play(page, player, clips, names[2 - r % 3], r % 3 != 2).firstFrame >= 0;
        page.load(QUrl(u"about:blank"_s));
        const long afterKiB = SettledRssKiB(service.processId());
        // Sessions nobody reads end after 20 s; then the service is at rest.
        QTest::qWait(30000);
        const long idleKiB = SettledRssKiB(service.processId());
        std::printf("service memory: %.1f MiB at start; %.1f MiB right after 30 plays (%d played, %.0f s); %.1f MiB at rest "
                    "(%.2fx of start, goal <= 1.5x)\n",
                    startKiB / 1024.0, afterKiB / 1024.0, played, clock.elapsed() / 1000.0, idleKiB / 1024.0,
                    static_cast<double>(idleKiB) / static_cast<double>(startKiB));
    }

    // 6. The converter of a 4K HEVC 10-bit film at 30 fps, as the service runs it (its own
    // command line, on the clip server's address of the file), to the end of the film.
    {
        const QString film = MakeFile(u"bench/4k-hevc10.mkv"_s,
                                      {u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=duration=8:size=3840x2160:rate=30"_s, u"-f"_s,
                                       u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration=8"_s, u"-c:v"_s,
                                       u"libx265"_s, u"-preset"_s, u"ultrafast"_s, u"-x265-params"_s, u"log-level=error"_s,
                                       u"-pix_fmt"_s, u"yuv420p10le"_s, u"-c:a"_s, u"ac3"_s, u"-ac"_s, u"6"_s});
        const QStringList command = film.isEmpty() ? QStringList() : BareConverterCommand(clips.url(u"bench/4k-hevc10.mkv"_s));
        // The baseline: the same command with the converter's own choice of threads.
        QStringList unbounded;
        for (int i = 0; i < command.size(); ++i) {
            if (command[i] == u"-threads"_s)
                ++i;
            else
                unbounded << command[i];
        }
        QTemporaryDir out;
        double seconds = 0, baseSeconds = 0;
        const long peak = command.isEmpty() ? -1 : RunForPeakKiB(command, out.path(), seconds);
        QTemporaryDir baseOut;
        const long basePeak = command.isEmpty() ? -1 : RunForPeakKiB(unbounded, baseOut.path(), baseSeconds);
        std::printf("converter of an 8 s 4K HEVC 10-bit 30 fps film to 1080p: peak RSS %.0f MiB (goal < 800 MB), %.1f s (%.2fx "
                    "realtime); with ffmpeg's own thread counts %.0f MiB, %.1f s: %.2fx the memory, %.2fx the speed%s\n",
                    peak / 1024.0, seconds, 8 / std::max(seconds, 0.001), basePeak / 1024.0, baseSeconds,
                    static_cast<double>(peak) / static_cast<double>(std::max(1L, basePeak)), baseSeconds / std::max(seconds, 0.001),
                    peak < 0 || basePeak < 0 ? " [a conversion failed]" : "");
    }
    service.stop();
    return 0;
}
