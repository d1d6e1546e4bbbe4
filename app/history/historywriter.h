// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/workqueue.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace tarnview {

class HistoryStore;

// The history's writes, off the UI thread: every commit waits for the disk
// (the file is synced on each one), which on a busy or slow disk takes
// longer than a frame. Writes land in the order they were asked for; each
// `landed` then runs on this object's thread with what the store's method of
// the same name returned, and reads of `reader` from then on see the write.
// Nothing asked for is lost: the destructor (and finish()) wait until every
// write is on disk.
//
// Writes go to the file `reader` has open, through a connection of the
// writer's own on its worker thread. While `reader` is not open, or holds a
// private in-memory history (tests), they go to `reader` itself at once;
// `landed` still runs from the event loop.
class HistoryWriter : public QObject {
    Q_OBJECT
public:
    explicit HistoryWriter(HistoryStore &reader, QObject *parent = nullptr);
    ~HistoryWriter() override;

    void SaveDB(const QString &name, const QString &playedUrl, std::function<void(bool added)> landed = {});
    void Rename(qint64 id, const QString &newName, std::function<void(bool renamed)> landed = {});
    void Delete(qint64 id, std::function<void(bool deleted)> landed = {});
    void Clear(std::function<void(int removed)> landed = {});

    // Returns once every write asked for so far is on disk.
    void finish();

private:
    using Write = std::function<int(HistoryStore &)>;
    void write(Write write, std::function<void(int)> landed);
    // The worker's own connection to the reader's file (worker thread only).
    HistoryStore &ownStore(const QString &path, const QString &serviceBase);

    HistoryStore &m_reader;
    std::unique_ptr<HistoryStore> m_store; // worker thread only
    WorkQueue m_queue;                     // goes first: its worker uses m_store
};

} // namespace tarnview
