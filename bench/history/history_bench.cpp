// SPDX-License-Identifier: GPL-3.0-or-later
// History figures at a large table, each against a baseline measured in the
// same run:
//  - filling the history list (query, unscramble, show in the list view) vs
//    the sqlite3 command-line tool listing the same names, in time and in
//    peak memory;
//  - ReadDB of the last position vs ReadDB of the first;
//  - SaveDB of an address already recorded, in a table of 1 000 vs N rows.
//   history_bench [rows]   (default 100000; needs sqlite3 on PATH)
#include "history/historylistmodel.h"
#include "history/historystore.h"
#include "history/ui/historyui.h"
#include "history/scrambler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Wall time of one run of `work`, in milliseconds.
double timedMs(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Median wall time of `repeats` runs of `work`, each after an untimed run
// of `prepare`, in milliseconds.
double medianMs(int repeats, const std::function<void()> &work, const std::function<void()> &prepare = {})
{
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        if (prepare)
            prepare();
        times.push_back(timedMs(work));
    }
    return median(times);
}

struct ChildRun {
    double ms = 0;
    double peakKiB = 0;
};

// Runs `args` through history_peak_of (beside this program): the child's
// wall time and its own peak resident memory.
ChildRun runChild(const QStringList &args)
{
    QProcess launcher;
    launcher.start(QCoreApplication::applicationDirPath() + QStringLiteral("/history_peak_of"), args);
    const QList<QByteArray> figures = launcher.waitForFinished(60000) && launcher.exitCode() == 0
        ? launcher.readAllStandardOutput().trimmed().split(' ')
        : QList<QByteArray>();
    if (figures.size() != 2) {
        std::fprintf(stderr, "could not run %s: %s\n", qPrintable(args.join(u' ')),
                     launcher.readAllStandardError().constData());
        std::exit(1);
    }
    return {figures[0].toDouble(), figures[1].toDouble()};
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Starts a new peak: VmHWM drops to the current resident size.
bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Every line of the list asked for, as a keyboard search through the whole
// list does; the number of characters seen.
qsizetype readEveryLine(const QAbstractItemModel &model)
{
    qsizetype chars = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        chars += model.index(row, 0).data().toString().size();
    return chars;
}

void printRatio(const char *label, double ms, double baselineMs, const char *goal)
{
    std::printf("%-38s %6.1f ms  ratio %.2f%s\n", label, ms, ms / baselineMs, goal);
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
    const auto cliRun = [&] {
        return runChild({cli, bigPath, QStringLiteral("select name from logs order by id desc")});
    };
    cliRun(); // the file into the page cache, as for every run below

    // A shown list, laid out and painted after each fill as the window is.
    QGroupBox frame;
    HistoryListView list(&frame);
    frame.resize(300, 400);
    list.setGeometry(10, 20, 280, 370);
    frame.show();
    QCoreApplication::processEvents();
    const auto fill = [&](const HistoryStore &store) {
        FillHistoryList(&list, &frame, store);
        list.doItemsLayout();
        list.viewport()->repaint();
    };

    // 1. Memory of the first fill of the large history, against the CLI's
    // peak. The window has drawn text before (its captions and menus do), so
    // a small history is shown first; the large one is opened here, so its
    // page cache is counted with the list.
    HistoryStore small(kBase);
    if (small.open(smallPath) != HistoryStore::OpenResult::Opened) {
        std::fprintf(stderr, "could not open the history files\n");
        return 1;
    }
    const HistoryStore absent(kBase); // filling from it empties the list
    fill(small);
    fill(absent);
    HistoryStore big(kBase);
    if (big.open(bigPath) != HistoryStore::OpenResult::Opened) {
        std::fprintf(stderr, "could not open the history files\n");
        return 1;
    }
    if (!resetPeakMemory()) {
        std::fprintf(stderr, "cannot reset the peak memory (/proc/self/clear_refs)\n");
        return 1;
    }
    const long rssBefore = statusKiB("VmRSS");
    fill(big);
    const long listPeakKiB = statusKiB("VmHWM") - rssBefore;
    const long listHeldKiB = statusKiB("VmRSS") - rssBefore;
    readEveryLine(*list.model());
    const long everyLineHeldKiB = statusKiB("VmRSS") - rssBefore;

    // 2. Time of the fills, each kind run in turn with the CLI, so that a
    // busy machine slows the baseline and the list alike.
    for (int i = 0; i < 3; ++i)
        fill(big); // warm the allocator and the caches
    int next = rows;
    std::vector<double> cliPeaks, cliTimes, firstFills, refreshes, afterSaves, counting, firstPage, everyLine;
    NameList names;
    for (int round = 0; round < 15; ++round) {
        const ChildRun run = cliRun();
        cliPeaks.push_back(run.peakKiB);
        cliTimes.push_back(run.ms);
        // a full fill into an empty list (the first one at start-up)
        fill(absent);
        firstFills.push_back(timedMs([&] { fill(big); }));
        // the refresh command: nothing changed since the last fill
        refreshes.push_back(timedMs([&] { fill(big); }));
        // after a new record (SaveDB, then the list), timed: the list only
        big.SaveDB(QStringLiteral(u"新的一集 %1").arg(next), playedUrl(next));
        ++next;
        afterSaves.push_back(timedMs([&] { fill(big); }));
        // stages of a fill: the count, the first page of names
        counting.push_back(timedMs([&] { (void)big.Count(); }));
        firstPage.push_back(timedMs([&] { big.readNames(0, 0, HistoryListModel::kPageRows, names); }));
        // what a fill leaves for later: every line, read page by page
        everyLine.push_back(timedMs([&] { readEveryLine(*list.model()); }));
        fill(big);
    }
    const double cliPeakKiB = median(cliPeaks);
    const double cliMs = median(cliTimes);
    const double firstFillMs = median(firstFills);
    const double refreshMs = median(refreshes);
    const double afterSaveMs = median(afterSaves);
    const double countMs = median(counting);
    const double firstPageMs = median(firstPage);
    const double everyLineMs = median(everyLine);
    const QAbstractItemModel *model = list.model();
    if (model->rowCount() != next || model->index(0, 0).data().toString() != QStringLiteral(u"新的一集 %1").arg(next - 1)
        || model->index(next - 1, 0).data().toString() != QStringLiteral(u"电影名称 第0集 (1080p)")) {
        std::fprintf(stderr, "the list does not show the history\n");
        return 1;
    }
    // The last line brought into sight and painted (the End key).
    const double toEndMs = medianMs(
        11,
        [&] {
            list.scrollToBottom();
            list.viewport()->repaint();
        },
        [&] {
            list.scrollToTop();
            list.viewport()->repaint();
        });

    // 3. ReadDB at the far end vs at the start.
    const QString pid = QStringLiteral("PID");
    const double lastMs = medianMs(21, [&] { (void)big.ReadDB(next - 1, QStringLiteral("url"), pid); });
    const double firstMs = medianMs(21, [&] { (void)big.ReadDB(0, QStringLiteral("url"), pid); });
    if (big.ReadDB(next - 1, QStringLiteral("url"), pid).isEmpty()) {
        std::fprintf(stderr, "ReadDB of the last position came back empty\n");
        return 1;
    }

    // 4. SaveDB of a recorded address: per call, 1 000 rows vs all rows.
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

    std::printf("rows                                   %d\n", next);
    std::printf("sqlite3 CLI listing the names          %6.1f ms (baseline)\n", cliMs);
    printRatio("list fill into an empty list", firstFillMs, cliMs, " (goal <= 1.2)");
    printRatio("list refresh, nothing changed", refreshMs, cliMs, " (goal <= 1.0)");
    printRatio("list refresh after a new record", afterSaveMs, cliMs, " (goal <= 1.0)");
    std::printf("  of which counting the records        %6.1f ms\n", countMs);
    std::printf("  of which the first page of names     %6.1f ms\n", firstPageMs);
    std::printf("  of which the view (reset, layout, paint) %4.1f ms (refresh less the two above)\n",
                refreshMs - countMs - firstPageMs);
    std::printf("last line into sight and painted       %6.2f ms\n", toEndMs);
    printRatio("every line read (a keyboard search)", everyLineMs, cliMs, "");
    std::printf("sqlite3 CLI peak memory                %6.1f MiB (baseline)\n", cliPeakKiB / 1024.0);
    std::printf("list memory at its first fill, peak    %6.1f MiB  ratio %.2f (goal <= 1.5)\n",
                double(listPeakKiB) / 1024.0, double(listPeakKiB) / cliPeakKiB);
    std::printf("  held once filled                     %6.1f MiB\n", double(listHeldKiB) / 1024.0);
    std::printf("  held once every line was read        %6.1f MiB\n", double(everyLineHeldKiB) / 1024.0);
    std::printf("ReadDB last position                   %6.3f ms\n", lastMs);
    std::printf("ReadDB first position                  %6.3f ms\n", firstMs);
    std::printf("  ratio last / first                   %6.1f\n", lastMs / firstMs);
    std::printf("SaveDB duplicate, %-6d rows          %6.2f us/call\n", 1000, dupSmallUs);
    std::printf("SaveDB duplicate, %-6d rows          %6.2f us/call\n", next, dupBigUs);
    std::printf("  ratio %-6d / 1000                  %6.2f (goal ~1)\n", next, dupBigUs / dupSmallUs);
    return 0;
}
