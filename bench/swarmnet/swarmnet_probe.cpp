// SPDX-License-Identifier: GPL-3.0-or-later
// One streaming client against the simulated swarm of run.sh, measured the same way whichever
// it is: tarnview-service (its listing request, its player page) or webtorrent-cli (its HTTP
// server, a plain page with a <video> on its stream). Run inside the client's own network
// namespace, so that the bytes its link received are the client's alone.
//
//   swarmnet_probe --client tarnview|webtorrent --hash HEX --file FILM --index N
//                  --peers IP:PORT,... --tracker URL --magnet URI --link DEV
//                  [--webtorrent BIN] [--play-seconds N] [--log FILE] [--bt-ip IP]
//
// Prints one line of JSON: from the process start, in ms, the file list (metadata), the first
// 2 MB, the first decoded frame in the page; the next 2 MB at 50 % and at 90 % of the file,
// counted from asking for them, and how long the page took to play again after seeking there;
// the stalls while it played from the middle for N s; the link's received bytes per second from
// the start to the end of that play; the client's peak memory and its CPU use over the run;
// whether every byte read was the film's. Needs a display (xvfb-run).
#include "benchprocess.h"
#include "browsertest.h"
#include "servicefixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <curl/curl.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

namespace {

constexpr qint64 kTwoMb = 2 * 1000 * 1000;
constexpr int kStepTimeoutMs = 120000;

// What the page's video does, from the start of every page: its events with the time they came,
// and ten times a second its position, whether it is paused or seeking.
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

qint64 Now() { return QDateTime::currentMSecsSinceEpoch(); }

QJsonObject PageLog(QWebEnginePage &page)
{
    return QJsonDocument::fromJson(RunScript(page, u"JSON.stringify(window.swarmLog || {})"_s).toString().toUtf8()).object();
}

// Wall-clock ms of the first `type` event at or after `since`; -1 when none.
double FirstEvent(const QJsonObject &log, const QString &type, qint64 since)
{
    for (const QJsonValue &e : log.value(u"events"_s).toArray()) {
        const QJsonArray a = e.toArray();
        if (a[0].toString() == type && a[1].toDouble() >= static_cast<double>(since))
            return a[1].toDouble();
    }
    return -1;
}

double WaitEvent(QWebEnginePage &page, const QString &type, qint64 since, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTest::qWait(20);
        if (const double at = FirstEvent(PageLog(page), type, since); at > 0)
            return at;
    }
    return -1;
}

struct Stalls {
    int count = 0;
    double longestMs = 0;
    double totalMs = 0;
};

// Once the video plays after `from`: every `waiting` until the next `playing`, and every
// stretch in which its time does not move while it is neither paused nor seeking (the longer
// of the two ways of seeing a stall counts).
Stalls CountStalls(const QJsonObject &log, qint64 from, qint64 to)
{
    Stalls s;
    const double playingSince = FirstEvent(log, u"playing"_s, from);
    if (playingSince < 0)
        return s;
    double waitingSince = -1;
    double waitingTotal = 0;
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
            waitingTotal += at - waitingSince;
            waitingSince = -1;
        }
    }
    if (waitingSince >= 0) {
        s.longestMs = std::max(s.longestMs, static_cast<double>(to) - waitingSince);
        waitingTotal += static_cast<double>(to) - waitingSince;
    }
    double stillSince = -1;
    double lastTime = -1;
    double stillTotal = 0;
    int stillCount = 0;
    for (const QJsonValue &v : log.value(u"samples"_s).toArray()) {
        const QJsonArray a = v.toArray();
        const double at = a[0].toDouble();
        if (at < playingSince || at > static_cast<double>(to))
            continue;
        const bool moving = a[1].toDouble() != lastTime || a[2].toInt() != 0 || a[3].toInt() != 0;
        lastTime = a[1].toDouble();
        if (moving) {
            if (stillSince >= 0 && at - stillSince > 300) { // a frame or two late is no stall
                ++stillCount;
                stillTotal += at - stillSince;
            }
            stillSince = -1;
            continue;
        }
        if (stillSince < 0)
            stillSince = at - 100;
        s.longestMs = std::max(s.longestMs, at - stillSince);
    }
    s.count = std::max(s.count, stillCount);
    s.totalMs = std::max(waitingTotal, stillTotal);
    return s;
}

qint64 LinkRxBytes(const QString &dev)
{
    QFile f(u"/sys/class/net/"_s + dev + u"/statistics/rx_bytes"_s);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : -1;
}

// CPU seconds (user and system) a process has used so far; -1 when it cannot be read.
double CpuSeconds(qint64 pid)
{
    QFile f(u"/proc/%1/stat"_s.arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command's name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return static_cast<double>(fields[11].toLongLong() + fields[12].toLongLong()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until something accepts connections on 127.0.0.1:port.
bool WaitListening(int port, QProcess &p, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && p.state() != QProcess::NotRunning) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (probe.waitForConnected(100))
            return true;
        QTest::qWait(10);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    std::map<QString, QString> opt{{u"--play-seconds"_s, u"180"_s}, {u"--index"_s, u"0"_s}};
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2)
        opt[args[i]] = args[i + 1];
    const QString client = opt[u"--client"_s];
    const QString hash = opt[u"--hash"_s];
    const int index = opt[u"--index"_s].toInt();
    const int playSeconds = opt[u"--play-seconds"_s].toInt();
    QFile film(opt[u"--file"_s]);
    if ((client != u"tarnview"_s && client != u"webtorrent"_s) || hash.size() != 40 || !film.open(QIODevice::ReadOnly)
        || opt[u"--link"_s].isEmpty() || playSeconds < 5) {
        std::fprintf(stderr, "swarmnet_probe: see the usage at the top of its source\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const qint64 filmSize = film.size();
    auto expected = [&](qint64 from, qint64 size) {
        film.seek(from);
        return film.read(size);
    };
    const QString link = opt[u"--link"_s];

    QJsonObject out{{u"client"_s, client}};
    auto fail = [&](const QString &why) {
        out[u"error"_s] = why;
        std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
        return 1;
    };

    TestBrowser browser(QSize(640, 360));
    QWebEngineScript recorder;
    recorder.setSourceCode(kRecorder);
    recorder.setInjectionPoint(QWebEngineScript::DocumentCreation);
    recorder.setWorldId(QWebEngineScript::MainWorld);
    browser.page->scripts().insert(recorder);
    QWebEnginePage &page = *browser.page;
    tarnview::testing::LoadPage(page, u"about:blank"_s);

    const qint64 rx0 = LinkRxBytes(link);
    ServiceProcess service;
    QProcess peer;
    QTemporaryDir downloads; // webtorrent-cli's
    QString streamUrl;
    qint64 pid = 0;
    qint64 t0 = 0;
    double metadata = -1;
    std::unique_ptr<BackgroundGet> first;

    if (client == u"tarnview"_s) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"TARNVIEW_SERVICE_PEERS"_s, opt[u"--peers"_s]);
        if (!opt[u"--tracker"_s].isEmpty())
            env.insert(u"TARNVIEW_SERVICE_TRACKERS"_s, opt[u"--tracker"_s]);
        // The desktop's defaults otherwise (outgoing calls over TCP, a listen port of its own):
        // no DHT node and no router in this network, so the DHT, local discovery and port
        // mapping are off; they could find nothing here.
        env.insert(u"TARNVIEW_SERVICE_DHT"_s, u"0"_s);
        env.insert(u"TARNVIEW_SERVICE_LSD"_s, u"0"_s);
        env.insert(u"TARNVIEW_SERVICE_UPNP"_s, u"0"_s);
        env.insert(u"TARNVIEW_SERVICE_NATPMP"_s, u"0"_s);
        env.insert(u"TARNVIEW_SERVICE_BT_INTERFACE"_s, opt[u"--bt-ip"_s]);
        env.insert(u"TARNVIEW_SERVICE_METADATA_WAIT"_s, u"60"_s);
        env.insert(u"TARNVIEW_SERVICE_STALL_WAIT"_s, u"120"_s);
        env.insert(u"TARNVIEW_SERVICE_CACHE_MB"_s, u"4096"_s);
        env.insert(u"TARNVIEW_SERVICE_DEBUG"_s, u"1"_s);
        if (!opt[u"--log"_s].isEmpty())
            service.setErrorLog(opt[u"--log"_s]);
        t0 = Now();
        if (!service.start(QString(), env))
            return fail(u"the service did not start"_s);
        pid = service.processId();
        const HttpReply listing = HttpGet(service.base() + u"/req_subBT/info_hash/%1/req_num/1000/req_offset/0"_s.arg(hash), {},
                                          -1, kStepTimeoutMs);
        if (!listing.body.contains("\"index\": " + QByteArray::number(index) + ","))
            return fail(u"no file list: "_s + QString::fromUtf8(listing.body.left(300)));
        metadata = static_cast<double>(Now() - t0);
        streamUrl = service.base() + u"/Nubix_V2/stream/%1/%2"_s.arg(hash).arg(index);
        first = std::make_unique<BackgroundGet>(streamUrl, QList<QByteArray>{"Range: bytes=0-" + QByteArray::number(kTwoMb - 1)},
                                                kStepTimeoutMs);
        const QString code = QString::fromLatin1(IssuedPlayerCode(service));
        page.load(QUrl(service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + code + u"&url=bt://"_s + hash + u"/"_s
                       + QString::number(index)));
    } else {
        const int port = 8300;
        peer.setProcessChannelMode(QProcess::MergedChannels);
        if (!opt[u"--log"_s].isEmpty())
            peer.setStandardOutputFile(opt[u"--log"_s]);
        QStringList wargs{u"download"_s, opt[u"--magnet"_s], u"--out"_s, downloads.path(), u"--port"_s, QString::number(port),
                          u"--torrent-port"_s, u"6881"_s, u"--quiet"_s, u"--keep-seeding"_s, u"--select"_s,
                          QString::number(index)};
        t0 = Now();
        peer.start(opt[u"--webtorrent"_s], wargs);
        if (!peer.waitForStarted(10000) || !WaitListening(port, peer, 30000))
            return fail(u"webtorrent-cli did not start"_s);
        pid = peer.processId();
        // Its server answers only once the torrent is ready (metadata in, files checked).
        const HttpReply listing = HttpGet(u"http://127.0.0.1:%1/"_s.arg(port), {}, -1, kStepTimeoutMs);
        if (listing.status != 200)
            return fail(u"no file list from webtorrent-cli"_s);
        metadata = static_cast<double>(Now() - t0);
        streamUrl = u"http://127.0.0.1:%1/%2"_s.arg(port).arg(index);
        first = std::make_unique<BackgroundGet>(streamUrl, QList<QByteArray>{"Range: bytes=0-" + QByteArray::number(kTwoMb - 1)},
                                                kStepTimeoutMs);
        page.setHtml(u"<!doctype html><body style='margin:0;background:#000'><video autoplay muted src='%1' "
                     "style='width:100%;height:100%'></video></body>"_s.arg(streamUrl),
                     QUrl(u"http://127.0.0.1:%1/"_s.arg(port)));
    }
    out[u"metadata_ms"_s] = metadata;
    // The first frame and the first 2 MB, whichever comes first, each when it came.
    double frameAt = -1;
    double firstDone = -1;
    for (QDeadlineTimer deadline(kStepTimeoutMs); !deadline.hasExpired() && (frameAt < 0 || firstDone < 0);) {
        QTest::qWait(10);
        if (firstDone < 0 && first->done())
            firstDone = static_cast<double>(Now() - t0);
        if (frameAt < 0)
            frameAt = FirstEvent(PageLog(page), u"loadeddata"_s, t0);
    }
    out[u"first_frame_ms"_s] = frameAt > 0 ? frameAt - static_cast<double>(t0) : -1;
    out[u"first_2mb_ms"_s] = firstDone;
    bool exact = first->reply().body == expected(0, std::min(kTwoMb, filmSize));
    if (frameAt < 0)
        return fail(u"no first frame"_s);

    // Seeks: the next 2 MB at 50 % and 90 % over HTTP, and the page's video moved there.
    QTest::qWait(3000);
    for (const int percent : {50, 90}) {
        const qint64 from = filmSize * percent / 100;
        const qint64 asked = Now();
        RunScript(page, u"(function(){var v=document.querySelector('video');v.currentTime=v.duration*%1/100;})()"_s.arg(percent));
        const HttpReply next = HttpGet(streamUrl, {"Range: bytes=" + QByteArray::number(from) + "-" + QByteArray::number(from + kTwoMb - 1)},
                                       -1, kStepTimeoutMs);
        out[u"seek%1_2mb_ms"_s.arg(percent)] = static_cast<double>(Now() - asked);
        exact = exact && next.body == expected(from, kTwoMb);
        const double playing = WaitEvent(page, u"playing"_s, asked, kStepTimeoutMs);
        out[u"seek%1_play_ms"_s.arg(percent)] = playing > 0 ? playing - static_cast<double>(asked) : -1;
        QTest::qWait(2000);
    }

    // Played from the middle for a while: stalls, and the link's throughput up to its end.
    const qint64 back = Now();
    RunScript(page, u"(function(){var v=document.querySelector('video');v.currentTime=v.duration/2;v.play();})()"_s);
    WaitEvent(page, u"playing"_s, back, kStepTimeoutMs);
    const qint64 playFrom = Now();
    QTest::qWait(playSeconds * 1000);
    const Stalls stalls = CountStalls(PageLog(page), playFrom, Now());
    const qint64 rx1 = LinkRxBytes(link);
    out[u"stalls"_s] = stalls.count;
    out[u"stall_longest_ms"_s] = stalls.longestMs;
    out[u"stall_total_ms"_s] = stalls.totalMs;
    out[u"play_s"_s] = playSeconds;
    out[u"throughput_mibs"_s] = static_cast<double>(rx1 - rx0) / 1048576.0 / (static_cast<double>(Now() - t0) / 1000.0);
    out[u"peak_mib"_s] = benchprocess::PeakRssMb(pid);
    // Gone before the end (a crash): the figures after it mean little, and the table says so.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 && out[u"peak_mib"_s].toDouble() >= 0;
    out[u"died"_s] = !alive;
    out[u"cpu_percent"_s] = 100.0 * CpuSeconds(pid) / (static_cast<double>(Now() - t0) / 1000.0);
    out[u"exact"_s] = exact;
    if (client == u"tarnview"_s) {
        const QJsonObject status = QJsonDocument::fromJson(
                                       HttpGet(service.base() + u"/Nubix_V2/stream-status/%1/%2"_s.arg(hash).arg(index)).body)
                                       .object();
        out[u"banned"_s] = status.value(u"banned"_s).toInt();
        out[u"peers"_s] = status.value(u"peers"_s).toInt();
    }
    tarnview::testing::LoadPage(page, u"about:blank"_s);
    if (client == u"tarnview"_s)
        service.stop();
    else
        benchprocess::Stop(peer);
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}
