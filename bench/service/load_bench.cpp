// SPDX-License-Identifier: GPL-3.0-or-later
// Many clients at once against tarnview-service, each request on a new connection: shows
// what the listen backlog and the server's concurrency do under a burst. The same load runs
// first against a small thread-pool web server with a listen backlog of 5 (the baseline),
// then against the service, both answering the same short text. Prints failed connections
// and latency percentiles, the service's figures as ratios to the baseline's, and exits
// non-zero when any request to the service failed.
//
//   load_bench [--clients N] [--requests N]   (defaults 200 and 20000)
#include <QCoreApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchprocess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTimeoutMs = 5000; // a request that takes longer counts as failed
// Used for the requests and for the baseline's route, so both servers are asked for the same path.
constexpr char kPath[] = "/Nubix_V2/update.txt";

struct LoadResult {
    // Percentile and the maximum in PrintRow need this in ascending order, which RunLoad sees to
    // at its end.
    std::vector<double> latencyMs; // of the requests that worked
    std::map<std::string, int> failures; // why, and how often
    double seconds = 0;

    int Failed() const
    {
        int n = 0;
        for (const auto &[why, count] : failures)
            n += count;
        return n;
    }
    double Percentile(double p) const
    {
        if (latencyMs.empty())
            return 0;
        // Rounds down to an existing sample without interpolating: for 20000 values the 99th
        // percentile is index 19799, and for four values the median is index 1.
        const auto at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(latencyMs.size() - 1));
        return latencyMs[at];
    }
};

// Never below zero, because poll takes a negative timeout as waiting without limit. Under one
// millisecond left counts as 0, so poll then only checks.
int LeftMs(Clock::time_point deadline)
{
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// One GET on a new connection, read until the server closes it. Empty when it worked,
// else why not.
std::string OneRequest(int port, const std::string &request)
{
    // One deadline for connecting, sending and reading together. Each wait gets what the earlier
    // ones left over, so a slow trickle of data cannot stretch the request.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Non-blocking, so that poll and the deadline bound the connect instead of the kernel's much
    // longer timeout.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return "no socket";
    // Closes the socket on every return below, which matters with thousands of connections and a
    // limited number of descriptors.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking connect; the outcome is collected after
    // poll.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
        return "connect: " + std::string(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, LeftMs(deadline)) <= 0)
        return "connect: timed out";
    // A socket also becomes ready when its connect failed, so readiness proves nothing. SO_ERROR
    // holds the actual result, such as a refused connection.
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        return "connect: " + std::string(std::strerror(error));
    // The request is short enough to fit a new socket's buffer in one call, and a partial send
    // counts as a failure. MSG_NOSIGNAL turns a connection closed by the server into an error
    // instead of a SIGPIPE that would end the benchmark.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "send: " + std::string(std::strerror(errno));
    std::string answer;
    char buffer[4096];
    for (;;) {
        p = {fd, POLLIN, 0};
        if (::poll(&p, 1, LeftMs(deadline)) <= 0)
            return "answer: timed out";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the server closed the connection, which marks the end of the answer. This
        // relies on the request asking for Connection: close.
        if (n == 0)
            break;
        if (n < 0) {
            // Neither is a failure: the loop goes back to poll with the same deadline.
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return "answer: " + std::string(std::strerror(errno));
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer.rfind("HTTP/1.1 200 ", 0) == 0 ? std::string() : "answer: not a 200";
}

// Starts `clients` threads that share one pool of requests, and returns when the last has
// finished. Each thread runs one request at a time, so no more than `clients` connections are in
// use by them at once.
LoadResult RunLoad(int port, int clients, int requests)
{
    const std::string request = std::string("GET ") + kPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    LoadResult result;
    std::mutex mutex;
    // Every increment hands out one request, so faster clients take more of them. Each thread
    // stops on its first number past the end, leaving the counter at 20200 for 20000 requests and
    // 200 clients.
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            // Kept per thread and merged once at the end, so that waiting for the mutex does not
            // disturb the load.
            std::vector<double> mine;
            std::map<std::string, int> failed;
            while (next++ < requests) {
                const auto t0 = Clock::now();
                const std::string why = OneRequest(port, request);
                // Only successful requests give a latency. Timeouts appear among the failures and
                // do not raise the percentiles.
                if (why.empty())
                    mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                else
                    failed[why]++;
            }
            std::lock_guard lock(mutex);
            result.latencyMs.insert(result.latencyMs.end(), mine.begin(), mine.end());
            for (const auto &[why, count] : failed)
                result.failures[why] += count;
        });
    }
    for (std::thread &t : threads)
        t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(result.latencyMs.begin(), result.latencyMs.end());
    return result;
}

void PrintRow(const char *name, const LoadResult &r)
{
    // The maximum is the last element of the sorted list, and the rate counts successful requests
    // only.
    std::printf("%-28s %7d %8.2f %8.2f %8.2f %8.1f %9.0f\n", name, r.Failed(), r.Percentile(50), r.Percentile(90),
                r.Percentile(99), r.latencyMs.empty() ? 0.0 : r.latencyMs.back(),
                static_cast<double>(r.latencyMs.size()) / r.seconds);
    for (const auto &[why, count] : r.failures)
        std::printf("    %6d  %s\n", count, why.c_str());
}

// Gives 0 when there is no baseline figure to divide by, for example when all its requests failed.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int clients = 200;
    int requests = 20000;
    const QStringList args = app.arguments();
    if (const auto i = args.indexOf(QStringLiteral("--clients")); i >= 0 && i + 1 < args.size())
        clients = args[i + 1].toInt();
    if (const auto i = args.indexOf(QStringLiteral("--requests")); i >= 0 && i + 1 < args.size())
        requests = args[i + 1].toInt();
    // Text that is not a number converts to 0 and ends here as well.
    if (clients <= 0 || requests <= 0)
        return 2;

    QTemporaryDir dir;
    QProcess service;
    const int servicePort = benchprocess::StartService(service, dir.filePath(QStringLiteral("data")));
    if (servicePort == 0) {
        std::fprintf(stderr, "tarnview-service did not start\n");
        return 1;
    }
    // The baseline answers what the service answers to the same request.
    const std::string text = "V2.3|http://127.0.0.1:" + std::to_string(servicePort) + "/Nubix_V2/updater/update.bin";
    httplib::Server baseline;
    // Refers to `text` from the server's threads, so the string must outlive them.
    baseline.Get(kPath, [&text](const httplib::Request &, httplib::Response &res) {
        res.set_content(text, "text/plain; charset=utf-8");
    });
    const int baselinePort = baseline.bind_to_any_port("127.0.0.1");
    std::thread baselineThread([&] { baseline.listen_after_bind(); });
    // Without this wait the first requests could arrive before the baseline serves them.
    while (!baseline.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::printf("%d clients at once, %d requests, each on a new connection (GET %s), on 127.0.0.1, %u cores\n",
                clients, requests, kPath, std::thread::hardware_concurrency());
    std::printf("%-28s %7s %8s %8s %8s %8s %9s\n", "", "failed", "p50 ms", "p90 ms", "p99 ms", "max ms", "req/s");
    RunLoad(baselinePort, 4, 200); // warm up both
    RunLoad(servicePort, 4, 200);
    // The two loads run one after the other, so they do not compete for the same cores.
    const LoadResult base = RunLoad(baselinePort, clients, requests);
    PrintRow("baseline (backlog 5)", base);
    const LoadResult ours = RunLoad(servicePort, clients, requests);
    PrintRow("tarnview-service", ours);
    // Below 1 is better for the service in the latencies, above 1 in requests per second.
    std::printf("service / baseline: p50 %.2fx, p90 %.2fx, p99 %.2fx, requests per second %.2fx; "
                "failed %d vs %d (goal: none)\n",
                Ratio(ours.Percentile(50), base.Percentile(50)), Ratio(ours.Percentile(90), base.Percentile(90)),
                Ratio(ours.Percentile(99), base.Percentile(99)),
                Ratio(static_cast<double>(ours.latencyMs.size()) / ours.seconds,
                      static_cast<double>(base.latencyMs.size()) / base.seconds),
                ours.Failed(), base.Failed());
    // Read before Stop, since the figure disappears with the process. It covers the service's
    // whole life, warm-up included.
    std::printf("service peak RSS: %.1f MiB\n", benchprocess::PeakRssMb(service.processId()));

    benchprocess::Stop(service);
    // stop ends the blocking listen call, which lets the join return.
    baseline.stop();
    baselineThread.join();
    return ours.Failed() == 0 ? 0 : 1;
}
