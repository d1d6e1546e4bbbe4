// SPDX-License-Identifier: GPL-3.0-or-later
// The window-message layer inside one process: the table, direct dispatch on
// the caller's thread, posts that wait for the event loop, the socket's life
// and its private folder.
#include "tnwin.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The counters are atomic because concurrentSendsAndRegistrations lets several threads run the
// click handler at once. The other members are plain, so a test reads them only after the call
// that set them has returned or its thread has been joined.
struct Recorder {
    std::atomic<int> setSel{0}, replaceSel{0}, click{0}, show{0};
    int32_t a = 0, b = 0;
    QByteArray text;
    std::thread::id thread;
};

// The entries are positional: set selection, replace selection, click, show. Each gets as its
// first argument the context pointer given to tnw_register, so a control registered with this
// table and used must pass a Recorder there.
const tnw_handlers kHandlers = {
    [](void *c, int32_t s, int32_t e) {
        auto *r = static_cast<Recorder *>(c);
        r->a = s;
        r->b = e;
        r->thread = std::this_thread::get_id();
        ++r->setSel;
    },
    [](void *c, int32_t u, const char *t) {
        auto *r = static_cast<Recorder *>(c);
        r->a = u;
        // The text is copied into the QByteArray, so the tests can still look at it after the
        // handler has returned.
        r->text = t;
        ++r->replaceSel;
    },
    [](void *c) { ++static_cast<Recorder *>(c)->click; },
    [](void *c, int32_t cmd) {
        auto *r = static_cast<Recorder *>(c);
        r->a = cmd;
        ++r->show;
    },
};

// Serves the socket as an event loop would, until `done` or the time is up.
template <typename Pred>
bool dispatchUntil(Pred done, int timeoutMs = 3000)
{
    // Time is counted in rounds of a nominal 10 ms, not by a clock: 200 gives at most 20 rounds,
    // and a round that finds work at once takes less than its share.
    for (int waited = 0; waited < timeoutMs && !done(); waited += 10) {
        // The descriptor is asked for again in each round, because it changes when the last
        // control goes or a new first one comes. While it is negative the loop merely sleeps,
        // since poll would ignore it.
        pollfd p{tnw_listen_fd(), POLLIN, 0};
        if (p.fd >= 0 && ::poll(&p, 1, 10) > 0)
            tnw_dispatch();
        else if (p.fd < 0)
            QTest::qSleep(10);
    }
    // The condition is checked once more, as the last round may have been the one that fulfilled
    // it.
    return done();
}

// Every descriptor reported by the listen callback, in order, with -1 for a closed socket. Tests
// compare the whole list, so a missing or surplus report shows up too.
std::vector<int> g_callbackFds;

} // namespace

// Qt Test runs the private slots as test cases, with init() and cleanup() around each data row. A
// slot ending in _data supplies the rows for the slot of the same name.
class TestTnwin : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void registerRejectsBadArguments_data();
    void registerRejectsBadArguments();
    void sendRunsHandlerOnCallingThread();
    void findsFirstDirectChildByClass();
    void postWaitsForDispatch();
    void unregisterForgetsControl();
    void socketFollowsControls();
    void folderIsPrivate();
    void socketFolderChecks_data();
    void socketFolderChecks();
    void listensOnceTheFolderIsCleared();
    void tableFull();
    void concurrentSendsAndRegistrations();
    void senderTriesAgainWhenDropped_data();
    void senderTriesAgainWhenDropped();

private:
    // Handles still to be unregistered. cleanup() works through them even when a failed check has
    // left the test function early, so a control belongs here as soon as it is registered.
    std::vector<tnw_handle> m_handles;
    QByteArray m_savedRuntime, m_savedTmpdir;
};

// The callback is installed before a test registers anything, so the list also holds the report
// for the first socket.
void TestTnwin::init()
{
    g_callbackFds.clear();
    tnw_set_listen_callback([](void *, int fd) { g_callbackFds.push_back(fd); }, nullptr);
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing. cleanup() relies on that difference.
    m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    m_savedTmpdir = qgetenv("TMPDIR");
}

// Runs after the test function's locals are gone, so a temporary runtime folder has already been
// deleted when the remaining handles are unregistered here.
void TestTnwin::cleanup()
{
    for (tnw_handle h : m_handles)
        tnw_unregister(h);
    m_handles.clear();
    tnw_set_listen_callback(nullptr, nullptr);
    // std::pair deduces const char * for both names, so the two pairs have one type and can share
    // a list despite the different lengths of the literals.
    for (const auto &[name, saved] : {std::pair{"XDG_RUNTIME_DIR", m_savedRuntime}, std::pair{"TMPDIR", m_savedTmpdir}}) {
        if (saved.isNull())
            qunsetenv(name);
        else
            qputenv(name, saved);
    }
    // With no control left the socket must be closed. A handle that a test forgot to put into
    // m_handles would keep it open and fail here.
    QCOMPARE(tnw_listen_fd(), -1);
}

void TestTnwin::registerRejectsBadArguments_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<int>("parentKind"); // 0 none, 1 live own, 2 unknown own index, 3 other process, 4 negative
    QTest::addColumn<bool>("accepted");

    QTest::newRow("top level") << QByteArray("TarnviewMainWindow") << 0 << true;
    QTest::newRow("child of a live control") << QByteArray("TarnviewTextBox") << 1 << true;
    // A null QByteArray stands for a null pointer and is passed on as such, while the next row
    // passes a real but empty string.
    QTest::newRow("null class") << QByteArray() << 0 << false;
    QTest::newRow("empty class") << QByteArray("") << 0 << false;
    // Together with the next row this fixes the limit: 63 bytes without the terminator are
    // accepted, 64 are not.
    QTest::newRow("class of 64 bytes") << QByteArray(64, 'c') << 0 << false;
    QTest::newRow("class of 63 bytes") << QByteArray(63, 'c') << 0 << true;
    QTest::newRow("parent not registered") << QByteArray("X") << 2 << false;
    QTest::newRow("parent in another process") << QByteArray("X") << 3 << false;
    QTest::newRow("negative parent") << QByteArray("X") << 4 << false;
}

void TestTnwin::registerRejectsBadArguments()
{
    QFETCH(QByteArray, className);
    QFETCH(int, parentKind);
    QFETCH(bool, accepted);

    tnw_handle live = tnw_register("Parent", 0, nullptr, nullptr);
    QVERIFY(live > 0);
    m_handles.push_back(live);
    // Indexed by parentKind. A handle is the pid times 256 plus an index: for pid 1000 and index 1
    // it is 256001, and the unknown own parent becomes 256001 - 1 + 200 = 256200. If index 200
    // were the live one, 201 is taken. The foreign handle uses pid 2, or 3 when this process has
    // pid 2 itself.
    const tnw_handle parents[] = {0, live, live - live % 256 + (live % 256 == 200 ? 201 : 200),
                                  (::getpid() == 2 ? 3 : 2) * 256 + 1, -live};
    tnw_handle h = tnw_register(className.isNull() ? nullptr : className.constData(), parents[parentKind],
                                &kHandlers, nullptr);
    // A refused registration gives 0, so the sign of the result alone tells the two outcomes
    // apart.
    QCOMPARE(h > 0, accepted);
    if (h > 0) {
        m_handles.push_back(h);
        QCOMPARE(h / 256, int32_t(::getpid()));
    }
}

void TestTnwin::sendRunsHandlerOnCallingThread()
{
    Recorder r;
    tnw_handle h = tnw_register("TarnviewTextBox", 0, &kHandlers, &r);
    m_handles.push_back(h);

    // For a control of this process the handler has finished when tnw_send returns, so the
    // recorder can be checked at once, without dispatching.
    QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(r.setSel.load(), 1);
    QCOMPARE(r.a, 0);
    QCOMPARE(r.b, -1);
    QCOMPARE(r.thread, std::this_thread::get_id());

    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 1, 0, "abc", 0), int(TNW_OK));
    QCOMPARE(r.text, QByteArray("abc"));
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 0, 0, nullptr, 0), int(TNW_OK));
    // QByteArray treats null and empty as equal, so this holds whether the handler is handed an
    // empty string or a null pointer.
    QCOMPARE(r.text, QByteArray(""));
    QCOMPARE(tnw_show(h, TNW_SW_SHOW), int(TNW_OK));
    QCOMPARE(r.a, int32_t(TNW_SW_SHOW));

    // From another thread of this process: run there, at once, no socket.
    std::thread::id worker;
    // Starts as an error, so the check below cannot pass unless the thread has stored a result.
    int rc = TNW_ERROR;
    std::thread t([&] {
        worker = std::this_thread::get_id();
        rc = tnw_send(h, TNW_SETSEL, 2, 5, nullptr, 0);
    });
    // The join makes the worker's writes to rc, worker and the plain members of the recorder
    // visible here. Reading them earlier would be a data race.
    t.join();
    QCOMPARE(rc, int(TNW_OK));
    QCOMPARE(r.thread, worker);

    QCOMPARE(tnw_send(h, 0x1234, 0, 0, nullptr, 0), int(TNW_ERROR)); // not a message we know
    // A control without handlers takes every message and ignores it.
    tnw_handle quiet = tnw_register("TarnviewPictureBox", 0, nullptr, nullptr);
    m_handles.push_back(quiet);
    QCOMPARE(tnw_send(quiet, TNW_CLICK, 0, 0, nullptr, 0), int(TNW_OK));
}

void TestTnwin::findsFirstDirectChildByClass()
{
    tnw_handle top = tnw_register("TarnviewMainWindow", 0, nullptr, nullptr);
    tnw_handle pic = tnw_register("TarnviewPictureBox", top, nullptr, nullptr);
    tnw_handle box = tnw_register("TarnviewTextBox", pic, nullptr, nullptr);
    tnw_handle b1 = tnw_register("TarnviewCommandButton", top, nullptr, nullptr);
    tnw_handle b2 = tnw_register("TarnviewCommandButton", top, nullptr, nullptr);
    m_handles.insert(m_handles.end(), {box, pic, b1, b2, top});

    QCOMPARE(tnw_find_child(top, "TarnviewCommandButton"), b1);
    QCOMPARE(tnw_find_child(top, "TarnviewPictureBox"), pic);
    QCOMPARE(tnw_find_child(pic, "TarnviewTextBox"), box);
    QCOMPARE(tnw_find_child(top, "TarnviewTextBox"), 0); // a grandchild is not a child
    // Class names are compared with regard to case.
    QCOMPARE(tnw_find_child(top, "tarnviewcommandbutton"), 0);
    QCOMPARE(tnw_find_child(top, nullptr), 0);
    // Zero means "no parent" when registering, but it cannot be used to search the top-level
    // controls, although top is one of them.
    QCOMPARE(tnw_find_child(0, "TarnviewMainWindow"), 0);

    // With the first button gone, the search must move on to the next one in order of
    // registration.
    tnw_unregister(b1);
    QCOMPARE(tnw_find_child(top, "TarnviewCommandButton"), b2);
    // A later registration that reuses a low index still comes after b2.
    tnw_handle b3 = tnw_register("TarnviewCommandButton", top, nullptr, nullptr);
    m_handles.push_back(b3);
    QCOMPARE(tnw_find_child(top, "TarnviewCommandButton"), b2);
}

void TestTnwin::postWaitsForDispatch()
{
    Recorder r;
    tnw_handle h = tnw_register("TarnviewCommandButton", 0, &kHandlers, &r);
    m_handles.push_back(h);

    QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    QCOMPARE(tnw_post(h, TNW_REPLACESEL, 1, 0, "later"), int(TNW_OK));
    QCOMPARE(r.click.load(), 0); // never inside the caller
    // Both posts are awaited together, because one call of tnw_dispatch need not deliver both.
    QVERIFY(dispatchUntil([&] { return r.click == 1 && r.replaceSel == 1; }));
    QCOMPARE(r.text, QByteArray("later"));

    // Only h is registered, so h + 1 carries our pid with an index that is not in use. The next
    // check has a live control but an unknown message, which gives a different error.
    QCOMPARE(tnw_post(h + 1, TNW_CLICK, 0, 0, nullptr), int(TNW_NOT_FOUND)); // no such control here
    QCOMPARE(tnw_post(h, 0x1234, 0, 0, nullptr), int(TNW_ERROR));
}

void TestTnwin::unregisterForgetsControl()
{
    Recorder r;
    // This control stays for the whole test and keeps the socket open, so the results below come
    // from the missing control and not from a closed socket.
    tnw_handle keep = tnw_register("TarnviewMainWindow", 0, nullptr, nullptr);
    tnw_handle h = tnw_register("TarnviewTextBox", keep, &kHandlers, &r);
    m_handles.push_back(keep);

    tnw_unregister(h);
    QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_NOT_FOUND));
    QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_NOT_FOUND));
    QCOMPARE(tnw_find_child(keep, "TarnviewTextBox"), 0);
    tnw_unregister(h);     // twice: harmless
    tnw_unregister(0);     // nonsense: harmless
    tnw_unregister(-h);
    QCOMPARE(r.setSel.load(), 0);

    // A post that was queued before the control went away is dropped.
    tnw_handle gone = tnw_register("TarnviewCommandButton", keep, &kHandlers, &r);
    // TNW_OK tells only that the post was queued. The control is removed before anything
    // dispatches, so the handler must not run later.
    QCOMPARE(tnw_post(gone, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    tnw_unregister(gone);
    // The condition is never true, so all 20 rounds are served. To show that nothing arrives, the
    // test has to give it time to arrive.
    dispatchUntil([] { return false; }, 200);
    QCOMPARE(r.click.load(), 0);
}

void TestTnwin::socketFollowsControls()
{
    char path[108];
    // The path can be asked for before a socket exists, as the next check shows that none is open
    // yet.
    QCOMPARE(tnw_socket_path(int32_t(::getpid()), path, sizeof path), 0);
    QCOMPARE(tnw_listen_fd(), -1);

    tnw_handle a = tnw_register("A", 0, nullptr, nullptr);
    const int fd = tnw_listen_fd();
    QVERIFY(fd >= 0);
    QCOMPARE(g_callbackFds, std::vector<int>{fd});
    QVERIFY(QFileInfo(QString::fromLocal8Bit(path)).exists());
    tnw_handle b = tnw_register("B", a, nullptr, nullptr);
    // A second control shares the socket that the first one opened.
    QCOMPARE(tnw_listen_fd(), fd);

    // The parent goes before its child here. What keeps the socket open is the number of live
    // controls, not their place in the tree.
    tnw_unregister(a);
    QCOMPARE(tnw_listen_fd(), fd); // b still lives
    tnw_unregister(b);
    QCOMPARE(tnw_listen_fd(), -1);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(g_callbackFds, (std::vector<int>{fd, -1}));
    QVERIFY(!QFileInfo(QString::fromLocal8Bit(path)).exists());

    // And again: a fresh socket for the next control.
    tnw_handle c = tnw_register("C", 0, nullptr, nullptr);
    m_handles.push_back(c);
    QVERIFY(tnw_listen_fd() >= 0);
    // The reports are now the old descriptor, -1 and the new one. Only their number is checked,
    // because the system may hand out the same descriptor number again.
    QCOMPARE(g_callbackFds.size(), size_t(3));
    QVERIFY(QFileInfo(QString::fromLocal8Bit(path)).exists());

    char tiny[4];
    // A buffer that is too small gives an error instead of a shortened path, which would name a
    // different file.
    QCOMPARE(tnw_socket_path(int32_t(::getpid()), tiny, sizeof tiny), -1);
}

void TestTnwin::folderIsPrivate()
{
    QTemporaryDir runtime;
    // The mode matters: a runtime folder that others can write to is passed over in favour of the
    // temp folder, as socketFolderChecks shows.
    QVERIFY(QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Must be set before the first control is registered, since that is when the socket is opened.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    tnw_handle h = tnw_register("A", 0, nullptr, nullptr);
    QVERIFY(h > 0);
    m_handles.push_back(h);

    char path[108];
    QCOMPARE(tnw_socket_path(int32_t(::getpid()), path, sizeof path), 0);
    const QString expected = runtime.path() + QStringLiteral("/tarnview-wm/") + QString::number(::getpid());
    QCOMPARE(QString::fromLocal8Bit(path), expected);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(runtime.path() + QStringLiteral("/tarnview-wm")).constData(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    QCOMPARE(st.st_uid, ::geteuid());
}

namespace {

// The folders a socket-folder case plays with: a runtime folder, a temp
// folder standing in for /tmp (sticky, open to all), and a folder elsewhere.
struct FolderFixture {
    QTemporaryDir runtime, tmp, elsewhere;
    QString runtimeSockets() const { return runtime.path() + QStringLiteral("/tarnview-wm"); }
    // The name carries the effective user id, because users share the temp folder: for user 1000
    // it ends in tarnview-wm-1000.
    QString tmpSockets() const { return tmp.path() + QStringLiteral("/tarnview-wm-") + QString::number(::geteuid()); }
};

// chmod sets exactly this mode, whereas the mode given to mkdir is reduced by the umask.
bool setMode(const QString &path, mode_t mode) { return ::chmod(QFile::encodeName(path).constData(), mode) == 0; }
// Acts on a link itself and not on its target. Giving a file to another user takes root, hence the
// needsRoot column.
bool giveAway(const QString &path) { return ::lchown(QFile::encodeName(path).constData(), 65534, 65534) == 0; }
bool makeFolder(const QString &path) { return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0; }

} // namespace

// The setup text is more than a label: socketFolderChecks compares it word for word, and its
// beginning and ending also steer steps there. A new row needs a matching branch.
void TestTnwin::socketFolderChecks_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("problem");      // what tnw_listen_error reports
    QTest::addColumn<QString>("folder");   // "runtime" or "tmp": where the socket is served or refused
    QTest::addColumn<QString>("mentions"); // part of the explanation
    QTest::addColumn<bool>("needsRoot");   // the case needs a file of another user

    const QString none;
    // A folder of our own with too wide a mode is repaired to 0700 and used. Links, files and
    // folders of other users are refused instead.
    QTest::newRow("runtime folder 0755 is closed up") << u"runtime 0755"_qs << int(TNW_LISTEN_OK) << u"runtime"_qs << none << false;
    QTest::newRow("runtime folder 0777 is closed up") << u"runtime 0777"_qs << int(TNW_LISTEN_OK) << u"runtime"_qs << none << false;
    QTest::newRow("symlink for the runtime folder") << u"runtime link"_qs << int(TNW_LISTEN_UNSAFE_FOLDER) << u"runtime"_qs
                                                    << u"symbolic link"_qs << false;
    QTest::newRow("file for the runtime folder") << u"runtime file"_qs << int(TNW_LISTEN_UNSAFE_FOLDER) << u"runtime"_qs
                                                 << u"is a file"_qs << false;
    QTest::newRow("runtime folder of another user") << u"runtime foreign"_qs << int(TNW_LISTEN_UNSAFE_FOLDER)
                                                    << u"runtime"_qs << u"belongs to another user"_qs << true;
    // An XDG_RUNTIME_DIR we cannot trust is not used at all.
    QTest::newRow("no XDG_RUNTIME_DIR") << u"no runtime"_qs << int(TNW_LISTEN_OK) << u"tmp"_qs << none << false;
    QTest::newRow("XDG_RUNTIME_DIR writable by all") << u"runtime dir 0777"_qs << int(TNW_LISTEN_OK) << u"tmp"_qs << none
                                                     << false;
    QTest::newRow("XDG_RUNTIME_DIR of another user") << u"runtime dir foreign"_qs << int(TNW_LISTEN_OK) << u"tmp"_qs
                                                     << none << true;
    QTest::newRow("temp folder squatted by another user") << u"tmp foreign"_qs << int(TNW_LISTEN_UNSAFE_FOLDER)
                                                          << u"tmp"_qs << u"belongs to another user"_qs << true;
    QTest::newRow("symlink for the temp folder") << u"tmp link"_qs << int(TNW_LISTEN_UNSAFE_FOLDER) << u"tmp"_qs
                                                 << u"symbolic link"_qs << false;
    QTest::newRow("temp folder 0755 is closed up") << u"tmp 0755"_qs << int(TNW_LISTEN_OK) << u"tmp"_qs << none << false;
    QTest::newRow("TMPDIR writable by all, not sticky") << u"tmpdir 0777"_qs << int(TNW_LISTEN_UNSAFE_FOLDER) << u"tmp"_qs
                                                        << u"lets other users replace"_qs << false;
    // The expected words are the C library's text for ENOTDIR.
    QTest::newRow("TMPDIR is a file") << u"tmpdir file"_qs << int(TNW_LISTEN_FAILED) << u"tmp"_qs << u"Not a directory"_qs
                                      << false;
}

void TestTnwin::socketFolderChecks()
{
    QFETCH(QString, setup);
    QFETCH(int, problem);
    QFETCH(QString, folder);
    QFETCH(QString, mentions);
    QFETCH(bool, needsRoot);
    if (needsRoot && ::geteuid() != 0)
        QSKIP("needs a folder of another user, which only root can make");

    FolderFixture f;
    QVERIFY(f.runtime.isValid() && f.tmp.isValid() && f.elsewhere.isValid());
    // QTemporaryDir makes the folder for its owner only. The sticky bit is what makes a folder
    // open to all acceptable, as other users cannot then remove or rename what is ours.
    QVERIFY(setMode(f.tmp.path(), 01777));
    QString tmpdir = f.tmp.path();
    // The folder expected to hold the socket, or to be named in the explanation. The two tmpdir
    // cases below replace it.
    QString sockets = folder == u"runtime" ? f.runtimeSockets() : f.tmpSockets();
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(f.runtime.path()));
    if (setup == u"runtime 0755" || setup == u"runtime 0777" || setup == u"tmp 0755") {
        QVERIFY(makeFolder(sockets));
        // The first two setups carry their mode in the name: "runtime 0777" gives 0777, while
        // "runtime 0755" and "tmp 0755" give 0755.
        QVERIFY(setMode(sockets, setup.endsWith(u"0777") ? 0777 : 0755));
    } else if (setup == u"runtime link" || setup == u"tmp link") {
        // The target is a valid folder of our own, so following the link would work. A refusal can
        // therefore only be due to the link.
        QVERIFY(QFile::link(f.elsewhere.path(), sockets));
    } else if (setup == u"runtime file") {
        QFile file(sockets);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (setup == u"runtime foreign" || setup == u"tmp foreign") {
        QVERIFY(makeFolder(sockets));
        QVERIFY(setMode(sockets, 0777));
        QVERIFY(giveAway(sockets));
    } else if (setup == u"runtime dir 0777") {
        QVERIFY(setMode(f.runtime.path(), 0777));
    } else if (setup == u"runtime dir foreign") {
        QVERIFY(giveAway(f.runtime.path()));
    } else if (setup == u"tmpdir 0777") {
        // Same folder as before but without the sticky bit, which is the whole difference from the
        // accepted cases.
        QVERIFY(setMode(f.tmp.path(), 0777));
        // Here the temp folder itself is at fault, so its own path is what the explanation must
        // contain.
        sockets = f.tmp.path();
    } else if (setup == u"tmpdir file") {
        // This file is the one entry that the check of the elsewhere folder further down allows
        // for.
        tmpdir = f.elsewhere.filePath(u"plain"_qs);
        QFile file(tmpdir);
        QVERIFY(file.open(QIODevice::WriteOnly));
        sockets = tmpdir;
    }
    // Covers the "tmp" and the "tmpdir" setups. The "runtime dir" ones keep the variable set,
    // since they test that a bad value is passed over.
    if (setup == u"no runtime" || setup.startsWith(u"tmp"))
        qunsetenv("XDG_RUNTIME_DIR");
    // Set for every row, so that falling back to the temp folder does not reach the real one of
    // the machine.
    qputenv("TMPDIR", QFile::encodeName(tmpdir));

    // The control works within the process whatever the folder.
    Recorder r;
    // Registering also tries to open the socket. A failure there does not make it return 0; it is
    // kept for tnw_listen_error.
    tnw_handle h = tnw_register("TarnviewTextBox", 0, &kHandlers, &r);
    QVERIFY(h > 0);
    m_handles.push_back(h);
    QCOMPARE(tnw_send(h, TNW_CLICK, 0, 0, nullptr, 0), int(TNW_OK));
    QCOMPARE(r.click.load(), 1);

    char text[512];
    QCOMPARE(tnw_listen_error(text, sizeof text), problem);
    char path[108];
    if (problem == TNW_LISTEN_OK) {
        QCOMPARE(text, "");
        QVERIFY(tnw_listen_fd() >= 0);
        QCOMPARE(g_callbackFds, std::vector<int>{tnw_listen_fd()});
        QCOMPARE(tnw_socket_path(int32_t(::getpid()), path, sizeof path), 0);
        QCOMPARE(QString::fromLocal8Bit(path), sockets + u'/' + QString::number(::getpid()));
        struct stat st {};
        // lstat, because stat would follow a link and report the folder behind it.
        QCOMPARE(::lstat(QFile::encodeName(sockets).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
        QCOMPARE(st.st_uid, ::geteuid());
    } else {
        QVERIFY2(QString::fromUtf8(text).contains(sockets) && QString::fromUtf8(text).contains(mentions), text);
        QCOMPARE(tnw_listen_fd(), -1);
        // A socket that could not be opened is not reported to the callback at all, not even as
        // -1.
        QVERIFY(g_callbackFds.empty());
        QCOMPARE(tnw_socket_path(int32_t(::getpid()), path, sizeof path), -1);
        // Nothing was made through a link or in a folder we do not trust.
        QVERIFY(QDir(f.elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size() <=
                (setup == u"tmpdir file" ? 1 : 0));
        // A send to our own control worked above without a socket, but a post needs the socket to
        // wait in.
        QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_ERROR)); // nowhere to queue it
    }
    qunsetenv("TMPDIR");
}

void TestTnwin::listensOnceTheFolderIsCleared()
{
    QTemporaryDir runtime, elsewhere;
    const QString sockets = runtime.path() + QStringLiteral("/tarnview-wm");
    QVERIFY(QFile::link(elsewhere.path(), sockets));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    tnw_handle window = tnw_register("TarnviewMainWindow", 0, nullptr, nullptr);
    QVERIFY(window > 0);
    m_handles.push_back(window);
    // The small buffer takes seven characters and the terminator, so it must hold the first seven
    // of the full text. The result code is the same for any buffer, even for none.
    char full[512], cut[8];
    QCOMPARE(tnw_listen_error(full, sizeof full), int(TNW_LISTEN_UNSAFE_FOLDER));
    QCOMPARE(tnw_listen_error(cut, sizeof cut), int(TNW_LISTEN_UNSAFE_FOLDER));
    QCOMPARE(QByteArray(cut), QByteArray(full).left(7));
    QCOMPARE(tnw_listen_error(nullptr, 0), int(TNW_LISTEN_UNSAFE_FOLDER));

    // The next control tries again and tells the owner what to watch.
    QVERIFY(QFile::remove(sockets));
    tnw_handle box = tnw_register("TarnviewTextBox", window, nullptr, nullptr);
    QVERIFY(box > 0);
    m_handles.push_back(box);
    QCOMPARE(tnw_listen_error(full, sizeof full), int(TNW_LISTEN_OK));
    QCOMPARE(full, "");
    QVERIFY(tnw_listen_fd() >= 0);
    // A single entry: the failed first attempt reported nothing.
    QCOMPARE(g_callbackFds, std::vector<int>{tnw_listen_fd()});
    // The window registered while there was no socket is still a full member of the table.
    QCOMPARE(tnw_find_child(window, "TarnviewTextBox"), box);
}

void TestTnwin::tableFull()
{
    std::vector<tnw_handle> all;
    // The table holds 255 controls. This needs an empty table to start with, which cleanup() of
    // the previous test provides.
    for (int i = 0; i < 255; ++i) {
        tnw_handle h = tnw_register("Many", 0, nullptr, nullptr);
        QVERIFY(h > 0);
        all.push_back(h);
    }
    m_handles.insert(m_handles.end(), all.begin(), all.end());
    QCOMPARE(tnw_register("OneTooMany", 0, nullptr, nullptr), 0);
    // All handles share the pid part, so sorting them sorts the indexes, and std::unique needs
    // equal values side by side. 255 different indexes from 1 to 255 mean that each is used once
    // and 0 is not given out.
    std::sort(all.begin(), all.end());
    QCOMPARE(std::unique(all.begin(), all.end()), all.end());
    QCOMPARE(all.front() % 256, 1);
    QCOMPARE(all.back() % 256, 255);
}

void TestTnwin::concurrentSendsAndRegistrations()
{
    Recorder r;
    tnw_handle h = tnw_register("TarnviewTextBox", 0, &kHandlers, &r);
    m_handles.push_back(h);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    // Every sender counts its calls: the churn goes on until each of them has sent during it.
    // On a busy machine the threads may get no turn at all in a fixed number of rounds.
    constexpr int kSenders = 4;
    std::array<std::atomic<int>, kSenders> sent{};
    const auto allSending = [&] {
        return std::all_of(sent.begin(), sent.end(), [](const std::atomic<int> &n) { return n.load() > 0; });
    };
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back([&, i] {
            while (!stop) {
                if (tnw_send(h, TNW_CLICK, 0, 0, nullptr, 0) != TNW_OK)
                    ++failures;
                // Counted after the call, so a value above zero means that at least one send of
                // this thread has been completed.
                ++sent[size_t(i)];
            }
        });
    // Runs at least 2000 rounds, and longer if some sender has not had its turn by then.
    for (int round = 0; round < 2000 || !allSending(); ++round) {
        tnw_handle other = tnw_register("Churn", h, nullptr, nullptr);
        QVERIFY(other > 0);
        QCOMPARE(tnw_find_child(h, "Churn"), other);
        tnw_unregister(other);
    }
    // Has to come before the joins, as the senders loop until they see it.
    stop = true;
    for (std::thread &t : senders)
        t.join();
    QCOMPARE(failures.load(), 0);
    QVERIFY(r.click > 0);
}

namespace {

// A stand-in owner in a child process: it serves its own pid's socket,
// hangs up on the first `drops` connections without reading them (as an
// owner does that pushes out a peer in a flood), answers the next request
// with TNW_OK, and exits with the number of connections it took.
[[noreturn]] void droppingOwner(int drops, int readyPipe)
{
    char path[108];
    // The exit codes 100 and 101 mark a failed start and lie well above the connection counts that
    // the test expects. _exit leaves out the exit handlers and buffered output copied from the
    // parent.
    if (tnw_socket_path(int32_t(::getpid()), path, sizeof path) != 0)
        ::_exit(100);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure was zeroed, so the path stays terminated although only its characters are
    // copied.
    std::memcpy(addr.sun_path, path, std::strlen(path));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The ready byte goes out only after listen has succeeded, so the parent cannot try to connect
    // too early.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0)
        ::_exit(101);
    (void)!::write(readyPipe, "r", 1);
    int taken = 0;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        // A second without a new connection ends the loop. The case that drops every connection
        // finishes this way.
        if (::poll(&p, 1, 1000) <= 0) // the sender gave up
            break;
        const int fd = ::accept(listener, nullptr, nullptr);
        ++taken;
        // With one drop, the first connection makes taken 1 and is closed unread; the second makes
        // it 2 and is answered.
        if (taken > drops) {
            unsigned char request[64];
            const ssize_t n = ::recv(fd, request, sizeof request, 0);
            const unsigned char reply[] = {12, 0, 0, 0, 'T', 'N', 'W', 'R', 0, 0, 0, 0, 0, 0, 0, 0};
            // If the sender has already hung up, MSG_NOSIGNAL turns the signal that would end this
            // process into an error. Without a complete exchange the connection is closed and the
            // next one awaited.
            if (n > 4 && ::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == ssize_t(sizeof reply)) {
                ::close(fd);
                break;
            }
        }
        ::close(fd);
    }
    ::unlink(path);
    ::_exit(taken);
}

} // namespace

void TestTnwin::senderTriesAgainWhenDropped_data()
{
    QTest::addColumn<int>("drops");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("connections");
    // The owner counts every connection, dropped or answered: one drop and one answer make 2,
    // three drops and one answer make 4.
    QTest::newRow("dropped once, answered then") << 1 << int(TNW_OK) << 2;
    QTest::newRow("dropped three times, answered then") << 3 << int(TNW_OK) << 4;
    // The owner would drop far more connections than the sender tries, so the count of 4 shows
    // where the sender stops.
    QTest::newRow("always dropped: four tries") << 100 << int(TNW_NOT_FOUND) << 4;
}

void TestTnwin::senderTriesAgainWhenDropped()
{
    QFETCH(int, drops);
    QFETCH(int, result);
    QFETCH(int, connections);
    QTemporaryDir runtime;
    // The child binds its socket by hand and registers no control, so the folder has to exist
    // beforehand.
    QVERIFY(makeFolder(runtime.path() + u"/tarnview-wm"_qs));
    // Set before the fork, so that parent and child work out the same path.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

    int ready[2];
    QCOMPARE(::pipe(ready), 0);
    const pid_t owner = ::fork();
    if (owner == 0)
        droppingOwner(drops, ready[1]);
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so if the child dies before it is ready, read
    // returns 0 instead of blocking.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    const int sent = started ? tnw_send(int32_t(owner) * 256 + 1, TNW_CLICK, 0, 0, nullptr, 3000) : TNW_ERROR;
    int status = 0;
    // The child is collected before the checks that may leave the function, so that it does not
    // remain as a zombie.
    QCOMPARE(::waitpid(owner, &status, 0), owner);
    QVERIFY(started);
    QCOMPARE(sent, result);
    QVERIFY(WIFEXITED(status));
    // An exit status keeps only eight bits, which is ample for these counts.
    QCOMPARE(WEXITSTATUS(status), connections);
}

// No application object is created, so there is no Qt event loop, and dispatchUntil has to serve
// the socket by hand.
QTEST_APPLESS_MAIN(TestTnwin)
#include "tst_tnwin.moc"
