// SPDX-License-Identifier: GPL-3.0-or-later
// Time to the first frame in the embedded browser: the service's player page for a video
// file proxied from a local web server (the disk baseline) against the same video as a
// torrent from tarnview-seed on 127.0.0.1, measured in the same run. Needs a display.
//
//   firstframe_bench [--runs N]   (default 5)
#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "benchprocess.h"

namespace {

using benchprocess::StartService;
using benchprocess::Stop;
using benchprocess::WaitForLine;

// Returning the full size tells libcurl that the data was taken; any other number aborts the
// transfer.
size_t Keep(char *data, size_t size, size_t n, void *user)
{
    static_cast<std::string *>(user)->append(data, size * n);
    return size * n;
}

// Sends a HEAD request and returns the header lines, or an empty string when nothing came. The
// loop in main uses it both to obtain the cookie and to have the listing made before playback.
std::string Headers(const std::string &url)
{
    std::string out;
    CURL *c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Keep);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
}

// Milliseconds from navigation to the first decoded frame (readyState >= 2), or -1.
double FirstFrame(QWebEnginePage &page, const QString &url)
{
    // Leaves the previous player first. Its video element may already have a frame, and finding it
    // would end the measurement too early.
    page.load(QUrl(QStringLiteral("about:blank")));
    QTest::qWait(200);
    QElapsedTimer timer;
    timer.start();
    page.load(QUrl(url));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        // The script's result comes through a callback, which runs only while events are
        // processed. The inner loop therefore pumps events until the answer is in or the minute is
        // over.
        bool answered = false;
        int state = 0;
        page.runJavaScript(QStringLiteral("(function(){var v=document.getElementById('player');return v?v.readyState:0;})()"),
                           [&](const QVariant &v) {
                               state = v.toInt();
                               answered = true;
                           });
        while (!answered && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (state >= 2)
            return static_cast<double>(timer.nsecsElapsed()) / 1e6;
        // The pause and the script's round trip are part of the figure, so it can be some
        // milliseconds above the true moment.
        QTest::qWait(5);
    }
    return -1;
}

// Takes a copy because it sorts. An even count gives the upper middle value: 30 for 10, 20, 30,
// 40. Failed measurements are -1 and sort first, so of five runs two may fail and the median is
// still a real time, while three failures make it -1.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    // Chromium refuses to start as root with its sandbox on. The variable has to be set before the
    // web engine starts.
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    int runs = 5;
    const QStringList args = app.arguments();
    // Text that is not a number converts to 0 and becomes one run.
    if (const auto i = args.indexOf(QStringLiteral("--runs")); i >= 0 && i + 1 < args.size())
        runs = std::max(1, args[i + 1].toInt());
    curl_global_init(CURL_GLOBAL_DEFAULT);

    QTemporaryDir dir;
    const QString clip = dir.filePath(QStringLiteral("clip.mp4"));
    QProcess ffmpeg;
    // Thirty seconds at 25 frames per second, 750 frames in all. With faststart the index sits at
    // the front of the file, so a player can begin without fetching the end first.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=duration=30:size=640x360:rate=25"),
                  QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                  QStringLiteral("-movflags"), QStringLiteral("+faststart"), clip});
    // False covers both an ffmpeg that could not be started and one that ran past two minutes.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    QFile f(clip);
    f.open(QIODevice::ReadOnly);
    // The handler below refers to this buffer from the server's threads, so it must stay unchanged
    // until the server has stopped.
    const QByteArray bytes = f.readAll();

    httplib::Server upstream;
    upstream.Get("/clip.mp4", [&bytes](const httplib::Request &, httplib::Response &res) {
        res.set_content(bytes.constData(), static_cast<size_t>(bytes.size()), "video/mp4");
    });
    const int upstreamPort = upstream.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop is called, so it gets its own thread. The port is
    // already known from the bind.
    std::thread upstreamThread([&] { upstream.listen_after_bind(); });

    QProcess seeder;
    seeder.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"), {QStringLiteral("--port"), QStringLiteral("0"), clip});
    QByteArray out;
    QRegularExpressionMatch m;
    if (!WaitForLine(seeder, QRegularExpression(QStringLiteral("info-hash ([0-9A-F]{40})\\n[\\s\\S]*seeding on 127\\.0\\.0\\.1:(\\d+)\\n")),
                     out, m, 60000))
        return 1;
    const QString hash = m.captured(1);
    const QString seederPort = m.captured(2);

    std::vector<double> disk, torrentFirst, torrentCached;
    QWebEngineProfile profile;
    QWebEnginePage page(&profile);
    // Lets the video start without a click; nobody is there to give one.
    page.settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    for (int run = 0; run < runs; ++run) {
        // A fresh service and data folder each run, so the torrent starts from nothing.
        QTemporaryDir data;
        QProcess service;
        const int servicePort = StartService(service, data.path(), QStringLiteral("127.0.0.1:") + seederPort);
        if (servicePort == 0)
            return 1;
        const std::string base = "http://127.0.0.1:" + std::to_string(servicePort);
        // The cookie's value is passed on as PidCode in the player's address. It is empty when the
        // response carried no such cookie.
        static const QRegularExpression cookie(QStringLiteral("DOZUZE=([0-9a-f]+);"));
        const QString code = cookie.match(QString::fromStdString(Headers(base + "/Nubix_V2"))).captured(1);
        const QString player = QString::fromStdString(base) + QStringLiteral("/Nubix_V2/Player.Asp?PidCode=") + code + QStringLiteral("&url=");

        const QByteArray link = QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(upstreamPort).toUtf8();
        // The URL-safe alphabet without padding lets the link stand in the query without further
        // escaping.
        disk.push_back(FirstFrame(page, player + QStringLiteral("tnurl://")
                                        + QString::fromLatin1(link.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))));
        // As the program plays a hash: the listing first (metadata), then the player page.
        Headers(base + "/req_subBT/info_hash/" + hash.toStdString() + "/req_num/1000/req_offset/0");
        torrentFirst.push_back(FirstFrame(page, player + QStringLiteral("bt://") + hash + QStringLiteral("/0")));
        // Has to follow the first playback on the same service, whose data folder then holds what
        // that playback fetched. Swapping the two would mix up the figures.
        torrentCached.push_back(FirstFrame(page, player + QStringLiteral("bt://") + hash + QStringLiteral("/0")));
        // Leaves the player before the service goes away, so that the page is not still asking it
        // for data.
        page.load(QUrl(QStringLiteral("about:blank")));
        QTest::qWait(200);
        Stop(service);
    }
    const double d = Median(disk), t = Median(torrentFirst), c = Median(torrentCached);
    std::printf("first frame, median of %d runs: disk %.0f ms, torrent (nothing downloaded yet) %.0f ms, ratio %.2f; "
                "torrent (already downloaded) %.0f ms, ratio %.2f\n",
                runs, d, t, t / std::max(1.0, d), c, c / std::max(1.0, d));
    Stop(seeder);
    // Stopping makes the blocked listen call return. Without it the join would wait forever, and
    // destroying an unjoined thread would end the program.
    upstream.stop();
    upstreamThread.join();
    // The already downloaded case is printed but does not affect the exit status.
    return d > 0 && t > 0 ? 0 : 1;
}
