// SPDX-License-Identifier: GPL-3.0-or-later
// Time from Play to the first frame in the real program: a torrent's info-hash
// typed into the input box (file list from the service, player page, stream from
// tarnview-seed on 127.0.0.1) against the same video typed as an http link to a
// local range-serving web server (conversion page, player page, media proxy).
// Both in one program run, rounds alternating, nothing of a round cached
// before it. Needs a display (run.sh starts its own).
//
//   bt_firstframe [--runs N] [--seconds S] [--size WxH]   (defaults 5, 60, 640x360)
#include "support/devtools.h"
#include "support/programrun.h"
#include "support/rangefileserver.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <vector>

using namespace tarnview::testing;

namespace {

bool makeClip(const QString &file, int seconds, const QString &size)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                  QStringLiteral("lavfi"), QStringLiteral("-i"),
                  QStringLiteral("testsrc=duration=%1:size=%2:rate=25").arg(seconds).arg(size), QStringLiteral("-c:v"),
                  QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"),
                  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-movflags"),
                  QStringLiteral("+faststart"), file});
    return ffmpeg.waitForFinished(300000) && ffmpeg.exitCode() == 0;
}

bool createHistory(const QString &db)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"),
                 {db, QStringLiteral("create table logs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, "
                                     "url TEXT, timer DATE)")});
    return sqlite.waitForFinished(5000) && sqlite.exitCode() == 0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

struct Timing {
    double page = -1;  // click to the start of the player document that played
    double frame = -1; // click to its first decoded frame
};

// Plays `input` and times the player page whose address contains `urlPart`
// from the click to its first decoded frame (the video's data for the current
// position is there). The page itself reports both times, so a previous page
// still on screen is never taken for the new one.
Timing timeToFirstFrame(ProgramRun &run, const QString &input, const QString &urlPart)
{
    DevTools devtools(run.debugPort);
    const QString probe = QStringLiteral("(function(part){var v=document.querySelector('video');"
                                         "if (location.href.indexOf(part) < 0 || !v || v.readyState < 2) return null;"
                                         "return {page: performance.timeOrigin, frame: Date.now()};})(%1)")
                              .arg(QString::fromUtf8(QJsonDocument(QJsonArray{urlPart}).toJson(QJsonDocument::Compact))
                                       .mid(1)
                                       .chopped(1));
    Timing timing;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    QString why;
    if (!run.typeAndPlay(input, &why)) {
        std::fprintf(stderr, "cannot play %s: %s\n", qPrintable(input), qPrintable(why));
        return timing;
    }
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const QJsonObject page = devtools.pageWithUrl(urlPart);
        if (!page.isEmpty()) {
            const QJsonObject at = devtools.evaluate(page, probe).toObject();
            if (!at.isEmpty()) {
                timing.page = at.value(QStringLiteral("page")).toDouble() - static_cast<double>(start);
                timing.frame = at.value(QStringLiteral("frame")).toDouble() - static_cast<double>(start);
                return timing;
            }
        }
        QTest::qWait(10);
    }
    std::fprintf(stderr, "no first frame for %s\n", qPrintable(input));
    return timing;
}

// The conversion page's form of an http link: "tnurl://" and the link's UTF-8
// bytes in base64url without padding.
QString tnurlOf(const QString &link)
{
    return QStringLiteral("&url=tnurl://")
        + QString::fromLatin1(
            link.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    int seconds = 60;
    QString size = QStringLiteral("640x360");
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == u"--seconds" && i + 1 < args.size())
            seconds = std::max(1, args[++i].toInt());
        else if (args[i] == u"--size" && i + 1 < args.size())
            size = args[++i];
        else {
            std::fprintf(stderr, "usage: bt_firstframe [--runs N] [--seconds S] [--size WxH]\n");
            return 2;
        }
    }

    QTemporaryDir media;
    const QString clip = media.filePath(QStringLiteral("clip.mp4"));
    if (!makeClip(clip, seconds, size)) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    // A fresh name for every play: a new torrent, a new address, nothing cached.
    QStringList btFiles;
    QStringList httpNames;
    for (int i = 0; i < runs; ++i) {
        btFiles << media.filePath(QStringLiteral("bt-%1.mp4").arg(i));
        httpNames << QStringLiteral("http-%1.mp4").arg(i);
        if (!QFile::copy(clip, btFiles.last()) || !QFile::copy(clip, media.filePath(httpNames.last()))) {
            std::fprintf(stderr, "cannot copy the clip\n");
            return 1;
        }
    }
    QDir().mkpath(media.filePath(QStringLiteral("torrents")));

    QProcess seed;
    seed.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"),
               QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--out"),
                           media.filePath(QStringLiteral("torrents"))}
                   + btFiles);
    QByteArray seedOut;
    int seedPort = 0;
    static const QRegularExpression seeding(QStringLiteral("seeding on 127\\.0\\.0\\.1:(\\d+)\\n"));
    QDeadlineTimer seedDeadline(120000);
    while (seedPort == 0 && !seedDeadline.hasExpired() && seed.state() != QProcess::NotRunning) {
        seed.waitForReadyRead(100);
        seedOut += seed.readAllStandardOutput();
        const auto m = seeding.match(QString::fromUtf8(seedOut));
        if (m.hasMatch())
            seedPort = m.captured(1).toInt();
    }
    QStringList hashes;
    static const QRegularExpression hashRe(QStringLiteral("info-hash ([0-9A-F]{40})\\n"));
    for (auto it = hashRe.globalMatch(QString::fromUtf8(seedOut)); it.hasNext();)
        hashes << it.next().captured(1);
    if (seedPort == 0 || hashes.size() != runs) {
        std::fprintf(stderr, "tarnview-seed did not start:\n%s\n", seedOut.constData());
        return 1;
    }

    RangeFileServer server(media.path());
    ProgramRun run;
    createHistory(run.home(QStringLiteral("Database.TN")));
    run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_PEERS"), QStringLiteral("127.0.0.1:%1").arg(seedPort));
    run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_UTP"), QStringLiteral("0"));
    run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_DHT"), QStringLiteral("0"));
    run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_PORT"), QStringLiteral("0"));
    run.extraEnvironment.insert(QStringLiteral("TARNVIEW_SERVICE_BT_INTERFACE"), QStringLiteral("127.0.0.1"));
    QProcess *program = run.start();
    if (!ProgramRun::waitForTitle(program->processId(), QStringLiteral("Tarnview V2.3"), 60000)) {
        std::fprintf(stderr, "the program did not become ready:\n%s\n", qPrintable(run.log()));
        return 1;
    }

    std::printf("clip %s, %d s, %lld bytes; %d rounds\n", qPrintable(size), seconds,
                static_cast<long long>(QFileInfo(clip).size()), runs);
    std::vector<double> http;
    std::vector<double> bt;
    std::vector<double> httpPage;
    std::vector<double> btPage;
    for (int i = 0; i < runs; ++i) {
        // Alternate which road goes first so neither always finds the machine warmer.
        for (int k = 0; k < 2; ++k) {
            const bool torrent = (i + k) % 2 == 1;
            const Timing t = torrent ? timeToFirstFrame(run, hashes[i],
                                                        QStringLiteral("&url=bt://") + hashes[i] + QStringLiteral("/"))
                                     : timeToFirstFrame(run, server.url(httpNames[i]), tnurlOf(server.url(httpNames[i])));
            if (t.frame < 0)
                return 1;
            (torrent ? bt : http).push_back(t.frame);
            (torrent ? btPage : httpPage).push_back(t.page);
            std::printf("round %d %-7s player page %6.0f ms, first frame %6.0f ms\n", i + 1,
                        torrent ? "torrent" : "http", t.page, t.frame);
            std::fflush(stdout);
            // Let the previous video's page settle before the next click.
            QTest::qWait(500);
        }
    }
    const double httpMedian = median(http);
    const double btMedian = median(bt);
    const double ratio = httpMedian > 0 ? btMedian / httpMedian : 0;
    std::printf("median player page: http %.0f ms, torrent %.0f ms\n", median(httpPage), median(btPage));
    const auto sincePage = [](const std::vector<double> &frame, const std::vector<double> &page) {
        std::vector<double> d;
        for (size_t j = 0; j < frame.size(); ++j)
            d.push_back(frame[j] - page[j]);
        return median(d);
    };
    std::printf("median page to first frame: http %.0f ms, torrent %.0f ms\n", sincePage(http, httpPage),
                sincePage(bt, btPage));
    std::printf("median first frame: http %.0f ms, torrent %.0f ms\n", httpMedian, btMedian);
    std::printf("ratio torrent/http %.2f (goal <= 1.50): %s\n", ratio, ratio <= 1.5 ? "met" : "MISSED");
    ::kill(static_cast<pid_t>(seed.processId()), SIGTERM);
    seed.waitForFinished(5000);
    return ratio <= 1.5 ? 0 : 3;
}
