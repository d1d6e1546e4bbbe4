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

// Threads for request handlers. A task never waits for a free thread: when none is idle a
// new one starts (a stream holds its thread for as long as the browser reads). Threads
// that stay idle for `idleTimeout` end.
class WorkerPool {
public:
    explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void Post(std::function<void()> task);
    // Waits until every posted task has run and ends the threads; Post() then does nothing.
    void Join();

    std::size_t ThreadCount() const;

private:
    void WorkerLoop();
    void JoinExited();

    const std::chrono::milliseconds idleTimeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::map<std::thread::id, std::thread> threads_;
    std::vector<std::thread::id> exited_; // threads that ended, still to be joined
    std::size_t idle_ = 0;
    bool joining_ = false;
    std::condition_variable allGone_;
};

} // namespace tnsvc::http
