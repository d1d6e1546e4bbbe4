// SPDX-License-Identifier: GPL-3.0-or-later
// Which download folders the cache budget removes: least recently watched first, only as many
// as needed, never one that is kept (being read, or not a torrent's).
#include "cachebudget.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// "name:MiB:stamp" entries, "*" after the stamp marks a kept folder.
struct Folders {
    std::vector<tnsvc::CacheFolder> folders;
    // Names alone, because the predicate handed to FoldersOverBudget is asked by name.
    std::vector<std::string> kept;
};

// Splits each entry at the colons: "a:5:1*" becomes folder a with 5242880 bytes and stamp 1, and a
// is also listed as kept. Name and size must be present, since they are indexed directly.
Folders Parse(const QStringList &specs)
{
    Folders out;
    for (const QString &spec : specs) {
        const QStringList parts = spec.split(u':');
        QString stamp = parts.value(2);
        if (stamp.endsWith(u'*')) {
            // The star has to go before the number is read: toLongLong gives 0 for "1*", which
            // would lose the folder's age.
            stamp.chop(1);
            out.kept.push_back(parts[0].toStdString());
        }
        out.folders.push_back({parts[0].toStdString(), parts[1].toLongLong() << 20, stamp.toLongLong()});
    }
    return out;
}

} // namespace

class TestCacheBudget : public QObject {
    Q_OBJECT

private slots:
    void picksFoldersOverBudget_data();
    void picksFoldersOverBudget();
    void measuresFolders();
};

void TestCacheBudget::picksFoldersOverBudget_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<int>("capMiB");
    QTest::addColumn<QStringList>("removed");

    QTest::newRow("under the cap") << QStringList{u"a:5:1"_s, u"b:5:2"_s} << 16 << QStringList{};
    // 8 + 8 equals the cap of 16, which still counts as within budget.
    QTest::newRow("exactly the cap") << QStringList{u"a:8:1"_s, u"b:8:2"_s} << 16 << QStringList{};
    QTest::newRow("oldest goes first") << QStringList{u"new:10:9"_s, u"old:10:1"_s} << 16 << QStringList{u"old"_s};
    // 24 MiB against 13: dropping a leaves 18, dropping b leaves 12, so c and d stay.
    QTest::newRow("only as many as needed")
        << QStringList{u"c:6:3"_s, u"a:6:1"_s, u"b:6:2"_s, u"d:6:4"_s} << 13 << QStringList{u"a"_s, u"b"_s};
    // The kept folder still counts towards the total: 30 is over 20, and removing idle brings it
    // to exactly 20.
    QTest::newRow("a kept folder is skipped, the next oldest goes")
        << QStringList{u"read:10:1*"_s, u"idle:10:2"_s, u"newest:10:3"_s} << 20 << QStringList{u"idle"_s};
    QTest::newRow("everything kept: over the cap, nothing removed")
        << QStringList{u"a:20:1*"_s, u"b:20:2*"_s} << 16 << QStringList{};
    // y is listed first, so input order cannot produce the expected x.
    QTest::newRow("same stamp: by name") << QStringList{u"y:10:5"_s, u"x:10:5"_s} << 10 << QStringList{u"x"_s};
}

void TestCacheBudget::picksFoldersOverBudget()
{
    QFETCH(QStringList, folders);
    QFETCH(int, capMiB);
    QFETCH(QStringList, removed);
    const Folders input = Parse(folders);
    // Widened before the shift, so a cap of 2048 MiB or more would not overflow an int.
    const auto picked = tnsvc::FoldersOverBudget(input.folders, static_cast<std::int64_t>(capMiB) << 20,
                                                 [&](const std::string &name) {
                                                     return std::find(input.kept.begin(), input.kept.end(), name)
                                                         != input.kept.end();
                                                 });
    QStringList got;
    for (const std::string &name : picked)
        got << QString::fromStdString(name);
    // The lists are compared in order, so the rows must name folders in the order they are picked.
    QCOMPARE(got, removed);
}

void TestCacheBudget::measuresFolders()
{
    // Sizes are the disk space of the files below each folder, nested ones included; plain
    // files beside the folders are not torrents' downloads.
    QTemporaryDir cache;
    QVERIFY(QDir(cache.path()).mkpath(u"A/sub"_s));
    QVERIFY(QDir(cache.path()).mkpath(u"B"_s));
    // The file is closed when the lambda returns, so its bytes are flushed before anything is
    // measured.
    auto write = [&](const QString &path, qint64 size) {
        QFile f(cache.path() + u'/' + path);
        return f.open(QIODevice::WriteOnly) && f.write(QByteArray(size, 'x')) == size;
    };
    QVERIFY(write(u"A/one.bin"_s, 100000));
    QVERIFY(write(u"A/sub/two.bin"_s, 300000));
    QVERIFY(write(u"B/three.bin"_s, 50000));
    QVERIFY(write(u"stray.bin"_s, 500000));
    // Set after the writes, because creating entries in A updates its modification time.
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(cache.path() + u"/A"_s).constData(),
                        std::array<timespec, 2>{timespec{100, 0}, timespec{100, 0}}.data(), 0)
            == 0);

    auto folders = tnsvc::MeasureCacheFolders(cache.path().toStdString());
    // Sorted so that the indexed checks below don't depend on directory order.
    std::sort(folders.begin(), folders.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    QCOMPARE(folders.size(), size_t(2));
    QCOMPARE(QString::fromStdString(folders[0].name), u"A"_s);
    // A range, because disk space is allocated in blocks and can exceed the 400000 bytes written;
    // the stray file's 500000 would break it.
    QVERIFY2(folders[0].bytes >= 400000 && folders[0].bytes < 500000, QByteArray::number(folders[0].bytes).constData());
    // Stamps are in nanoseconds: 100 s becomes 100000000000.
    QCOMPARE(folders[0].stamp, 100LL * 1000000000LL);
    QVERIFY(folders[1].bytes >= 50000 && folders[1].bytes < 100000);
}

QTEST_APPLESS_MAIN(TestCacheBudget)
#include "tst_cachebudget.moc"
