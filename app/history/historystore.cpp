// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historystore.h"

#include "history/scrambler.h"

#include <QFile>
#include <QSet>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libgen.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnview {
namespace {

// Keeps the play history in the SQLite table `logs`, with names scrambled by this key and
// addresses reduced to a form without PidCode. open() and create() both go through
// openConnection(), which accepts a database only after checking its table and journal mode; until
// then the operations answer with false, zero or an empty value. SaveDB() turns a played address
// into the stored form, and replayAddress() builds a playable one from it. Lists of names run
// through readNameRows() into a NameList, which holds one joined UTF-8 buffer with end offsets and
// ids in step.
const QString kKey = QString::fromUtf16(ScramblerKey);

// The schema as this program creates it. `timer` is part of the file format
// but no operation writes or reads it. AUTOINCREMENT keeps ids from ever
// being given out twice, also after the newest records were deleted.
constexpr char kCreateSchema[] =
    "BEGIN;"
    "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, url TEXT, timer DATE);"
    "CREATE INDEX logs_url ON logs(url);"
    "COMMIT;";

// One prepared statement; finalized when it goes out of scope.
class Statement
{
public:
    // A null `db` or an SQL error leaves m_stmt null. Then ok() and bind() give false and step()
    // gives SQLITE_MISUSE, so callers may go straight to binding and stepping.
    Statement(sqlite3 *db, const char *sql)
    {
        if (db && sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_stmt != nullptr; }

    bool bind(int index, const QString &text)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, which it needs because these bytes are
        // gone when bind() returns.
        const QByteArray utf8 = text.toUtf8();
        // constData() is never null, so an empty text is stored as '' and not NULL.
        return m_stmt && sqlite3_bind_text(m_stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind(int index, qint64 value)
    {
        return m_stmt && sqlite3_bind_int64(m_stmt, index, value) == SQLITE_OK;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }

    QString text(int column) const
    {
        // Fetch the text before its length: this call may convert the value to UTF-8, and
        // sqlite3_column_bytes() then counts the converted bytes. NULL comes back as a null
        // QString.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        if (!data)
            return QString();
        return QString::fromUtf8(data, sqlite3_column_bytes(m_stmt, column));
    }
    // The column's text as UTF-8 bytes, valid until the next step.
    QByteArrayView bytes(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        return data ? QByteArrayView(data, sqlite3_column_bytes(m_stmt, column)) : QByteArrayView();
    }
    qint64 int64(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Asks for a journal mode; true when the file now has it (an in-memory
// database keeps its own, which counts).
bool useJournalMode(sqlite3 *db, const char *pragma, const char *mode)
{
    Statement query(db, pragma);
    if (!query.ok() || query.step() != SQLITE_ROW)
        return false;
    const QString now = query.text(0);
    return now.compare(QLatin1StringView(mode), Qt::CaseInsensitive) == 0 || now.compare(u"memory") == 0;
}

// True when `path` names a regular file (following symbolic links).
bool isRegularFile(const QByteArray &path, off_t *size = nullptr)
{
    struct stat st {};
    if (::stat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (size)
        *size = st.st_size;
    return true;
}

// The text between the first `marker` of `text` and the next one, or the end.
std::optional<QString> textAfterMarker(const QString &text, const QString &marker)
{
    const qsizetype first = text.indexOf(marker);
    // No marker gives nullopt, while a marker at the very end gives an empty text; callers can
    // tell the two apart.
    if (first < 0)
        return std::nullopt;
    // With marker "&url=", the text "x&url=ab&url=cd" has first = 1, start = 6 and next = 8, which
    // gives "ab".
    const qsizetype start = first + marker.size();
    const qsizetype next = text.indexOf(marker, start);
    return next < 0 ? text.sliced(start) : text.sliced(start, next - start);
}

// Checks that `db` is a database whose `logs` table this program can use:
// an integer primary key `id` and the columns `name` and `url`.
bool hasUsableLogs(sqlite3 *db)
{
    // SQLite table names ignore case, so the look-up does too. A view of that name does not count.
    Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'logs' COLLATE NOCASE");
    if (!table.ok() || table.step() != SQLITE_ROW)
        return false;
    Statement columns(db, "SELECT name, type, pk FROM pragma_table_info('logs')");
    if (!columns.ok())
        return false;
    QSet<QString> names;
    bool idIsKey = false;
    int rc;
    while ((rc = columns.step()) == SQLITE_ROW) {
        const QString name = columns.text(0).toLower();
        names.insert(name);
        // `pk` is the column's place in the primary key, counted from 1. An INTEGER primary key is
        // SQLite's own row id, which is what lets the queries here seek and sort by id without a
        // further index.
        if (name == u"id")
            idIsKey = columns.text(1).compare(u"INTEGER", Qt::CaseInsensitive) == 0 && columns.int64(2) == 1;
    }
    // Ending on anything but SQLITE_DONE means the column list was cut short by an error.
    return rc == SQLITE_DONE && idIsKey && names.contains(QStringLiteral("name")) && names.contains(QStringLiteral("url"));
}

// Flushes the folder's entry for a newly placed file, which syncing the file itself does not
// cover. This is best effort: failures are not reported.
void syncFolderOf(const QByteArray &path)
{
    // dirname() may write into its argument, hence the copy.
    QByteArray copy = path;
    const char *folder = ::dirname(copy.data());
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Puts `from` in place at `to` unless something already exists there.
bool moveIntoPlaceNoReplace(const QByteArray &from, const QByteArray &to)
{
    // link() fails when the target exists, so the check and the placing are one step. On success
    // both names mean the same file, and the temporary one is dropped.
    if (::link(from.constData(), to.constData()) == 0) {
        ::unlink(from.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
    // File systems without hard links.
    return ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0;
}

} // namespace

HistoryStore::HistoryStore(const QString &serviceBase)
    : m_serviceBase(serviceBase)
{
}

HistoryStore::~HistoryStore()
{
    closeConnection();
}

void HistoryStore::closeConnection()
{
    if (m_db) {
        // Accepts null and also a connection that still has unfinished statements, which it closes
        // once they are finalized.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

bool HistoryStore::openConnection(const QString &path)
{
    const QByteArray native = path.isEmpty() ? QByteArray(":memory:") : QFile::encodeName(path);
    // Without SQLITE_OPEN_CREATE a missing file is an error and is not created. NOMUTEX means the
    // connection must not be used by two threads at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (path.isEmpty())
        flags |= SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(native.constData(), &db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close_v2(db);
        return false;
    }
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5 seconds for a lock held by another connection before giving up.
    sqlite3_busy_timeout(db, 5000);

    // SQLite can open a write-protected file read-only although read-write was asked for; such a
    // database is refused here.
    bool usable = sqlite3_db_readonly(db, "main") == 0;
    if (usable && path.isEmpty())
        usable = exec(db, kCreateSchema);
    // The first read of a file that is not a database fails here.
    usable = usable && hasUsableLogs(db);
    // Synced on every commit: the file on disk is complete after each write,
    // whatever happens to the process next.
    usable = usable
        && (useJournalMode(db, "PRAGMA journal_mode = WAL", "wal")
            || useJournalMode(db, "PRAGMA journal_mode = DELETE", "delete"))
        && exec(db, "PRAGMA synchronous = FULL");
    if (!usable) {
        sqlite3_close_v2(db);
        return false;
    }
    // Duplicate look-ups by address; a file made elsewhere may lack it.
    exec(db, "CREATE INDEX IF NOT EXISTS logs_url ON logs(url)");
    // Set only after every check has passed, so m_db never points to a rejected database.
    m_db = db;
    return true;
}

HistoryStore::OpenResult HistoryStore::open(const QString &path)
{
    // A store that is already open keeps its connection and path; the second call merely fails.
    if (m_state == State::Open)
        return OpenResult::OpenFailed;
    if (!path.isEmpty()) {
        off_t size = 0;
        // This result leaves m_state as it was, while the failures below set it to Closed.
        if (!isRegularFile(QFile::encodeName(path), &size))
            return OpenResult::NoFile;
        // SQLite takes an empty file for an empty database; it is not ours.
        if (size == 0) {
            m_state = State::Closed;
            return OpenResult::OpenFailed;
        }
    }
    if (!openConnection(path)) {
        m_state = State::Closed;
        return OpenResult::OpenFailed;
    }
    m_state = State::Open;
    m_path = path;
    return OpenResult::Opened;
}

HistoryStore::CreateResult HistoryStore::create(const QString &path)
{
    if (m_state == State::Open)
        return CreateResult::CreateFailed;
    // An empty path means an in-memory database, for which openConnection() creates the schema
    // itself.
    if (path.isEmpty())
        return open(path) == OpenResult::Opened ? CreateResult::Created : CreateResult::CreateFailed;

    const QByteArray target = QFile::encodeName(path);
    struct stat st {};
    // lstat() does not follow links, so a dangling link counts as present. Any error other than
    // ENOENT also refuses, since it leaves open whether something is there.
    if (::lstat(target.constData(), &st) == 0 || errno != ENOENT)
        return CreateResult::CreateFailed;

    // Build the new file beside its final place, then link it in without
    // replacing anything: the history file appears complete or not at all.
    QByteArray temp = target + ".XXXXXX";
    // mkstemp() creates the file and writes its unique name into `temp`. It lies in the target's
    // folder because neither a hard link nor a rename can cross file systems.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return CreateResult::CreateFailed;
    ::close(fd);

    bool built = false;
    {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(temp.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            // DELETE mode keeps the finished database in a single file, with no -wal file beside
            // it, so moving that one file moves all of it.
            built = exec(db, "PRAGMA journal_mode = DELETE") && exec(db, "PRAGMA synchronous = FULL")
                && exec(db, kCreateSchema);
        }
        // The close has to succeed before the file is moved; sqlite3_close() reports an error if
        // anything still holds the connection.
        if (sqlite3_close(db) != SQLITE_OK)
            built = false;
    }
    if (!built || !moveIntoPlaceNoReplace(temp, target)) {
        ::unlink(temp.constData());
        return CreateResult::CreateFailed;
    }
    syncFolderOf(target);

    // The new file passes the same checks as any opened one and is switched to WAL here where that
    // works.
    if (!openConnection(path)) {
        m_state = State::Closed;
        return CreateResult::CreateFailed;
    }
    m_state = State::Open;
    m_path = path;
    return CreateResult::Created;
}

std::optional<QString> HistoryStore::LinkPart(const QString &playedUrl)
{
    return textAfterMarker(playedUrl, QStringLiteral("&url="));
}

bool HistoryStore::finished(int stepResult)
{
    if (stepResult == SQLITE_DONE)
        return true;
    // A statement that could not even be made (SQLITE_MISUSE from step)
    // failed for the connection's own reason, which says more.
    const int code = stepResult == SQLITE_MISUSE && m_db ? sqlite3_errcode(m_db) : stepResult;
    m_lastWriteError = code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE ? SQLITE_ERROR : code;
    return false;
}

bool HistoryStore::SaveDB(const QString &name, const QString &playedUrl)
{
    m_lastWriteError = SQLITE_OK;
    if (!isOpen())
        return false;
    const std::optional<QString> link = LinkPart(playedUrl);
    if (!link)
        return false;
    const QString stored = m_serviceBase + QStringLiteral(u"/Player.Asp?url=") + *link;

    // Look-up and insert in one statement, so one transaction.
    Statement insert(m_db,
                     "INSERT INTO logs (name, url) SELECT ?1, ?2 "
                     "WHERE NOT EXISTS (SELECT 1 FROM logs WHERE url = ?2)");
    if (!insert.bind(1, ScrambleName(name, kKey)) || !insert.bind(2, stored))
        return finished(SQLITE_MISUSE);
    return finished(insert.step()) && sqlite3_changes(m_db) == 1;
}

QByteArrayView NameList::utf8(qsizetype row) const
{
    // Each entry of m_ends is where a name stops and the next one starts. For "ab" and "cde" the
    // ends are 2 and 5, so row 1 starts at 2 and is 3 bytes long.
    const qsizetype start = row == 0 ? 0 : m_ends[size_t(row - 1)];
    return QByteArrayView(m_text).sliced(start, m_ends[size_t(row)] - start);
}

QStringList NameList::toStringList() const
{
    QStringList out;
    out.reserve(size());
    for (qsizetype row = 0; row < size(); ++row)
        out.append(at(row));
    return out;
}

void NameList::clear()
{
    // Unlike clear(), resize(0) keeps the buffer's memory for the next filling.
    m_text.resize(0);
    m_ends.clear();
    m_ids.clear();
}

NameList NameList::reversed() const
{
    NameList out;
    out.m_text.reserve(m_text.size());
    out.m_ends.reserve(m_ends.size());
    out.m_ids.reserve(m_ids.size());
    for (qsizetype row = size() - 1; row >= 0; --row) {
        // The end offset must be taken after the append; offsets cannot be copied over because
        // they depend on the order of the names.
        out.m_text.append(utf8(row));
        out.m_ends.push_back(out.m_text.size());
        out.m_ids.push_back(idAt(row));
    }
    return out;
}

// Text, end offset and id are added together, which keeps the three containers in step. A NULL
// name still takes a row, with an empty view as its stored bytes.
void NameList::appendStored(qint64 id, QByteArrayView stored, const NameUnscrambler &unscrambler)
{
    unscrambler.appendUtf8(stored, m_text);
    m_ends.push_back(m_text.size());
    m_ids.push_back(id);
}

qint64 HistoryStore::readNames(qsizetype position, qint64 idBefore, qsizetype limit, NameList &names) const
{
    // With ids 5, 4, 3, 2, 1, position 2 and idBefore 4 both start at id 3. The id form seeks
    // there directly, while OFFSET steps over all rows before it; `position` is ignored when an id
    // is given.
    const bool byKey = idBefore != 0;
    return readNameRows(byKey ? "SELECT id, name FROM logs WHERE id < ?1 ORDER BY id DESC LIMIT ?2"
                              : "SELECT id, name FROM logs ORDER BY id DESC LIMIT ?2 OFFSET ?1",
                        byKey ? idBefore : qint64(position), limit, names);
}

void HistoryStore::readOldestNames(qsizetype skip, qsizetype limit, NameList &names) const
{
    // Skip and limit count from the oldest record: with ids 1 to 5, skip 1 and limit 2 read 2 and
    // 3, and the reversal gives 3, 2, matching the newest-first order of readNames().
    NameList oldestFirst;
    readNameRows("SELECT id, name FROM logs ORDER BY id ASC LIMIT ?2 OFFSET ?1", skip, limit, oldestFirst);
    names = oldestFirst.reversed();
}

qint64 HistoryStore::readNameRows(const char *sql, qint64 first, qint64 limit, NameList &names) const
{
    // Cleared before any check, so a failing call leaves an empty list and not the previous page.
    names.clear();
    if (!isOpen() || first < 0)
        return 0;
    Statement query(m_db, sql);
    if (!query.bind(1, first) || !query.bind(2, limit))
        return 0;
    const NameUnscrambler unscrambler(kKey);
    qint64 lastId = 0;
    while (query.step() == SQLITE_ROW) {
        // Ends as the id of the last row read, ready to be the next call's idBefore; it stays 0
        // when there was no row.
        lastId = query.int64(0);
        names.appendStored(lastId, query.bytes(1), unscrambler);
    }
    return lastId;
}

QStringList HistoryStore::Names() const
{
    NameList names;
    // SQLite takes a negative LIMIT as no limit.
    readNames(0, 0, -1, names);
    return names.toStringList();
}

QString HistoryStore::ReadDB(int position, const QString &column, const QString &pidCode) const
{
    if (!isOpen() || position < 0)
        return QString();

    // Column names pick one of these fixed queries; they never become SQL.
    const char *sql = nullptr;
    // The column is matched in any case, and an unknown one gives a null text. Position 0 is the
    // newest record.
    const QString lower = column.toLower();
    if (lower == u"id")
        sql = "SELECT id FROM logs ORDER BY id DESC LIMIT 1 OFFSET ?1";
    else if (lower == u"name")
        sql = "SELECT name FROM logs ORDER BY id DESC LIMIT 1 OFFSET ?1";
    else if (lower == u"url")
        sql = "SELECT url FROM logs ORDER BY id DESC LIMIT 1 OFFSET ?1";
    else if (lower == u"timer")
        sql = "SELECT timer FROM logs ORDER BY id DESC LIMIT 1 OFFSET ?1";
    else
        return QString();

    Statement query(m_db, sql);
    if (!query.bind(1, qint64(position)) || query.step() != SQLITE_ROW)
        return QString();

    if (column == u"url")
        return replayAddress(query.text(0), pidCode);
    if (lower == u"id")
        return QString::number(query.int64(0));
    // A name leaves here as stored, still scrambled; NameOf() gives the readable one.
    return query.text(0);
}

QString HistoryStore::ReplayAddressOf(qint64 id, const QString &pidCode) const
{
    if (!isOpen())
        return QString();
    Statement query(m_db, "SELECT url FROM logs WHERE id = ?1");
    if (!query.bind(1, id) || query.step() != SQLITE_ROW)
        return QString();
    return replayAddress(query.text(0), pidCode);
}

QString HistoryStore::replayAddress(const QString &storedUrl, const QString &pidCode) const
{
    // Stored addresses carry the link after "?url=", where played ones have "&url=". The rest of
    // the stored address is dropped, so the result uses the current m_serviceBase.
    const std::optional<QString> link = textAfterMarker(storedUrl, QStringLiteral("?url="));
    if (!link)
        return QString();
    return m_serviceBase + QStringLiteral(u"/Player.Asp?PidCode=") + pidCode + QStringLiteral(u"&url=") + *link;
}

int HistoryStore::Count() const
{
    if (!isOpen())
        return 0;
    Statement query(m_db, "SELECT count(*) FROM logs");
    return query.step() == SQLITE_ROW ? int(query.int64(0)) : 0;
}

QString HistoryStore::NameOf(qint64 id) const
{
    if (!isOpen())
        return QString();
    Statement query(m_db, "SELECT name FROM logs WHERE id = ?1");
    if (!query.bind(1, id) || query.step() != SQLITE_ROW)
        return QString();
    return UnscrambleName(query.text(0), kKey);
}

bool HistoryStore::Rename(qint64 id, const QString &newName)
{
    m_lastWriteError = SQLITE_OK;
    if (!isOpen())
        return false;
    Statement update(m_db, "UPDATE logs SET name = ?1 WHERE id = ?2");
    if (!update.bind(1, ScrambleName(newName, kKey)) || !update.bind(2, id))
        return finished(SQLITE_MISUSE);
    return finished(update.step()) && sqlite3_changes(m_db) == 1;
}

bool HistoryStore::Delete(qint64 id)
{
    m_lastWriteError = SQLITE_OK;
    if (!isOpen())
        return false;
    Statement remove(m_db, "DELETE FROM logs WHERE id = ?1");
    if (!remove.bind(1, id))
        return finished(SQLITE_MISUSE);
    return finished(remove.step()) && sqlite3_changes(m_db) == 1;
}

int HistoryStore::Clear()
{
    m_lastWriteError = SQLITE_OK;
    if (!isOpen())
        return 0;
    Statement remove(m_db, "DELETE FROM logs");
    return finished(remove.step()) ? sqlite3_changes(m_db) : 0;
}

} // namespace tarnview
