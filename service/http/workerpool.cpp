// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/workerpool.h"

#include <algorithm>

namespace tnsvc::http {

// Runs posted tasks in order of arrival on threads started on demand, with one mutex guarding the
// queue, the thread map and the counters. Post() queues a task and either wakes a worker or starts
// one. A worker that ends leaves its id in exited_, and a later Post() or Join() joins it.
WorkerPool::WorkerPool(std::size_t size, std::chrono::milliseconds idleTimeout)
    : size_(std::max<std::size_t>(1, size)), idleTimeout_(idleTimeout)
{
}

WorkerPool::~WorkerPool() { Join(); }

std::size_t WorkerPool::DefaultSize()
{
    // hardware_concurrency() may return 0, which counts as 1 and gives 8; 16 gives 32.
    return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

void WorkerPool::Post(std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    if (joining_)
        return;
    tasks_.push_back(std::move(task));
    JoinExited();
    // idle_ still counts a notified worker until it reacquires the lock, so it is compared with
    // the whole queue: one idle worker and two queued tasks start another thread.
    if (idle_ >= tasks_.size() || threads_.size() >= size_) {
        wake_.notify_one();
        return;
    }
    std::thread t([this] { WorkerLoop(); });
    const std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
    most_ = std::max(most_, threads_.size());
}

// Called with the lock held. An exited thread no longer needs the lock, so joining it
// here cannot deadlock.
void WorkerPool::JoinExited()
{
    for (const std::thread::id id : exited_) {
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            it->second.join();
            threads_.erase(it);
        }
    }
    exited_.clear();
}

void WorkerPool::WorkerLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (joining_)
                break;
            ++idle_;
            const bool woken = wake_.wait_for(lock, idleTimeout_, [this] { return !tasks_.empty() || joining_; });
            --idle_;
            if (!woken)
                break; // idle for too long
            continue;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Released so that other workers can run and the task itself may call Post().
        lock.unlock();
        task();
        task = nullptr; // what the task held goes before the next one starts
        lock.lock();
    }
    exited_.push_back(std::this_thread::get_id());
    allGone_.notify_all();
}

void WorkerPool::Join()
{
    std::unique_lock lock(mutex_);
    joining_ = true;
    wake_.notify_all();
    // Workers drain the queue before they exit, so a task calling Join() would wait for itself
    // forever.
    allGone_.wait(lock, [this] { return exited_.size() == threads_.size(); });
    JoinExited();
}

std::size_t WorkerPool::Threads() const
{
    std::lock_guard lock(mutex_);
    return threads_.size() - exited_.size();
}

std::size_t WorkerPool::MostThreads() const
{
    std::lock_guard lock(mutex_);
    return most_;
}

} // namespace tnsvc::http
