// SPDX-License-Identifier: GPL-3.0-or-later
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/httpget.h"
#include "net/serviceproof.h"

using namespace tarnview;

namespace {

// A tiny HTTP server on 127.0.0.1 in a thread of its own (the fetch blocks
// the test's thread). Each path answers with fixed bytes, then the server
// closes the connection; unknown paths get a bare 500.
class CannedServer : public QObject
{
public:
    // Has to run in the server's thread, since the QTcpServer and its sockets belong to the thread
    // that creates them. Port 0 lets the system pick a free port, so test runs side by side do not
    // collide.
    void listen()
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &CannedServer::accept);
        m_server->listen(QHostAddress::LocalHost, 0);
        // Stored once, before the blocking call in initTestCase returns, so the test's thread can
        // read port() later without the mutex.
        m_port = m_server->serverPort();
    }
    quint16 port() const { return m_port; }

    // The bytes go out exactly as given, status line included, which is how a test gets a broken
    // or cut answer. A second call for the same path replaces the first.
    void setResponse(const QByteArray &path, const QByteArray &raw)
    {
        QMutexLocker lock(&m_mutex);
        m_responses.insert(path, raw);
    }
    // Returns a copy taken under the lock, so the caller can look through it while the server's
    // thread goes on recording.
    QList<QByteArray> requests() const
    {
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    void clearRequests()
    {
        QMutexLocker lock(&m_mutex);
        m_requests.clear();
    }

private:
    void accept()
    {
        // One signal can stand for several waiting connections, so the loop takes them until none
        // is left.
        while (QTcpSocket *s = m_server->nextPendingConnection()) {
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            connect(s, &QTcpSocket::readyRead, this, [this, s] { onRead(s); });
        }
    }

    // A request may arrive in several pieces, so the bytes gather per socket until the head, and
    // the body its Content-Length announces, are complete. Only then is it recorded and answered.
    void onRead(QTcpSocket *s)
    {
        QByteArray &buffer = m_buffers[s];
        buffer += s->readAll();
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        // A request with a body is recorded with it, once it is all there.
        qsizetype length = 0;
        // Splitting at \n leaves a \r on each line, which trimmed() removes. A request without the
        // header, such as a GET, keeps length 0 and is complete at the blank line.
        for (const QByteArray &line : buffer.left(headEnd).split('\n')) {
            if (line.trimmed().toLower().startsWith("content-length:"))
                length = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        if (buffer.size() < headEnd + 4 + length)
            return;
        // Copied out before the next line removes the entry, because buffer is a reference into
        // m_buffers. Despite its name, head holds the body too; the 4 is the blank line's
        // \r\n\r\n.
        const QByteArray head = buffer.left(headEnd + 4 + length);
        m_buffers.remove(s);
        // "GET /ok HTTP/1.1" splits into three parts, and the second is the path. value() gives an
        // empty path for a malformed line instead of failing, which then gets the 500.
        const QList<QByteArray> requestLine = head.left(head.indexOf("\r\n")).split(' ');
        const QByteArray path = requestLine.value(1);
        QByteArray raw;
        {
            QMutexLocker lock(&m_mutex);
            // Recorded before the answer is written, so a test whose fetch has returned finds its
            // request in requests().
            m_requests.append(head);
            raw = m_responses.value(path, "HTTP/1.1 500 Nothing here\r\nContent-Length: 0\r\n\r\n");
        }
        s->write(raw);
        // Closes only after the pending bytes have been written, so the answer goes out whole
        // before the connection ends.
        s->disconnectFromHost();
    }

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    // Touched only in the server's thread, so it needs no lock; m_mutex guards the two containers
    // below it, which the test's thread uses as well.
    QHash<QTcpSocket *, QByteArray> m_buffers;
    mutable QMutex m_mutex;
    QHash<QByteArray, QByteArray> m_responses;
    QList<QByteArray> m_requests;
};

// Content-Length counts bytes, so Chinese text in a body is measured in its encoded form. Each
// extra header has to bring its own \r\n, because the blank line follows directly.
QByteArray response(const QByteArray &status, const QByteArray &body,
                    const QByteArray &extraHeaders = {})
{
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

} // namespace

// All tests share one server, started in initTestCase, and its list of requests keeps growing. A
// test that counts requests therefore calls clearRequests first.
class TestHttpGet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void fetch_data();
    void fetch();
    void cancelledWhileWaiting();
    void sendsIfModifiedSince();
    void unreachablePort();
    void refusedAddresses_data();
    void refusedAddresses();
    void postSendsItsBody_data();
    void postSendsItsBody();
    void serviceProofGoesToTheServiceOnly_data();
    void serviceProofGoesToTheServiceOnly();

private:
    QString url(const char *path) const
    {
        return u"http://127.0.0.1:%1"_qs.arg(m_server->port()) + QString::fromLatin1(path);
    }

    QThread m_thread;
    CannedServer *m_server = nullptr;
};

void TestHttpGet::initTestCase()
{
    // Proxies set in the environment must not take our loopback requests.
    qputenv("no_proxy", "127.0.0.1,localhost");
    qputenv("NO_PROXY", "127.0.0.1,localhost");

    // Created without a parent, because Qt does not move an object that has one to another thread.
    m_server = new CannedServer;
    m_server->moveToThread(&m_thread);
    m_thread.start();
    // Waits until listen() has run, so the port is known on the next line. The thread must already
    // be running, or this call would block for good.
    QMetaObject::invokeMethod(m_server, [this] { m_server->listen(); }, Qt::BlockingQueuedConnection);
    QVERIFY(m_server->port() != 0);

    const QByteArray listing = R"([{"index": 0, "name": "视频.mp4"}])";
    m_server->setResponse("/ok", response("200 OK", listing, "Content-Type: application/json\r\n"));
    m_server->setResponse("/missing",
                          response("404 Not Found", "<html><body>404 找不到</body></html>",
                                   "Content-Type: text/html\r\n"));
    m_server->setResponse("/empty", response("200 OK", ""));
    // The body tells the two methods apart: a GET that follows the redirect must not return "go
    // away", while a POST must return just that.
    m_server->setResponse("/moved", response("302 Found", "go away", "Location: /ok\r\n"));
    m_server->setResponse("/to-file", response("302 Found", "", "Location: file:///etc/hostname\r\n"));
    // Chunk sizes are hexadecimal and count only the data: 5 for "hello", 6 for " world" with its
    // space, and 0 for the end.
    m_server->setResponse("/chunked",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    m_server->setResponse("/bom", response("200 OK", "\xEF\xBB\xBFVersion=V2.4"));
    // Promises 100 bytes, sends 11 and hangs up.
    m_server->setResponse("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf a body");
    // The chunk announces hexadecimal 10, so 16 bytes, but only the 4 of "half" come before the
    // connection closes.
    m_server->setResponse("/cut-chunked",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhalf");
    m_server->setResponse("/garbage", "this is no HTTP at all\r\n\r\n");
}

void TestHttpGet::cleanupTestCase()
{
    // The deletion is handed to the thread the server lives in. The thread then has to be finished
    // before m_thread is destroyed, since destroying a running QThread aborts the program.
    if (m_server)
        QMetaObject::invokeMethod(m_server, &QObject::deleteLater);
    m_thread.quit();
    m_thread.wait();
}

// An answer counts as complete whatever its status, so a 404 page is a result. Where answered is
// false, expected is empty, since a partial body must not be handed out.
void TestHttpGet::fetch_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("answered"); // false: no complete response, and a reason why

    QTest::newRow("200 body") << QByteArray("/ok") << uR"([{"index": 0, "name": "视频.mp4"}])"_qs << true;
    QTest::newRow("404 page is the result") << QByteArray("/missing")
                                             << u"<html><body>404 找不到</body></html>"_qs << true;
    QTest::newRow("empty body") << QByteArray("/empty") << QString() << true;
    QTest::newRow("redirect followed") << QByteArray("/moved") << uR"([{"index": 0, "name": "视频.mp4"}])"_qs << true;
    QTest::newRow("chunked") << QByteArray("/chunked") << u"hello world"_qs << true;
    QTest::newRow("byte order mark dropped") << QByteArray("/bom") << u"Version=V2.4"_qs << true;
    QTest::newRow("closed mid-body") << QByteArray("/cut") << QString() << false;
    QTest::newRow("closed mid-chunk") << QByteArray("/cut-chunked") << QString() << false;
    QTest::newRow("no HTTP answer") << QByteArray("/garbage") << QString() << false;
    QTest::newRow("redirect to a local file") << QByteArray("/to-file") << QString() << false;
}

// Both functions are tried because the text alone cannot tell an empty page from a failure: /empty
// and /cut both give an empty string, and only HttpGet adds whether there was an answer and why
// not.
void TestHttpGet::fetch()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, expected);
    QFETCH(bool, answered);
    QCOMPARE(HttpGetText(url(path.constData())), expected);
    const Result<QString> answer = HttpGet(url(path.constData()));
    QCOMPARE(answer.ok(), answered);
    if (answered)
        QCOMPARE(*answer, expected);
    else
        QVERIFY(!answer.reason().isEmpty());
}

void TestHttpGet::cancelledWhileWaiting()
{
    // Takes the connection and never answers.
    QTcpServer silent;
    // The system completes the connection for a listening socket by itself, so the fetch connects
    // although this thread, blocked in HttpGet, accepts nothing.
    QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
    // Atomic because the second thread sets it while HttpGet is reading it.
    std::atomic<bool> cancelled{false};
    std::thread canceller([&cancelled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = true;
    });
    const Result<QString> answer = HttpGet(u"http://127.0.0.1:%1/never"_qs.arg(silent.serverPort()), &cancelled);
    // Joined before the first check: a failing QVERIFY returns from the function, and destroying a
    // std::thread that is still joinable ends the whole program.
    canceller.join();
    QVERIFY(!answer.ok());
    QCOMPARE(answer.reason(), u"cancelled"_qs);
}

void TestHttpGet::sendsIfModifiedSince()
{
    m_server->clearRequests();
    QVERIFY(!HttpGetText(url("/ok")).isEmpty());
    const QList<QByteArray> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray head = requests.first();
    QVERIFY2(head.startsWith("GET /ok HTTP/1."), head.constData());
    // The line ends on both sides make this match the whole header line, not a part of a longer
    // one.
    QVERIFY2(head.contains("\r\nIf-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n"), head.constData());
}

void TestHttpGet::serviceProofGoesToTheServiceOnly_data()
{
    QTest::addColumn<QString>("file");    // the service's secret file ("PORT" for the server's port), "-" for none
    QTest::addColumn<QString>("host");    // how the address names the server
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("started");    // the program started that service itself
    QTest::addColumn<bool>("sent");
    // 64 hexadecimal digits. The same digits stand in the expected header of the test below, so
    // both have to change together.
    const QString secret = u"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"_qs;
    QTest::newRow("the service's port") << u"PORT "_qs + secret << u"127.0.0.1"_qs << QByteArray("/ok") << false << true;
    QTest::newRow("the service as localhost") << u"PORT "_qs + secret << u"localhost"_qs << QByteArray("/ok") << false << true;
    QTest::newRow("another port") << u"1 "_qs + secret << u"127.0.0.1"_qs << QByteArray("/ok") << false << false;
    QTest::newRow("no secret written") << u"-"_qs << u"127.0.0.1"_qs << QByteArray("/ok") << false << false;
    QTest::newRow("a file that is no secret") << u"PORT zz top"_qs << u"127.0.0.1"_qs << QByteArray("/ok") << false << false;
    // The answer is taken as it is: the secret follows no redirect.
    QTest::newRow("a redirect") << u"PORT "_qs + secret << u"127.0.0.1"_qs << QByteArray("/moved") << false << true;
    // Last: the program keeps what it chose for the service it started (the file is the
    // service's own, or older) ...
    QTest::newRow("a service the program started") << u"-"_qs << u"127.0.0.1"_qs << QByteArray("/ok") << true << true;
    // ... until another service writes its own secret for that port.
    QTest::newRow("another service took the port since")
        << u"PORT "_qs + secret << u"127.0.0.1"_qs << QByteArray("/ok") << true << true;
}

void TestHttpGet::serviceProofGoesToTheServiceOnly()
{
    QFETCH(QString, file);
    QFETCH(QString, host);
    QFETCH(QByteArray, path);
    QFETCH(bool, started);
    QFETCH(bool, sent);
    // A fresh folder for each row, so no row finds the secret file of the one before it.
    QTemporaryDir data;
    QVERIFY(data.isValid());
    qputenv("TARNVIEW_SERVICE_DATA", data.path().toLocal8Bit());
    // Called after the variable is set, so that it and the fetch below both work with this row's
    // folder.
    const QByteArray chosen = started ? NewServiceSecret(m_server->port()) : QByteArray();
    if (file != u"-"_qs) {
        QFile secret(data.filePath(u"service-secret"_qs));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        // With the server on port 45123, the row's "PORT 0011..." becomes a line beginning "45123
        // 0011...".
        secret.write(QString(file).replace(u"PORT"_qs, QString::number(m_server->port())).toLatin1() + "\n");
    }
    m_server->clearRequests();
    const QString address = u"http://%1:%2"_qs.arg(host).arg(m_server->port()) + QString::fromLatin1(path);
    const Result<QString> answer = HttpGet(address);
    qunsetenv("TARNVIEW_SERVICE_DATA");
    QVERIFY(answer);
    const QList<QByteArray> requests = m_server->requests();
    // For /moved, a single request shows that the redirect was not followed; the 302 itself still
    // counts as an answer.
    QCOMPARE(requests.size(), 1);
    // The chosen secret is expected only when the program started the service and no file was
    // written. With both, the one in the file wins, which is the last row.
    const QByteArray expected = "\r\nX-Tarnview-Proof: "
        + (started && file == u"-"_qs ? chosen : QByteArray("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"))
        + "\r\n";
    QCOMPARE(requests.first().contains(expected), sent);
    // The check before this one looks for the right value; this one makes sure that, where nothing
    // should be sent, the header is missing altogether and not merely filled with another value.
    QCOMPARE(requests.first().contains("X-Tarnview-Proof"), sent);
}

void TestHttpGet::unreachablePort()
{
    // A port that was just free and is closed again: the connection is refused.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QCOMPARE(HttpGetText(u"http://127.0.0.1:%1/ok"_qs.arg(port)), QString());
    const Result<QString> answer = HttpGet(u"http://127.0.0.1:%1/ok"_qs.arg(port));
    QVERIFY(!answer.ok());
    QVERIFY2(answer.reason().contains(u"connect"_qs, Qt::CaseInsensitive), qPrintable(answer.reason()));
}

void TestHttpGet::refusedAddresses_data()
{
    // Owned by the test object and not by this function, because the rows run after it has
    // returned and the file must still exist then.
    QTemporaryFile *local = new QTemporaryFile(this);
    QVERIFY(local->open());
    local->write("local secret");
    // Without this the text could still sit in the buffer, and a fetch that did read the file
    // would return nothing and pass unnoticed.
    local->flush();

    QTest::addColumn<QString>("address");
    QTest::newRow("empty") << QString();
    QTest::newRow("not a URL") << u"not a url at all"_qs;
    QTest::newRow("local file") << (u"file://"_qs + local->fileName());
}

void TestHttpGet::refusedAddresses()
{
    QFETCH(QString, address);
    QCOMPARE(HttpGetText(address), QString());
}


void TestHttpGet::postSendsItsBody_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answerBody");
    QTest::newRow("taken") << QByteArray("/ok") << 200 << QByteArray(R"([{"index": 0, "name": "视频.mp4"}])");
    QTest::newRow("refused, with its reason") << QByteArray("/missing") << 404
                                              << QByteArray("<html><body>404 找不到</body></html>");
    // The body was for this address: a redirect is an answer, not followed.
    QTest::newRow("redirect not followed") << QByteArray("/moved") << 302 << QByteArray("go away");
}

void TestHttpGet::postSendsItsBody()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, answerBody);
    // Bytes of every value, a NUL among them: a torrent file is no text.
    QByteArray body("d4:infod6:lengthi3e4:name1:\0ee");
    // 70000 bytes are more than 64 KiB, so the body is likely to reach the server in several reads
    // and has to be put together there.
    body += QByteArray(70000, 'x');
    m_server->clearRequests();
    const Result<HttpAnswer> answer = HttpPost(url(path.constData()), body, "application/x-bittorrent");
    // The reason is asked for only when there is one, since the message can be evaluated even if
    // the check passes.
    QVERIFY2(answer.ok(), qPrintable(answer.ok() ? QString() : answer.reason()));
    QCOMPARE(answer->status, status);
    QCOMPARE(answer->body, answerBody);
    const QList<QByteArray> requests = m_server->requests();
    QCOMPARE(requests.size(), 1);
    const QByteArray &request = requests.first();
    QVERIFY2(request.startsWith("POST " + path + " HTTP/1.1\r\n"), request.left(200).constData());
    QVERIFY(request.contains("\r\nContent-Type: application/x-bittorrent\r\n"));
    // A client that sends Expect: 100-continue holds its body back for a go-ahead, but this server
    // answers only once the whole body is there, so the two would wait for each other.
    QVERIFY(!request.toLower().contains("expect:"));
    // The body has to follow the blank line byte for byte. The server cuts the record by
    // Content-Length, so a body sent without that header would be missing here.
    QVERIFY(request.endsWith("\r\n\r\n" + body));
}

// Runs the tests with a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(TestHttpGet)
#include "tst_httpget.moc"
