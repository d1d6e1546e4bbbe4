// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/workqueue.h"

#include <QThread>

namespace tarnview {

WorkQueue::WorkQueue(QObject *parent) : QObject(parent) {}

WorkQueue::~WorkQueue()
{
    {
        const std::lock_guard guard(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_worker)
        m_worker->wait(); // it runs what is pending first
}

void WorkQueue::post(Piece piece)
{
    {
        const std::lock_guard guard(m_lock);
        m_pending.push_back(std::move(piece));
        if (!m_worker) {
            m_worker.reset(QThread::create([this] { workLoop(); }));
            m_worker->setObjectName(QStringLiteral("WorkQueue"));
            m_worker->start();
        }
    }
    m_changed.notify_all();
}

void WorkQueue::finish()
{
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [this] { return m_pending.empty() && !m_running; });
}

void WorkQueue::workLoop()
{
    std::unique_lock guard(m_lock);
    for (;;) {
        m_changed.wait(guard, [this] { return !m_pending.empty() || m_stopping; });
        if (m_pending.empty())
            return; // stopping, and nothing left to do
        Piece piece = std::move(m_pending.front());
        m_pending.pop_front();
        m_running = true;
        guard.unlock();
        Delivery delivery = piece();
        guard.lock();
        m_running = false;
        if (delivery) {
            const bool first = m_finished.empty();
            m_finished.push_back(std::move(delivery));
            // One call delivers everything finished by then. This object
            // outlives the worker, and a call still queued when it goes is
            // dropped with it.
            if (first)
                QMetaObject::invokeMethod(this, &WorkQueue::deliver, Qt::QueuedConnection);
        }
        m_changed.notify_all();
    }
}

void WorkQueue::deliver()
{
    std::deque<Delivery> finished;
    {
        const std::lock_guard guard(m_lock);
        finished.swap(m_finished);
    }
    for (Delivery &delivery : finished)
        delivery();
}

} // namespace tarnview
