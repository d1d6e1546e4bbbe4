// SPDX-License-Identifier: GPL-3.0-or-later
// Memory of tarnview-service while many readers stream one torrent at once, each from another
// place of the file, paced like players: the file as a torrent of 16 MiB pieces against the
// same file in 256 KiB pieces (the baseline) and against one reader, in the same run, and a
// run with more readers than the 64 streams an earlier service could serve at once. Every
// configuration starts a fresh service with an empty data folder, so the pieces come from
// tarnview-seed on 127.0.0.1 while they are read. Every reader's bytes are checked against
// the file.
//
//   readers_bench [--size-mb N] [--readers N] [--many N] [--span-mb N] [--reader-kbps N]
//   (defaults: a 1024 MiB file, 64 readers, 100 for the run without a cap, 12 MiB per
//   reader, 4096 KiB/s each)
//
// Exit status: 0 when every reader got its bytes exactly, the peak stayed under 300 MiB with
// large pieces and all of the many readers streamed at once; 1 otherwise.
#include "benchprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using benchprocess::PeakRssMb;
using benchprocess::RssMb;
using benchprocess::StartService;
using benchprocess::Stop;
using benchprocess::WaitForLine;

// Limit in MiB for both runs of several readers on large pieces. The one-reader and 256 KiB runs
// are printed for comparison and have no memory limit.
constexpr double kGoalMb = 300;

// One ranged request whose bytes are compared with the file as they come.
struct Reader {
    // Both ends are inclusive, as in an HTTP range: a 12 MiB span starting at 0 has last =
    // 12582911.
    qint64 first = 0;
    qint64 last = 0;
    qint64 bytes = 0;
    // Starts true, so a reader that got nothing still counts as exact here. Run also checks the
    // status and the byte count to catch that.
    bool exact = true;
    long status = 0;
    // Each reader has its own stream because seeking moves the position, and the readers run on
    // separate threads.
    std::ifstream file;
    std::vector<char> expected;
};

// libcurl calls this on the reader's own thread for each chunk. It returns the full count even
// after a mismatch: a smaller number would abort the transfer and lighten the load being measured.
size_t Compare(char *data, size_t size, size_t n, void *user)
{
    auto *r = static_cast<Reader *>(user);
    const size_t count = size * n;
    r->expected.resize(count);
    // The bytes already received give the place in the file: with first = 4096 and 16384 bytes
    // received, the next chunk is compared from offset 20480.
    r->file.seekg(r->first + r->bytes);
    r->file.read(r->expected.data(), static_cast<std::streamsize>(count));
    if (static_cast<size_t>(r->file.gcount()) != count || !std::equal(data, data + count, r->expected.begin()))
        r->exact = false;
    r->bytes += static_cast<qint64>(count);
    return count;
}

// Blocks until the transfer ends and leaves its result in `r`. A transfer that breaks off shows up
// as fewer bytes than the span, and one without any response as status 0.
void Read(Reader &r, const std::string &url, long bytesPerSecond)
{
    CURL *c = curl_easy_init();
    const std::string range = std::to_string(r.first) + "-" + std::to_string(r.last);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Compare);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    // The limit is per transfer and in bytes per second. At the defaults, 12 MiB at 4 MiB/s takes
    // about three seconds, which makes the readers overlap.
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(bytesPerSecond));
    // Covers the whole transfer, so span divided by pace has to stay under 600 seconds. At 4 MiB/s
    // that allows 2400 MiB.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
}

// Gives back whatever body arrived, empty when the request failed. Both uses in Run search the
// body for a value, so an empty one simply counts as not found.
QByteArray Get(const QString &url)
{
    QByteArray body;
    CURL *c = curl_easy_init();
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    // The plus turns the lambda into a plain function pointer. curl_easy_setopt is variadic and
    // would otherwise be handed the closure object.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *b) {
        static_cast<QByteArray *>(b)->append(d, static_cast<qsizetype>(s * n));
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return body;
}

struct Seed {
    QProcess process;
    QString hash;
    int port = 0;
};

bool StartSeed(Seed &seed, const QString &file, int pieceKiB, const QString &torrentDir)
{
    QDir().mkpath(torrentDir);
    seed.process.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"),
                       {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--piece-kib"),
                        QString::number(pieceKiB), QStringLiteral("--out"), torrentDir, file});
    QByteArray out;
    QRegularExpressionMatch m;
    // One expression spans both lines, and the closing newline matters: output arrives in pieces,
    // and without it a port of 12345 could be read as 12. The limit is ten minutes.
    if (!WaitForLine(seed.process,
                     QRegularExpression(QStringLiteral("info-hash ([0-9A-F]{40})\\n[\\s\\S]*seeding on 127\\.0\\.0\\.1:(\\d+)\\n")),
                     out, m, 600000)) {
        std::fprintf(stderr, "tarnview-seed did not start: %s\n", out.constData());
        return false;
    }
    seed.hash = m.captured(1);
    seed.port = m.captured(2).toInt();
    return true;
}

struct Outcome {
    // -1 means not measured, which is what stays here when Run returns early.
    double peakMb = -1;  // since the service started
    double afterMb = -1; // resident two seconds after they ended
    int mostAtOnce = 0;  // streams the service was serving at the same moment
    bool exact = true;
    double seconds = 0;
};

// Measures one configuration from service start to stop. The listing has to succeed before readers
// start, and memory has to be read before the service stops.
Outcome Run(const QString &workDir, const Seed &seed, const QString &file, qint64 fileSize, int readers, qint64 span,
            long bytesPerSecond)
{
    Outcome out;
    const QString data = workDir + QStringLiteral("/data");
    QProcess service;
    QProcessEnvironment env;
    // Twice the file in MiB plus 64, so 2112 for the default 1024 MiB file.
    env.insert(QStringLiteral("TARNVIEW_SERVICE_CACHE_MB"), QString::number(fileSize / (1024 * 1024) * 2 + 64));
    const int port = StartService(service, data, QStringLiteral("127.0.0.1:%1").arg(seed.port), env);
    if (port == 0) {
        out.exact = false;
        return out;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    if (!Get(base + QStringLiteral("/req_subBT/info_hash/%1/req_num/1/req_offset/0").arg(seed.hash)).contains("\"index\": 0")) {
        std::fprintf(stderr, "no listing for %s\n", qPrintable(seed.hash));
        out.exact = false;
        Stop(service);
        return out;
    }
    const std::string stream = (base + QStringLiteral("/Nubix_V2/stream/%1/0").arg(seed.hash)).toStdString();
    // Owns the readers while the threads use raw pointers to them, so it must not be cleared
    // before the joins.
    std::vector<std::unique_ptr<Reader>> all;
    for (int i = 0; i < readers; ++i) {
        auto r = std::make_unique<Reader>();
        const qint64 room = fileSize - span;
        // Spreads the starts evenly from 0 to the last place where a full span fits, rounded down
        // to 4096. With 1024 MiB, 12 MiB spans and 64 readers, reader 1 starts at 16842752 and
        // reader 63 at 1012 MiB, ending on the file's last byte. A single reader is handled apart
        // to avoid dividing by zero.
        r->first = readers == 1 ? 0 : (room * i / (readers - 1)) / 4096 * 4096;
        r->last = r->first + span - 1;
        r->file.open(file.toStdString(), std::ios::binary);
        all.push_back(std::move(r));
    }
    // Set to the full number before any thread starts. Counting up instead could let the polling
    // loop see zero and end at once.
    std::atomic<int> running{readers};
    std::vector<std::thread> threads;
    QElapsedTimer clock;
    clock.start();
    for (auto &r : all) {
        threads.emplace_back([&running, &stream, bytesPerSecond, reader = r.get()] {
            Read(*reader, stream, bytesPerSecond);
            --running;
        });
    }
    const QString status = base + QStringLiteral("/Nubix_V2/stream-status/%1/0").arg(seed.hash);
    while (running > 0) {
        // A failed request or unreadable JSON yields 0 here, which leaves the maximum unchanged.
        // The maximum comes from samples at least 50 ms apart, so a shorter peak can be missed.
        const int now = QJsonDocument::fromJson(Get(status)).object().value(QStringLiteral("readers")).toInt();
        out.mostAtOnce = std::max(out.mostAtOnce, now);
        QThread::msleep(50);
    }
    for (std::thread &t : threads)
        t.join();
    out.seconds = static_cast<double>(clock.elapsed()) / 1000.0;
    QThread::msleep(2000);
    // VmHWM is the kernel's high-water mark, so the peak is still there after the pause. Both
    // figures need a living process, hence before Stop.
    out.peakMb = PeakRssMb(service.processId());
    out.afterMb = RssMb(service.processId());
    for (const auto &r : all)
        out.exact = out.exact && r->exact && r->status == 206 && r->bytes == span;
    Stop(service);
    // The next run uses the same path and must find it empty, or its pieces would not have to come
    // from the seeder.
    QDir(data).removeRecursively();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 1024;
    int readers = 64;
    int many = 100;
    qint64 spanMb = 12;
    long kbps = 4096;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const qint64 v = args[i + 1].toLongLong();
        if (args[i] == u"--size-mb")
            sizeMb = v;
        else if (args[i] == u"--readers")
            readers = static_cast<int>(v);
        else if (args[i] == u"--many")
            many = static_cast<int>(v);
        else if (args[i] == u"--span-mb")
            spanMb = v;
        else if (args[i] == u"--reader-kbps")
            kbps = static_cast<long>(v);
        else
            sizeMb = 0;
    }
    // The program name plus pairs gives an odd count, so an even one means an option without its
    // value. Text that is not a number converts to 0 and is refused too.
    if (args.size() % 2 == 0 || sizeMb <= 0 || readers <= 0 || many <= 0 || spanMb <= 0 || spanMb >= sizeMb || kbps <= 0) {
        std::fprintf(stderr, "usage: readers_bench [--size-mb N] [--readers N] [--many N] [--span-mb N] [--reader-kbps N]\n");
        return 2;
    }
    // Done while there is still one thread, because global setup is not thread-safe in every
    // libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("film.mp4"));
    const qint64 fileSize = sizeMb * 1024 * 1024;
    // The fixed seed gives the same bytes every time. It must not be zero, since xorshift would
    // then produce only zeros.
    if (!benchprocess::WriteRandomFile(file, sizeMb, 2463534242u))
        return 1;
    Seed large;
    Seed small;
    if (!StartSeed(large, file, 16 * 1024, dir.filePath(QStringLiteral("large"))) || !StartSeed(small, file, 256, dir.filePath(QStringLiteral("small"))))
        return 1;

    const qint64 span = spanMb * 1024 * 1024;
    const long pace = kbps * 1024;
    struct Row {
        const char *what;
        const Seed *seed;
        int readers;
    };
    // The order matters: the results are picked out by index after the loop.
    const Row rows[] = {
        {"1 reader, 16 MiB pieces", &large, 1},
        {"readers, 256 KiB pieces", &small, readers},
        {"readers, 16 MiB pieces", &large, readers},
        {"many readers, 16 MiB pieces", &large, many},
    };
    std::vector<Outcome> outcomes;
    std::printf("%lld MiB file; each reader %lld MiB from its own place at %ld KiB/s\n", static_cast<long long>(sizeMb),
                static_cast<long long>(spanMb), kbps);
    for (const Row &row : rows) {
        const Outcome o = Run(dir.path(), *row.seed, file, fileSize, row.readers, span, pace);
        std::printf("%4d %-28s peak RSS %7.1f MiB, %7.1f MiB two seconds after, at most %3d streams at once, %5.1f s, "
                    "bytes %s\n",
                    row.readers, row.what, o.peakMb, o.afterMb, o.mostAtOnce, o.seconds, o.exact ? "exact" : "WRONG");
        std::fflush(stdout);
        outcomes.push_back(o);
    }
    // References are taken only now because push_back can move the elements.
    const Outcome &one = outcomes[0];
    const Outcome &smallPieces = outcomes[1];
    const Outcome &largePieces = outcomes[2];
    const Outcome &manyReaders = outcomes[3];
    std::printf("peak with %d readers, 16 MiB pieces: %.1f MiB (goal under %.0f MiB); ratio to 256 KiB pieces %.2f, "
                "to one reader %.2f\n",
                readers, largePieces.peakMb, kGoalMb, largePieces.peakMb / std::max(1.0, smallPieces.peakMb),
                largePieces.peakMb / std::max(1.0, one.peakMb));
    std::printf("%d readers: %d streamed at once, peak %.1f MiB\n", many, manyReaders.mostAtOnce, manyReaders.peakMb);
    const bool exact = std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return o.exact; });
    // A failed run has a peak of -1, which would pass the upper limit alone. The last condition
    // needs one status sample that saw all the readers together.
    const bool ok = exact && largePieces.peakMb > 0 && largePieces.peakMb < kGoalMb && manyReaders.peakMb < kGoalMb
        && manyReaders.mostAtOnce == many;
    Stop(large.process);
    Stop(small.process);
    return ok ? 0 : 1;
}
