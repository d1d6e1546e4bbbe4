// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historywriter.h"

#include "base/logging.h"
#include "history/historystore.h"

#include <QTimer>

#include <sqlite3.h>

namespace tarnview {
namespace {

std::function<void(int)> asBool(std::function<void(bool)> landed)
{
    if (!landed)
        return {};
    return [landed = std::move(landed)](int result) { landed(result != 0); };
}

// Kept writes are tried again this often while nothing else is written.
constexpr int kRetryMs = 30 * 1000;

} // namespace

QString HistoryWriteFailureText(int error)
{
    if ((error & 0xff) == SQLITE_FULL)
        return QStringLiteral(u"播放记录无法保存：数据文件夹所在的磁盘已满。腾出空间后，未保存的记录会自动补存。");
    return QStringLiteral(u"播放记录无法保存：历史文件无法写入（%1）。问题解决后，未保存的记录会自动补存。")
        .arg(QString::fromUtf8(sqlite3_errstr(error)));
}

HistoryWriter::HistoryWriter(HistoryStore &reader, QObject *parent) : QObject(parent), m_reader(reader)
{
    m_retry = new QTimer(this);
    m_retry->setInterval(kRetryMs);
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, [this] { queueTurn({}, {}); });
}

HistoryWriter::~HistoryWriter()
{
    // The kept writes get a last try; the connection is closed on the thread
    // that used it, after the last write.
    m_queue.run<bool>([this] {
        if (m_store && !m_kept.empty())
            turn({}, m_store->path(), m_store->serviceBase());
        if (!m_kept.empty())
            qCWarning(lcHistory) << m_kept.size() << "history writes could not be saved";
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

HistoryWriter::Outcome HistoryWriter::turn(const Write &write, const QString &path, const QString &serviceBase)
{
    HistoryStore &store = ownStore(path, serviceBase);
    Outcome outcome;
    const auto attempt = [&store, &outcome](const Write &w) {
        if (!store.isOpen()) {
            outcome.error = SQLITE_CANTOPEN;
            return 0;
        }
        const int result = w(store);
        outcome.error = store.lastWriteError();
        return result;
    };
    // What was kept goes first, in its order; while it still fails, a new
    // write waits behind it.
    while (!m_kept.empty()) {
        attempt(m_kept.front());
        if (outcome.error != SQLITE_OK)
            break;
        m_kept.pop_front();
        ++outcome.keptLanded;
    }
    if (!write)
        return outcome;
    if (m_kept.empty())
        outcome.result = attempt(write);
    if (outcome.error != SQLITE_OK) {
        m_kept.push_back(write);
        outcome.result = 0;
        qCWarning(lcHistory) << "a history write failed and is kept for later:" << sqlite3_errstr(outcome.error);
    }
    return outcome;
}

void HistoryWriter::queueTurn(Write write, std::function<void(int)> landed)
{
    // The reader is the UI thread's: what the worker needs of it is taken here.
    m_queue.run<Outcome>(
        [this, write = std::move(write), path = m_reader.path(), serviceBase = m_reader.serviceBase()] {
            return turn(write, path, serviceBase);
        },
        [this, landed = std::move(landed)](const Outcome &outcome) {
            settle(outcome);
            if (landed)
                landed(outcome.result);
        });
}

void HistoryWriter::settle(const Outcome &outcome)
{
    if (outcome.error != SQLITE_OK) {
        if (!m_retry->isActive())
            m_retry->start();
        if (!m_failureTold) {
            m_failureTold = true;
            emit writeFailed(HistoryWriteFailureText(outcome.error));
        }
    } else {
        m_retry->stop();
        m_failureTold = false;
    }
    if (outcome.keptLanded > 0)
        emit keptWritesLanded();
}

void HistoryWriter::write(Write write, std::function<void(int)> landed)
{
    if (m_reader.isOpen() && !m_reader.path().isEmpty()) {
        queueTurn(std::move(write), std::move(landed));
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
