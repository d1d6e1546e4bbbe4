// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historystore.h"
#include "history/scrambler.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace tarnview;

namespace {

// Exercises HistoryStore against real SQLite files and checks the results from two sides: through
// the store's own calls, and through rawQuery, which reads the file over a separate connection.
// Tests that need a file put it in a temporary folder that init() renews; others open a store with
// a null path and need no file. played() builds the address given to SaveDB, and the expected
// values show how the store reshapes it. The first half covers records, names and ids. The second
// half covers the results and states of open and create, and checks that files which are refused
// keep their bytes.
const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");
// Lets the tests work out the scrambled form of a name themselves and compare it with the raw
// column. fromUtf16 is given no length, so it reads up to a terminating zero, which the key has to
// have.
const QString kKey = QString::fromUtf16(ScramblerKey);

// The player code stands before the link, so the link is whatever follows "&url=". played("P1",
// "x") ends in "/Player.Asp?PidCode=P1&url=x", and the store is expected to keep it as
// "/Player.Asp?url=x", without the code.
QString played(const QString &pid, const QString &link)
{
    return kBase + QStringLiteral(u"/Player.Asp?PidCode=") + pid + QStringLiteral(u"&url=") + link;
}

// Runs SQL on a file with a connection of its own (setting up fixtures and
// looking at what the store wrote).
QStringList rawQuery(const QString &path, const char *sql)
{
    // Errors are not reported: if opening or preparing fails, the caller gets the rows gathered so
    // far, often an empty list. A mistake in a fixture's SQL therefore shows up only in the checks
    // that follow it.
    sqlite3 *db = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        const char *tail = sql;
        // Each prepare compiles one statement and moves tail past it, so a string of several
        // statements runs to its end. The test on stmt stops the loop when only blanks or comments
        // remain, for which SQLite returns OK with no statement.
        while (*tail && sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) == SQLITE_OK && stmt) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                QStringList cells;
                for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                    // A null column becomes the text "NULL", so it can be told from an empty
                    // string. The timer and rename checks depend on that difference.
                    cells << (t ? QString::fromUtf8(t) : QStringLiteral("NULL"));
                }
                rows << cells.join(u'|');
            }
            sqlite3_finalize(stmt);
            stmt = nullptr;
        }
    }
    // Runs after a failed open as well, because SQLite normally hands out a handle even then and
    // it has to be released.
    sqlite3_close(db);
    return rows;
}

// A missing file, a folder and an empty file all give an empty array. Tests that must tell these
// apart also check the state or the folder listing.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces any earlier content. With empty bytes it still creates the file and returns true, since
// 0 bytes written equals a size of 0; the empty-file cases rely on this.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

class TestHistoryStore : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void saveLinkPart_data();
    void saveLinkPart();
    void duplicates();
    void orderAndNames();
    void namePages_data();
    void namePages();
    void readDb_data();
    void readDb();
    void readDbEmptyAndOutside();
    void renameDeleteClear();
    void idsNeverReused();
    void notOpenDoesNothing_data();
    void notOpenDoesNothing();

    void createAndReopen();
    void openFaults_data();
    void openFaults();
    void openReadOnlyFile();
    void createFaults_data();
    void createFaults();
    void createInUnwritableFolder();

private:
    // Held by pointer so that init() can swap in a new folder. Destroying the old object removes
    // that folder with its contents.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only composes the path and creates nothing. The result goes stale at the next init(), so
    // anything that must outlive a data row needs a folder of its own, as in namePages().
    QString dbPath() const { return m_dir->filePath(QStringLiteral("Database.TN")); }
};

// Qt Test calls this before each test function and again before each of its data rows, so no row
// sees a file left by another. If the check fails, the test itself is not run.
void TestHistoryStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestHistoryStore::saveLinkPart_data()
{
    QTest::addColumn<QString>("playedUrl");
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<QString>("storedUrl");

    QTest::newRow("player address") << played(QStringLiteral("P1"), QStringLiteral("bt%3A//ABC/0")) << true
                                    << kBase + QStringLiteral(u"/Player.Asp?url=bt%3A//ABC/0");
    // The link ends at the next "&url=". From "...PidCode=P1&url=first&url=second" the piece
    // between the two markers is "first", and the rest is dropped.
    QTest::newRow("two &url=") << played(QStringLiteral("P1"), QStringLiteral("first&url=second")) << true
                               << kBase + QStringLiteral(u"/Player.Asp?url=first");
    // Quotes and SQL in a link have to arrive in the table as plain text, unchanged. The later
    // checks in saveLinkPart() also need the table to be still there.
    QTest::newRow("single quote") << played(QStringLiteral("P1"), QStringLiteral("it's'; DROP TABLE logs;--")) << true
                                  << kBase + QStringLiteral(u"/Player.Asp?url=it's'; DROP TABLE logs;--");
    QTest::newRow("empty link part") << played(QStringLiteral("P1"), QString()) << true << kBase + QStringLiteral(u"/Player.Asp?url=");
    QTest::newRow("case matters") << kBase + QStringLiteral(u"/Player.Asp?PidCode=P1&URL=x") << false << QString();
    // Here the marker follows "?" and not "&", so the address has no link part and SaveDB must
    // return false without adding a row.
    QTest::newRow("no &url=") << kBase + QStringLiteral(u"/Player.Asp?url=x") << false << QString();
    QTest::newRow("empty address") << QString() << false << QString();
}

void TestHistoryStore::saveLinkPart()
{
    QFETCH(QString, playedUrl);
    QFETCH(bool, recorded);
    QFETCH(QString, storedUrl);

    HistoryStore store(kBase);
    QCOMPARE(store.create(dbPath()), HistoryStore::CreateResult::Created);
    QCOMPARE(store.SaveDB(QStringLiteral(u"名字"), playedUrl), recorded);
    // Read through the second connection while the store is still open, so the row must already be
    // committed and not merely visible to the store.
    const QStringList rows = rawQuery(dbPath(), "select url, timer from logs");
    if (!recorded) {
        QCOMPARE(rows, QStringList());
        return;
    }
    QCOMPARE(rows, QStringList{storedUrl + QStringLiteral(u"|NULL")});
    // The same address again is recognised, however odd its link part.
    QVERIFY(!store.SaveDB(QStringLiteral("other"), playedUrl));
    QCOMPARE(store.Count(), 1);
}

void TestHistoryStore::duplicates()
{
    HistoryStore store(kBase);
    QCOMPARE(store.create(dbPath()), HistoryStore::CreateResult::Created);
    // AAA and BBB differ only in the part that is not stored. Both addresses reduce to
    // "/Player.Asp?url=link1", which is why the later saves count as duplicates.
    QVERIFY(store.SaveDB(QStringLiteral("First name"), played(QStringLiteral("AAA"), QStringLiteral("link1"))));
    // Same link, other name, other player code: one record, first name stays.
    QVERIFY(!store.SaveDB(QStringLiteral("Second name"), played(QStringLiteral("BBB"), QStringLiteral("link1"))));
    QVERIFY(!store.SaveDB(QStringLiteral("First name"), played(QStringLiteral("AAA"), QStringLiteral("link1"))));
    QCOMPARE(store.Names(), QStringList{QStringLiteral("First name")});
    // The name is stored scrambled.
    QCOMPARE(rawQuery(dbPath(), "select name from logs"), QStringList{ScrambleName(QStringLiteral("First name"), kKey)});
    // Another service base makes another address.
    HistoryStore other(QStringLiteral("http://other.example/Nubix_V2"));
    QCOMPARE(other.open(QString()), HistoryStore::OpenResult::Opened);
    QVERIFY(other.SaveDB(QStringLiteral("x"), played(QStringLiteral("AAA"), QStringLiteral("link1"))));
}

void TestHistoryStore::orderAndNames()
{
    HistoryStore store(kBase);
    QCOMPARE(store.open(QString()), HistoryStore::OpenResult::Opened);
    const QStringList names{QStringLiteral("one"), QString(), QStringLiteral(u"三 🎬"), QStringLiteral("it's \"four\"")};
    // Each record needs a link of its own, link0 to link3; with a shared link the second save
    // would be refused as a duplicate. The names include an empty one, a character outside the
    // 16-bit range and both kinds of quote.
    for (int i = 0; i < names.size(); ++i)
        QVERIFY(store.SaveDB(names[i], played(QStringLiteral("P"), QStringLiteral("link%1").arg(i))));
    QStringList newestFirst = names;
    std::reverse(newestFirst.begin(), newestFirst.end());
    QCOMPARE(store.Names(), newestFirst);
    QCOMPARE(store.Count(), 4);
}

void TestHistoryStore::namePages_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("idBefore");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<qint64>("lastId");

    // The list: ids 6, 5, 3, 2, 1 (4 was deleted); 2 does not unscramble.
    const QString n6 = QStringLiteral("n6"), n5 = QStringLiteral(u"五 'n5'"), n3 = QStringLiteral("n3"),
                  n1 = QStringLiteral("n1"), bad;
    // idBefore 0 means that no key is given and position alone decides where to start. The last
    // column is the id of the last record read, here 5 for n5, which a caller can pass back as the
    // next idBefore. The LL suffixes matter: Qt Test checks each value's type against its qint64
    // column.
    QTest::newRow("first page") << "newest" << 0LL << 0LL << 2LL << QStringList{n6, n5} << 5LL;
    QTest::newRow("by position") << "newest" << 2LL << 0LL << 2LL << QStringList{n3, bad} << 2LL;
    // Continues the first page by key: the records below id 5 are 3 and 2, since 4 is gone. The
    // result equals that of the row before, which reaches the same place by counting two records
    // from the top.
    QTest::newRow("by key, over the gap") << "newest" << 2LL << 5LL << 2LL << QStringList{n3, bad} << 2LL;
    // Position 3 leaves ids 2 and 1, so a limit of 10 yields two lines. The record that does not
    // unscramble still takes up a line, with an empty name, so positions and records stay in step.
    QTest::newRow("runs short at the end") << "newest" << 3LL << 0LL << 10LL << QStringList{bad, n1} << 1LL;
    QTest::newRow("all from a position") << "newest" << 1LL << 0LL << -1LL << QStringList{n5, n3, bad, n1} << 1LL;
    // With nothing to read, the returned id is 0.
    QTest::newRow("past the end") << "newest" << 5LL << 0LL << 3LL << QStringList{} << 0LL;
    QTest::newRow("by key past the oldest") << "newest" << 5LL << 1LL << 3LL << QStringList{} << 0LL;
    QTest::newRow("negative position") << "newest" << -1LL << 0LL << 3LL << QStringList{} << 0LL;
    // Counting starts at the oldest record, yet the lines come back newest first: ids 1 and 2 are
    // chosen and listed as 2, 1. The last column is not compared for the "oldest" rows.
    QTest::newRow("oldest two") << "oldest" << 0LL << 0LL << 2LL << QStringList{bad, n1} << 0LL;
    // Skips id 1 and takes the next three upwards, 2, 3 and 5, which are listed as 5, 3, 2.
    QTest::newRow("three after the oldest") << "oldest" << 1LL << 0LL << 3LL << QStringList{n5, n3, bad} << 0LL;
    QTest::newRow("oldest, more than there are") << "oldest" << 3LL << 0LL << 5LL << QStringList{n6, n5} << 0LL;
}

void TestHistoryStore::namePages()
{
    QFETCH(QString, from);
    QFETCH(qint64, position);
    QFETCH(qint64, idBefore);
    QFETCH(qint64, limit);
    QFETCH(QStringList, expected);
    QFETCH(qint64, lastId);

    // One history for all rows, made once.
    static const QString path = [] {
        // Static because init() replaces m_dir for each row, while this file has to last for all
        // of them.
        static QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("Database.TN"));
        HistoryStore maker(kBase);
        // The lambda returns a value, so QVERIFY, which leaves with a bare return, cannot be used
        // here. A null path is returned instead, and the size check of 5 further down then fails.
        if (maker.create(file) != HistoryStore::CreateResult::Created)
            return QString();
        for (const QString &name : {QStringLiteral("n1"), QStringLiteral("n2"), QStringLiteral("n3"), QStringLiteral("n4"),
                                    QStringLiteral(u"五 'n5'"), QStringLiteral("n6")})
            maker.SaveDB(name, played(QStringLiteral("P"), name));
        // Ids are handed out from 1 in the order of saving, so this removes "n4" and leaves the
        // gap between 5 and 3 that the rows refer to.
        maker.Delete(4);
        // Overwrites the name from outside with text that is not a scrambled name, which gives the
        // empty line expected for id 2.
        rawQuery(file, "update logs set name = 'odd' where id = 2");
        return file;
    }();
    HistoryStore store(kBase);
    QCOMPARE(store.open(path), HistoryStore::OpenResult::Opened);

    // What the list held before is replaced.
    NameList names;
    // Fills the list with all five names first. If the next read appended to them or left some
    // behind, the comparison at the end would show it.
    store.readNames(0, 0, -1, names);
    QCOMPARE(names.size(), 5);
    if (from == u"oldest") {
        store.readOldestNames(position, limit, names);
    } else {
        QCOMPARE(store.readNames(position, idBefore, limit, names), lastId);
    }
    QCOMPARE(names.toStringList(), expected);
}

void TestHistoryStore::readDb_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("expected");

    // Records: id 1 "old" (link a?url=b), id 2 "new" (link plain).
    QTest::newRow("url newest, current pid") << 0 << QStringLiteral("url")
                                             << kBase + QStringLiteral(u"/Player.Asp?PidCode=NOW&url=plain");
    // The stored address is "/Player.Asp?url=a?url=b". The link is taken between the first and
    // second "?url=", giving "a", and the current player code is then put in front of it.
    QTest::newRow("url second ?url= cuts") << 1 << QStringLiteral("url") << kBase + QStringLiteral(u"/Player.Asp?PidCode=NOW&url=a");
    QTest::newRow("id newest") << 0 << QStringLiteral("id") << QStringLiteral("2");
    QTest::newRow("id oldest") << 1 << QStringLiteral("id") << QStringLiteral("1");
    QTest::newRow("name as stored") << 0 << QStringLiteral("name") << ScrambleName(QStringLiteral("new"), kKey);
    // Only the lower-case "url" is rebuilt with a player code. Any other spelling is treated as a
    // plain column name and returns the stored text.
    QTest::newRow("URL is the raw column") << 0 << QStringLiteral("URL") << kBase + QStringLiteral(u"/Player.Asp?url=plain");
    QTest::newRow("timer empty") << 0 << QStringLiteral("timer") << QString();
    QTest::newRow("not a column") << 0 << QStringLiteral("nosuch") << QString();
    // The column argument must not reach the database as SQL. The result is empty, and the count
    // of 2 checked in readDb() shows that nothing was deleted.
    QTest::newRow("injection") << 0 << QStringLiteral("id from logs; delete from logs; --") << QString();
    QTest::newRow("star") << 0 << QStringLiteral("*") << QString();
    QTest::newRow("past the end") << 2 << QStringLiteral("id") << QString();
    QTest::newRow("far past the end") << 1000 << QStringLiteral("url") << QString();
    QTest::newRow("negative") << -1 << QStringLiteral("id") << QString();
}

void TestHistoryStore::readDb()
{
    QFETCH(int, position);
    QFETCH(QString, column);
    QFETCH(QString, expected);

    HistoryStore store(kBase);
    QCOMPARE(store.open(QString()), HistoryStore::OpenResult::Opened);
    // Both records are saved with OLDPID, while the reads pass NOW. The code in the result
    // therefore comes from the call and not from the record.
    QVERIFY(store.SaveDB(QStringLiteral("old"), played(QStringLiteral("OLDPID"), QStringLiteral("a?url=b"))));
    QVERIFY(store.SaveDB(QStringLiteral("new"), played(QStringLiteral("OLDPID"), QStringLiteral("plain"))));
    QCOMPARE(store.ReadDB(position, column, QStringLiteral("NOW")), expected);
    QCOMPARE(store.Count(), 2);
}

void TestHistoryStore::readDbEmptyAndOutside()
{
    HistoryStore store(kBase);
    QCOMPARE(store.open(QString()), HistoryStore::OpenResult::Opened);
    for (const char *column : {"url", "id", "name"})
        QCOMPARE(store.ReadDB(0, QString::fromLatin1(column), QStringLiteral("P")), QString());
    QCOMPARE(store.Names(), QStringList());
    QCOMPARE(store.NameOf(1), QString());
}

void TestHistoryStore::renameDeleteClear()
{
    HistoryStore store(kBase);
    QCOMPARE(store.create(dbPath()), HistoryStore::CreateResult::Created);
    for (int i = 1; i <= 3; ++i)
        QVERIFY(store.SaveDB(QStringLiteral("n%1").arg(i), played(QStringLiteral("P"), QString::number(i))));

    QCOMPARE(store.NameOf(2), QStringLiteral("n2"));
    QVERIFY(store.Rename(2, QStringLiteral(u"新名字 'x'")));
    QCOMPARE(store.NameOf(2), QStringLiteral(u"新名字 'x'"));
    // An empty name is allowed. It is stored as an empty string and not as null, for which
    // rawQuery would have returned "NULL".
    QVERIFY(store.Rename(3, QString()));
    QCOMPARE(rawQuery(dbPath(), "select name from logs where id = 3"), QStringList{QString()});
    // Renaming keeps the order (by id, not by name).
    QCOMPARE(store.Names(), (QStringList{QString(), QStringLiteral(u"新名字 'x'"), QStringLiteral("n1")}));
    // True means that a record was changed. An unknown id such as 99, or 0, gives false; Delete()
    // follows the same rule.
    QVERIFY(!store.Rename(99, QStringLiteral("none")));
    QVERIFY(!store.Rename(0, QStringLiteral("none")));

    QVERIFY(store.Delete(2));
    QVERIFY(!store.Delete(2));
    QVERIFY(!store.Delete(0));
    QCOMPARE(rawQuery(dbPath(), "select id from logs order by id"), (QStringList{QStringLiteral("1"), QStringLiteral("3")}));

    // Returns the number of records removed: ids 1 and 3 are left at this point, so 2, and then 0
    // for the empty table.
    QCOMPARE(store.Clear(), 2);
    QCOMPARE(store.Clear(), 0);
    QCOMPARE(store.Names(), QStringList());
    // A clear of an empty table leaves the store usable.
    QVERIFY(store.SaveDB(QStringLiteral("after"), played(QStringLiteral("P"), QStringLiteral("after"))));
    QCOMPARE(store.Names(), QStringList{QStringLiteral("after")});
    QCOMPARE(rawQuery(dbPath(), "pragma integrity_check"), QStringList{QStringLiteral("ok")});
}

void TestHistoryStore::idsNeverReused()
{
    {
        HistoryStore store(kBase);
        QCOMPARE(store.create(dbPath()), HistoryStore::CreateResult::Created);
        QVERIFY(store.SaveDB(QStringLiteral("a"), played(QStringLiteral("P"), QStringLiteral("a"))));
        QVERIFY(store.SaveDB(QStringLiteral("b"), played(QStringLiteral("P"), QStringLiteral("b"))));
        // Removing the newest record is the telling case. A plain integer primary key in SQLite
        // continues from the highest id present and would hand out 2 again.
        QVERIFY(store.Delete(2)); // the newest
        QVERIFY(store.SaveDB(QStringLiteral("c"), played(QStringLiteral("P"), QStringLiteral("c"))));
        QCOMPARE(store.ReadDB(0, QStringLiteral("id")), QStringLiteral("3"));
        QCOMPARE(store.Clear(), 2);
    }
    // Also across a restart of the program.
    HistoryStore store(kBase);
    // The table was empty when the first store ended, so the 4 expected below can only come from a
    // counter kept in the file. The inner scope makes sure that the first store is gone before
    // this one opens the file.
    QCOMPARE(store.open(dbPath()), HistoryStore::OpenResult::Opened);
    QVERIFY(store.SaveDB(QStringLiteral("d"), played(QStringLiteral("P"), QStringLiteral("d"))));
    QCOMPARE(store.ReadDB(0, QStringLiteral("id")), QStringLiteral("4"));
}

void TestHistoryStore::notOpenDoesNothing_data()
{
    QTest::addColumn<bool>("triedEmptyFile");
    QTest::newRow("absent") << false;
    QTest::newRow("closed") << true;
}

void TestHistoryStore::notOpenDoesNothing()
{
    QFETCH(bool, triedEmptyFile);
    HistoryStore store(kBase);
    if (triedEmptyFile) {
        // SQLite itself takes a file of zero bytes for an empty database, so the refusal has to
        // come from the store. The failed open leaves the state Closed, whereas a store that has
        // opened nothing is Absent.
        QVERIFY(writeFile(dbPath(), QByteArray()));
        QCOMPARE(store.open(dbPath()), HistoryStore::OpenResult::OpenFailed);
        QCOMPARE(store.state(), HistoryStore::State::Closed);
    } else {
        QCOMPARE(store.state(), HistoryStore::State::Absent);
    }
    QVERIFY(!store.SaveDB(QStringLiteral("n"), played(QStringLiteral("P"), QStringLiteral("l"))));
    QCOMPARE(store.Names(), QStringList());
    QCOMPARE(store.ReadDB(0, QStringLiteral("url"), QStringLiteral("P")), QString());
    QCOMPARE(store.ReadDB(0, QStringLiteral("id")), QString());
    QCOMPARE(store.Count(), 0);
    QCOMPARE(store.NameOf(1), QString());
    QVERIFY(!store.Rename(1, QStringLiteral("x")));
    QVERIFY(!store.Delete(1));
    QCOMPARE(store.Clear(), 0);
    // Nothing was written to the empty file.
    if (triedEmptyFile)
        QCOMPARE(QFileInfo(dbPath()).size(), 0);
}

void TestHistoryStore::createAndReopen()
{
    {
        HistoryStore store(kBase);
        QCOMPARE(store.create(dbPath()), HistoryStore::CreateResult::Created);
        QCOMPARE(store.state(), HistoryStore::State::Open);
        QCOMPARE(store.Names(), QStringList());
        // A second create or open on an open store changes nothing.
        QCOMPARE(store.create(m_dir->filePath(QStringLiteral("other.TN"))), HistoryStore::CreateResult::CreateFailed);
        QCOMPARE(store.open(dbPath()), HistoryStore::OpenResult::OpenFailed);
        QCOMPARE(store.state(), HistoryStore::State::Open);
        QVERIFY(store.SaveDB(QStringLiteral(u"片名"), played(QStringLiteral("P"), QStringLiteral("x"))));
    }
    // Only the history file is left in the folder: no temporary or journal.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{QStringLiteral("Database.TN")});
    // Fixes the column names, their types, their order and the primary key, so a change to the
    // table layout has to be made here too.
    QCOMPARE(rawQuery(dbPath(), "select name, type, pk from pragma_table_info('logs') order by cid"),
             (QStringList{QStringLiteral("id|INTEGER|1"), QStringLiteral("name|TEXT|0"), QStringLiteral("url|TEXT|0"),
                          QStringLiteral("timer|DATE|0")}));

    HistoryStore store(kBase);
    QCOMPARE(store.open(dbPath()), HistoryStore::OpenResult::Opened);
    QCOMPARE(store.Names(), QStringList{QStringLiteral(u"片名")});
}

void TestHistoryStore::openFaults_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("state");

    // Two kinds of failure are kept apart. Without a regular file at the path the result is NoFile
    // and the state Absent; a file that is there but is not a usable history gives OpenFailed and
    // Closed.
    const int noFile = int(HistoryStore::OpenResult::NoFile);
    const int failed = int(HistoryStore::OpenResult::OpenFailed);
    const int absent = int(HistoryStore::State::Absent);
    const int closed = int(HistoryStore::State::Closed);
    QTest::newRow("nothing there") << QStringLiteral("none") << noFile << absent;
    QTest::newRow("folder") << QStringLiteral("folder") << noFile << absent;
    QTest::newRow("link to folder") << QStringLiteral("linkfolder") << noFile << absent;
    QTest::newRow("dangling link") << QStringLiteral("danglinglink") << noFile << absent;
    QTest::newRow("empty file") << QStringLiteral("empty") << failed << closed;
    QTest::newRow("text file") << QStringLiteral("text") << failed << closed;
    QTest::newRow("database without logs") << QStringLiteral("nologs") << failed << closed;
    QTest::newRow("logs without url") << QStringLiteral("nourl") << failed << closed;
    // The view offers all the columns the store needs, so looking for the name and its columns is
    // not enough: logs has to be a table.
    QTest::newRow("logs as a view") << QStringLiteral("view") << failed << closed;
    QTest::newRow("link to a history file") << QStringLiteral("linkfile") << int(HistoryStore::OpenResult::Opened)
                                            << int(HistoryStore::State::Open);
}

void TestHistoryStore::openFaults()
{
    QFETCH(QString, setup);
    QFETCH(int, expected);
    QFETCH(int, state);

    const QString path = dbPath();
    const QString aside = m_dir->filePath(QStringLiteral("aside"));
    if (setup == u"folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (setup == u"linkfolder") {
        QVERIFY(QDir().mkdir(aside));
        QVERIFY(QFile::link(aside, path));
    } else if (setup == u"danglinglink") {
        QVERIFY(QFile::link(aside, path));
    } else if (setup == u"empty") {
        QVERIFY(writeFile(path, QByteArray()));
    } else if (setup == u"text") {
        // About 5200 bytes, far more than SQLite's 100-byte header, so the file is refused for its
        // content and not for being short.
        QVERIFY(writeFile(path, QByteArray("this is not a database, it only has a name like one\n").repeated(100)));
    } else if (setup == u"nologs") {
        rawQuery(path, "create table other (x text); insert into other values ('keep');");
    } else if (setup == u"nourl") {
        rawQuery(path, "create table logs (id integer primary key, name text);");
    } else if (setup == u"view") {
        rawQuery(path, "create table t (id integer primary key, name text, url text);"
                       "create view logs as select * from t;");
    } else if (setup == u"linkfile") {
        HistoryStore maker(kBase);
        QCOMPARE(maker.create(aside), HistoryStore::CreateResult::Created);
        QVERIFY(QFile::link(aside, path));
    }
    // Taken after the setup, so it holds the file exactly as the store is about to find it.
    const QByteArray before = fileBytes(path);

    HistoryStore store(kBase);
    QCOMPARE(int(store.open(path)), expected);
    QCOMPARE(int(store.state()), state);
    // A file that is not ours is left exactly as it was.
    if (state != int(HistoryStore::State::Open))
        QCOMPARE(fileBytes(path), before);
}

void TestHistoryStore::openReadOnlyFile()
{
    {
        HistoryStore maker(kBase);
        QCOMPARE(maker.create(dbPath()), HistoryStore::CreateResult::Created);
    }
    QVERIFY(QFile::setPermissions(dbPath(), QFile::ReadOwner));
    // Permission bits do not hold back a process running as root, so the outcome depends on the
    // user the lambda runs as. A failed check inside leaves only the lambda, but the test is still
    // marked as failed.
    tarnview::testing::runWherePermissionsBind({m_dir->path()}, [this] {
        HistoryStore store(kBase);
        QCOMPARE(store.open(dbPath()), HistoryStore::OpenResult::OpenFailed);
        QCOMPARE(store.state(), HistoryStore::State::Closed);
    });
}

void TestHistoryStore::createFaults_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("file there") << QStringLiteral("file");
    QTest::newRow("history there") << QStringLiteral("history");
    QTest::newRow("folder there") << QStringLiteral("folder");
    QTest::newRow("dangling link there") << QStringLiteral("danglinglink");
    QTest::newRow("folder missing") << QStringLiteral("missing");
    QTest::newRow("under a regular file") << QStringLiteral("underfile");
}

void TestHistoryStore::createFaults()
{
    QFETCH(QString, setup);
    QString path = dbPath();
    if (setup == u"file") {
        QVERIFY(writeFile(path, QByteArray("precious")));
    } else if (setup == u"history") {
        HistoryStore maker(kBase);
        QCOMPARE(maker.create(path), HistoryStore::CreateResult::Created);
        QVERIFY(maker.SaveDB(QStringLiteral("kept"), played(QStringLiteral("P"), QStringLiteral("x"))));
    } else if (setup == u"folder") {
        QVERIFY(QDir().mkdir(path));
    } else if (setup == u"danglinglink") {
        // The name is taken even though its target does not exist. Creating through the link would
        // make "nowhere" appear in the folder, which the second listing would reveal.
        QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("nowhere")), path));
    } else if (setup == u"missing") {
        // create() is not expected to make the parent folders; a new "no" in the listing would
        // fail the test.
        path = m_dir->filePath(QStringLiteral("no/such/folder/Database.TN"));
    } else if (setup == u"underfile") {
        QVERIFY(writeFile(m_dir->filePath(QStringLiteral("plain")), QByteArray("x")));
        path = m_dir->filePath(QStringLiteral("plain/Database.TN"));
    }
    // The System filter is needed because QDir leaves broken links out of a listing without it,
    // and the dangling link would go unnoticed.
    const QStringList entriesBefore = QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    const QByteArray before = fileBytes(path);

    HistoryStore store(kBase);
    QCOMPARE(store.create(path), HistoryStore::CreateResult::CreateFailed);
    QVERIFY(!store.isOpen());
    QCOMPARE(fileBytes(path), before);
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), entriesBefore);
    if (setup == u"history")
        QCOMPARE(rawQuery(path, "select count(*) from logs"), QStringList{QStringLiteral("1")});
}

void TestHistoryStore::createInUnwritableFolder()
{
    const QString folder = m_dir->filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(folder));
    // Without write permission no file can be added. Execute permission stays on so that names
    // inside the folder can still be looked up; the exists() check below then tells about the file
    // and not about access.
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    tarnview::testing::runWherePermissionsBind({m_dir->path()}, [&folder] {
        HistoryStore store(kBase);
        QCOMPARE(store.create(folder + QStringLiteral(u"/Database.TN")), HistoryStore::CreateResult::CreateFailed);
    });
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral(u"/Database.TN")));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The store needs no widgets, so a core application is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_historystore.moc"
