// SPDX-License-Identifier: GPL-3.0-or-later
// History figures at a large table, each against a baseline measured in the
// same run:
//  - refilling the history list (query, unscramble, fill a QListWidget) vs
//    the sqlite3 command-line tool listing the same names;
//  - ReadDB of the last position vs ReadDB of the first;
//  - SaveDB of an address already recorded, in a table of 1 000 vs N rows.
//   history_bench [rows]   (default 100000; needs sqlite3 on PATH)
#include "history/historystore.h"
#include "history/historyui.h"
#include "history/scrambler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QListWidget>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace tarnview;

namespace {

const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");

QString playedUrl(int i)
{
    return kBase + QStringLiteral("/Player.Asp?PidCode=BENCH&url=bt%3A//%1/0").arg(i, 40, 16, QLatin1Char('0'));
}

// Fills a new history file with `rows` records in one transaction.
bool makeHistory(const QString &path, int rows)
{
    {
        HistoryStore store(kBase);
        if (store.create(path) != HistoryStore::CreateResult::Created)
            return false;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO logs (name, url) VALUES (?1, ?2)", -1, &stmt, nullptr);
    const QString key = QString::fromUtf16(ScramblerKey);
    for (int i = 0; i < rows; ++i) {
        const QByteArray name = ScrambleName(QStringLiteral(u"电影名称 第%1集 (1080p)").arg(i), key).toUtf8();
        const QString link = HistoryStore::LinkPart(playedUrl(i)).value_or(QString());
        const QByteArray url = (kBase + QStringLiteral("/Player.Asp?url=") + link).toUtf8();
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, url.constData(), int(url.size()), SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Median wall time of `repeats` runs of `work`, in milliseconds.
double medianMs(int repeats, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int rows = argc > 1 ? std::max(1000, QString::fromLocal8Bit(argv[1]).toInt()) : 100000;
    const QString cli = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (cli.isEmpty()) {
        std::fprintf(stderr, "sqlite3 not found on PATH\n");
        return 2;
    }

    QTemporaryDir dir;
    const QString bigPath = dir.filePath(QStringLiteral("big.TN"));
    const QString smallPath = dir.filePath(QStringLiteral("small.TN"));
    if (!makeHistory(bigPath, rows) || !makeHistory(smallPath, 1000)) {
        std::fprintf(stderr, "could not build the history files\n");
        return 1;
    }

    HistoryStore big(kBase);
    HistoryStore small(kBase);
    if (big.open(bigPath) != HistoryStore::OpenResult::Opened
        || small.open(smallPath) != HistoryStore::OpenResult::Opened) {
        std::fprintf(stderr, "could not open the history files\n");
        return 1;
    }

    // 1. Refill of the list vs the command-line tool.
    // A shown list, laid out after each refill as the window would be.
    QGroupBox frame;
    QListWidget list(&frame);
    list.setUniformItemSizes(true);
    frame.resize(300, 400);
    list.setGeometry(10, 20, 280, 370);
    frame.show();
    const auto refill = [&] {
        FillHistoryList(&list, &frame, big);
        list.doItemsLayout();
        QCoreApplication::processEvents();
    };
    for (int i = 0; i < 3; ++i)
        refill(); // warm the page cache and the allocator
    // a) the refresh command: nothing changed since the last fill
    const double refreshMs = medianMs(11, refill);
    // b) after a new record (SaveDB then the list), timed: the list only
    int next = rows;
    std::vector<double> afterSave;
    for (int i = 0; i < 11; ++i) {
        big.SaveDB(QStringLiteral(u"新的一集 %1").arg(next), playedUrl(next));
        ++next;
        afterSave.push_back(medianMs(1, refill));
    }
    std::sort(afterSave.begin(), afterSave.end());
    const double afterSaveMs = afterSave[afterSave.size() / 2];
    // c) a full fill into an empty list (the first one at start-up)
    const double firstFillMs = medianMs(11, [&] {
        list.clear();
        refill();
    });
    if (list.count() != next || list.item(0)->text() != QStringLiteral(u"新的一集 %1").arg(next - 1)) {
        std::fprintf(stderr, "the list does not show the history\n");
        return 1;
    }
    // Parts of the full fill.
    QStringList names;
    const double namesMs = medianMs(11, [&] { names = big.Names(); });
    const double widgetMs = medianMs(11, [&] {
        list.clear();
        list.addItems(names);
    });
    const double cliMs = medianMs(11, [&] {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(cli, {bigPath, QStringLiteral("select name from logs order by id desc")});
        p.waitForFinished(-1);
    });

    // 2. ReadDB at the far end vs at the start.
    const QString pid = QStringLiteral("PID");
    const double lastMs = medianMs(21, [&] { (void)big.ReadDB(next - 1, QStringLiteral("url"), pid); });
    const double firstMs = medianMs(21, [&] { (void)big.ReadDB(0, QStringLiteral("url"), pid); });
    if (big.ReadDB(next - 1, QStringLiteral("url"), pid).isEmpty()) {
        std::fprintf(stderr, "ReadDB of the last position came back empty\n");
        return 1;
    }

    // 3. SaveDB of a recorded address: per call, 1 000 rows vs all rows.
    constexpr int kSaves = 2000;
    const auto dupSave = [&](HistoryStore &store, int recorded) {
        return medianMs(5, [&] {
                   for (int i = 0; i < kSaves; ++i) {
                       if (store.SaveDB(QStringLiteral("again"), playedUrl(i % recorded)))
                           std::abort(); // a duplicate was recorded
                   }
               })
            * 1000.0 / kSaves;
    };
    const double dupSmallUs = dupSave(small, 1000);
    const double dupBigUs = dupSave(big, rows);

    std::printf("rows                                  %d\n", next);
    std::printf("sqlite3 CLI listing the names         %.1f ms (baseline)\n", cliMs);
    std::printf("list refresh, nothing changed         %.1f ms  ratio %.2f (goal <= 2)\n", refreshMs, refreshMs / cliMs);
    std::printf("list refresh after a new record       %.1f ms  ratio %.2f (goal <= 2)\n", afterSaveMs, afterSaveMs / cliMs);
    std::printf("list fill into an empty list          %.1f ms  ratio %.2f\n", firstFillMs, firstFillMs / cliMs);
    std::printf("  of which query+unscramble (Names)   %.1f ms\n", namesMs);
    std::printf("  of which widget clear+fill          %.1f ms\n", widgetMs);
    std::printf("ReadDB last position                  %.3f ms\n", lastMs);
    std::printf("ReadDB first position                 %.3f ms\n", firstMs);
    std::printf("  ratio last / first                  %.1f\n", lastMs / firstMs);
    std::printf("SaveDB duplicate, %-6d rows         %.2f us/call\n", 1000, dupSmallUs);
    std::printf("SaveDB duplicate, %-6d rows         %.2f us/call\n", next, dupBigUs);
    std::printf("  ratio %-6d / 1000                 %.2f (goal ~1)\n", next, dupBigUs / dupSmallUs);
    return 0;
}
