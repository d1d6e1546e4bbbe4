// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

struct sqlite3;

namespace tarnview {

class NameUnscrambler;

// The display names of the records, newest first, as one block of UTF-8
// text: one buffer for a whole history instead of one string per line; with
// each line the id of its record. Reading into the same list again reuses
// its buffers.
class NameList
{
public:
    qsizetype size() const { return qsizetype(m_ends.size()); }
    bool isEmpty() const { return m_ends.empty(); }
    QByteArrayView utf8(qsizetype row) const;
    QString at(qsizetype row) const { return QString::fromUtf8(utf8(row)); }
    qint64 idAt(qsizetype row) const { return m_ids[size_t(row)]; }
    QStringList toStringList() const;

    // Empties the list, keeping its buffers.
    void clear();
    // The lines in the opposite order.
    NameList reversed() const;
    // Appends record `id`, whose name is stored (scrambled) as `stored`.
    void appendStored(qint64 id, QByteArrayView stored, const NameUnscrambler &unscrambler);

private:
    QByteArray m_text;
    std::vector<qsizetype> m_ends; // end of each name in m_text
    std::vector<qint64> m_ids;
};

// The playback history: the file Database.TN with its one table `logs`
// (id, name, url, timer). One record per played address, newest first.
//
// The store settles in one of three states and every operation checks it:
// while it is not Open, reads return empty results and writes return false
// or 0, without touching any file.
//
// Every value reaches SQL as a bound parameter. Every write is a single
// statement, hence a single transaction, synced to disk before it returns
// (synchronous=FULL): a process killed at any moment leaves a sound file that
// holds every record whose write had returned. The file keeps a write-ahead
// log (beside it while a connection is open, as Database.TN-wal and -shm),
// so that one connection reads while another commits; where the file system
// cannot hold the log's shared index, a rollback journal.
//
// One store is one connection, for one thread at a time. The window reads
// through its own and writes through a HistoryWriter.
class HistoryStore
{
public:
    enum class State { Absent, Closed, Open };
    enum class OpenResult { Opened, NoFile, OpenFailed };
    enum class CreateResult { Created, CreateFailed };

    // `serviceBase` is the service's base URL (no trailing slash); it starts
    // every stored and every replay address.
    explicit HistoryStore(const QString &serviceBase);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    State state() const { return m_state; }
    bool isOpen() const { return m_state == State::Open; }
    QString serviceBase() const { return m_serviceBase; }
    // The file opened or created; empty until then and for an in-memory history.
    QString path() const { return m_path; }

    // Opens the history file at `path`.
    //  NoFile:     there is no regular file at `path` (nothing there, a folder,
    //              a symbolic link to a folder, a device or pipe). State stays
    //              as it was (Absent for a fresh store).
    //  OpenFailed: the file is empty, unreadable, read-only, not a database,
    //              or a database without a `logs` table with id, name and url
    //              columns. Such a file is never changed. State: Closed.
    //  Opened:     State: Open.
    // An empty `path` opens a private in-memory history (tests).
    // A store that is already Open is left as it is and OpenFailed returned.
    OpenResult open(const QString &path);

    // Creates a new history file with an empty `logs` table at `path` and
    // opens it. Fails when anything already exists at `path` (an existing
    // file is never overwritten), when the folder is missing or not writable,
    // or when the new file cannot be opened. The file appears at `path`
    // complete or not at all. A store that is already Open is left as it is.
    CreateResult create(const QString &path);

    // Records a playback. The stored address is serviceBase +
    // "/Player.Asp?url=" + the link part of `playedUrl` (the text between its
    // first "&url=" and the next "&url=" or its end). Returns true when a new
    // record was added (the caller then refreshes its list); false when the
    // address was already recorded (the first name stays), when `playedUrl`
    // holds no "&url=", or when the store is not open.
    bool SaveDB(const QString &name, const QString &playedUrl);

    // The display names of the records at list positions `position` to
    // `position + limit - 1` (0 = newest; a negative `limit`: all from
    // `position` on) into `names`, its previous content replaced: one entry
    // per record, an empty one where a stored name does not unscramble. One
    // query, no allocation per record. `idBefore`, when not 0, is the id of
    // the record at `position - 1`: the read then starts from that record by
    // key instead of stepping over the ones before it. Returns the id of the
    // last record read, 0 when none was.
    qint64 readNames(qsizetype position, qint64 idBefore, qsizetype limit, NameList &names) const;
    // The same for the records at the other end of the list: the `limit`
    // records that follow the `skip` oldest ones, into `names` in list order
    // (newest first). Reaching the end of a long list this way steps over
    // `skip` records, not over all records before them.
    void readOldestNames(qsizetype skip, qsizetype limit, NameList &names) const;
    // The display names of all records, newest first.
    QStringList Names() const;

    // One column of the record at list `position` (0 = newest).
    //  "url" (exactly): the replay address serviceBase + "/Player.Asp?PidCode="
    //    + pidCode + "&url=" + the stored address's text between its first
    //    "?url=" and the next "?url=" or its end; empty when it has no "?url=".
    //  "id", "name", "url" in other letter cases, "timer": that column as text
    //    ("id" in decimal, the stored name as stored, no value = empty).
    //  Any other column name, a negative position or one past the last
    //  record: empty.
    QString ReadDB(int position, const QString &column, const QString &pidCode = QString()) const;
    // ReadDB's "url" of record `id`: what a list line plays, also when the
    // table has changed since the list was filled.
    QString ReplayAddressOf(qint64 id, const QString &pidCode) const;

    // Number of records; 0 when not open.
    int Count() const;

    // The unscrambled name of record `id`; empty when there is none.
    QString NameOf(qint64 id) const;
    // Stores ScrambleName(newName) as the name of record `id`; true when the
    // record exists.
    bool Rename(qint64 id, const QString &newName);
    // Removes record `id`; true when it existed.
    bool Delete(qint64 id);
    // Removes every record and returns how many there were. Ids are never
    // given out again, also after a clear.
    int Clear();

    // Why the last SaveDB, Rename, Delete or Clear did not reach the file:
    // SQLITE_OK when it did, or when the store only said no (an address
    // already recorded, a record that is not there, a store that is not
    // open); else the database's result code (SQLITE_FULL for a full disk,
    // SQLITE_READONLY, SQLITE_IOERR, ...).
    int lastWriteError() const { return m_lastWriteError; }

    // The link part of a played address as SaveDB stores it; none when the
    // address holds no "&url=".
    static std::optional<QString> LinkPart(const QString &playedUrl);

private:
    // Runs `sql`, whose ?1 and ?2 take `first` and `limit` and whose rows
    // are (id, stored name), into `names`; the id of the last row.
    qint64 readNameRows(const char *sql, qint64 first, qint64 limit, NameList &names) const;
    // The replay address of a stored address, as ReadDB's "url" gives it.
    QString replayAddress(const QString &storedUrl, const QString &pidCode) const;
    bool openConnection(const QString &path);
    void closeConnection();
    // The end of a write's statement: true when it ran to its end; else
    // the error is kept for lastWriteError().
    bool finished(int stepResult);

    QString m_serviceBase;
    QString m_path;
    sqlite3 *m_db = nullptr;
    State m_state = State::Absent;
    int m_lastWriteError = 0;
};

} // namespace tarnview
