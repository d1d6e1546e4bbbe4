// SPDX-License-Identifier: GPL-3.0-or-later
// The service's memory after a household's evening of plays, against its memory at start
// (needs a display: xvfb-run -a). The sequence, each play in the real player page with a seek:
//  1. `--plays` plays (30) of three 20 s 1080p films (video converted, sound converted,
//     played directly) from a web server, an FTP server and a loopback seeder in turn;
//  2. a 4 GiB film (a low-rate picture repeated; H.264 + AC3, so its sound is converted) as a
//     torrent and over http, seeking to 10, 50 and 90 %;
//  3. two players at once: the big film as a torrent beside a converted one over http, then
//     both players on the same converted film;
//  4. every page left; the service at rest (its sessions and idle threads end).
// After each stage: resident memory (anonymous and file-backed), threads; then rest / start.
//
//   memory_bench [--plays N] [--rest-seconds S] [--skip-big] [--big-http-only] [--maps] [--malloc-stats]
//                [--trace-mmap] [--service-env NAME=VALUE]...
// `--maps` lists the service's largest anonymous mappings at rest; `--service-env` runs the
// service with that variable (MALLOC_ARENA_MAX=1, say, to see what the allocator's arenas
// hold); `--malloc-stats` has the service's allocator print its arenas at rest (through gdb:
// in use against held from the system); `--trace-mmap` has gdb print where the service maps
// 4 MiB or more at once (the allocator's own large blocks) into memory/mmap-trace.txt.
#include "mediafixture.h"
#include "servicefixture.h"
#include "support/pagescript.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;
using tarnview::testing::RunScript;

namespace {

const QString kPrefix = u"我正在使用播放特权观看："_s;

struct Memory {
    long rss = -1;  // KiB
    long anon = -1; // KiB
    long file = -1; // KiB
    long threads = -1;
};

long Field(const QString &status, const char *name)
{
    const QRegularExpression line(QString::fromLatin1(name) + u":\\s+(\\d+)"_s);
    const auto m = line.match(status);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

Memory Read(qint64 pid)
{
    QFile f(u"/proc/%1/status"_s.arg(pid));
    Memory m;
    if (!f.open(QIODevice::ReadOnly))
        return m;
    const QString status = QString::fromLatin1(f.readAll());
    m.rss = Field(status, "VmRSS");
    m.anon = Field(status, "RssAnon");
    m.file = Field(status, "RssFile");
    m.threads = Field(status, "Threads");
    return m;
}

// The least of a few readings a little apart (one may fall in the middle of a request).
Memory Settled(qint64 pid)
{
    Memory least;
    for (int i = 0; i < 5; ++i) {
        const Memory now = Read(pid);
        if (least.rss < 0 || now.rss < least.rss)
            least = now;
        QTest::qWait(200);
    }
    return least;
}

void Report(const char *stage, const Memory &m, const Memory &start)
{
    std::printf("%-44s RSS %7.1f MiB (anon %7.1f, file %5.1f), %3ld threads, %.2fx of start\n", stage, m.rss / 1024.0,
                m.anon / 1024.0, m.file / 1024.0, m.threads, static_cast<double>(m.rss) / static_cast<double>(start.rss));
    std::fflush(stdout);
}

// The largest anonymous mappings (KiB resident, address range).
void ListMaps(qint64 pid)
{
    QFile f(u"/proc/%1/smaps"_s.arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return;
    std::vector<std::pair<long, QString>> maps;
    QString range;
    bool anonymous = false;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromLatin1(raw);
        static const QRegularExpression head(u"^([0-9a-f]+-[0-9a-f]+) \\S+ \\S+ \\S+ \\S+\\s*(.*)$"_s);
        if (const auto m = head.match(line); m.hasMatch()) {
            range = m.captured(1);
            anonymous = m.captured(2).isEmpty() || m.captured(2) == u"[heap]"_s;
            if (anonymous && m.captured(2) == u"[heap]"_s)
                range += u" [heap]"_s;
        } else if (anonymous && line.startsWith(u"Rss:"_s)) {
            maps.emplace_back(line.mid(4).trimmed().split(u' ').first().toLong(), range);
        }
    }
    std::sort(maps.begin(), maps.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    long total = 0;
    for (const auto &m : maps)
        total += m.first;
    std::printf("anonymous mappings: %zu, %.1f MiB resident; largest:\n", maps.size(), total / 1024.0);
    for (std::size_t i = 0; i < maps.size() && i < 12; ++i)
        std::printf("  %8ld KiB  %s\n", maps[i].first, qPrintable(maps[i].second));
}

QString WebLink(const QString &url)
{
    return u"tnurl://"_s + QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Plays `link` in `page` until the title names `name`, then seeks to each of `at` (shares of
// the duration) and waits for pictures from there. Empty when it played, else what went wrong.
QString Play(QWebEnginePage &page, const QString &player, const QString &link, const QString &name,
             std::initializer_list<double> at = {0.5})
{
    page.load(QUrl(player + link));
    QElapsedTimer clock;
    clock.start();
    while (page.title() != kPrefix + name && clock.elapsed() < 90000)
        QTest::qWait(20);
    if (page.title() != kPrefix + name)
        return u"title "_s + page.title();
    const QString state =
        u"(function(){var v=document.getElementById('player');return v?[v.currentTime,v.webkitDecodedFrameCount,v.duration]:[];})()"_s;
    for (const double share : at) {
        const QVariantList before = RunScript(page, state).toList();
        const double target = before.value(2).toDouble() * share;
        RunScript(page, u"document.getElementById('player').currentTime = %1"_s.arg(target));
        clock.restart();
        bool moved = false;
        QVariantList s;
        while (!moved && clock.elapsed() < 60000) {
            s = RunScript(page, state).toList();
            moved = s.value(0).toDouble() > target + 0.5 && s.value(1).toInt() > before.value(1).toInt() + 5;
            QTest::qWait(50);
        }
        if (!moved)
            return u"seek to %1 s: at %2 s"_s.arg(target).arg(s.value(0).toDouble());
    }
    return {};
}

int FreePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

int main(int argc, char **argv)
{
    if (::geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    int plays = 30;
    int restSeconds = 45;
    bool big = true;
    bool maps = false;
    QStringList serviceEnv;
    bool mallocStats = false;
    bool traceMmap = false;
    bool bigHttpOnly = false; // the 4 GiB film over http alone, then the end (to look at one play)
    for (int i = 1; i < argc; ++i) {
        const QByteArray a = argv[i];
        if (a == "--plays" && i + 1 < argc)
            plays = std::max(0, std::atoi(argv[++i]));
        else if (a == "--rest-seconds" && i + 1 < argc)
            restSeconds = std::max(0, std::atoi(argv[++i]));
        else if (a == "--skip-big")
            big = false;
        else if (a == "--maps")
            maps = true;
        else if (a == "--big-http-only") {
            bigHttpOnly = true;
            plays = 0;
        }
        else if (a == "--trace-mmap")
            traceMmap = true;
        else if (a == "--malloc-stats")
            mallocStats = true;
        else if (a == "--service-env" && i + 1 < argc)
            serviceEnv << QString::fromLocal8Bit(argv[++i]);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // The films: the same 20 s picture and tone three ways, in a folder of their own that the
    // web server, the FTP server and the seeder all serve.
    const QStringList source{u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=duration=20:size=1920x1080:rate=25"_s,
                             u"-f"_s, u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration=20"_s};
    const QString direct = MakeFile(u"memory/films/direct.mp4"_s, source + QStringList{u"-c:v"_s, u"libx264"_s, u"-preset"_s,
                                                                                        u"veryfast"_s, u"-c:a"_s, u"aac"_s});
    const QString sound = MakeFile(u"memory/films/sound.mkv"_s, {u"-i"_s, direct, u"-c:v"_s, u"copy"_s, u"-c:a"_s, u"ac3"_s,
                                                                 u"-ac"_s, u"6"_s});
    const QString picture = MakeFile(u"memory/films/picture.mkv"_s,
                                     {u"-i"_s, direct, u"-c:v"_s, u"libx265"_s, u"-preset"_s, u"ultrafast"_s, u"-x265-params"_s,
                                      u"log-level=error"_s, u"-c:a"_s, u"copy"_s});
    // 4 GiB: a minute at 6 Mbit/s (a noisy picture keeps the rate up), repeated.
    QString bigFilm;
    if (big) {
        const QString chunk = MakeFile(u"memory/chunk.mkv"_s,
                                       {u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=duration=60:size=1280x720:rate=25"_s, u"-f"_s,
                                        u"lavfi"_s, u"-i"_s, u"sine=frequency=440:sample_rate=48000:duration=60"_s, u"-vf"_s,
                                        u"noise=alls=20:allf=t"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s,
                                        u"-b:v"_s, u"6M"_s, u"-maxrate"_s, u"6M"_s, u"-bufsize"_s, u"6M"_s, u"-g"_s, u"100"_s,
                                        u"-c:a"_s, u"ac3"_s});
        const qint64 chunkBytes = QFileInfo(chunk).size();
        const qint64 loops = chunkBytes > 0 ? (4LL << 30) / chunkBytes : 0;
        bigFilm = chunk.isEmpty() ? QString()
                                  : MakeFile(u"memory/films/big.mkv"_s, {u"-stream_loop"_s, QString::number(loops), u"-i"_s, chunk,
                                                                         u"-c"_s, u"copy"_s});
        if (bigFilm.isEmpty()) {
            std::fprintf(stderr, "memory_bench: cannot make the big film\n");
            return 1;
        }
        std::printf("big film: %.2f GiB\n", QFileInfo(bigFilm).size() / double(1 << 30));
    }
    if (direct.isEmpty() || sound.isEmpty() || picture.isEmpty()) {
        std::fprintf(stderr, "memory_bench: cannot make the films\n");
        return 1;
    }
    const QString films = QFileInfo(direct).path();

    ClipServer clips;
    QProcess ftp;
    QProcess seeder;
    const int ftpPort = FreePort();
    ftp.start(u"/usr/bin/python3"_s, {u"-m"_s, u"pyftpdlib"_s, u"-i"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(ftpPort), u"-d"_s,
                                     films});
    const QString seedOut = ClipFolder() + u"/memory/torrents-%1"_s.arg(QCoreApplication::applicationPid());
    QDir().mkpath(seedOut);
    seeder.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"), {u"--port"_s, u"0"_s, u"--out"_s, seedOut, films});
    QByteArray seeded;
    static const QRegularExpression seeding(u"seeding on 127\\.0\\.0\\.1:(\\d+)\\n"_s);
    QElapsedTimer wait;
    wait.start();
    while (!seeding.match(QString::fromUtf8(seeded)).hasMatch() && wait.elapsed() < 600000 && seeder.state() != QProcess::NotRunning) {
        seeder.waitForReadyRead(500);
        seeded += seeder.readAllStandardOutput();
    }
    static const QRegularExpression hashLine(u"info-hash ([0-9A-F]{40})"_s);
    const QString hash = hashLine.match(QString::fromUtf8(seeded)).captured(1);
    bool ftpUp = false;
    for (int i = 0; i < 100 && !ftpUp; ++i) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(ftpPort));
        ftpUp = s.waitForConnected(200);
        if (!ftpUp)
            QTest::qWait(100);
    }
    ServiceProcess service;
    const QString errors = ClipFolder() + u"/memory/service-errors.txt"_s;
    QFile::remove(errors);
    service.setErrorLog(errors);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &e : serviceEnv)
        env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
    env.insert(u"TARNVIEW_SERVICE_PEERS"_s, u"127.0.0.1:"_s + seeding.match(QString::fromUtf8(seeded)).captured(1));
    const auto stopAll = [&] {
        service.stop();
        for (QProcess *p : {&ftp, &seeder}) {
            if (p->state() != QProcess::NotRunning) {
                ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(5000);
            }
        }
    };
    if (hash.isEmpty() || !ftpUp || !clips.start() || !service.start(QString(), env)) {
        std::fprintf(stderr, "memory_bench: cannot start the servers (seeder %s, ftp %s)\n", hash.isEmpty() ? "no" : "yes",
                     ftpUp ? "yes" : "no");
        stopAll();
        return 1;
    }
    const qint64 pid = service.processId();
    QProcess tracer;
    if (traceMmap) {
        // Readable, writable mappings only: an arena's reservation is mapped inaccessible first.
        QFile script(ClipFolder() + u"/memory/mmap-trace.gdb"_s);
        if (script.open(QIODevice::WriteOnly))
            script.write("set pagination off\nbreak mmap if $rsi >= 4194304 && $rdx != 0\ncommands\nsilent\nprint $rsi\n"
                         "bt 14\ncontinue\nend\ncontinue\n");
        script.close();
        tracer.setStandardOutputFile(ClipFolder() + u"/memory/mmap-trace.txt"_s);
        tracer.setStandardErrorFile(QProcess::nullDevice());
        tracer.start(u"gdb"_s, {u"-p"_s, QString::number(pid), u"-batch"_s, u"-x"_s, script.fileName()});
        QTest::qWait(5000);
    }
    const Memory start = Settled(pid);
    Report("at start", start, start);
    const QString code = QString::fromLatin1(IssuedPlayerCode(service));
    const QString player = service.base() + u"/Nubix_V2/Player.Asp?PidCode="_s + code + u"&url="_s;

    // The torrent's files by name, as the listing gives them.
    QMap<QString, QString> torrentLinks;
    for (int tries = 0; tries < 100 && torrentLinks.size() < 3; ++tries) {
        const QJsonObject listing = QJsonDocument::fromJson(
            HttpGet(service.base() + u"/req_subBT/info_hash/"_s + hash + u"/req_num/20/req_offset/0"_s).body).object();
        for (const QJsonValue &f : listing.value(u"files"_s).toArray())
            torrentLinks.insert(QFileInfo(f.toObject().value(u"path"_s).toString()).fileName(),
                                u"bt://"_s + hash + u'/' + QString::number(f.toObject().value(u"index"_s).toInt()));
        if (torrentLinks.size() < 3)
            QTest::qWait(200);
    }

    QWebEngineProfile profile;
    std::unique_ptr<QWebEnginePage> pages[2] = {std::make_unique<QWebEnginePage>(&profile), std::make_unique<QWebEnginePage>(&profile)};
    QWebEngineView views[2];
    for (int i = 0; i < 2; ++i) {
        pages[i]->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
        views[i].setPage(pages[i].get());
        // Side by side: a page covered by another counts as hidden, and its film stops.
        views[i].setGeometry(i * 640, 0, 630, 360);
        views[i].show();
    }
    QWebEnginePage &page = *pages[0];
    int take = 0;
    const auto link = [&](int how, const QString &name) {
        switch (how) {
        case 0: // each http play an address of its own, probed afresh
            return WebLink(clips.url(u"memory/films/"_s + name) + u"?take="_s + QString::number(++take));
        case 1:
            return WebLink(u"ftp://127.0.0.1:%1/%2"_s.arg(ftpPort).arg(name));
        default:
            return torrentLinks.value(name);
        }
    };

    QElapsedTimer clock;
    clock.start();
    const QString names[3] = {u"picture.mkv"_s, u"sound.mkv"_s, u"direct.mp4"_s};
    int played = 0;
    const char *sources[3] = {"http", "ftp", "torrent"};
    for (int r = 0; r < plays; ++r) {
        const QString name = names[(r / 3) % 3];
        const QString wrong = Play(page, player, link(r % 3, name), name);
        if (wrong.isEmpty())
            ++played;
        else
            std::printf("play %d (%s over %s): %s\n", r + 1, qPrintable(name), sources[r % 3], qPrintable(wrong));
    }
    page.load(QUrl(u"about:blank"_s));
    std::printf("%d of %d plays played (%.0f s)\n", played, plays, clock.elapsed() / 1000.0);
    Report("after the plays", Settled(pid), start);

    if (big) {
        clock.restart();
        const QString torrent = bigHttpOnly ? QString() : Play(page, player, link(2, u"big.mkv"_s), u"big.mkv"_s, {0.1, 0.5, 0.9});
        const QString web = Play(page, player, link(0, u"big.mkv"_s), u"big.mkv"_s, {0.1, 0.5, 0.9});
        page.load(QUrl(u"about:blank"_s));
        std::printf("4 GiB film as a torrent: %s; over http: %s (%.0f s)\n", torrent.isEmpty() ? "played" : qPrintable(torrent),
                    web.isEmpty() ? "played" : qPrintable(web), clock.elapsed() / 1000.0);
        Report("after the 4 GiB film", Settled(pid), start);
        if (bigHttpOnly) {
            stopAll();
            return 0;
        }
    }

    // Two players at once: each page started, then both seek while the other plays.
    clock.restart();
    {
        const QString first = big ? u"big.mkv"_s : u"sound.mkv"_s;
        pages[0]->load(QUrl(player + link(2, first)));
        const QString second = Play(*pages[1], player, link(0, u"picture.mkv"_s), u"picture.mkv"_s, {0.3, 0.7});
        const QString one = Play(*pages[0], player, link(2, first), first, {0.2, 0.6});
        // Both on the same converted film: one conversion for the two.
        const QString shared = link(0, u"sound.mkv"_s);
        pages[1]->load(QUrl(player + shared));
        const QString both = Play(*pages[0], player, shared, u"sound.mkv"_s, {0.5}) + Play(*pages[1], player, shared, u"sound.mkv"_s, {0.8});
        const auto said = [](const QString &wrong) { return wrong.isEmpty() ? QByteArray("played") : wrong.toUtf8(); };
        std::printf("two players: %s; %s; both on one film: %s (%.0f s)\n", said(one).constData(), said(second).constData(),
                    said(both).constData(), clock.elapsed() / 1000.0);
    }
    for (auto &p : pages)
        p->load(QUrl(u"about:blank"_s));
    Report("right after the two players", Settled(pid), start);

    // At rest: sessions nobody reads end, idle threads end.
    QTest::qWait(restSeconds * 1000);
    const Memory rest = Settled(pid);
    Report("at rest", rest, start);
    if (maps)
        ListMaps(pid);
    if (mallocStats) {
        QProcess gdb;
        gdb.start(u"gdb"_s, {u"-p"_s, QString::number(pid), u"-batch"_s, u"-ex"_s, u"call (void) malloc_stats()"_s});
        gdb.waitForFinished(60000);
        QFile log(errors);
        if (log.open(QIODevice::ReadOnly)) {
            const QByteArray text = log.readAll();
            const qsizetype at = text.indexOf("Arena 0:");
            std::printf("the allocator at rest:\n%s\n", at >= 0 ? text.mid(at).constData() : "(nothing printed)");
        }
    }
    std::printf("service memory at rest after the sequence: %.1f MiB against %.1f MiB at start: %.2fx (goal <= 1.5x)\n",
                rest.rss / 1024.0, start.rss / 1024.0, static_cast<double>(rest.rss) / static_cast<double>(start.rss));
    stopAll();
    tracer.waitForFinished(10000);
    QDir(seedOut).removeRecursively();
    return 0;
}
