// SPDX-License-Identifier: GPL-3.0-or-later
// Where a torrent can come from: paths, file:// addresses and http(s)
// addresses (served here on 127.0.0.1), with the failures that must give an
// empty hash instead of a wrong one.
#include "torrentreader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The lengths are counted by hand: a longer name such as ab needs 2:ab, and "pieces" needs exactly
// 20 bytes, or the torrent no longer parses.
const QByteArray kInfo = "d6:lengthi3e4:name1:a12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaae";
// Built from kInfo, which therefore has to stay above it: constants in one source file are
// initialized from top to bottom.
const QByteArray kTorrent = "d8:announce3:url4:info" + kInfo + "e";

QByteArray expectedHash() { return QCryptographicHash::hash(kInfo, QCryptographicHash::Sha1).toHex(); }

// A one-thread HTTP server on 127.0.0.1 that answers by path and closes.
class TinyHttpServer {
public:
    // The socket listens before the constructor returns, so a client may connect at once, even if
    // the thread has not reached accept() yet. The thread starts last because serve() uses the
    // socket and the responses.
    explicit TinyHttpServer(std::map<std::string, std::string> responses) : m_responses(std::move(responses))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays 0, which lets the system pick a free one. getsockname() then tells which,
        // and url() puts it into the address.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0)
            qFatal("cannot listen on 127.0.0.1");
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Order matters: the flag is set first, then shutdown() wakes a thread blocked in accept(),
    // and join() waits for it to leave. A std::thread destroyed while still joinable would end the
    // whole program.
    ~TinyHttpServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    void serve()
    {
        // One connection at a time, with one answer each. A redirect therefore comes back as a
        // second connection.
        while (!m_stop) {
            int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            std::string request;
            char buf[4096];
            // A request may arrive in several parts, so reading goes on until the blank line that
            // ends the headers, or until the client closes.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                request.append(buf, size_t(n));
            }
            // Skips "GET " and takes everything up to the next blank. In "GET /a.torrent HTTP/1.1"
            // that blank is at index 14, so 14 - 4 = 10 characters are taken: /a.torrent.
            std::string path = request.substr(4, request.find(' ', 4) - 4);
            auto it = m_responses.find(path);
            // A path that is not in the map gets a 404; the /missing.torrent row relies on this.
            std::string out = it != m_responses.end() ? it->second
                                                      : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                                                    "Connection: close\r\n\r\n");
            size_t done = 0;
            // send() may take only part of a large body, so the loop goes on from done.
            // MSG_NOSIGNAL turns a client that has hung up, as it may on an oversized body, into
            // an error return instead of a SIGPIPE that would kill the test.
            while (done < out.size()) {
                ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            ::close(c);
        }
    }

    std::map<std::string, std::string> m_responses;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Without a Content-Length the client knows the end of the body only by the connection closing,
// which serve() does after each answer.
std::string ok(const std::string &body, bool withLength = true)
{
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-bittorrent\r\nConnection: close\r\n";
    if (withLength)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

} // namespace

class TestTorrentSource : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void localSources_data();
    void localSources();
    void httpSources_data();
    void httpSources();

private:
    // Filled once in initTestCase() and then only read by the rows. The folder is deleted together
    // with the test object.
    QTemporaryDir m_dir;
};

void TestTorrentSource::initTestCase()
{
    QVERIFY(m_dir.isValid());
    auto write = [this](const QString &name, const QByteArray &bytes) {
        QFile f(m_dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(QStringLiteral("plain.torrent"), kTorrent);
    // Blanks, Chinese characters and a bare percent sign: as a plain path the name must be taken
    // literally, without percent-decoding.
    write(QStringLiteral(u"名 字 %.torrent"), kTorrent);
    write(QStringLiteral("junk.torrent"), "not a torrent");
    // A folder whose name ends like a torrent's, so the name alone cannot decide.
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("folder.torrent")));
}

void TestTorrentSource::localSources_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("readable");

    const QString dir = m_dir.path();
    QTest::newRow("path") << dir + QStringLiteral("/plain.torrent") << true;
    QTest::newRow("path with spaces and CJK") << dir + QStringLiteral(u"/名 字 %.torrent") << true;
    QTest::newRow("file URL") << QUrl::fromLocalFile(dir + QStringLiteral("/plain.torrent")).toString() << true;
    // Here the name's own percent sign is written %25 and its blanks %20, so the file is found
    // only if the address is decoded exactly once.
    QTest::newRow("file URL, percent-encoded name")
        << QString::fromLatin1(QUrl::fromLocalFile(dir + QStringLiteral(u"/名 字 %.torrent")).toEncoded()) << true;
    // Schemes are case-insensitive, and localhost as the host means this machine.
    QTest::newRow("file URL with localhost")
        << QStringLiteral("FILE://localhost") + dir + QStringLiteral("/plain.torrent") << true;
    // The path exists here, so the foreign host is the only reason to refuse it.
    QTest::newRow("file URL of another host") << QStringLiteral("file://example.invalid") + dir +
                                                     QStringLiteral("/plain.torrent")
                                              << false;
    // Decoded, the name has a NUL after plain.torrent. C file functions would stop there and open
    // the existing file, giving a hash for a name nobody asked for.
    QTest::newRow("file URL with an encoded NUL") << QStringLiteral("file://") + dir +
                                                         QStringLiteral("/plain.torrent%00.x")
                                                  << false;
    QTest::newRow("missing file") << dir + QStringLiteral("/missing.torrent") << false;
    QTest::newRow("folder") << dir + QStringLiteral("/folder.torrent") << false;
    QTest::newRow("not a torrent") << dir + QStringLiteral("/junk.torrent") << false;
    QTest::newRow("empty path") << QString() << false;
    // Opening it works, but it is no regular file and has nothing to read.
    QTest::newRow("device") << QStringLiteral("/dev/null") << false;
}

void TestTorrentSource::localSources()
{
    QFETCH(QString, source);
    QFETCH(bool, readable);

    std::string error;
    const std::string hash = seedhash::InfoHashOfSource(source.toStdString(), &error);
    if (readable) {
        QVERIFY2(!hash.empty(), error.c_str());
        QCOMPARE(QByteArray::fromStdString(hash), expectedHash());
    } else {
        QVERIFY(hash.empty());
        QVERIFY(!error.empty());
    }
}

void TestTorrentSource::httpSources_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("readable");

    QTest::newRow("200 with length") << QStringLiteral("/a.torrent") << true;
    QTest::newRow("200 without length") << QStringLiteral("/nolength.torrent") << true;
    QTest::newRow("redirect to http") << QStringLiteral("/moved.torrent") << true;
    // The target is the good torrent on disk. Following the redirect would give a correct hash, so
    // the refusal has to come from the scheme.
    QTest::newRow("redirect to a file URL is refused") << QStringLiteral("/tofile.torrent") << false;
    QTest::newRow("404") << QStringLiteral("/missing.torrent") << false;
    // The body would parse, so it is the status that must be looked at.
    QTest::newRow("500 with a torrent body") << QStringLiteral("/error.torrent") << false;
    QTest::newRow("over the size cap, announced") << QStringLiteral("/huge.torrent") << false;
    QTest::newRow("over the size cap, unannounced") << QStringLiteral("/hugestream.torrent") << false;
}

void TestTorrentSource::httpSources()
{
    QFETCH(QString, path);
    QFETCH(bool, readable);

    const std::string body = kTorrent.toStdString();
    // The prefix has 7 bytes, so the body is 17 bytes over the cap. It is served twice: once with
    // the size in the headers, once with only the arriving bytes to count.
    const std::string oversized = "d4:info" + std::string(seedhash::kMaxTorrentBytes + 10, 'x');
    std::map<std::string, std::string> responses{
        {"/a.torrent", ok(body)},
        {"/nolength.torrent", ok(body, false)},
        {"/moved.torrent", "HTTP/1.1 302 Found\r\nLocation: /a.torrent\r\nContent-Length: 0\r\n\r\n"},
        {"/tofile.torrent", "HTTP/1.1 302 Found\r\nLocation: file://" +
                                (m_dir.path() + QStringLiteral("/plain.torrent")).toStdString() +
                                "\r\nContent-Length: 0\r\n\r\n"},
        {"/error.torrent", "HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"/huge.torrent", ok(oversized)},
        {"/hugestream.torrent", ok(oversized, false)},
    };
    // Each row has its own server. It is a local object, so its thread is stopped even when a
    // failed check returns early.
    TinyHttpServer server(std::move(responses));

    std::string error;
    const std::string hash = seedhash::InfoHashOfSource(server.url(path.toStdString()), &error);
    if (readable) {
        QVERIFY2(!hash.empty(), error.c_str());
        QCOMPARE(QByteArray::fromStdString(hash), expectedHash());
    } else {
        QVERIFY(hash.empty());
        QVERIFY(!error.empty());
    }
}

QTEST_APPLESS_MAIN(TestTorrentSource)
#include "tst_torrentsource.moc"
