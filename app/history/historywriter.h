// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/workqueue.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QTimer;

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
//
// A write the file does not take (a full disk, a file gone or made
// read-only) is not lost: it is kept, with every write asked for after it,
// and they are tried again in their order before the next write and every
// half minute, and once more at the end. Its `landed` runs at once with a
// failed answer; writeFailed() says so once, until a write lands again, and
// keptWritesLanded() tells when kept writes have reached the file.
class HistoryWriter : public QObject {
    Q_OBJECT
public:
    explicit HistoryWriter(HistoryStore &reader, QObject *parent = nullptr);
    ~HistoryWriter() override;

    void SaveDB(const QString &name, const QString &playedUrl, std::function<void(bool added)> landed = {});
    void Rename(qint64 id, const QString &newName, std::function<void(bool renamed)> landed = {});
    void Delete(qint64 id, std::function<void(bool deleted)> landed = {});
    void Clear(std::function<void(int removed)> landed = {});

    // Returns once every write asked for so far has been tried (kept
    // writes included).
    void finish();

signals:
    // Writes stopped reaching the file: `reason` is the text for the user.
    void writeFailed(const QString &reason);
    // Writes kept after a failure are in the file now.
    void keptWritesLanded();

private:
    using Write = std::function<int(HistoryStore &)>;
    // What a turn of the worker came to.
    struct Outcome {
        int result = 0;       // the asked-for write's answer (0 when it was kept)
        int error = 0;        // why writes are kept, as the database says it; 0: none are
        int keptLanded = 0;   // kept writes that reached the file in this turn
    };
    void write(Write write, std::function<void(int)> landed);
    void queueTurn(Write write, std::function<void(int)> landed);
    void settle(const Outcome &outcome);
    // Worker thread: the kept writes, then `write` (none: a retry only).
    Outcome turn(const Write &write, const QString &path, const QString &serviceBase);
    // The worker's own connection to the reader's file (worker thread only).
    HistoryStore &ownStore(const QString &path, const QString &serviceBase);

    HistoryStore &m_reader;
    std::unique_ptr<HistoryStore> m_store; // worker thread only
    std::deque<Write> m_kept;              // worker thread only
    bool m_failureTold = false;
    QTimer *m_retry = nullptr;
    WorkQueue m_queue; // goes first: its worker uses m_store and m_kept
};

// The text for the user when history writes fail with the database's result
// code `error`.
QString HistoryWriteFailureText(int error);

} // namespace tarnview
