// SPDX-License-Identifier: GPL-3.0-or-later
#include "filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tnsvc {

// Turns inotify events into one-shot callbacks on a single thread. WakeOnChange files a waiter
// under its key and counts it against its watch descriptor; Run polls, takes out the waiters an
// event matches and calls them; DropLocked ends a watch with its last waiter. One mutex guards
// both maps, which must stay in step. The destructor signals quit and joins the thread before it
// closes the descriptors that thread polls.
struct FileWatch::Impl {
    int notify = -1;
    int quit = -1;
    std::mutex mutex;
    struct Waiter {
        int wd;
        std::function<void()> wake;
    };
    std::map<const void *, Waiter> waiters;
    std::map<int, int> users; // watch descriptor -> waiters on it
    std::thread thread;

    // With the lock held.
    void DropLocked(std::map<const void *, Waiter>::iterator it)
    {
        const int wd = it->second.wd;
        waiters.erase(it);
        if (--users[wd] <= 0) {
            users.erase(wd);
            inotify_rm_watch(notify, wd);
        }
    }

    void Run()
    {
        alignas(inotify_event) char events[4096];
        for (;;) {
            pollfd fds[2] = {{notify, POLLIN, 0}, {quit, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            std::vector<std::function<void()>> woken;
            {
                std::lock_guard lock(mutex);
                // The descriptor is non-blocking, so this loop ends once the queue is empty; a
                // blocking read here would hold the lock and stall callers.
                for (ssize_t got; (got = ::read(notify, events, sizeof(events))) > 0;) {
                    for (char *at = events; at < events + got;) {
                        const auto *e = reinterpret_cast<const inotify_event *>(at);
                        at += sizeof(inotify_event) + e->len;
                        if (e->mask & IN_IGNORED) {
                            users.erase(e->wd); // the file went: its watch went with it
                        }
                        for (auto it = waiters.begin(); it != waiters.end();) {
                            if (it->second.wd != e->wd) {
                                ++it;
                                continue;
                            }
                            woken.push_back(std::move(it->second.wake));
                            auto next = std::next(it);
                            // The kernel has already removed this watch, so the waiter is erased
                            // without DropLocked, which would count down again and remove a dead
                            // watch.
                            if (e->mask & IN_IGNORED)
                                waiters.erase(it);
                            else
                                DropLocked(it);
                            it = next;
                        }
                    }
                }
            }
            // Called after the lock is released, so a wake may register again through WakeOnChange
            // without deadlock.
            for (auto &w : woken)
                w();
        }
    }
};

FileWatch &FileWatch::Instance()
{
    static FileWatch watch;
    return watch;
}

FileWatch::FileWatch() : d(new Impl)
{
    d->notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    d->quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->notify >= 0 && d->quit >= 0)
        d->thread = std::thread([this] { d->Run(); });
}

FileWatch::~FileWatch()
{
    if (d->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(d->quit, &one, sizeof(one));
        d->thread.join();
    }
    if (d->notify >= 0)
        ::close(d->notify);
    if (d->quit >= 0)
        ::close(d->quit);
    delete d;
}

bool FileWatch::WakeOnChange(const std::string &path, const void *key, std::function<void()> wake)
{
    if (!d->thread.joinable())
        return false;
    std::lock_guard lock(d->mutex);
    // The old registration goes first, so when the new watch fails the key is left with none.
    if (auto it = d->waiters.find(key); it != d->waiters.end())
        d->DropLocked(it);
    // inotify gives the same descriptor for a file already watched, so two keys on one file share
    // it with a count of 2, and the watch outlives the first to leave.
    const int wd = ::inotify_add_watch(d->notify, path.c_str(),
                                       IN_MODIFY | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
    if (wd < 0)
        return false;
    d->users[wd]++;
    d->waiters.emplace(key, Impl::Waiter{wd, std::move(wake)});
    return true;
}

void FileWatch::Forget(const void *key)
{
    std::lock_guard lock(d->mutex);
    if (auto it = d->waiters.find(key); it != d->waiters.end())
        d->DropLocked(it);
}

} // namespace tnsvc
