// SPDX-License-Identifier: GPL-3.0-or-later
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tnsvc {

namespace {

// Starts programs as children in process groups of their own and sees to it that they are ended
// and reaped. Spawn forks and hands the parent's pipe ends to a ChildProcess, whose destructor
// kills the group if the program still runs. Poll, WaitFor and Kill share pid_ and status_: once
// status_ is set, the pid is neither signalled nor waited for again. RunProgram builds on them to
// feed input, collect bounded output and obey a deadline and a cancel check on the calling thread.
// A child ended by a signal reports 128 plus its number, so SIGKILL reads as 137.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Resetting to -1 makes a second close harmless; the old number could by then belong to another
// open file.
void CloseFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

// Returns null with the error set when the path is not absolute or a pipe or the fork fails. A
// failed exec is not seen here: the child exits with 127, which arrives later as its status. The
// death signal set in the child follows the thread that called fork, so the calling thread must
// outlive the program.
std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::vector<std::string> &argv, const SpawnOptions &options,
                                                  std::string &error)
{
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        error = "no program path";
        return nullptr;
    }
    // Everything the child needs is made before fork(): after it only async-signal-safe calls.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    // -1 marks an end that was never opened, so the clean-up after a half-finished set-up closes
    // just what exists.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps these ends out of programs other threads start meanwhile; a stray copy
    // of a write end would hold back the end of file.
    if ((options.pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0)) {
        error = std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd >= 0)
                ::close(fd);
        return nullptr;
    }
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int errFile = options.stderrFile.empty()
        ? -1
        : ::open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl() took effect, and then no death signal comes; a
        // changed parent pid shows it.
        if (::getppid() != parent)
            ::_exit(127);
        // The service blocks its stop signals in every thread; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(options.pipeStdin ? in[0] : devNull, 0);
        ::dup2(options.pipeStdout ? out[1] : devNull, 1);
        ::dup2(errFile >= 0 ? errFile : devNull, 2);
        ::close_range(3, UINT_MAX, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Saved at once, since the closes below may overwrite errno.
    const int forkErrno = errno;
    // The parent must drop its copy of the child's output end, or reading the output would never
    // reach the end of file.
    for (int fd : {in[0], out[1], devNull, errFile})
        if (fd >= 0)
            ::close(fd);
    if (pid < 0) {
        error = std::strerror(forkErrno);
        for (int fd : {in[1], out[0]})
            if (fd >= 0)
                ::close(fd);
        return nullptr;
    }
    // Also from this side, so that a kill right after the start reaches the group.
    ::setpgid(pid, pid);
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->pid_ = pid;
    child->stdin_ = in[1];
    child->stdout_ = out[0];
    return child;
}

ChildProcess::~ChildProcess()
{
    // Kill() also reaps, so no zombie is left behind.
    Kill();
    CloseFd(stdin_);
    CloseFd(stdout_);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_); }

std::optional<int> ChildProcess::Poll()
{
    if (status_ || pid_ < 0)
        return status_;
    int raw = 0;
    // WNOHANG gives 0 while the child runs, which leaves status_ empty.
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_)
        status_ = StatusOf(raw);
    return status_;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds wait)
{
    // After an empty Poll() the child is not yet reaped, so its pid still names it when the pidfd
    // is opened, even if it exits in between.
    if (Poll() || pid_ < 0)
        return status_;
    // Woken by the exit itself: a pidfd turns readable when the child ends.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!Poll() && std::chrono::steady_clock::now() < until) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10); // no pidfd here (an old kernel): look again shortly
        }
        return status_;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Only an interrupted poll() comes round again; measuring against a fixed end keeps
        // signals from stretching the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR)
            break;
    }
    ::close(fd);
    return Poll();
}

void ChildProcess::Kill()
{
    // Once reaped, the number may belong to someone else: only a live group is killed.
    if (pid_ < 0 || Poll())
        return;
    ::kill(-pid_, SIGKILL);
    // This wait has no time limit; SIGKILL cannot be caught or ignored.
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = StatusOf(raw);
}

// When started is false the error says why. Otherwise timedOut or cancelled is set, or exitStatus
// holds the program's own status. Output gathered before a time-out or cancel stays in the result.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &input,
                         std::chrono::milliseconds deadline, std::size_t maxOutput,
                         const std::function<bool()> &cancelled)
{
    ProgramResult result;
    SpawnOptions options;
    options.pipeStdin = true;
    options.pipeStdout = true;
    auto child = ChildProcess::Spawn(argv, options, result.error);
    if (!child)
        return result;
    result.started = true;
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::size_t written = 0;
    // Closing at once gives the program its end of input. Otherwise writes must not block: with
    // both pipes full, each side would wait for the other.
    if (input.empty())
        child->CloseStdin();
    else
        ::fcntl(child->StdinFd(), F_SETFL, O_NONBLOCK);
    bool outputOpen = true;
    char buffer[65536];
    while (outputOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            child->Kill();
            return result;
        }
        if (cancelled && cancelled()) {
            result.cancelled = true;
            child->Kill();
            return result;
        }
        pollfd fds[2] = {{child->StdoutFd(), POLLIN, 0}, {child->StdinFd(), POLLOUT, 0}};
        const nfds_t count = child->StdinFd() >= 0 ? 2 : 1;
        // Waiting 200 ms at most lets cancelled() be asked regularly. After EINTR the revents are
        // still zero, so the pass does nothing.
        if (::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 200))) < 0 && errno != EINTR)
            break;
        // An error or hang-up also leads to a write, whose failure ends the feeding. This needs
        // SIGPIPE ignored, as main() sets it.
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(child->StdinFd(), input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size(); // the program does not read all of it
            if (written == input.size())
                child->CloseStdin();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(child->StdoutFd(), buffer, sizeof(buffer));
            // Output beyond the limit is read and dropped, so the program never stalls on a full
            // pipe. With a limit of 100000 and 65536 bytes held, a full buffer adds 34464.
            if (n > 0 && result.output.size() < maxOutput)
                result.output.append(buffer, std::min(static_cast<std::size_t>(n), maxOutput - result.output.size()));
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                outputOpen = false;
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // The output has ended; the exit follows at once, unless the program hangs on.
    std::optional<int> status;
    const auto waitUntil = std::chrono::steady_clock::now() + std::max(left, std::chrono::milliseconds(0));
    // Slices of 100 ms leave room for the cancel check. The wait comes before the time test, so a
    // program whose output ends right at the deadline still gets one slice to exit.
    while (!(status = child->WaitFor(std::chrono::milliseconds(100)))) {
        if (std::chrono::steady_clock::now() >= waitUntil)
            break;
        if (cancelled && cancelled()) {
            result.cancelled = true;
            child->Kill();
            return result;
        }
    }
    if (!status) {
        result.timedOut = true;
        child->Kill();
        return result;
    }
    result.exitStatus = *status;
    return result;
}

// Takes the first match in PATH order, or returns an empty string, which Spawn refuses.
std::string FindProgram(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        // Empty and relative entries are skipped, so a match is an absolute path, as Spawn
        // demands.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string::npos)
            break;
        rest.erase(0, colon + 1);
    }
    return {};
}

std::string OwnFolder()
{
    char buffer[PATH_MAX];
    // readlink() adds no terminator, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return ".";
    std::string path(buffer, static_cast<std::size_t>(n));
    // "/opt/x/app" gives "/opt/x".
    return path.substr(0, path.rfind('/'));
}

} // namespace tnsvc
