// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/historylistmodel.h"
#include "history/historystore.h"
#include "history/scrambler.h"

#include <QAbstractItemModelTester>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <vector>

using namespace tarnview;

namespace {

const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");

// A history of `records` records; record i (from 0, oldest first) is named
// "第<i>集", except every 100th, which has the empty name.
void record(HistoryStore &store, int records)
{
    for (int i = 0; i < records; ++i) {
        const QString name = i % 100 == 50 ? QString() : QStringLiteral(u"第%1集 'x'").arg(i);
        store.SaveDB(name, kBase + QStringLiteral("/Player.Asp?PidCode=P&url=link%1").arg(i));
    }
}

QStringList lines(const HistoryListModel &model, const std::vector<int> &order)
{
    QStringList out(model.rowCount());
    for (const int row : order)
        out[row] = model.index(row, 0).data().toString();
    return out;
}

} // namespace

class TestHistoryListModel : public QObject
{
    Q_OBJECT
private slots:
    void linesInAnyOrder_data();
    void linesInAnyOrder();
    void refillShowsTheStoreNow();
    void tableChangedBehindTheStore();
};

void TestHistoryListModel::linesInAnyOrder_data()
{
    // Three pages: 256, 256 and 88 lines.
    constexpr int rows = 2 * HistoryListModel::kPageRows + 88;
    std::vector<int> topDown(rows);
    std::iota(topDown.begin(), topDown.end(), 0);
    std::vector<int> bottomUp(topDown.rbegin(), topDown.rend());
    // A view sizes its lines from the last one, then paints the top.
    std::vector<int> lastFirst{rows - 1};
    lastFirst.insert(lastFirst.end(), topDown.begin(), topDown.end());
    std::vector<int> middleFirst{300, 299, 256, 255};
    middleFirst.insert(middleFirst.end(), topDown.begin(), topDown.end());
    std::vector<int> shuffled = topDown;
    std::shuffle(shuffled.begin(), shuffled.end(), *QRandomGenerator::global());

    // Each order names every row at least once.
    QTest::addColumn<std::vector<int>>("order");
    QTest::newRow("top down") << topDown;
    QTest::newRow("bottom up") << bottomUp;
    QTest::newRow("last line first") << lastFirst;
    QTest::newRow("middle page first") << middleFirst;
    QTest::newRow("shuffled") << shuffled;
}

void TestHistoryListModel::linesInAnyOrder()
{
    QFETCH(std::vector<int>, order);
    const int records = *std::max_element(order.begin(), order.end()) + 1;
    HistoryStore store(kBase);
    QCOMPARE(store.open(QString()), HistoryStore::OpenResult::Opened);
    record(store, records);
    // Gaps in the ids, so that pages found by key and by position differ
    // when they are wrong.
    QVERIFY(store.Delete(3));
    QVERIFY(store.Delete(257));
    QVERIFY(store.Delete(400));

    HistoryListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.refill(store);
    QCOMPARE(model.rowCount(), records - 3);
    order.erase(std::remove_if(order.begin(), order.end(), [&](int row) { return row >= model.rowCount(); }),
                order.end());
    QCOMPARE(lines(model, order), store.Names());
    // Asked again, the lines are the same.
    QCOMPARE(model.index(0, 0).data().toString(), store.Names().constFirst());
}

void TestHistoryListModel::refillShowsTheStoreNow()
{
    HistoryStore store(kBase);
    QCOMPARE(store.open(QString()), HistoryStore::OpenResult::Opened);
    record(store, 3);
    HistoryListModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    model.refill(store);
    QCOMPARE(resets.size(), 1);
    QCOMPARE(lines(model, {0, 1, 2}), (QStringList{QStringLiteral(u"第2集 'x'"), QStringLiteral(u"第1集 'x'"),
                                                   QStringLiteral(u"第0集 'x'")}));

    // Lines already read are read again after a refill.
    QVERIFY(store.Rename(3, QStringLiteral(u"新名字")));
    QVERIFY(store.Delete(1));
    model.refill(store);
    QCOMPARE(resets.size(), 2);
    QCOMPARE(lines(model, {0, 1}), (QStringList{QStringLiteral(u"新名字"), QStringLiteral(u"第1集 'x'")}));

    // Only the display text is offered; nothing outside the lines.
    QVERIFY(!model.index(0, 0).data(Qt::DecorationRole).isValid());
    QVERIFY(!model.index(2, 0).isValid());
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);

    const HistoryStore absent(kBase);
    model.refill(absent);
    QCOMPARE(model.rowCount(), 0);
}

void TestHistoryListModel::tableChangedBehindTheStore()
{
    // Lines not yet read when another program empties the table show empty
    // text; nothing reads past what the store gave.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Database.TN"));
    HistoryStore store(kBase);
    QCOMPARE(store.create(path), HistoryStore::CreateResult::Created);
    // The other program's connection; it writes in one transaction, which
    // also keeps the file's syncs few.
    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &other), SQLITE_OK);
    const auto otherRuns = [other](const QString &sql) {
        return sqlite3_exec(other, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    QStringList inserts;
    for (int i = 0; i < HistoryListModel::kPageRows + 10; ++i)
        inserts << QStringLiteral("INSERT INTO logs (name, url) VALUES ('%1', 'u%2');")
                       .arg(ScrambleName(QStringLiteral(u"第%1集").arg(i), QString::fromUtf16(ScramblerKey)))
                       .arg(i);
    QVERIFY(otherRuns(QStringLiteral("BEGIN;") + inserts.join(QString()) + QStringLiteral("COMMIT;")));

    HistoryListModel model;
    model.refill(store);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral(u"第265集"));

    QVERIFY(otherRuns(QStringLiteral("DELETE FROM logs WHERE id <= 200")));
    sqlite3_close(other);

    QCOMPARE(model.rowCount(), HistoryListModel::kPageRows + 10);
    QCOMPARE(model.index(model.rowCount() - 1, 0).data().toString(), QString());
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral(u"第265集"));
}

QTEST_GUILESS_MAIN(TestHistoryListModel)
#include "tst_historylistmodel.moc"
