// SPDX-License-Identifier: GPL-3.0-or-later
// The service's HTTP server on its own, with a small route table: its deadlines, the
// connection cap, workers for many streams at once, HEAD, "Expect: 100-continue", body
// limits, hang-ups and stopping while handlers are busy.
#include "http/server.h"

#include <QByteArray>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using tnsvc::http::BodySink;
using tnsvc::http::Request;
using tnsvc::http::Response;
using tnsvc::http::RouteTable;
using tnsvc::http::Server;
using tnsvc::http::ServerLimits;

namespace {

constexpr std::size_t kUploadLimit = 1024;

// A blocking loopback client that sends and reads raw bytes.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Client() { Close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool Connected() const { return connected_; }
    bool Send(const QByteArray &bytes)
    {
        return ::send(fd_, bytes.constData(), static_cast<std::size_t>(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Hangs up at once (a reset, as a browser that drops a tab may).
    void Reset()
    {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

    // Reads until `done` holds for what came so far, the server closes, or `ms` pass.
    template <typename Done> bool ReadUntil(Done done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(buffer_)) {
            if (!Fill(deadline))
                return done(buffer_);
        }
        return true;
    }
    // One answer, read by its length or chunks; `head` for the answer to a HEAD request.
    // Status 0 when none came.
    struct Answer {
        int status = 0;
        QByteArray head;
        QByteArray body;
    };
    Answer ReadAnswer(bool head = false, int ms = 5000)
    {
        Answer a;
        if (!ReadUntil([](const QByteArray &b) { return b.contains("\r\n\r\n"); }, ms))
            return a;
        const qsizetype end = buffer_.indexOf("\r\n\r\n") + 4;
        a.head = buffer_.left(end);
        buffer_.remove(0, end);
        a.status = a.head.mid(9, 3).toInt();
        if (head || a.status == 100)
            return a;
        const QByteArray lower = a.head.toLower();
        if (lower.contains("transfer-encoding: chunked")) {
            for (;;) {
                if (!ReadUntil([](const QByteArray &b) { return b.contains("\r\n"); }, ms))
                    return {};
                const qsizetype line = buffer_.indexOf("\r\n");
                bool ok = false;
                const qsizetype size = buffer_.left(line).toLongLong(&ok, 16);
                if (!ok)
                    return {};
                const qsizetype whole = line + 2 + size + 2;
                if (!ReadUntil([whole](const QByteArray &b) { return b.size() >= whole; }, ms))
                    return {};
                a.body += buffer_.mid(line + 2, size);
                buffer_.remove(0, whole);
                if (size == 0)
                    return a;
            }
        }
        const qsizetype at = lower.indexOf("content-length: ");
        const qsizetype length = at < 0 ? 0 : lower.mid(at + 16, lower.indexOf("\r\n", at) - at - 16).toLongLong();
        if (!ReadUntil([length](const QByteArray &b) { return b.size() >= length; }, ms))
            return {};
        a.body = buffer_.left(length);
        buffer_.remove(0, length);
        return a;
    }
    // True when the server closes the connection within `ms` (all that came before is kept).
    bool ClosedByServer(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (Fill(deadline)) {
        }
        return closed_;
    }
    QByteArray Pending() const { return buffer_; }

private:
    // Reads what is there; false once the server closed or the deadline passed.
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        if (closed_ || fd_ < 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[16 * 1024];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, n);
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    QByteArray buffer_;
};

QByteArray Get(const QByteArray &path, const QByteArray &method = "GET")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// What the test's handlers share with the test: a gate that busy handlers wait at, and
// counts of what they did.
struct HandlerState {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};       // handlers (or producers) at the gate now
    std::atomic<int> cancelled{0};     // handlers that saw their request cancelled
    std::atomic<int> finished{0};      // handlers that returned
    std::atomic<long long> produced{0}; // bytes the endless stream handed to the server

    // Waits at the gate until it opens or the request is cancelled; true when cancelled.
    bool Wait(const tnsvc::http::CancelToken &token)
    {
        ++waiting;
        std::unique_lock lock(mutex);
        const auto giveUp = std::chrono::steady_clock::now() + 20s;
        // The token is polled, as the service's own long waits do.
        while (!open && !token.Cancelled() && std::chrono::steady_clock::now() < giveUp)
            opened.wait_for(lock, 20ms);
        const bool gone = !open;
        --waiting;
        if (gone)
            ++cancelled;
        return gone;
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// A server of the test's routes on a free loopback port, running on its own thread.
class TestServer {
public:
    explicit TestServer(ServerLimits limits = {}) : state_(std::make_shared<HandlerState>())
    {
        RouteTable routes;
        auto state = state_;
        routes.Add("GET", "/hello", [](const Request &, Response &res) { res.SetContent(200, "hello", "text/plain"); });
        routes.Add("GET", "/sized", [](const Request &, Response &res) {
            res.SetStream("video/mp4", 6, [](BodySink &sink) { sink.Write("abcdef", 6); });
        });
        routes.Add("GET", "/chunked", [](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, [](BodySink &sink) { sink.Write("abc", 3) && sink.Write("def", 3); });
        });
        routes.Add("GET", "/hold", [state](const Request &req, Response &res) {
            state->Wait(*req.cancel);
            ++state->finished;
            res.SetContent(200, "done", "text/plain");
        });
        // Writes a little, then holds its worker until the gate opens.
        routes.Add("GET", "/stream", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, [state](BodySink &sink) {
                if (sink.Write("first", 5) && !state->Wait(sink.Cancel()))
                    sink.Write("last", 4);
                ++state->finished;
            });
        });
        // Writes until the reader goes.
        routes.Add("GET", "/endless", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, [state](BodySink &sink) {
                const std::string block(64 * 1024, 'x');
                while (sink.Write(block.data(), block.size()))
                    state->produced += static_cast<long long>(block.size());
                ++state->cancelled;
                ++state->finished;
            });
        });
        routes.Add(
            "POST", "/upload",
            [](const Request &req, Response &res) { res.SetContent(200, std::to_string(req.body.size()), "text/plain"); },
            kUploadLimit);
        server_ = std::make_unique<Server>(std::move(routes), tnsvc::http::ServerHooks{}, limits);
        const auto port = server_->Listen("127.0.0.1", 0);
        if (port)
            port_ = *port;
        thread_ = std::thread([this] {
            server_->Run();
            ran_ = true;
        });
    }
    ~TestServer()
    {
        state_->Open();
        Stop();
    }
    void Stop()
    {
        server_->Stop();
        if (thread_.joinable())
            thread_.join();
    }

    int Port() const { return port_; }
    HandlerState &State() { return *state_; }
    Server &Inner() { return *server_; }
    bool RunReturned() const { return ran_; }

private:
    std::shared_ptr<HandlerState> state_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    std::atomic<bool> ran_{false};
    int port_ = 0;
};

ServerLimits ShortDeadlines()
{
    ServerLimits l;
    l.headerDeadline = 600ms;
    l.idleTimeout = 1500ms;
    return l;
}

} // namespace

class TestHttpServer : public QObject {
    Q_OBJECT

private slots:
    void headerDeadlineCountsWholeHeader();
    void headerDeadlineStartsWithFirstByte();
    void idleConnectionClosed();
    void connectionCap();
    void workersGrowForStreams();
    void headAnswers_data();
    void headAnswers();
    void expectContinue_data();
    void expectContinue();
    void bodyOverLimit_data();
    void bodyOverLimit();
    void malformedRequests_data();
    void malformedRequests();
    void hangUpCancels_data();
    void hangUpCancels();
    void stopEndsBusyHandlers();
    void slowReaderSlowsProducer();
};

void TestHttpServer::headerDeadlineCountsWholeHeader()
{
    ServerLimits limits;
    limits.headerDeadline = 500ms;
    TestServer server(limits);
    Client slow(server.Port());
    QVERIFY(slow.Connected());
    // A byte every 100 ms: each read comes in time, the whole header does not.
    QVERIFY(slow.Send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    const auto start = std::chrono::steady_clock::now();
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() - start < 4s) {
        slow.Send("a");
        answered = slow.ReadUntil([](const QByteArray &b) { return b.contains("\r\n\r\n"); }, 100);
    }
    QVERIFY2(slow.Pending().startsWith("HTTP/1.1 408 "), slow.Pending().constData());
    QVERIFY(slow.ClosedByServer(2000));
}

void TestHttpServer::headerDeadlineStartsWithFirstByte()
{
    TestServer server(ShortDeadlines());
    Client client(server.Port());
    QVERIFY(client.Connected());
    // Connected, silent for longer than the header deadline (but not the idle time-out):
    // the header's clock has not started yet.
    QVERIFY(!client.ClosedByServer(900));
    QVERIFY(client.Send(Get("/hello")));
    const Client::Answer a = client.ReadAnswer();
    QCOMPARE(a.status, 200);
    QCOMPARE(a.body, QByteArray("hello"));
}

void TestHttpServer::idleConnectionClosed()
{
    TestServer server(ShortDeadlines());
    Client client(server.Port());
    QVERIFY(client.Connected());
    QVERIFY(client.Send(Get("/hello")));
    QCOMPARE(client.ReadAnswer().status, 200);
    // Kept alive, a connection that asks again in time is served again...
    QVERIFY(!client.ClosedByServer(700));
    QVERIFY(client.Send(Get("/hello")));
    QCOMPARE(client.ReadAnswer().status, 200);
    // ...one that stays silent is closed after the idle time-out, without an answer.
    QVERIFY(client.ClosedByServer(4000));
    QCOMPARE(client.Pending(), QByteArray());
}

void TestHttpServer::connectionCap()
{
    ServerLimits limits;
    limits.maxConnections = 4;
    TestServer server(limits);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(idle.back()->Connected());
        QVERIFY(idle.back()->Send(Get("/hello")));
        QCOMPARE(idle.back()->ReadAnswer().status, 200); // admitted, now idle
    }
    // A fifth connection takes the place of the oldest idle one.
    Client fifth(server.Port());
    QVERIFY(fifth.Send(Get("/hello")));
    QCOMPARE(fifth.ReadAnswer().status, 200);
    QVERIFY(idle[0]->ClosedByServer(2000));
    for (std::size_t i = 1; i < idle.size(); ++i) {
        QVERIFY(idle[i]->Send(Get("/hello")));
        QCOMPARE(idle[i]->ReadAnswer().status, 200);
    }

    // When every connection is answering a request, a new one is told to come back later.
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(busy.back()->Send(Get("/hold")));
        QTRY_COMPARE_WITH_TIMEOUT(server.State().waiting.load(), i + 1, 5000);
    }
    Client refused(server.Port());
    const Client::Answer a = refused.ReadAnswer();
    QCOMPARE(a.status, 503);
    QVERIFY(refused.ClosedByServer(2000));
    // The requests being answered were left alone.
    server.State().Open();
    for (auto &c : busy) {
        const Client::Answer done = c->ReadAnswer();
        QCOMPARE(done.status, 200);
        QCOMPARE(done.body, QByteArray("done"));
    }
    QCOMPARE(server.State().cancelled.load(), 0);
}

void TestHttpServer::workersGrowForStreams()
{
    TestServer server;
    // More streams at once than any fixed pool of 64 would run.
    constexpr int kStreams = 80;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kStreams; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(clients.back()->Send(Get("/stream")));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.State().waiting.load(), kStreams, 10000);
    // Other requests are still answered meanwhile.
    Client other(server.Port());
    QVERIFY(other.Send(Get("/hello")));
    QCOMPARE(other.ReadAnswer().status, 200);
    server.State().Open();
    for (auto &c : clients) {
        const Client::Answer a = c->ReadAnswer();
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, QByteArray("firstlast"));
    }
}

void TestHttpServer::headAnswers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("lengthHeader");
    QTest::newRow("plain") << QByteArray("/hello") << QByteArray("content-length: 5\r\n");
    QTest::newRow("stream of known length") << QByteArray("/sized") << QByteArray("content-length: 6\r\n");
    QTest::newRow("chunked stream") << QByteArray("/chunked") << QByteArray("transfer-encoding: chunked\r\n");
}

void TestHttpServer::headAnswers()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, lengthHeader);
    TestServer server;
    Client client(server.Port());
    // HEAD, then GET on the same connection: the HEAD answer has the GET's head and no
    // body, so the GET's answer follows it directly.
    QVERIFY(client.Send(Get(path, "HEAD") + Get(path)));
    const Client::Answer head = client.ReadAnswer(true);
    QCOMPARE(head.status, 200);
    QVERIFY2(head.head.toLower().contains(lengthHeader), head.head.constData());
    const Client::Answer get = client.ReadAnswer();
    QCOMPARE(get.status, 200);
    QVERIFY(get.head.toLower().contains(lengthHeader));
    QVERIFY(!get.body.isEmpty());
    QVERIFY(!client.ClosedByServer(300));
    QCOMPARE(client.Pending(), QByteArray()); // nothing after the GET's body either
}

void TestHttpServer::expectContinue_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    QTest::newRow("within the limit") << 700 << 200;
    QTest::newRow("over the limit") << 5000 << 413;
}

void TestHttpServer::expectContinue()
{
    QFETCH(int, size);
    QFETCH(int, status);
    TestServer server;
    Client client(server.Port());
    QVERIFY(client.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
                        + QByteArray::number(size) + "\r\n\r\n"));
    // The client waits for the go-ahead, or for the refusal, before it sends the body.
    Client::Answer first = client.ReadAnswer();
    if (status == 413) {
        QCOMPARE(first.status, 413);
        QVERIFY(client.ClosedByServer(2000));
        return;
    }
    QCOMPARE(first.status, 100);
    QVERIFY(client.Send(QByteArray(size, 'b')));
    const Client::Answer a = client.ReadAnswer();
    QCOMPARE(a.status, 200);
    QCOMPARE(a.body, QByteArray::number(size));
}

void TestHttpServer::bodyOverLimit_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    const QByteArray post = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("length at the limit") << post + "Content-Length: 1024\r\n\r\n" + QByteArray(1024, 'b') << 200;
    QTest::newRow("length over the limit") << post + "Content-Length: 1025\r\n\r\n" + QByteArray(1025, 'b') << 413;
    QTest::newRow("length far over the limit, no body sent") << post + "Content-Length: 99999999999\r\n\r\n" << 413;
    QByteArray chunks;
    for (int i = 0; i < 5; ++i)
        chunks += "100\r\n" + QByteArray(256, 'c') + "\r\n";
    QTest::newRow("chunked, over the limit") << post + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n" << 413;
    QTest::newRow("chunked, within the limit")
        << post + "Transfer-Encoding: chunked\r\n\r\n" + chunks.left(2 * 263) + "0\r\n\r\n" << 200;
    // Requests without a body of their own get the default limit.
    QTest::newRow("GET with a large body") << QByteArray("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n")
                                           << 413;
}

void TestHttpServer::bodyOverLimit()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    TestServer server;
    Client client(server.Port());
    QVERIFY(client.Send(request));
    const Client::Answer a = client.ReadAnswer();
    QCOMPARE(a.status, status);
    if (status == 413)
        QVERIFY(client.ClosedByServer(2000));
}

// Requests a server must not guess about: each gets 400 and the connection ends.
void TestHttpServer::malformedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    const QByteArray post = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    QTest::newRow("chunk size that is no number") << post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n";
    QTest::newRow("chunk size with a sign") << post + "Transfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n";
    QTest::newRow("chunk longer than its size") << post + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n";
    QTest::newRow("two Host fields") << QByteArray("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n");
    QTest::newRow("two Content-Length fields")
        << post + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde";
}

void TestHttpServer::malformedRequests()
{
    QFETCH(QByteArray, request);
    TestServer server;
    Client client(server.Port());
    QVERIFY(client.Send(request));
    const Client::Answer a = client.ReadAnswer();
    QCOMPARE(a.status, 400);
    QVERIFY(client.ClosedByServer(2000));
}

void TestHttpServer::hangUpCancels_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("reset");
    QTest::newRow("waiting handler, closed") << QByteArray("/hold") << false;
    QTest::newRow("waiting handler, reset") << QByteArray("/hold") << true;
    QTest::newRow("waiting stream") << QByteArray("/stream") << false;
    QTest::newRow("stream being written") << QByteArray("/endless") << false;
}

void TestHttpServer::hangUpCancels()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, reset);
    TestServer server;
    {
        Client client(server.Port());
        QVERIFY(client.Send(Get(path)));
        if (path == "/endless")
            QVERIFY(client.ReadUntil([](const QByteArray &b) { return b.size() > 256 * 1024; }, 5000));
        else
            QTRY_COMPARE_WITH_TIMEOUT(server.State().waiting.load(), 1, 5000);
        if (reset)
            client.Reset();
    }
    // The handler learns of it well within its own 20 s wait.
    QTRY_COMPARE_WITH_TIMEOUT(server.State().cancelled.load(), 1, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(server.State().finished.load(), 1, 2000);
    Client next(server.Port());
    QVERIFY(next.Send(Get("/hello")));
    QCOMPARE(next.ReadAnswer().status, 200);
}

void TestHttpServer::stopEndsBusyHandlers()
{
    TestServer server;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(clients.back()->Send(Get(i % 2 == 0 ? "/hold" : "/stream")));
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.State().waiting.load(), 6, 5000);
    server.Inner().Stop();
    // Run() returns once every handler has returned: each one saw its token cancelled
    // instead of waiting out its 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(server.RunReturned(), 3000);
    QCOMPARE(server.State().cancelled.load(), 6);
    QCOMPARE(server.State().finished.load(), 6);
    for (auto &c : clients)
        QVERIFY(c->ClosedByServer(1000));
    Client late(server.Port());
    QVERIFY(!late.Connected());
}

void TestHttpServer::slowReaderSlowsProducer()
{
    TestServer server;
    Client client(server.Port());
    QVERIFY(client.Send(Get("/endless")));
    QVERIFY(client.ReadUntil([](const QByteArray &b) { return b.size() > 64 * 1024; }, 5000));
    // A reader that stops reading holds the producer once the socket buffers and the
    // connection's queue are full, instead of the answer piling up in memory.
    QTest::qWait(300);
    const long long held = server.State().produced;
    QTest::qWait(700);
    QCOMPARE(server.State().produced.load(), held);
    QVERIFY2(held < 64LL * 1024 * 1024, QByteArray::number(held).constData());
    // Reading again lets it go on.
    QVERIFY(client.ReadUntil([&](const QByteArray &) { return server.State().produced.load() > held; }, 10000));
}

QTEST_APPLESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
