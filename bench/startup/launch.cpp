// SPDX-License-Identifier: GPL-3.0-or-later
// Starts a program and reports how long it took to become ready, timed the
// same way whatever the program is: from just before the fork to the moment
// a top-level X window gets an exact title (--title), or the program prints a
// line that starts with a prefix (--line).
//
//   bench_launch (--title TEXT | --line PREFIX) [--timeout MS] [--keep]
//                [--graceful] [--log FILE] -- PROGRAM [ARGS...]
//
// Prints "ready <ms> <pid>" once ready; "timeout" (exit 1) or "exited"
// (exit 2) otherwise. The program runs in its own process group, with
// TARNVIEW_BENCH_T0 set to the launch time (CLOCK_REALTIME ns). The whole
// group is ended (SIGTERM, then SIGKILL after 5 s) and reaped before
// bench_launch exits, so the next launch starts clean: at once, or with
// --keep when bench_launch gets SIGTERM or SIGINT (the program stays up for
// idle measurements in the meantime; its pid is the group id).
// --graceful first asks the program to end as a user would and waits up to
// 10 s for it: a close request (WM_DELETE_WINDOW) to the window that got the
// title, or SIGTERM to the program alone in --line mode. A program that ends
// this way keeps what it stores on exit (the browser profile's cookies).
// In --line mode the program's output lines are copied to the log.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    std::string title;
    std::string linePrefix;
    long timeoutMs = 30000;
    bool keep = false;
    bool graceful = false;
    std::string log = "/dev/null";
    std::vector<char *> argv;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: bench_launch (--title TEXT | --line PREFIX) [--timeout MS] [--keep] [--graceful] "
                 "[--log FILE] -- PROGRAM [ARGS...]\n");
    std::exit(64);
}

Options parse(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--title")
            o.title = value();
        else if (a == "--line")
            o.linePrefix = value();
        else if (a == "--timeout")
            o.timeoutMs = std::strtol(value().c_str(), nullptr, 10);
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--graceful")
            o.graceful = true;
        else if (a == "--log")
            o.log = value();
        else if (a == "--") {
            ++i;
            break;
        } else
            usage();
    }
    for (; i < argc; ++i)
        o.argv.push_back(argv[i]);
    o.argv.push_back(nullptr);
    if (o.argv.size() < 2 || o.title.empty() == o.linePrefix.empty() || o.timeoutMs <= 0)
        usage();
    return o;
}

long long nowNs(clockid_t clock)
{
    timespec ts {};
    ::clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Windows come and go while we look at them; a vanished one is no error.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}

class TitleWatch {
public:
    bool open()
    {
        m_dpy = XOpenDisplay(nullptr);
        if (!m_dpy)
            return false;
        XSetErrorHandler(ignoreXErrors);
        m_netWmName = XInternAtom(m_dpy, "_NET_WM_NAME", False);
        m_wmProtocols = XInternAtom(m_dpy, "WM_PROTOCOLS", False);
        m_wmDelete = XInternAtom(m_dpy, "WM_DELETE_WINDOW", False);
        m_utf8 = XInternAtom(m_dpy, "UTF8_STRING", False);
        // Every window created from now on is announced on the root.
        XSelectInput(m_dpy, DefaultRootWindow(m_dpy), SubstructureNotifyMask);
        XSync(m_dpy, False);
        return true;
    }
    int fd() const { return m_dpy ? ConnectionNumber(m_dpy) : -1; }
    void drain()
    {
        while (m_dpy && XPending(m_dpy)) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
        }
    }
    // Asks the window that got the title to close, as a window manager does.
    bool requestClose()
    {
        if (!m_dpy || m_matched == None)
            return false;
        XEvent ev {};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = m_matched;
        ev.xclient.message_type = m_wmProtocols;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(m_wmDelete);
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_dpy, m_matched, False, NoEventMask, &ev);
        XSync(m_dpy, False);
        return true;
    }
    void close()
    {
        if (m_dpy)
            XCloseDisplay(m_dpy);
        m_dpy = nullptr;
    }

    // Handles pending events; true once a window has the title.
    bool poll(const std::string &title)
    {
        while (XPending(m_dpy)) {
            XEvent ev;
            XNextEvent(m_dpy, &ev);
            if (ev.type == CreateNotify) {
                const Window w = ev.xcreatewindow.window;
                XSelectInput(m_dpy, w, PropertyChangeMask);
                XSync(m_dpy, False);
                // The title may have been set before we listened.
                if (hasTitle(w, title)) {
                    m_matched = w;
                    return true;
                }
            } else if (ev.type == PropertyNotify
                       && (ev.xproperty.atom == m_netWmName || ev.xproperty.atom == XA_WM_NAME)) {
                if (hasTitle(ev.xproperty.window, title)) {
                    m_matched = ev.xproperty.window;
                    return true;
                }
            }
        }
        return false;
    }

private:
    bool hasTitle(Window w, const std::string &title)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        bool match = false;
        if (XGetWindowProperty(m_dpy, w, m_netWmName, 0, 4096, False, m_utf8, &type, &format, &count, &after,
                               &data)
                == Success
            && data) {
            match = type == m_utf8 && format == 8
                && std::string(reinterpret_cast<const char *>(data), count) == title;
            XFree(data);
            if (match)
                return true;
        }
        XTextProperty text {};
        if (XGetWMName(m_dpy, w, &text) && text.value) {
            match = text.encoding == XA_STRING && text.format == 8
                && std::string(reinterpret_cast<const char *>(text.value), text.nitems) == title;
            XFree(text.value);
        }
        return match;
    }

    Display *m_dpy = nullptr;
    Atom m_netWmName = None;
    Atom m_utf8 = None;
    Atom m_wmProtocols = None;
    Atom m_wmDelete = None;
    Window m_matched = None;
};

volatile sig_atomic_t g_stop = 0;

void requestStop(int)
{
    g_stop = 1;
}

// Waits up to `ms` for the program (the group leader) to end by itself.
bool awaitExit(pid_t pid, long ms)
{
    const long long deadline = nowNs(CLOCK_MONOTONIC) + ms * 1000000LL;
    while (nowNs(CLOCK_MONOTONIC) < deadline) {
        pid_t done;
        while ((done = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            if (done == pid)
                return true;
        }
        ::usleep(10000);
    }
    return false;
}

// Ends the program's process group and reaps everything that was ours.
void endGroup(pid_t pgid)
{
    ::kill(-pgid, SIGTERM);
    const long long deadline = nowNs(CLOCK_MONOTONIC) + 5000000000LL;
    bool killed = false;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (::kill(-pgid, 0) != 0 && errno == ESRCH)
            break;
        if (!killed && nowNs(CLOCK_MONOTONIC) > deadline) {
            ::kill(-pgid, SIGKILL);
            killed = true;
        }
        ::usleep(10000);
    }
    // Orphans that left the group still come to us as the subreaper.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Waits, costing nothing, until we are told to stop; keeps the program's
// standard output and our X connection drained meanwhile. False when the
// program ended by itself in the meantime.
bool keepUntilStopped(pid_t pid, int output, TitleWatch &watch)
{
    struct sigaction sa {};
    sa.sa_handler = requestStop;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    bool running = true;
    while (!g_stop) {
        pollfd fds[2] {};
        fds[0].fd = output;
        fds[0].events = POLLIN;
        fds[1].fd = watch.fd();
        fds[1].events = POLLIN;
        if (::poll(fds, 2, 1000) > 0 && output >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            if (::read(output, buf, sizeof buf) <= 0)
                output = -1;
        }
        watch.drain();
        pid_t done;
        while ((done = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
            if (done == pid)
                running = false;
        }
    }
    return running;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parse(argc, argv);
    // Descendants orphaned by the program's end are reparented to us, so
    // that they can be reaped and counted as gone.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    TitleWatch watch;
    if (!o.title.empty() && !watch.open()) {
        std::fprintf(stderr, "bench_launch: cannot open the X display\n");
        return 3;
    }
    int out[2] = {-1, -1};
    if (!o.linePrefix.empty() && ::pipe2(out, O_CLOEXEC) != 0) {
        std::perror("bench_launch: pipe");
        return 3;
    }

    const long long t0 = nowNs(CLOCK_REALTIME);
    const long long start = nowNs(CLOCK_MONOTONIC);
    const std::string t0Text = std::to_string(t0);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("bench_launch: fork");
        return 3;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::setenv("TARNVIEW_BENCH_T0", t0Text.c_str(), 1);
        const int log = ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (log >= 0) {
            ::dup2(log, STDERR_FILENO);
            ::dup2(out[1] >= 0 ? out[1] : log, STDOUT_FILENO);
        }
        ::execv(o.argv[0], o.argv.data());
        std::_Exit(127);
    }
    ::setpgid(pid, pid);
    if (out[1] >= 0)
        ::close(out[1]);
    const int log = o.linePrefix.empty() ? -1 : ::open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    std::string pending;
    bool outputClosed = false;
    int status = 0;
    for (;;) {
        const long long elapsed = (nowNs(CLOCK_MONOTONIC) - start) / 1000000;
        if (elapsed > o.timeoutMs) {
            std::printf("timeout %d\n", pid);
            endGroup(pid);
            return 1;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::printf("exited %d status %d\n", pid, status);
            endGroup(pid);
            return 2;
        }
        pollfd fds[1] {};
        fds[0].fd = o.title.empty() ? (outputClosed ? -1 : out[0]) : watch.fd();
        fds[0].events = POLLIN;
        bool ready = false;
        if (!o.title.empty() && watch.poll(o.title)) {
            ready = true;
        } else if (::poll(fds, 1, 20) > 0) {
            if (!o.title.empty()) {
                ready = watch.poll(o.title);
            } else {
                char buf[4096];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0)
                    outputClosed = true; // its end is seen by waitpid
                else {
                    pending.append(buf, static_cast<size_t>(n));
                    size_t eol;
                    while (!ready && (eol = pending.find('\n')) != std::string::npos) {
                        ready = pending.compare(0, o.linePrefix.size(), o.linePrefix) == 0;
                        if (log >= 0)
                            (void)!::write(log, pending.data(), eol + 1);
                        pending.erase(0, eol + 1);
                    }
                }
            }
        }
        if (ready) {
            const double ms = static_cast<double>(nowNs(CLOCK_MONOTONIC) - start) / 1e6;
            std::printf("ready %.1f %d\n", ms, pid);
            std::fflush(stdout);
            bool running = true;
            if (o.keep)
                running = keepUntilStopped(pid, out[0] >= 0 && !outputClosed ? out[0] : -1, watch);
            if (o.graceful && running) {
                const bool asked = o.title.empty() ? ::kill(pid, SIGTERM) == 0 : watch.requestClose();
                if (asked && !awaitExit(pid, 10000))
                    std::fprintf(stderr, "bench_launch: %d did not end within 10 s of the close request\n", pid);
            }
            watch.close();
            endGroup(pid);
            return 0;
        }
    }
}
