// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tnsvc {

// How a child's standard streams are connected. Everything not asked for is /dev/null.
struct SpawnOptions {
    bool pipeStdin = false;
    bool pipeStdout = false;
    std::string stderrFile; // appended to; empty = /dev/null
};

// A program started without a shell, in a process group of its own, so that it and
// everything it starts can be ended at once. The child is killed when the thread that
// spawned it ends (or the whole service dies), so spawn from the thread that waits for it.
class ChildProcess {
public:
    // `argv[0]` is the program's full path. Nothing on failure, with a message in `error`.
    static std::unique_ptr<ChildProcess> Spawn(const std::vector<std::string> &argv, const SpawnOptions &options,
                                               std::string &error);
    ~ChildProcess(); // kills the group and reaps the child
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t Pid() const { return pid_; }
    int StdinFd() const { return stdin_; }
    int StdoutFd() const { return stdout_; }
    void CloseStdin();

    // The exit status once the child has ended (128 + signal for a killed one), else nothing.
    std::optional<int> Poll();
    // Waits up to `wait` for the end.
    std::optional<int> WaitFor(std::chrono::milliseconds wait);
    // SIGKILL to the whole group, then reaps the child.
    void Kill();

private:
    ChildProcess() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::optional<int> status_;
};

// Runs a program to its end: `input` goes to its standard input, at most `maxOutput` bytes of
// its standard output are kept. Killed at the deadline, or as soon as `cancelled` (when
// given) turns true.
struct ProgramResult {
    bool started = false;
    bool timedOut = false;
    bool cancelled = false;
    int exitStatus = -1;
    std::string output;
    std::string error; // why it could not start
};
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &input,
                         std::chrono::milliseconds deadline, std::size_t maxOutput,
                         const std::function<bool()> &cancelled = {});

// The full path of `name` in PATH, or empty.
std::string FindProgram(const std::string &name);
// The folder of the running executable.
std::string OwnFolder();

} // namespace tnsvc
