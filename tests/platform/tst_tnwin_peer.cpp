// SPDX-License-Identifier: GPL-3.0-or-later
// The window-message layer between two real processes: this test drives the
// controls of tnw_peer as a second start drives the running copy.
#include "tnwin.h"

#include "support/unprivileged.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr char kButtonClass[] = "TarnviewCommandButton";
constexpr char kPictureClass[] = "TarnviewPictureBox";
constexpr char kTextClass[] = "TarnviewTextBox";

// Raw bytes to the peer's socket, as a confused or hostile client would.
int rawConnect(int32_t pid)
{
    char path[108];
    if (tnw_socket_path(pid, path, sizeof path) != 0)
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QByteArray le32(uint32_t v)
{
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
    return out;
}

// Connects without blocking, as a flood would: while the owner's backlog is
// full, tries again for a while.
int floodConnect(int32_t pid)
{
    char path[108];
    if (tnw_socket_path(pid, path, sizeof path) != 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof addr.sun_path - 1));
    for (int attempt = 0; attempt < 2000; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        const int err = errno;
        ::close(fd);
        if (err != EAGAIN)
            return -1;
        ::usleep(5000);
    }
    return -1;
}

int openDescriptors(pid_t pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Whether the other end hangs up within `timeoutMs`.
bool hungUpOn(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, timeoutMs) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A well-formed synchronous REPLACESEL request, written out by hand.
QByteArray replaceSelFrame(tnw_handle box, const QByteArray &text)
{
    const QByteArray payload = "TNW1" + QByteArray(1, '\x01') + le32(uint32_t(box)) + le32(TNW_REPLACESEL) + le32(1) +
                               le32(0) + text;
    return le32(uint32_t(payload.size())) + payload;
}

// Sends raw bytes, closes our side for writing and returns what came back.
QByteArray rawExchange(int fd, const QByteArray &bytes)
{
    if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != ssize_t(bytes.size()))
        return "send failed";
    ::shutdown(fd, SHUT_WR);
    QByteArray reply;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, n);
    return reply;
}

} // namespace

class TestTnwinPeer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void findsControlsByClass();
    void fillsBoxAndUndoes();
    void readBTHashFillsOtherProcess();
    void postedClickRunsLaterAndOnlyWhenEnabled();
    void showMakesVisibleWithoutRestoring();
    void malformedMessagesAreDropped();
    void otherUserIsRefused();
    void hungOwnerTimesOut();
    void floodOfIdlePeers();
    void staleAndGarbageHandles();
    void socketRemovedAtExit();

private:
    QByteArray command(const QByteArray &cmd);
    QByteArray nextLine(int timeoutMs = 5000);
    bool waitForLine(const QByteArray &prefix, int timeoutMs);

    QTemporaryDir m_runtime; // private runtime folder for this test and its peers
    QProcess *m_peer = nullptr;
    tnw_handle m_main = 0, m_picture = 0, m_box = 0, m_button = 0;
};

void TestTnwinPeer::initTestCase()
{
    // Both processes agree on the socket folder through the environment.
    QVERIFY(m_runtime.isValid());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

void TestTnwinPeer::init()
{
    m_peer = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_peer->setProcessEnvironment(env);
    m_peer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_peer->start(QStringLiteral(TARNVIEW_PEER_PATH), {});
    QVERIFY(m_peer->waitForStarted());
    const QList<QByteArray> ready = nextLine(15000).split(' ');
    QCOMPARE(ready.size(), 5);
    QCOMPARE(ready.at(0), QByteArray("ready"));
    m_main = ready.at(1).toInt();
    m_picture = ready.at(2).toInt();
    m_box = ready.at(3).toInt();
    m_button = ready.at(4).toInt();
    QCOMPARE(m_main / 256, int32_t(m_peer->processId()));
}

void TestTnwinPeer::cleanup()
{
    if (m_peer->state() != QProcess::NotRunning) {
        ::kill(pid_t(m_peer->processId()), SIGCONT);
        m_peer->write("quit\n");
        if (!m_peer->waitForFinished(3000))
            m_peer->kill();
        m_peer->waitForFinished();
    }
    delete m_peer;
    m_peer = nullptr;
}

QByteArray TestTnwinPeer::nextLine(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!m_peer->canReadLine()) {
        if (t.elapsed() > timeoutMs || !m_peer->waitForReadyRead(int(qMax<qint64>(1, timeoutMs - t.elapsed()))))
            return QByteArray();
    }
    return m_peer->readLine().chopped(1);
}

bool TestTnwinPeer::waitForLine(const QByteArray &prefix, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const QByteArray line = nextLine(int(timeoutMs - t.elapsed()));
        if (line.startsWith(prefix))
            return true;
        if (line.isNull())
            return false;
    }
    return false;
}

QByteArray TestTnwinPeer::command(const QByteArray &cmd)
{
    m_peer->write(cmd + '\n');
    return nextLine();
}

void TestTnwinPeer::findsControlsByClass()
{
    QCOMPARE(tnw_find_child(m_main, kButtonClass), m_button);
    QCOMPARE(tnw_find_child(m_main, kPictureClass), m_picture);
    QCOMPARE(tnw_find_child(m_picture, kTextClass), m_box);
    // Only direct children, only the exact class.
    QCOMPARE(tnw_find_child(m_main, kTextClass), 0);
    QCOMPARE(tnw_find_child(m_main, "TarnviewCommand"), 0);
    QCOMPARE(tnw_find_child(m_box, kTextClass), 0);
}

void TestTnwinPeer::fillsBoxAndUndoes()
{
    const QByteArray hash = "0123456789ABCDEF0123456789ABCDEF01234567";
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(tnw_send(m_box, TNW_REPLACESEL, 1, 0, hash.constData(), 0), int(TNW_OK));
    // The sends returned after the handlers ran: the box holds the text now.
    QCOMPARE(command("text"), "text " + hash);
    QCOMPARE(command("undo"), QByteArray("ok"));
    QCOMPARE(command("text"), QByteArray("text before"));

    // UTF-8 text arrives intact; a text over the size cap is refused here.
    const QByteArray chinese = QStringLiteral(u"种子 文件").toUtf8();
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(tnw_send(m_box, TNW_REPLACESEL, 1, 0, chinese.constData(), 0), int(TNW_OK));
    QCOMPARE(command("text"), "text " + chinese);
    const QByteArray tooLong(TNW_MAX_MESSAGE, 'x');
    QCOMPARE(tnw_send(m_box, TNW_REPLACESEL, 1, 0, tooLong.constData(), 0), int(TNW_ERROR));
    QCOMPARE(command("text"), "text " + chinese);
}

void TestTnwinPeer::readBTHashFillsOtherProcess()
{
    const QByteArray info = "d4:name4:film6:lengthi1e12:piece lengthi16384e6:pieces20:" + QByteArray(20, 'z') + 'e';
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("film.torrent"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("d4:info" + info + "e");
    f.close();

    void *lib = ::dlopen(TARNVIEW_BIN_DIR "/libseedhash.so", RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(lib, ::dlerror());
    auto readBTHash = reinterpret_cast<int32_t (*)(int32_t, const char *)>(::dlsym(lib, "ReadBTHash"));
    QVERIFY(readBTHash);
    readBTHash(m_box, path.toUtf8().constData());
    QCOMPARE(command("text"), "text " + QCryptographicHash::hash(info, QCryptographicHash::Sha1).toHex().toUpper());
    readBTHash(m_box, "/no/such/file.torrent");
    QCOMPARE(command("text"), QByteArray("text "));
    ::dlclose(lib);
}

void TestTnwinPeer::postedClickRunsLaterAndOnlyWhenEnabled()
{
    QCOMPARE(tnw_post(m_button, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    QVERIFY(waitForLine("clicked before", 5000));

    QCOMPARE(command("disable"), QByteArray("ok"));
    QCOMPARE(tnw_post(m_button, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    // The peer handles its socket before it reads the next command, so the
    // answer to "text" shows that no click came in between.
    QCOMPARE(command("text"), QByteArray("text before"));
    QCOMPARE(command("enable"), QByteArray("ok"));
    QCOMPARE(tnw_post(m_button, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    QCOMPARE(nextLine(), QByteArray("clicked before"));
}

void TestTnwinPeer::showMakesVisibleWithoutRestoring()
{
    QCOMPARE(command("hide"), QByteArray("ok"));
    QCOMPARE(command("state"), QByteArray("state visible=0 minimized=0"));
    QCOMPARE(tnw_show(m_main, TNW_SW_SHOW), int(TNW_OK));
    QCOMPARE(command("state"), QByteArray("state visible=1 minimized=0"));

    QCOMPARE(command("minimize"), QByteArray("ok"));
    QCOMPARE(command("hide"), QByteArray("ok"));
    QCOMPARE(tnw_show(m_main, TNW_SW_SHOW), int(TNW_OK));
    QCOMPARE(command("state"), QByteArray("state visible=1 minimized=1"));
}

void TestTnwinPeer::malformedMessagesAreDropped()
{
    const int32_t pid = m_box / 256;
    const QByteArray validHeader = "TNW1" + QByteArray(1, '\x01') + le32(uint32_t(m_box)) + le32(TNW_SETSEL) +
                                   le32(0) + le32(uint32_t(-1));
    const QList<QByteArray> junk = {
        QByteArray("GET / HTTP/1.0\r\n\r\n"),
        le32(0xffffffffu),                                  // absurd length
        le32(TNW_MAX_MESSAGE + 1) + QByteArray(4096, 'A'),  // over the cap
        le32(3) + "abc",                                    // shorter than a header
        le32(uint32_t(validHeader.size())) + "XXXX" + validHeader.mid(4), // bad magic
        le32(uint32_t(validHeader.size() + 3)) + validHeader.left(10),    // cut short
        le32(uint32_t(validHeader.size() + 3)) + "TNW1" + QByteArray(1, '\x01') + le32(uint32_t(m_box)) +
            le32(TNW_REPLACESEL) + le32(1) + le32(0) + QByteArray("a\0b", 3), // NUL inside the text
        le32(uint32_t(validHeader.size())) + "TNW1" + QByteArray(1, '\x09') + validHeader.mid(5), // unknown op
    };
    for (const QByteArray &bytes : junk) {
        int fd = rawConnect(pid);
        QVERIFY(fd >= 0);
        // Dropped: the connection is closed without an answer.
        QCOMPARE(rawExchange(fd, bytes), QByteArray());
        ::close(fd);
    }
    QCOMPARE(command("text"), QByteArray("text before"));

    // The same way in, a well-formed request is served: the drops above were
    // about the bytes, not about the way they came.
    int fd = rawConnect(pid);
    QVERIFY(fd >= 0);
    QCOMPARE(rawExchange(fd, replaceSelFrame(m_box, "raw")), le32(12) + "TNWR" + le32(0) + le32(0));
    ::close(fd);
    QCOMPARE(command("text"), QByteArray("text beforeraw"));

    // A client that connects and says nothing delays others only briefly.
    int silent = rawConnect(pid);
    QVERIFY(silent >= 0);
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(tnw_send(m_box, TNW_REPLACESEL, 1, 0, "still alive", 0), int(TNW_OK));
    QCOMPARE(command("text"), QByteArray("text still alive"));
    ::close(silent);
}

void TestTnwinPeer::otherUserIsRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to act as another user");
    // The socket lives in a folder only its user can enter, and the owner
    // checks who connects; either way another user gets nothing done.
    char path[108];
    QCOMPARE(tnw_socket_path(m_box / 256, path, sizeof path), 0);
    const QByteArray folder = QByteArray(path).left(QByteArray(path).lastIndexOf('/'));
    const QByteArray frame = replaceSelFrame(m_box, "intruder");

    // 0 refused at the door, 1 answered, 2 connected but dropped.
    auto intrude = [&] {
        return tarnview::testing::runAsNobody([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path, std::min(std::strlen(path), sizeof addr.sun_path - 1));
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
                return 0;
            // An owner that hangs up first can make the send itself fail:
            // that is a drop too, not an answer.
            const QByteArray reply = rawExchange(fd, frame);
            return reply.isEmpty() || reply == "send failed" ? 2 : 1;
        });
    };

    QCOMPARE(intrude(), 0);
    // Even with the folder and the socket opened up, the owner drops the peer.
    struct stat folderStat {}, socketStat {};
    QCOMPARE(::stat(folder.constData(), &folderStat), 0);
    QCOMPARE(folderStat.st_mode & 0777, mode_t(0700));
    QCOMPARE(::stat(path, &socketStat), 0);
    const QByteArray runtime = QFile::encodeName(m_runtime.path());
    QCOMPARE(::chmod(runtime.constData(), 0711), 0);
    QCOMPARE(::chmod(folder.constData(), 0711), 0);
    QCOMPARE(::chmod(path, 0777), 0);
    const int opened = intrude();
    ::chmod(runtime.constData(), 0700);
    ::chmod(folder.constData(), folderStat.st_mode & 0777);
    ::chmod(path, socketStat.st_mode & 0777);
    QCOMPARE(opened, 2);
    QCOMPARE(command("text"), QByteArray("text before"));
}

void TestTnwinPeer::hungOwnerTimesOut()
{
    const pid_t pid = pid_t(m_peer->processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    QElapsedTimer t;
    t.start();
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 300), int(TNW_TIMEOUT));
    QVERIFY2(t.elapsed() >= 250, QByteArray::number(t.elapsed()).constData());
    // A post does not wait for the owner at all.
    QCOMPARE(tnw_post(m_button, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    QCOMPARE(::kill(pid, SIGCONT), 0);
    // Once running again the owner handles what waited in its queue.
    QVERIFY(waitForLine("clicked", 5000));
    QCOMPARE(command("text"), QByteArray("text before"));
}

void TestTnwinPeer::floodOfIdlePeers()
{
    // Hundreds of connections of our own user that never finish a request:
    // half say nothing, half stop inside the frame.
    const pid_t pid = pid_t(m_peer->processId());
    const int descriptorsBefore = openDescriptors(pid);
    struct Flood {
        std::vector<int> fds;
        ~Flood()
        {
            for (int fd : fds)
                ::close(fd);
        }
    } flood;
    const QByteArray unfinished = replaceSelFrame(m_box, "never finished").left(10);
    for (int i = 0; i < 300; ++i) {
        const int fd = floodConnect(pid);
        QVERIFY(fd >= 0);
        flood.fds.push_back(fd);
        if (i % 2)
            QCOMPARE(::send(fd, unfinished.constData(), size_t(unfinished.size()), MSG_NOSIGNAL),
                     ssize_t(unfinished.size()));
    }

    // A real message still gets through, well inside its time-out.
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 5000), int(TNW_OK));
    QCOMPARE(tnw_send(m_box, TNW_REPLACESEL, 1, 0, "through the flood", 5000), int(TNW_OK));
    QCOMPARE(command("text"), QByteArray("text through the flood"));
    // The owner keeps a few dozen of them at most...
    const int descriptorsNow = openDescriptors(pid);
    QVERIFY2(descriptorsNow <= descriptorsBefore + 40,
             qPrintable(QStringLiteral("%1 descriptors open, %2 before").arg(descriptorsNow).arg(descriptorsBefore)));
    // ...and hangs up on every one of them by itself.
    for (int fd : flood.fds)
        QVERIFY(hungUpOn(fd, 10000));
    QCOMPARE(command("text"), QByteArray("text through the flood"));
}

void TestTnwinPeer::staleAndGarbageHandles()
{
    const tnw_handle box = m_box;
    m_peer->kill();
    QVERIFY(m_peer->waitForFinished());

    // The owner is gone: "not found" at once, not after the time-out. The time-out is long
    // enough that a call waiting it out stands out on any machine, however busy.
    constexpr int kTimeoutMs = 60000;
    QElapsedTimer t;
    t.start();
    QCOMPARE(tnw_send(box, TNW_SETSEL, 0, -1, nullptr, kTimeoutMs), int(TNW_NOT_FOUND));
    QCOMPARE(tnw_post(box, TNW_CLICK, 0, 0, nullptr), int(TNW_NOT_FOUND));
    QCOMPARE(tnw_find_child(m_main, kButtonClass), 0);
    QCOMPARE(tnw_show(m_main, TNW_SW_SHOW), int(TNW_NOT_FOUND));
    QVERIFY2(t.elapsed() < kTimeoutMs / 2, QByteArray::number(t.elapsed()).constData());

    // A live process without a socket (our own parent shell, pid 1, ...).
    t.restart();
    for (int32_t pid : {int32_t(::getppid()), int32_t(1)})
        QCOMPARE(tnw_send(pid * 256 + 1, TNW_CLICK, 0, 0, nullptr, kTimeoutMs), int(TNW_NOT_FOUND));

    for (int32_t h : {0, -1, -256 * 1000 - 1, 255, box - box % 256, std::numeric_limits<int32_t>::max(),
                      std::numeric_limits<int32_t>::min()}) {
        QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, kTimeoutMs), int(TNW_NOT_FOUND));
        QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_NOT_FOUND));
        QCOMPARE(tnw_find_child(h, kTextClass), 0);
    }
    QVERIFY2(t.elapsed() < kTimeoutMs / 2, QByteArray::number(t.elapsed()).constData());
}

void TestTnwinPeer::socketRemovedAtExit()
{
    char path[108];
    QCOMPARE(tnw_socket_path(m_main / 256, path, sizeof path), 0);
    QVERIFY(QFile::exists(QFile::decodeName(path)));
    m_peer->write("quit\n");
    QVERIFY(m_peer->waitForFinished(5000));
    QCOMPARE(m_peer->exitCode(), 0);
    QVERIFY(!QFile::exists(QFile::decodeName(path)));
    QCOMPARE(tnw_send(m_box, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_NOT_FOUND));
}

QTEST_GUILESS_MAIN(TestTnwinPeer)
#include "tst_tnwin_peer.moc"
