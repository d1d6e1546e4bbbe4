// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tnsvc::http {

// At most `size` threads for request handlers and for pulling streaming bodies. Tasks queue
// when every thread is busy; a task must therefore not wait on another request (streaming
// answers and answers that wait for their data park outside the pool instead). Threads start
// when work comes and none is idle, and end after `idleTimeout` without work.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t size, std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // The pool size for this machine: two threads a core, at least eight (handlers that probe
    // a source wait on it for seconds).
    static std::size_t DefaultSize();

    void Post(std::function<void()> task);
    // Waits until every posted task has run and ends the threads; Post() then does nothing.
    void Join();

    // Threads running now, and the most that ever ran at once.
    std::size_t Threads() const;
    std::size_t MostThreads() const;

private:
    void WorkerLoop();
    void JoinExited();

    const std::size_t size_;
    const std::chrono::milliseconds idleTimeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> exited_; // threads that ended, still to be joined
    std::size_t idle_ = 0;
    std::size_t most_ = 0;
    bool joining_ = false;
    std::condition_variable allGone_;
};

} // namespace tnsvc::http
