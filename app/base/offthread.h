// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnview {

namespace detail {

// Ties a piece of work on a worker thread to the object that waits for it:
// when that object goes first, the work is told to stop and its answer is
// dropped.
struct OffThreadLink {
    std::mutex lock;
    QObject *receiver = nullptr; // lives on the waiting object's thread
    std::atomic<bool> cancelled{false};
};

class OffThreadReceiver : public QObject {
public:
    OffThreadReceiver(std::shared_ptr<OffThreadLink> link, QObject *context)
        : QObject(context), m_link(std::move(link))
    {
        m_link->receiver = this;
    }
    ~OffThreadReceiver() override
    {
        m_link->cancelled = true;
        const std::lock_guard guard(m_link->lock);
        m_link->receiver = nullptr;
    }

private:
    std::shared_ptr<OffThreadLink> m_link;
};

} // namespace detail

// Runs `work` on a thread of Qt's pool and then `done` with its result on the
// thread of `context`, from that thread's event loop. When `context` is
// destroyed first, `done` never runs and the flag handed to `work` turns true
// (long work should look at it and give up). The calling thread never waits.
template <typename T>
void RunOffThread(QObject *context, std::function<T(const std::atomic<bool> &cancelled)> work,
                  std::function<void(T)> done)
{
    auto link = std::make_shared<detail::OffThreadLink>();
    new detail::OffThreadReceiver(link, context);
    QThreadPool::globalInstance()->start([link, work = std::move(work), done = std::move(done)]() mutable {
        T result = work(link->cancelled);
        const std::lock_guard guard(link->lock);
        if (!link->receiver)
            return;
        QObject *receiver = link->receiver;
        QMetaObject::invokeMethod(
            receiver,
            [receiver, result = std::move(result), done = std::move(done)]() mutable {
                receiver->deleteLater();
                done(std::move(result));
            },
            Qt::QueuedConnection);
    });
}

} // namespace tarnview
