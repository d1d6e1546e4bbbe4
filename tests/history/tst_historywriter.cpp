// SPDX-License-Identifier: GPL-3.0-or-later
// The history's writes off the caller's thread: in the order asked for, with
// the store's own answers, never waited for by the caller, never lost, also
// not when the disk is full for a while (said once to the user).
#include "history/historystore.h"
#include "history/historywriter.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace tarnview;

namespace {

const QString kBase = QStringLiteral("http://127.0.0.1:47613/Nubix_V2");

QString played(const QString &link)
{
    return kBase + QStringLiteral("/Player.Asp?PidCode=P&url=") + link;
}

// One step of a script: "save <link>", "rename <id>", "delete <id>", "clear".
struct Step {
    QString what;
    QString arg;
};

QList<Step> parse(const QString &script)
{
    QList<Step> steps;
    const QStringList words = script.split(u' ', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < words.size(); ++i) {
        const bool takesArgument = words[i] != u"clear";
        steps.append({words[i], takesArgument ? words[++i] : QString()});
    }
    return steps;
}

// The answer a store gives to `step`, as a number.
int runOn(HistoryStore &store, const Step &step)
{
    if (step.what == u"save")
        return store.SaveDB(u"name of "_qs + step.arg, played(step.arg));
    if (step.what == u"rename")
        return store.Rename(step.arg.toLongLong(), u"renamed"_qs);
    if (step.what == u"delete")
        return store.Delete(step.arg.toLongLong());
    return store.Clear();
}

// Asks `writer` for `step`; its answer is appended to `answers` when it lands.
void askFor(HistoryWriter &writer, const Step &step, QList<int> &answers)
{
    const auto keep = [&answers](bool answer) { answers.append(answer); };
    if (step.what == u"save")
        writer.SaveDB(u"name of "_qs + step.arg, played(step.arg), keep);
    else if (step.what == u"rename")
        writer.Rename(step.arg.toLongLong(), u"renamed"_qs, keep);
    else if (step.what == u"delete")
        writer.Delete(step.arg.toLongLong(), keep);
    else
        writer.Clear([&answers](int removed) { answers.append(removed); });
}

int rowsIn(const QString &path)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM logs", -1, &stmt, nullptr) == SQLITE_OK
            && sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// True when this process has a mount namespace of its own, where the tests
// may mount a small file system (see main).
bool g_ownMounts = false;

bool writeText(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY);
    const bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// A mount namespace of the test's own, made while it is one thread (threads
// made later share it), with mounts kept from the rest of the machine: as
// root directly, as another user inside a user namespace where it is root.
bool makeOwnMountNamespace()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        const QByteArray uid = QByteArray::number(::geteuid());
        const QByteArray gid = QByteArray::number(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !writeText("/proc/self/setgroups", "deny")
            || !writeText("/proc/self/uid_map", "0 " + uid + " 1") || !writeText("/proc/self/gid_map", "0 " + gid + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Undoes a fault when it goes out of scope, also after a failed check.
struct Undo {
    std::function<void()> undo;
    ~Undo()
    {
        if (undo)
            undo();
    }
};

} // namespace

class TestHistoryWriter : public QObject {
    Q_OBJECT
private slots:
    void landsInOrderWithTheStoresAnswers_data();
    void landsInOrderWithTheStoresAnswers();
    void callerNeverWaitsForTheDisk();
    void nothingAskedForIsLost();
    void fileBackAfterAFailedOpenIsWrittenAgain();
    void failedWritesAreToldOnceAndKept_data();
    void failedWritesAreToldOnceAndKept();
    void storeWithoutFileAnswersFromTheEventLoop_data();
    void storeWithoutFileAnswersFromTheEventLoop();
};

void TestHistoryWriter::landsInOrderWithTheStoresAnswers_data()
{
    QTest::addColumn<QString>("script");
    QTest::newRow("saved, renamed, deleted") << u"save a rename 1 delete 1"_qs;
    QTest::newRow("a second save of an address adds nothing") << u"save a save b save a"_qs;
    QTest::newRow("cleared, then saved again") << u"save a save b clear save a clear clear"_qs;
    QTest::newRow("records that are not there") << u"rename 7 delete 7 save a delete 2"_qs;
    QTest::newRow("deleted before renamed") << u"save a save b delete 2 rename 2 rename 1"_qs;
}

void TestHistoryWriter::landsInOrderWithTheStoresAnswers()
{
    QFETCH(QString, script);
    const QList<Step> steps = parse(script);

    // The same script on a store written at once is what must come out.
    HistoryStore reference(kBase);
    QCOMPARE(reference.open(QString()), HistoryStore::OpenResult::Opened);
    QList<int> expected;
    for (const Step &step : steps)
        expected.append(runOn(reference, step));

    QTemporaryDir dir;
    HistoryStore reader(kBase);
    QCOMPARE(reader.create(dir.filePath(u"Database.TN"_qs)), HistoryStore::CreateResult::Created);
    HistoryWriter writer(reader);
    QList<int> answers;
    for (const Step &step : steps)
        askFor(writer, step, answers);
    QTRY_COMPARE(answers.size(), steps.size());
    QCOMPARE(answers, expected);
    // The window's own connection sees every write once it has landed.
    QCOMPARE(reader.Names(), reference.Names());
}

// While another connection writes (here one that holds the file's lock
// until told), neither the caller nor its reads wait; the write lands once
// it can.
void TestHistoryWriter::callerNeverWaitsForTheDisk()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Database.TN"_qs);
    HistoryStore reader(kBase);
    QCOMPARE(reader.create(path), HistoryStore::CreateResult::Created);
    QVERIFY(reader.SaveDB(u"old"_qs, played(u"old"_qs)));

    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(path).constData(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    HistoryWriter writer(reader);
    bool landed = false;
    writer.SaveDB(u"new"_qs, played(u"new"_qs), [&landed](bool added) { landed = added; });
    // Here already, while the write waits for the lock.
    QTest::qWait(300);
    QVERIFY(!landed);
    QCOMPARE(reader.Names(), QStringList{u"old"_qs});

    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    QTRY_VERIFY(landed);
    QCOMPARE(reader.Names(), (QStringList{u"new"_qs, u"old"_qs}));
}

// Writes asked for right before the end are on disk when the writer is gone;
// their callers are not called any more.
void TestHistoryWriter::nothingAskedForIsLost()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Database.TN"_qs);
    int landings = 0;
    {
        HistoryStore reader(kBase);
        QCOMPARE(reader.create(path), HistoryStore::CreateResult::Created);
        HistoryWriter writer(reader);
        for (int i = 0; i < 20; ++i)
            writer.SaveDB(u"n"_qs, played(QString::number(i)), [&landings](bool) { ++landings; });
    }
    QCOMPARE(rowsIn(path), 20);
    QCoreApplication::processEvents();
    QCOMPARE(landings, 0);
}

// The writer opens its connection with its first write. When the file is
// not there then (moved away for a moment), that write fails and is kept;
// with the next one, once the file is back, both land in their order.
void TestHistoryWriter::fileBackAfterAFailedOpenIsWrittenAgain()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Database.TN"_qs);
    const QString aside = dir.filePath(u"aside.TN"_qs);
    HistoryStore reader(kBase);
    QCOMPARE(reader.create(path), HistoryStore::CreateResult::Created);
    HistoryWriter writer(reader);
    QList<int> answers;

    QVERIFY(QFile::rename(path, aside));
    askFor(writer, {u"save"_qs, u"a"_qs}, answers);
    writer.finish();
    QVERIFY(QFile::rename(aside, path));
    askFor(writer, {u"save"_qs, u"b"_qs}, answers);
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(answers, (QList<int>{0, 1}));
    QCOMPARE(reader.Names(), (QStringList{u"name of b"_qs, u"name of a"_qs}));
}

// A disk that is full for a while (a small file system filled up, or a file
// size limit standing in for one): the writes meanwhile fail, the user is
// told once, and every one of them lands, in its order, once there is room
// again, before the write that follows. A second spell is told again.
void TestHistoryWriter::failedWritesAreToldOnceAndKept_data()
{
    QTest::addColumn<bool>("tmpfs"); // else a file size limit
    QTest::newRow("full file system") << true;
    QTest::newRow("file size limit") << false;
}

void TestHistoryWriter::failedWritesAreToldOnceAndKept()
{
    QFETCH(bool, tmpfs);
    QTemporaryDir dir;
    const QString disk = dir.filePath(u"disk"_qs);
    QVERIFY(QDir().mkpath(disk));
    Undo unmount;
    if (tmpfs) {
        if (!g_ownMounts)
            QSKIP("no mount namespace of our own here; the file size limit stands in");
        QCOMPARE(::mount("tmpfs", QFile::encodeName(disk).constData(), "tmpfs", 0, "size=1m"), 0);
        unmount.undo = [disk] { ::umount2(QFile::encodeName(disk).constData(), MNT_DETACH); };
    }
    const QString path = disk + u"/Database.TN"_qs;
    const QString filler = disk + u"/filler"_qs;
    // The disk fills up, or the limit allows no file to grow.
    rlimit before{};
    QVERIFY(::getrlimit(RLIMIT_FSIZE, &before) == 0);
    Undo lift;
    const auto makeFull = [&] {
        if (tmpfs) {
            QFile fill(filler);
            QVERIFY(fill.open(QIODevice::WriteOnly | QIODevice::Append));
            const QByteArray block(64 * 1024, 'f');
            while (fill.write(block) == block.size() && fill.flush()) {
            }
            return;
        }
        ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        const rlimit limit{1, before.rlim_max};
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        lift.undo = [before] { ::setrlimit(RLIMIT_FSIZE, &before); };
    };
    const auto makeRoom = [&] {
        if (tmpfs)
            QVERIFY(QFile::remove(filler));
        else
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &before) == 0);
    };

    HistoryStore reader(kBase);
    QCOMPARE(reader.create(path), HistoryStore::CreateResult::Created);
    HistoryWriter writer(reader);
    QSignalSpy told(&writer, &HistoryWriter::writeFailed);
    QSignalSpy keptLanded(&writer, &HistoryWriter::keptWritesLanded);
    QList<int> answers;
    askFor(writer, {u"save"_qs, u"first"_qs}, answers);
    QTRY_COMPARE(answers, QList<int>{1});

    makeFull();
    if (QTest::currentTestFailed())
        return;
    for (const QString &step : {u"save a"_qs, u"rename 1"_qs, u"save b"_qs})
        askFor(writer, parse(step).first(), answers);
    QTRY_COMPARE(answers.size(), 4);
    QCOMPARE(answers, (QList<int>{1, 0, 0, 0}));
    QCOMPARE(told.size(), 1);
    const QString reason = told.first().first().toString();
    QVERIFY2(reason.startsWith(u"播放记录无法保存"_qs), qPrintable(reason));
    if (tmpfs)
        QVERIFY2(reason.contains(u"磁盘已满"_qs), qPrintable(reason));
    QCOMPARE(reader.Names(), QStringList{u"name of first"_qs});
    QCOMPARE(keptLanded.size(), 0);

    makeRoom();
    askFor(writer, {u"save"_qs, u"c"_qs}, answers);
    QTRY_COMPARE(answers.size(), 5);
    QCOMPARE(answers.last(), 1);
    QCOMPARE(keptLanded.size(), 1);
    QCOMPARE(reader.Names(), (QStringList{u"name of c"_qs, u"name of b"_qs, u"name of a"_qs, u"renamed"_qs}));
    QCOMPARE(told.size(), 1);

    // A new spell of failures is a new thing to tell.
    makeFull();
    askFor(writer, {u"save"_qs, u"d"_qs}, answers);
    QTRY_COMPARE(answers.size(), 6);
    QCOMPARE(told.size(), 2);
    makeRoom();
    writer.finish();
}

void TestHistoryWriter::storeWithoutFileAnswersFromTheEventLoop_data()
{
    QTest::addColumn<bool>("inMemory");
    QTest::addColumn<bool>("added");
    QTest::newRow("in-memory history") << true << true;
    QTest::newRow("no history open") << false << false;
}

void TestHistoryWriter::storeWithoutFileAnswersFromTheEventLoop()
{
    QFETCH(bool, inMemory);
    QFETCH(bool, added);
    HistoryStore reader(kBase);
    if (inMemory)
        QCOMPARE(reader.open(QString()), HistoryStore::OpenResult::Opened);
    HistoryWriter writer(reader);
    std::optional<bool> answer;
    writer.SaveDB(u"n"_qs, played(u"a"_qs), [&answer](bool result) { answer = result; });
    // Never from inside the call: callers refresh their list when it comes.
    QVERIFY(!answer);
    QTRY_VERIFY(answer.has_value());
    QCOMPARE(*answer, added);
    QCOMPARE(reader.Count(), added ? 1 : 0);
}

// Before anything else, while the test is one thread: its own mount
// namespace, for the small file systems of the full-disk cases.
int main(int argc, char **argv)
{
    g_ownMounts = makeOwnMountNamespace();
    QCoreApplication app(argc, argv);
    TestHistoryWriter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_historywriter.moc"
