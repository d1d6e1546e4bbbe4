// SPDX-License-Identifier: GPL-3.0-or-later
// The service's HTTP server on its own, with a small route table: its deadlines, the
// connection cap, many open streams on a few workers, HEAD, "Expect: 100-continue", body
// limits, hang-ups (a parked answer's source let go) and stopping while handlers are busy.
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
using tnsvc::http::BodySource;
using Step = tnsvc::http::BodySource::Step;
using tnsvc::http::Waker;
using tnsvc::http::Request;
using tnsvc::http::Response;
using tnsvc::http::RouteTable;
using tnsvc::http::Server;
using tnsvc::http::ServerLimits;

namespace {

constexpr std::size_t kUploadLimit = 1024;
constexpr long long kFloodBytes = 64LL * 1024 * 1024;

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
    std::atomic<int> sources{0};        // body sources (and waiting answers) that exist now
    std::atomic<int> pulls{0};          // pulls of the trickling and never-ready sources
    std::vector<Waker> gateWaiters;     // parked answers woken when the gate opens
    std::atomic<int> port{0};           // where the server listens
    std::string trickle;                // what each trickling stream has been fed so far
    bool trickleEnds = false;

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
        std::vector<Waker> woken;
        {
            std::lock_guard lock(mutex);
            open = true;
            woken.swap(gateWaiters);
        }
        opened.notify_all();
        for (const Waker &w : woken)
            w();
    }
    // Feeds every trickling stream; `last` ends them.
    void Feed(const std::string &bytes, bool last = false)
    {
        std::vector<Waker> woken;
        {
            std::lock_guard lock(mutex);
            trickle += bytes;
            trickleEnds = last;
            woken.swap(gateWaiters);
        }
        for (const Waker &w : woken)
            w();
    }
    // With the lock held: wake `w` at the next Open() or Feed().
    void ParkLocked(const Waker &w) { gateWaiters.push_back(w); }
};

// Counts itself in `sources` while it exists.
class Counted {
public:
    explicit Counted(std::shared_ptr<HandlerState> state) : state_(std::move(state)) { ++state_->sources; }
    ~Counted() { --state_->sources; }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
    HandlerState &State() const { return *state_; }

private:
    std::shared_ptr<HandlerState> state_;
};

// A fixed text.
class TextSource : public BodySource {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    Step Pull(std::string &out, std::size_t room, const Waker &) override
    {
        const std::size_t n = std::min(room, text_.size() - at_);
        out.append(text_, at_, n);
        at_ += n;
        return at_ == text_.size() ? Step::End : Step::More;
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

// What the test feeds (HandlerState::Feed), as it comes; nothing in between.
class TrickleSource : public BodySource, Counted {
public:
    using Counted::Counted;
    Step Pull(std::string &out, std::size_t room, const Waker &wake) override
    {
        HandlerState &s = State();
        ++s.pulls;
        std::lock_guard lock(s.mutex);
        if (sent_ < s.trickle.size()) {
            const std::size_t n = std::min(room, s.trickle.size() - sent_);
            out.append(s.trickle, sent_, n);
            sent_ += n;
            return Step::More;
        }
        if (s.trickleEnds)
            return Step::End;
        s.ParkLocked(wake);
        return Step::Wait;
    }

private:
    std::size_t sent_ = 0;
};

// Never has anything.
class SilentSource : public BodySource, Counted {
public:
    using Counted::Counted;
    Step Pull(std::string &, std::size_t, const Waker &wake) override
    {
        ++State().pulls;
        std::lock_guard lock(State().mutex);
        State().ParkLocked(wake);
        return Step::Wait;
    }
};

// "first", then "last" once the gate opens; a source dropped before that counts as cancelled.
class GateSource : public BodySource, Counted {
public:
    using Counted::Counted;
    ~GateSource() override
    {
        if (!ended_)
            ++State().cancelled;
        ++State().finished;
    }
    Step Pull(std::string &out, std::size_t, const Waker &wake) override
    {
        if (!began_) {
            began_ = true;
            ++State().waiting;
            out = "first";
            return Step::More;
        }
        std::lock_guard lock(State().mutex);
        if (!State().open) {
            State().ParkLocked(wake);
            return Step::Wait;
        }
        --State().waiting;
        ended_ = true;
        out = "last";
        return Step::End;
    }

private:
    bool began_ = false;
    bool ended_ = false;
};

// As much as the server asks for, until `total` (or forever); counts what it gave.
class FloodSource : public BodySource, Counted {
public:
    FloodSource(std::shared_ptr<HandlerState> state, long long total) : Counted(std::move(state)), total_(total) {}
    ~FloodSource() override
    {
        ++State().cancelled;
        ++State().finished;
    }
    Step Pull(std::string &out, std::size_t room, const Waker &) override
    {
        const std::size_t n = total_ < 0 ? room : static_cast<std::size_t>(std::min<long long>(room, total_ - given_));
        out.append(n, 'x');
        given_ += static_cast<long long>(n);
        State().produced += static_cast<long long>(n);
        return total_ >= 0 && given_ == total_ ? Step::End : Step::More;
    }

private:
    const long long total_;
    long long given_ = 0;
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
            res.SetStream("video/mp4", 6, std::make_shared<TextSource>("abcdef"));
        });
        routes.Add("GET", "/chunked", [](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, std::make_shared<TextSource>("abcdef"));
        });
        routes.Add("GET", "/hold", [state](const Request &req, Response &res) {
            state->Wait(*req.cancel);
            ++state->finished;
            res.SetContent(200, "done", "text/plain");
        });
        // Sends a little, then parks until the gate opens.
        routes.Add("GET", "/stream", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, std::make_shared<GateSource>(state));
        });
        // Sends until the reader goes.
        routes.Add("GET", "/endless", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, std::make_shared<FloodSource>(state, -1));
        });
        // 64 MiB of a known length, as fast as the reader takes them.
        routes.Add("GET", "/flood", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", kFloodBytes, std::make_shared<FloodSource>(state, kFloodBytes));
        });
        routes.Add("GET", "/trickle", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, std::make_shared<TrickleSource>(state));
        });
        routes.Add("GET", "/silent", [state](const Request &, Response &res) {
            res.SetStream("video/mp4", std::nullopt, std::make_shared<SilentSource>(state));
        });
        // An answer that cannot be given until the gate opens (as a segment not yet begun).
        routes.Add("GET", "/later", [state](const Request &, Response &res) {
            auto held = std::make_shared<Counted>(state);
            res.SetLater([state, held](Response &r, const Waker &wake) {
                ++state->pulls;
                std::lock_guard lock(state->mutex);
                if (!state->open) {
                    state->ParkLocked(wake);
                    return false;
                }
                r.SetContent(200, "ready", "text/plain");
                return true;
            });
        });
        // Waits for an answer of this same server, as the plan waits for a probe that reads the
        // service's own stream.
        routes.Add("GET", "/probe", [state](const Request &, Response &res) {
            Client self(state->port);
            const bool asked = self.Send(Get("/hello"));
            const int status = asked ? self.ReadAnswer(false, 30000).status : 0;
            res.SetContent(200, "probed:" + std::to_string(status), "text/plain");
        }).waitsOnService = true;
        routes.Add(
            "POST", "/upload",
            [](const Request &req, Response &res) { res.SetContent(200, std::to_string(req.body.size()), "text/plain"); },
            kUploadLimit);
        server_ = std::make_unique<Server>(std::move(routes), tnsvc::http::ServerHooks{}, limits);
        const auto port = server_->Listen("127.0.0.1", 0);
        if (port)
            port_ = *port;
        state_->port = port_;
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
    void manyOpenStreamsFewWorkers_data();
    void manyOpenStreamsFewWorkers();
    void handlersWaitingOnTheServerApart();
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
    void hangUpReleasesSource_data();
    void hangUpReleasesSource();
    void stopEndsBusyHandlers();
    void slowReaderStopsPulls();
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

void TestHttpServer::manyOpenStreamsFewWorkers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("bodies that trickle") << QByteArray("/trickle");
    QTest::newRow("bodies that never have data") << QByteArray("/silent");
    QTest::newRow("answers that wait for their data") << QByteArray("/later");
}

// Many players with sources that are slow or never ready, on a pool of four workers: each one
// parks without holding a thread, so they all move on as their data comes, and other requests
// are answered meanwhile.
void TestHttpServer::manyOpenStreamsFewWorkers()
{
    QFETCH(QByteArray, path);
    ServerLimits limits;
    limits.workers = 4;
    TestServer server(limits);
    HandlerState &state = server.State();
    constexpr int kPlayers = 64;
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(players.back()->Send(Get(path)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(state.sources.load(), kPlayers, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(state.pulls.load() >= kPlayers, 20000);
    Client other(server.Port());
    QVERIFY(other.Send(Get("/hello")));
    QCOMPARE(other.ReadAnswer(true, 20000).status, 200);

    if (path == "/trickle") {
        std::string fed;
        for (int round = 0; round < 3; ++round) {
            const std::string bytes = "piece" + std::to_string(round) + ";";
            fed += bytes;
            state.Feed(bytes);
            for (auto &p : players)
                QVERIFY(p->ReadUntil([&](const QByteArray &b) { return b.contains(bytes.c_str()); }, 20000));
        }
        state.Feed("", true);
        for (auto &p : players) {
            const Client::Answer a = p->ReadAnswer(false, 20000);
            QCOMPARE(a.status, 200);
            QCOMPARE(a.body, QByteArray::fromStdString(fed));
        }
    } else if (path == "/later") {
        state.Open();
        for (auto &p : players) {
            const Client::Answer a = p->ReadAnswer(false, 20000);
            QCOMPARE(a.status, 200);
            QCOMPARE(a.body, QByteArray("ready"));
        }
    }
    if (path != "/silent")
        QTRY_COMPARE_WITH_TIMEOUT(state.sources.load(), 0, 20000); // each let go once done
    QVERIFY2(server.Inner().MostWorkers() <= 4, QByteArray::number(qulonglong(server.Inner().MostWorkers())).constData());
}

// More handlers that wait for this server's own answers than there are workers: they run
// apart, so the answers they wait for are still made.
void TestHttpServer::handlersWaitingOnTheServerApart()
{
    ServerLimits limits;
    limits.workers = 2;
    TestServer server(limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(server.Port()));
        QVERIFY(clients.back()->Send(Get("/probe")));
    }
    for (auto &c : clients) {
        const Client::Answer a = c->ReadAnswer(false, 60000);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, QByteArray("probed:200"));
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

void TestHttpServer::hangUpReleasesSource_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("reset");
    QTest::newRow("body parked, closed") << QByteArray("/trickle") << false;
    QTest::newRow("body parked, reset") << QByteArray("/trickle") << true;
    QTest::newRow("body never ready, closed") << QByteArray("/silent") << false;
    QTest::newRow("answer waiting for its data, closed") << QByteArray("/later") << false;
    QTest::newRow("answer waiting for its data, reset") << QByteArray("/later") << true;
    QTest::newRow("body not read, closed") << QByteArray("/flood") << false;
}

// A parked answer holds no thread that would see a cancelled token: the hang-up itself must
// reach it and let go of its source.
void TestHttpServer::hangUpReleasesSource()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, reset);
    ServerLimits limits;
    limits.workers = 2;
    TestServer server(limits);
    {
        Client client(server.Port());
        QVERIFY(client.Send(Get(path)));
        QTRY_COMPARE_WITH_TIMEOUT(server.State().sources.load(), 1, 10000);
        if (path == "/flood")
            QVERIFY(client.ReadUntil([](const QByteArray &b) { return b.size() > 64 * 1024; }, 10000));
        else
            QTRY_VERIFY_WITH_TIMEOUT(server.State().pulls.load() >= 1, 10000);
        if (reset)
            client.Reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(server.State().sources.load(), 0, 10000);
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

// Waits until `value` stops changing for a while (or 30 s pass); returns its last value.
long long Settled(const std::atomic<long long> &value)
{
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    long long seen = value.load();
    while (std::chrono::steady_clock::now() < giveUp) {
        QTest::qWait(500);
        const long long now = value.load();
        if (now == seen)
            break;
        seen = now;
    }
    return seen;
}

void TestHttpServer::slowReaderStopsPulls()
{
    TestServer server;
    Client client(server.Port());
    QVERIFY(client.Send(Get("/flood")));
    QVERIFY(client.ReadUntil([](const QByteArray &b) { return b.size() > 64 * 1024; }, 10000));
    // A reader that stops reading stops the pulls once the socket buffers and the
    // connection's queue are full: the answer does not pile up in memory (the socket buffers
    // of loopback take a few MiB, the queue a quarter of one).
    const long long held = Settled(server.State().produced);
    QVERIFY2(held < 24LL * 1024 * 1024, QByteArray::number(held).constData());
    // Reading again lets it go on, to the whole body.
    const Client::Answer a = client.ReadAnswer(false, 60000);
    QCOMPARE(a.status, 200);
    QCOMPARE(qsizetype(a.body.size()), qsizetype(kFloodBytes));
    QCOMPARE(server.State().produced.load(), kFloodBytes);
}

QTEST_APPLESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
