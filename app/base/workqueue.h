// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace tarnview {

// Work that must not hold the UI thread but must keep its order (writes to
// a file, say): each piece runs on the queue's one worker thread, after every
// piece given before it, and its `done` runs afterwards on the thread of this
// object, from its event loop. Nothing given is ever dropped: the destructor
// waits until every piece given so far has run (their `done` then no longer
// run). Pieces must not touch objects that may go before the queue.
class WorkQueue : public QObject {
    Q_OBJECT
public:
    explicit WorkQueue(QObject *parent = nullptr);
    ~WorkQueue() override;
    WorkQueue(const WorkQueue &) = delete;
    WorkQueue &operator=(const WorkQueue &) = delete;

    // Queues `work`; returns at once.
    template <typename T>
    void run(std::function<T()> work, std::function<void(T)> done = {})
    {
        post([work = std::move(work), done = std::move(done)]() -> Delivery {
            T result = work();
            if (!done)
                return {};
            return [done, result = std::move(result)] { done(result); };
        });
    }

    // Returns once every piece given so far has run (blocking: for the end
    // of a window or of the program, when nothing given may be lost). Their
    // `done` still come from the event loop.
    void finish();

private:
    using Delivery = std::function<void()>;
    using Piece = std::function<Delivery()>;

    void post(Piece piece);
    void workLoop();
    void deliver();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Piece> m_pending;
    std::deque<Delivery> m_finished;
    bool m_running = false; // a piece is on the worker right now
    bool m_stopping = false;
    // Started with the first piece. A QThread: pieces may use Qt classes
    // that need one (QProcess, say).
    std::unique_ptr<QThread> m_worker;
};

} // namespace tarnview
