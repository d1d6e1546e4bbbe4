// SPDX-License-Identifier: GPL-3.0-or-later
// Streams one large file through tarnview-service twice in the same run: first proxied from
// a local web server reading it from disk (the baseline), then as a torrent from
// tarnview-seed on 127.0.0.1. Reports time to first byte, throughput and the service's
// peak resident memory, with the torrent figures as ratios against the baseline.
//
//   service_bench [--size-mb N]   (default 2048)
#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "benchprocess.h"

namespace {

using benchprocess::PeakRssMb;
using benchprocess::StartService;
using benchprocess::Stop;
using benchprocess::WaitForLine;

// Measures the service by pulling the same random file through it twice, over plain HTTP and then
// over a torrent, and comparing the two transfers. main starts the web server, the seeder and the
// service, in that order because the service is given the seeder's port. Each Fetch hands its own
// Transfer to libcurl, Sink folds the arriving bytes into it, and main compares the results. One
// service process handles both passes, so the order of the requests affects what the figures mean.
struct Transfer {
    double firstByteMs = 0;
    double seconds = 0;
    qint64 bytes = 0;
    // Two transfers that received nothing share this starting value, so equal checksums prove
    // nothing without the byte counts.
    quint64 checksum = 1469598103934665603ULL;
    long status = 0;
};

size_t Sink(char *data, size_t size, size_t n, void *user)
{
    auto *t = static_cast<Transfer *>(user);
    for (size_t i = 0; i < size * n; ++i)
        t->checksum = (t->checksum ^ static_cast<unsigned char>(data[i])) * 1099511628211ULL;
    t->bytes += static_cast<qint64>(size * n);
    // libcurl aborts the transfer if the callback returns anything other than the number of bytes
    // it was given.
    return size * n;
}

// Blocks until the transfer ends, which is why a local Transfer can serve as the callback target.
// A null range requests the whole file.
Transfer Fetch(const QString &url, const char *range = nullptr)
{
    Transfer t;
    CURL *c = curl_easy_init();
    const QByteArray u = url.toUtf8();
    curl_easy_setopt(c, CURLOPT_URL, u.constData());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (range)
        curl_easy_setopt(c, CURLOPT_RANGE, range);
    curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    double start = 0, total = 0;
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME, &start);
    curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &total);
    // libcurl reports seconds, so 0.0125 becomes 12.5 ms.
    t.firstByteMs = start * 1000;
    t.seconds = total;
    curl_easy_cleanup(c);
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMb = 2048;
    const QStringList args = app.arguments();
    if (const auto i = args.indexOf(QStringLiteral("--size-mb")); i >= 0 && i + 1 < args.size())
        sizeMb = args[i + 1].toLongLong();
    // toLongLong gives 0 for text that is not a number, so that ends here too.
    if (sizeMb <= 0)
        return 2;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("large.mp4"));
    if (!benchprocess::WriteRandomFile(file, sizeMb, 12345))
        return 1;

    // The disk baseline: a local web server that reads the file in chunks.
    httplib::Server upstream;
    const std::string path = file.toStdString();
    upstream.Get("/large.mp4", [&path](const httplib::Request &, httplib::Response &res) {
        // The provider runs after this handler has returned, so its lambda shares ownership of the
        // open stream.
        auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
        in->seekg(0, std::ios::end);
        const auto size = static_cast<size_t>(in->tellg());
        res.set_content_provider(size, "video/mp4", [in](size_t offset, size_t length, httplib::DataSink &sink) {
            // At most 256 KiB is read per call, however much is asked for; httplib calls again
            // with a later offset for the rest.
            std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            return sink.write(buf.data(), static_cast<size_t>(in->gcount()));
        });
    });
    const int upstreamPort = upstream.bind_to_any_port("127.0.0.1");
    std::thread upstreamThread([&] { upstream.listen_after_bind(); });

    QProcess seeder;
    seeder.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-seed"), {QStringLiteral("--port"), QStringLiteral("0"), file});
    QByteArray seederOut;
    QRegularExpressionMatch m;
    if (!WaitForLine(seeder, QRegularExpression(QStringLiteral("info-hash ([0-9A-F]{40})\\n[\\s\\S]*seeding on 127\\.0\\.0\\.1:(\\d+)\\n")),
                     seederOut, m, 600000)) {
        std::fprintf(stderr, "seeder did not start: %s\n", seederOut.constData());
        return 1;
    }
    const QString hash = m.captured(1);
    const QString seederPort = m.captured(2);

    QProcess service;
    QProcessEnvironment env;
    // The default 2048 gives 4160, more than twice the file size.
    env.insert(QStringLiteral("TARNVIEW_SERVICE_CACHE_MB"), QString::number(sizeMb * 2 + 64));
    const int servicePort = StartService(service, dir.filePath(QStringLiteral("data")), QStringLiteral("127.0.0.1:") + seederPort, env);
    if (servicePort == 0)
        return 1;
    const QString base = QStringLiteral("http://127.0.0.1:") + QString::number(servicePort);
    const double idleRss = PeakRssMb(service.processId());

    // The inner address is percent-encoded so that its colons and slashes stay inside the src
    // value.
    const QString media = base + QStringLiteral("/Nubix_V2/media?src=")
        + QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral("http://127.0.0.1:%1/large.mp4").arg(upstreamPort)));
    // Inclusive range: 65536 bytes.
    const Transfer diskFirst = Fetch(media, "0-65535");
    const Transfer disk = Fetch(media);
    const double diskRss = PeakRssMb(service.processId());

    const QString stream = base + QStringLiteral("/Nubix_V2/stream/") + hash + QStringLiteral("/0");
    // Must stay ahead of the full fetch, or the metadata time would drop out of the first-byte
    // figure.
    const Transfer btFirst = Fetch(stream, "0-65535"); // includes fetching the metadata
    const Transfer bt = Fetch(stream);
    const double btRss = PeakRssMb(service.processId());

    // The expected size is checked as well, so two equally truncated or empty streams do not pass.
    const bool same = bt.checksum == disk.checksum && bt.bytes == sizeMb * 1024 * 1024 && disk.bytes == bt.bytes;
    std::printf("file: %lld MiB, torrent stream byte-exact against the disk baseline: %s\n",
                static_cast<long long>(sizeMb), same ? "yes" : "NO");
    // The floor of 0.001 ms avoids dividing by zero.
    std::printf("time to first byte:  disk %.1f ms, torrent %.1f ms (first request of the hash, metadata included), ratio %.1f\n",
                diskFirst.firstByteMs, btFirst.firstByteMs, btFirst.firstByteMs / std::max(0.001, diskFirst.firstByteMs));
    std::printf("whole file:          disk %.1f MiB/s, torrent %.1f MiB/s, ratio %.2f\n",
                disk.bytes / 1048576.0 / disk.seconds, bt.bytes / 1048576.0 / bt.seconds,
                (bt.bytes / bt.seconds) / std::max(1.0, disk.bytes / disk.seconds));
    std::printf("service peak RSS:    idle %.1f MiB, after disk stream %.1f MiB, after torrent stream %.1f MiB "
                "(goal: under 300 MiB), ratio to the disk baseline %.2f\n",
                idleRss, diskRss, btRss, btRss / std::max(1.0, diskRss));

    Stop(service);
    Stop(seeder);
    // Makes listen_after_bind return, without which the join would wait forever.
    upstream.stop();
    upstreamThread.join();
    // Only content and the memory goal decide the exit code; the speed ratios are just reported.
    return same && btRss < 300 ? 0 : 1;
}
