// SPDX-License-Identifier: GPL-3.0-or-later
// A writer process is killed with SIGKILL at random moments. Each time the
// history file must pass the integrity check and hold every record whose
// write had returned.
#include "history/historystore.h"
#include "history/scrambler.h"

#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

using namespace tarnview;

namespace {

// A record as the file holds it: the name is still scrambled and is only unscrambled when it is
// compared.
struct Row {
    QString name;
    QString url;
};

// What the writer reported about one record. The tag, such as "run0-11", is enough to rebuild the
// expected name and the end of the address.
struct Expected {
    QString tag;
    // Set when an R line arrives. That line is printed before the rename, so the kill may fall on
    // either side of it and both names count as correct.
    bool renameStarted = false;
};

// Returns "ok" for a sound file, otherwise the first problem found. A failed prepare or step
// leaves the result empty, which the caller's comparison with "ok" also rejects.
QString integrity(sqlite3 *db)
{
    sqlite3_stmt *stmt = nullptr;
    QString result;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW)
        result = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return result;
}

// Maps id to record. An error gives an empty or short map, which then shows up as lost records.
QHash<qint64, Row> readRows(sqlite3 *db)
{
    QHash<qint64, Row> rows;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, name, url FROM logs", -1, &stmt, nullptr) != SQLITE_OK)
        return rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.insert(sqlite3_column_int64(stmt, 0),
                    Row{QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))),
                        QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 2)))});
    }
    sqlite3_finalize(stmt);
    return rows;
}

} // namespace

class TestHistoryCrash : public QObject
{
    Q_OBJECT
private slots:
    void killedWriterLosesNothing();
};

// All 30 runs share one file and `expected` carries over, so each check also covers what earlier
// runs stored. The first run creates the file and later ones reopen it as the kill left it.
void TestHistoryCrash::killedWriterLosesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Database.TN"));
    const QString key = QString::fromUtf16(ScramblerKey);
    QRandomGenerator rng(QRandomGenerator::global()->generate());

    QHash<qint64, Expected> expected; // every record reported, not since deleted
    int totalWritten = 0;
    for (int run = 0; run < 30; ++run) {
        QProcess writer;
        writer.start(QStringLiteral(HISTORY_CRASH_WRITER), {path, QString::number(run)});
        QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
        // Wait until the file is open so that the kill lands among writes.
        while (!writer.canReadLine()) {
            // A writer that ends before its first line, for example with 3 when the store does not
            // open, fails here instead of looping forever.
            QVERIFY2(writer.state() == QProcess::Running || writer.bytesAvailable() > 0,
                     qPrintable(QStringLiteral("writer ended with %1").arg(writer.exitCode())));
            writer.waitForReadyRead(1000);
        }
        QCOMPARE(writer.readLine().trimmed(), QByteArray("ready"));
        // 5 to 199 ms, as the upper bound is exclusive.
        QThread::usleep(1000 * rng.bounded(5, 200));
        writer.kill(); // SIGKILL
        QVERIFY(writer.waitForFinished(5000));
        // Proves the kill ended the writer; one that stopped by itself after a failed SaveDB would
        // exit normally with 4.
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

        // Output still buffered after the kill is read here. "W 12 run0-11" splits into three
        // parts; the empty piece after the last newline matches no branch.
        const QList<QByteArray> lines = writer.readAllStandardOutput().split('\n');
        for (const QByteArray &line : lines) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() == 3 && parts[0] == "W") {
                expected.insert(parts[1].toLongLong(), Expected{QString::fromLatin1(parts[2])});
                ++totalWritten;
            } else if (parts.size() == 2 && parts[0] == "R") {
                expected[parts[1].toLongLong()].renameStarted = true;
            } else if (parts.size() == 2 && parts[0] == "D") {
                // D is printed before the delete starts, so the record may be present or gone and
                // nothing can be demanded of it.
                expected.remove(parts[1].toLongLong());
            }
        }

        sqlite3 *db = nullptr;
        // Opened for writing because SQLite may have to roll back a transaction the kill cut
        // short.
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const QString check = integrity(db);
        const QHash<qint64, Row> rows = readRows(db);
        // Closed before the comparisons, since a failing one returns from the function at once.
        sqlite3_close(db);
        QCOMPARE(check, QStringLiteral("ok"));

        // Checked in one direction only: a record stored just before the kill but not yet reported
        // may be an extra row.
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const auto row = rows.constFind(it.key());
            QVERIFY2(row != rows.cend(), qPrintable(QStringLiteral("run %1: record %2 (%3) lost").arg(run).arg(it.key()).arg(it->tag)));
            // The writer passes "?PidCode=X&url=", yet the stored address must have "url="
            // directly after the question mark.
            QVERIFY(row->url.endsWith(QStringLiteral(u"/Player.Asp?url=") + it->tag));
            const QString name = UnscrambleName(row->name, key);
            const QString original = QStringLiteral(u"片名 'q' ") + it->tag;
            if (it->renameStarted)
                QVERIFY2(name == original || name == QStringLiteral(u"renamed ") + it->tag, qPrintable(it->tag));
            else
                QCOMPARE(name, original);
        }
    }
    qInfo("%d records written over 30 runs", totalWritten);
    // The kills must have landed among writes, or the test proves little.
    QVERIFY2(totalWritten > 30, qPrintable(QString::number(totalWritten)));

    // The store itself must also accept the file after the last kill, which no further writer has
    // reopened.
    HistoryStore store(QStringLiteral("http://127.0.0.1:47613/Nubix_V2"));
    QCOMPARE(store.open(path), HistoryStore::OpenResult::Opened);
}

QTEST_GUILESS_MAIN(TestHistoryCrash)
#include "tst_historycrash.moc"
