// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historywriter.h"

#include "base/logging.h"
#include "history/historystore.h"

namespace tarnview {
namespace {

std::function<void(int)> asBool(std::function<void(bool)> landed)
{
    if (!landed)
        return {};
    return [landed = std::move(landed)](int result) { landed(result != 0); };
}

} // namespace

HistoryWriter::HistoryWriter(HistoryStore &reader, QObject *parent) : QObject(parent), m_reader(reader) {}

HistoryWriter::~HistoryWriter()
{
    // The connection is closed on the thread that used it, after the last write.
    m_queue.run<bool>([this] {
        m_store.reset();
        return true;
    });
    m_queue.finish();
}

void HistoryWriter::finish()
{
    m_queue.finish();
}

HistoryStore &HistoryWriter::ownStore(const QString &path, const QString &serviceBase)
{
    if (!m_store || !m_store->isOpen()) {
        // A connection that could not be opened is tried again with the next
        // write; this one then fails like any other write the store refuses.
        m_store = std::make_unique<HistoryStore>(serviceBase);
        if (m_store->open(path) != HistoryStore::OpenResult::Opened)
            qCWarning(lcHistory) << "the history file cannot be written:" << path;
    }
    return *m_store;
}

void HistoryWriter::write(Write write, std::function<void(int)> landed)
{
    if (m_reader.isOpen() && !m_reader.path().isEmpty()) {
        // The reader is the UI thread's: what the worker needs of it is taken here.
        m_queue.run<int>([this, write = std::move(write), path = m_reader.path(),
                          serviceBase = m_reader.serviceBase()] { return write(ownStore(path, serviceBase)); },
                         std::move(landed));
        return;
    }
    // Nothing on disk to wait for: the store answers at once, the caller
    // hears of it as of any other write.
    const int result = write(m_reader);
    if (landed)
        QMetaObject::invokeMethod(this, [landed = std::move(landed), result] { landed(result); }, Qt::QueuedConnection);
}

void HistoryWriter::SaveDB(const QString &name, const QString &playedUrl, std::function<void(bool)> landed)
{
    write([name, playedUrl](HistoryStore &store) { return int(store.SaveDB(name, playedUrl)); },
          asBool(std::move(landed)));
}

void HistoryWriter::Rename(qint64 id, const QString &newName, std::function<void(bool)> landed)
{
    write([id, newName](HistoryStore &store) { return int(store.Rename(id, newName)); }, asBool(std::move(landed)));
}

void HistoryWriter::Delete(qint64 id, std::function<void(bool)> landed)
{
    write([id](HistoryStore &store) { return int(store.Delete(id)); }, asBool(std::move(landed)));
}

void HistoryWriter::Clear(std::function<void(int)> landed)
{
    write([](HistoryStore &store) { return store.Clear(); }, std::move(landed));
}

} // namespace tarnview
