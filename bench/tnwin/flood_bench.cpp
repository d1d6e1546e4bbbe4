// SPDX-License-Identifier: GPL-3.0-or-later
// How long a window message to another process takes while a flood of idle
// connections (same user) keeps the owner's socket busy, against the same
// messages without the flood, in one run.
//
//   flood_bench [idle connections] [messages]
//
// Messages are sent one a millisecond. The owner is a forked child that serves its socket from a poll loop, as
// an event loop would. A flooder thread keeps the given number of
// connections open that never finish a request (half send nothing, half
// stop inside the frame) and replaces each one the owner drops.
#include "tnwin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The owner: one text box, served until the parent closes the pipe.
[[noreturn]] void runOwner(int toParent, int fromParent)
{
    const tnw_handle box = tnw_register("TarnviewTextBox", 0, nullptr, nullptr);
    if (box <= 0 || tnw_listen_fd() < 0 || ::write(toParent, &box, sizeof box) != sizeof box)
        ::_exit(1);
    for (;;) {
        pollfd fds[2] = {{tnw_listen_fd(), POLLIN, 0}, {fromParent, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            std::exit(0); // through the layer's clean-up, which removes the socket
        if (fds[0].revents)
            tnw_dispatch();
    }
}

int connectIdle(const sockaddr_un &addr)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Keeps `count` idle connections open until `stop`.
void flood(const sockaddr_un &addr, size_t count, const std::atomic<bool> &stop, std::atomic<long> &opened)
{
    const char unfinished[] = {64, 0, 0, 0, 'T', 'N', 'W', '1'}; // promises 64 bytes, sends 4
    std::vector<pollfd> fds;
    while (!stop) {
        while (fds.size() < count && !stop) {
            const int fd = connectIdle(addr);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1)); // backlog full
                break;
            }
            if (opened++ % 2)
                (void)!::send(fd, unfinished, sizeof unfinished, MSG_NOSIGNAL);
            fds.push_back({fd, POLLIN, 0});
        }
        // Replace what the owner hung up on.
        if (::poll(fds.data(), fds.size(), 5) > 0) {
            for (pollfd &p : fds)
                if (p.revents) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            fds.erase(std::remove_if(fds.begin(), fds.end(), [](const pollfd &p) { return p.fd < 0; }), fds.end());
        }
    }
    for (pollfd &p : fds)
        ::close(p.fd);
}

struct Times {
    double median = 0, p99 = 0, max = 0;
    int failures = 0;
};

Times timeSends(tnw_handle box, int messages)
{
    std::vector<double> ms;
    Times t;
    for (int i = 0; i < messages; ++i) {
        const auto start = Clock::now();
        if (int rc = tnw_send(box, TNW_SETSEL, 0, -1, nullptr, 5000); rc != TNW_OK) {
            ++t.failures;
            std::fprintf(stderr, "flood_bench: message %d failed (%d)\n", i, rc);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Paced, so that the flood lasts over several of the owner's
        // clean-ups of idle peers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::sort(ms.begin(), ms.end());
    t.median = ms[ms.size() / 2];
    t.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    t.max = ms.back();
    return t;
}

void print(const char *what, const Times &t)
{
    std::printf("%-28s median %8.3f ms   p99 %8.3f ms   max %8.3f ms   failed %d\n", what, t.median, t.p99, t.max,
                t.failures);
}

} // namespace

int main(int argc, char **argv)
{
    const size_t idle = argc > 1 ? size_t(std::atoi(argv[1])) : 300;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (idle == 0 || messages <= 0) {
        std::fprintf(stderr, "usage: flood_bench [idle connections] [messages]\n");
        return 2;
    }
    char runtime[] = "/tmp/tnwin-bench-XXXXXX";
    if (!::mkdtemp(runtime))
        return 1;
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);

    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0)
        return 1;
    const pid_t owner = ::fork();
    if (owner == 0) {
        ::close(up[0]);
        ::close(down[1]);
        runOwner(up[1], down[0]);
    }
    ::close(up[1]);
    ::close(down[0]);
    tnw_handle box = 0;
    if (::read(up[0], &box, sizeof box) != sizeof box) {
        std::fprintf(stderr, "flood_bench: the owner did not start\n");
        return 1;
    }
    char path[108];
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (tnw_socket_path(box / 256, path, sizeof path) != 0)
        return 1;
    std::memcpy(addr.sun_path, path, std::strlen(path));

    timeSends(box, 20); // warm-up
    const Times quiet = timeSends(box, messages);

    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread flooder(flood, std::cref(addr), idle, std::cref(stop), std::ref(opened));
    while (opened < long(idle)) // the flood is up before the first message
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto floodStart = Clock::now();
    const Times flooded = timeSends(box, messages);
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
    stop = true;
    flooder.join();

    std::printf("%d messages to another process, %zu idle connections of the same user kept open\n", messages, idle);
    print("without a flood", quiet);
    print("during the flood", flooded);
    std::printf("idle connections opened during the flood: %ld in %.2f s\n", opened.load(), floodSeconds);
    std::printf("median during the flood / without: %.2fx\n", flooded.median / quiet.median);

    ::close(down[1]);
    ::waitpid(owner, nullptr, 0);
    ::rmdir((std::string(runtime) + "/tarnview-wm").c_str());
    ::rmdir(runtime);
    return quiet.failures + flooded.failures == 0 ? 0 : 1;
}
