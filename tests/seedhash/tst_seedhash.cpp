// SPDX-License-Identifier: GPL-3.0-or-later
// libseedhash.so as the program uses it (loaded by file name; ReadBTHash
// writing through a window handle of this process, ReadBTHashText handing
// the hash back and giving a download up when asked, ReadBTTorrent handing
// the torrent's bytes back with it) and the
// tarnview-infohash tool.
#include "seedhash.h"
#include "tnwin.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include <dlfcn.h>

namespace {

// Loads the built hash library at run time and checks what its three functions give for readable
// torrents, paths with no torrent, bad handles, a short buffer and a stalled server, then runs the
// command-line tool. initTestCase finds the functions and writes the two torrent files that later
// tests share; cleanupTestCase unloads the library after them. The expected hashes come from Qt's
// SHA-1 over the info dictionaries below, not from the library under test. Window tests register a
// FakeBox, whose handlers note each message they get.
const QByteArray kInfo = "d6:lengthi3e4:name1:a12:piece lengthi16384e6:pieces20:bbbbbbbbbbbbbbbbbbbbe";
const QByteArray kOtherInfo = "d6:lengthi4e4:name1:b12:piece lengthi16384e6:pieces20:cccccccccccccccccccce";

// Lower-case hex, as the tool prints it; the library gives upper case, so its tests call toUpper()
// on this.
QByteArray hashOf(const QByteArray &info) { return QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex(); }

// A text box that records what the messages did to it.
struct FakeBox {
    // Not empty at first, so a row that expects an empty text shows that the call cleared the box.
    QByteArray text = "old text";
    QList<QPair<int, int>> selections;
    QList<int> undoFlags;
};

const tnw_handlers kBoxHandlers = {
    [](void *ctx, int32_t start, int32_t end) { static_cast<FakeBox *>(ctx)->selections.append({start, end}); },
    [](void *ctx, int32_t canUndo, const char *text) {
        auto *box = static_cast<FakeBox *>(ctx);
        box->undoFlags.append(canUndo);
        box->text = text; // the whole text was selected just before
    },
    nullptr, nullptr};

using ReadBTHashFn = int32_t (*)(int32_t, const char *);
using ReadBTHashTextFn = decltype(&ReadBTHashText);
using ReadBTTorrentFn = decltype(&ReadBTTorrent);

// The read asks this on another thread than the one that sets the flag, hence the atomic. 1 tells
// it to give up. The flag must outlive the read.
int32_t stopWhenSet(void *flag)
{
    return static_cast<std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

} // namespace

class TestSeedHash : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void onlyTheTwoReadersAreExported();
    void writesHashIntoBox_data();
    void writesHashIntoBox();
    // Qt Test finds a data slot by the test's name plus _data, so this one passes the same rows
    // on.
    void handsHashBack_data() { writesHashIntoBox_data(); }
    void handsHashBack();
    void handsNothingBackWithoutRoom();
    void stopEndsAStalledDownload();
    void secondCallReplacesFirst();
    void invalidHandleReturns();
    void toolPrintsHashes();
    void toolFailsOnUnreadableFile();

private:
    QString m_library;
    void *m_handle = nullptr;
    ReadBTHashFn m_read = nullptr;
    ReadBTHashTextFn m_readText = nullptr;
    ReadBTTorrentFn m_readTorrent = nullptr;
    QTemporaryDir m_dir;
    QString m_torrent, m_other;
};

void TestSeedHash::initTestCase()
{
    m_library = QStringLiteral(TARNVIEW_BIN_DIR "/libseedhash.so");
    // RTLD_NOW resolves the functions at load, so a missing one fails here and not in the middle
    // of a later test.
    m_handle = ::dlopen(QFile::encodeName(m_library).constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(m_handle, ::dlerror());
    m_read = reinterpret_cast<ReadBTHashFn>(::dlsym(m_handle, "ReadBTHash"));
    QVERIFY(m_read);
    m_readText = reinterpret_cast<ReadBTHashTextFn>(::dlsym(m_handle, "ReadBTHashText"));
    QVERIFY(m_readText);
    m_readTorrent = reinterpret_cast<ReadBTTorrentFn>(::dlsym(m_handle, "ReadBTTorrent"));
    QVERIFY(m_readTorrent);

    QVERIFY(m_dir.isValid());
    m_torrent = m_dir.filePath(QStringLiteral("one.torrent"));
    m_other = m_dir.filePath(QStringLiteral("two.torrent"));
    for (auto [path, info] : {std::pair{m_torrent, kInfo}, std::pair{m_other, kOtherInfo}}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Bencoded keys go in sorted order, comment before info. The hash covers the info value
        // only, so the comment does not change it.
        f.write("d7:comment4:test4:info" + info + "e");
    }
}

void TestSeedHash::cleanupTestCase()
{
    if (m_handle)
        ::dlclose(m_handle); // frees the last hash: must not crash
}

void TestSeedHash::onlyTheTwoReadersAreExported()
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), m_library});
    QVERIFY(nm.waitForFinished());
    QCOMPARE(nm.exitCode(), 0);
    QStringList symbols;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        // A defined symbol prints as address, type and name; the empty piece after the last
        // newline has one part and is skipped.
        if (parts.size() == 3)
            symbols << QString::fromLatin1(parts.at(2));
    }
    symbols.sort();
    QCOMPARE(symbols, (QStringList{QStringLiteral("ReadBTHash"), QStringLiteral("ReadBTHashText"),
                                   QStringLiteral("ReadBTTorrent")}));
}

void TestSeedHash::writesHashIntoBox_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("torrent") << m_torrent.toUtf8() << hashOf(kInfo).toUpper();
    QTest::newRow("file URL") << ("file://" + m_torrent.toUtf8()) << hashOf(kInfo).toUpper();
    QTest::newRow("missing file") << m_dir.filePath(QStringLiteral("none.torrent")).toUtf8() << QByteArray();
    QTest::newRow("folder") << m_dir.path().toUtf8() << QByteArray();
    QTest::newRow("empty path") << QByteArray("") << QByteArray();
    // QByteArray() is null while QByteArray("") is only empty, which is how the tests know to pass
    // nullptr for this row and "" for the one above.
    QTest::newRow("null path") << QByteArray() << QByteArray();
}

void TestSeedHash::writesHashIntoBox()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);

    FakeBox box;
    tnw_handle handle = tnw_register("TarnviewTextBox", 0, &kBoxHandlers, &box);
    QVERIFY(handle > 0);
    // Our own box: the messages are handled on this thread, inside the call.
    m_read(handle, path.isNull() ? nullptr : path.constData());
    // Done before the checks: a failed QCOMPARE returns at once, and the handle would stay
    // registered with a pointer to a box that is gone.
    tnw_unregister(handle);

    QCOMPARE(box.selections, (QList<QPair<int, int>>{{0, -1}}));
    QCOMPARE(box.undoFlags, QList<int>{1});
    QCOMPARE(box.text, expected);
}

void TestSeedHash::handsHashBack()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, expected);
    char hash[SEEDHASH_TEXT_SIZE];
    // With no terminator in the buffer beforehand, an empty result shows only if the call writes
    // one.
    std::memset(hash, 'x', sizeof hash);
    // SEEDHASH_READ is expected even where there is no torrent; the empty hash is what tells the
    // two apart.
    QCOMPARE(m_readText(path.isNull() ? nullptr : path.constData(), hash, sizeof hash, nullptr, nullptr), SEEDHASH_READ);
    QCOMPARE(QByteArray(hash), expected);

    // The same read handing the torrent back: its bytes as they are in the file, once, and
    // nothing at all for what is no torrent.
    struct Taken {
        int calls = 0;
        QByteArray bytes;
    } taken;
    const auto take = [](void *ctx, const char *bytes, int64_t length) {
        auto *t = static_cast<Taken *>(ctx);
        ++t->calls;
        // The length is needed because raw piece hashes may hold zero bytes, which would end a C
        // string.
        t->bytes = QByteArray(bytes, qsizetype(length));
    };
    std::memset(hash, 'x', sizeof hash);
    QCOMPARE(m_readTorrent(path.isNull() ? nullptr : path.constData(), hash, sizeof hash, take, &taken, nullptr, nullptr),
             SEEDHASH_READ);
    QCOMPARE(QByteArray(hash), expected);
    QCOMPARE(taken.calls, expected.isEmpty() ? 0 : 1);
    if (!expected.isEmpty()) {
        // The rows that expect a hash both read m_torrent, by path or by URL, so this is the file
        // to compare with.
        QFile file(m_torrent);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(taken.bytes, file.readAll());
    }
}

void TestSeedHash::handsNothingBackWithoutRoom()
{
    char hash[SEEDHASH_TEXT_SIZE] = "untouched";
    const QByteArray path = m_torrent.toUtf8();
    QCOMPARE(m_readText(path.constData(), hash, SEEDHASH_TEXT_SIZE - 1, nullptr, nullptr), SEEDHASH_BAD_ARGUMENTS);
    QCOMPARE(QByteArray(hash), QByteArray("untouched"));
    QCOMPARE(m_readText(path.constData(), nullptr, SEEDHASH_TEXT_SIZE, nullptr, nullptr), SEEDHASH_BAD_ARGUMENTS);
}

void TestSeedHash::stopEndsAStalledDownload()
{
    // Takes the connection (the system does, into its backlog) and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(silent.serverPort()) + "/film.torrent";
    std::atomic<bool> stop{false};
    char hash[SEEDHASH_TEXT_SIZE] = "untouched";
    // The lambda holds references to url, hash and stop. The future is declared after them, so its
    // destructor, which waits for the task, runs before they go, even when a check fails early.
    auto read = std::async(std::launch::async, [&] { return m_readText(url.constData(), hash, sizeof hash, &stopWhenSet, &stop); });
    // Once connected, the 300 ms below are spent waiting for an answer, not for the thread to
    // start.
    QVERIFY(silent.waitForNewConnection(10000));
    QCOMPARE(read.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout); // it waits for the server
    stop = true;
    // Without a way to stop it, the download would wait out its 20 s.
    QCOMPARE(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    QCOMPARE(read.get(), SEEDHASH_STOPPED);
    // A stopped read empties the buffer, while refused arguments leave it as it was.
    QCOMPARE(QByteArray(hash), QByteArray());
}

void TestSeedHash::secondCallReplacesFirst()
{
    FakeBox box;
    tnw_handle handle = tnw_register("TarnviewTextBox", 0, &kBoxHandlers, &box);
    m_read(handle, m_torrent.toUtf8().constData());
    QCOMPARE(box.text, hashOf(kInfo).toUpper());
    m_read(handle, m_other.toUtf8().constData());
    QCOMPARE(box.text, hashOf(kOtherInfo).toUpper());
    tnw_unregister(handle);
}

void TestSeedHash::invalidHandleReturns()
{
    for (int32_t handle : {0, -1, 255, 1 * 256 + 3, std::numeric_limits<int32_t>::max()})
        QCOMPARE(m_read(handle, m_torrent.toUtf8().constData()), 0);
}

void TestSeedHash::toolPrintsHashes()
{
    QProcess tool;
    tool.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-infohash"), {m_torrent, m_other});
    QVERIFY(tool.waitForFinished());
    QCOMPARE(tool.exitCode(), 0);
    QCOMPARE(tool.readAllStandardOutput(),
             hashOf(kInfo) + "  " + m_torrent.toUtf8() + '\n' + hashOf(kOtherInfo) + "  " + m_other.toUtf8() + '\n');
}

void TestSeedHash::toolFailsOnUnreadableFile()
{
    const QString missing = m_dir.filePath(QStringLiteral("none.torrent"));
    QProcess tool;
    // The unreadable file comes first, so the second one's hash shows that the tool goes on after
    // a failure.
    tool.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-infohash"), {missing, m_torrent});
    QVERIFY(tool.waitForFinished());
    QVERIFY(tool.exitCode() != 0);
    // The readable file is still reported; the other one is named on stderr.
    QCOMPARE(tool.readAllStandardOutput(), hashOf(kInfo) + "  " + m_torrent.toUtf8() + '\n');
    const QByteArray err = tool.readAllStandardError();
    QVERIFY2(err.contains(missing.toUtf8()) && err.contains("No such file"), err.constData());

    QProcess noArgs;
    noArgs.start(QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-infohash"), {});
    QVERIFY(noArgs.waitForFinished());
    QVERIFY(noArgs.exitCode() != 0);
    QVERIFY(noArgs.readAllStandardError().contains("usage"));
}

QTEST_GUILESS_MAIN(TestSeedHash)
#include "tst_seedhash.moc"
