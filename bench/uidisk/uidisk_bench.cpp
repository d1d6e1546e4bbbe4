// SPDX-License-Identifier: GPL-3.0-or-later
// How long the window's thread waits for the disk work it asks for, on a
// quiet disk and beside a busy neighbour (processes writing and syncing
// 4 MiB at a time), each against a baseline measured in the same run:
//  - a history write handed to the HistoryWriter, against the same insert
//    committed on the window's thread as it was before (rollback journal,
//    synchronous=FULL); also when the handed write lands, and what the
//    history's own commit (write-ahead log) costs where it is made;
//  - the .torrent association (RegisterTorrentAssociation, with
//    update-desktop-database when installed) handed to a WorkQueue, against
//    the same work done on the window's thread;
//  - a settings write (WriteIniKey), which still runs on the window's thread.
//   uidisk_bench [folder]   (default: a temporary folder; give one on the disk to measure)
#include "base/workqueue.h"
#include "history/historystore.h"
#include "history/historywriter.h"
#include "settings/association.h"
#include "settings/inifile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnview;

namespace {

const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");

QString playedUrl(const QString &tag, int i)
{
    return kBase + QStringLiteral("/Player.Asp?PidCode=B&url=bt://%1%2/0").arg(tag).arg(i);
}

struct Figures {
    double median = 0, p99 = 0, max = 0;
};

Figures figuresOf(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

std::vector<double> timeEach(int count, const std::function<void(int)> &work)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer timer;
        timer.start();
        work(i);
        ms.push_back(elapsedMs(timer));
    }
    return ms;
}

// The insert SaveDB makes, committed on this thread with the settings the
// history had before its writes moved off the window's thread.
class RollbackJournalHistory {
public:
    explicit RollbackJournalHistory(const QString &path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &m_db);
        sqlite3_exec(m_db,
                     "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;"
                     "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, url TEXT, timer DATE);"
                     "CREATE INDEX logs_url ON logs(url);",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db,
                           "INSERT INTO logs (name, url) SELECT ?1, ?2 "
                           "WHERE NOT EXISTS (SELECT 1 FROM logs WHERE url = ?2)",
                           -1, &m_insert, nullptr);
    }
    ~RollbackJournalHistory()
    {
        sqlite3_finalize(m_insert);
        sqlite3_close(m_db);
    }
    void save(const QString &url)
    {
        const QByteArray bytes = url.toUtf8();
        sqlite3_bind_text(m_insert, 1, "name", -1, SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 2, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        sqlite3_step(m_insert);
        sqlite3_reset(m_insert);
    }

private:
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
};

// Processes that write 4 MiB to a file of their own and sync it, over and
// over, until this object goes.
class BusyNeighbours {
public:
    BusyNeighbours(const QString &folder, int count)
    {
        for (int n = 0; n < count; ++n) {
            const QByteArray file = QFile::encodeName(folder + QStringLiteral("/neighbour%1").arg(n));
            const pid_t pid = ::fork();
            if (pid == 0) {
                std::vector<char> block(4 << 20, 'x');
                const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                for (int round = 0; fd >= 0; ++round) {
                    if (round % 16 == 0)
                        ::lseek(fd, 0, SEEK_SET);
                    if (::write(fd, block.data(), block.size()) < 0)
                        break;
                    ::fsync(fd);
                }
                ::_exit(0);
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
        ::usleep(500 * 1000); // let them get going
    }
    ~BusyNeighbours()
    {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            ::waitpid(pid, nullptr, 0);
    }

private:
    std::vector<pid_t> m_pids;
};

void printRow(const char *what, const std::vector<double> &ms)
{
    const Figures f = figuresOf(ms);
    std::printf("  %-50s median %7.2f  p99 %7.2f  max %7.2f ms\n", what, f.median, f.p99, f.max);
}

void printRatio(const std::vector<double> &now, const std::vector<double> &before)
{
    const Figures n = figuresOf(now), b = figuresOf(before);
    std::printf("  %-50s median %.3fx  max %.3fx\n", "  the window's wait, now / before", n.median / b.median,
                n.max / b.max);
}

// Hands `count` pieces of work over with `handOver(i, landed)`, each once the
// one before has landed: how long each hand-over took, and until it landed.
std::pair<std::vector<double>, std::vector<double>>
handOverEach(int count, const std::function<void(int, std::function<void()>)> &handOver)
{
    std::vector<double> handing, landing;
    for (int i = 0; i < count; ++i) {
        bool landed = false;
        QElapsedTimer timer;
        timer.start();
        handOver(i, [&landed] { landed = true; });
        handing.push_back(elapsedMs(timer));
        while (!landed)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        landing.push_back(elapsedMs(timer));
    }
    return {handing, landing};
}

void measure(const char *condition, const QString &folder, int round)
{
    constexpr int kWrites = 200;
    constexpr int kSettingsWrites = 50;
    constexpr int kAssociations = 10;
    std::printf("%s\n", condition);
    const QString tag = QStringLiteral("r%1-").arg(round);

    const std::vector<double> historyBefore = [&] {
        RollbackJournalHistory history(folder + QStringLiteral("/before%1.TN").arg(round));
        return timeEach(kWrites, [&](int i) { history.save(playedUrl(tag, i)); });
    }();
    HistoryStore reader(kBase);
    if (reader.create(folder + QStringLiteral("/now%1.TN").arg(round)) != HistoryStore::CreateResult::Created) {
        std::fprintf(stderr, "could not create the history file in %s\n", qPrintable(folder));
        std::exit(1);
    }
    const auto [historyNow, historyLanded] = [&] {
        HistoryWriter writer(reader);
        return handOverEach(kWrites, [&](int i, std::function<void()> landed) {
            writer.SaveDB(QStringLiteral("name"), playedUrl(tag, i), [landed](bool) { landed(); });
        });
    }();
    const std::vector<double> historyHere
        = timeEach(kWrites, [&](int i) { reader.SaveDB(QStringLiteral("name"), playedUrl(tag + u'w', i)); });

    const auto associate = [] { return RegisterTorrentAssociation(QStringLiteral("/usr/bin/tarnview"), QString()); };
    const std::vector<double> associationBefore = timeEach(kAssociations, [&](int) { associate(); });
    const auto [associationNow, associationLanded] = [&] {
        WorkQueue desktopWork;
        return handOverEach(kAssociations, [&](int, std::function<void()> landed) {
            desktopWork.run<bool>(associate, [landed](bool) { landed(); });
        });
    }();

    const QString ini = folder + QStringLiteral("/Setting%1.ini").arg(round);
    const std::vector<double> settings = timeEach(kSettingsWrites, [&](int i) {
        WriteIniKey(ini, QStringLiteral("Always Top"), i % 2 ? QStringLiteral("True") : QStringLiteral("False"));
    });

    printRow("history write, committed here (before)", historyBefore);
    printRow("history write, handed to the writer (now)", historyNow);
    printRatio(historyNow, historyBefore);
    printRow("  ... until it has landed, off this thread", historyLanded);
    printRow("  the history's own commit, where it is made", historyHere);
    printRow(".torrent association, done here (before)", associationBefore);
    printRow(".torrent association, handed to a queue (now)", associationNow);
    printRatio(associationNow, associationBefore);
    printRow("  ... until it has landed, off this thread", associationLanded);
    printRow("settings write (WriteIniKey), still here", settings);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch;
    const QString base = argc > 1 && argv[1][0] ? QString::fromLocal8Bit(argv[1]) : scratch.path();
    QTemporaryDir dir(base + QStringLiteral("/uidisk-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no folder for the files in %s\n", qPrintable(base));
        return 1;
    }
    // The association goes to a private desktop.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
    QDir().mkpath(dir.filePath(QStringLiteral("data/applications")));
    std::printf("files in %s; a frame is 16.7 ms\n", qPrintable(dir.path()));

    measure("quiet disk", dir.path(), 0);
    {
        const BusyNeighbours neighbours(dir.path(), 2);
        measure("beside two processes writing and syncing 4 MiB at a time", dir.path(), 1);
    }
    return 0;
}
