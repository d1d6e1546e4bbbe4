// SPDX-License-Identifier: GPL-3.0-or-later
// Records playbacks into a history file as fast as it can, printing the id of
// each record once SaveDB has returned. tst_historycrash kills it at random
// moments and checks the file afterwards.
//   history_crash_writer <history file> <run number>
#include "history/historystore.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString path = args.at(1);
    const QString run = args.at(2);

    tarnview::HistoryStore store(QStringLiteral("http://127.0.0.1:47613/Nubix_V2"));
    const bool ready = QFileInfo::exists(path)
        ? store.open(path) == tarnview::HistoryStore::OpenResult::Opened
        : store.create(path) == tarnview::HistoryStore::CreateResult::Created;
    if (!ready)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);

    // Lines: "W <id> <tag>" once a record is stored, "R <id>" and "D <id>"
    // before a rename or a delete of that record starts.
    for (int i = 0;; ++i) {
        const QString tag = QStringLiteral("run%1-%2").arg(run).arg(i);
        const QString name = QStringLiteral(u"片名 'q' ") + tag;
        const QString url = QStringLiteral("http://127.0.0.1:47613/Nubix_V2/Player.Asp?PidCode=X&url=") + tag;
        if (!store.SaveDB(name, url))
            return 4;
        const qint64 id = store.ReadDB(0, QStringLiteral("id")).toLongLong();
        std::printf("W %lld %s\n", static_cast<long long>(id), qPrintable(tag));
        std::fflush(stdout);
        // Now and then a rename and a delete, so that every kind of write
        // can be interrupted.
        if (i % 7 == 3) {
            std::printf("R %lld\n", static_cast<long long>(id));
            std::fflush(stdout);
            store.Rename(id, QStringLiteral("renamed ") + tag);
        }
        if (i % 11 == 5) {
            std::printf("D %lld\n", static_cast<long long>(id - 1));
            std::fflush(stdout);
            store.Delete(id - 1);
        }
    }
}
