// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/server.h"

#include "config.h"
#include "http/workerpool.h"
#include "log.h"
#include "textutil.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace tnsvc::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A producer waits while this much of its answer is still to be sent.
constexpr std::size_t kQueueBytes = 256 * 1024;

std::string ReasonPhrase(int status)
{
    const beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    return reason.empty() ? std::string("Status") : std::string(reason.data(), reason.size());
}

// Header text may not hold line breaks or NUL, whatever a handler put into it.
std::string HeaderSafe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    }
    return out;
}

// The status line and header fields of an answer, as Beast's serializer writes them: the
// handler's fields in their order, then the framing ones.
std::string AnswerHead(int status, const Headers &headers,
                       const std::vector<std::pair<bhttp::field, std::string>> &framing)
{
    bhttp::response<bhttp::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(status));
    head.reason(ReasonPhrase(status));
    for (const auto &[name, value] : headers.Fields())
        head.insert(HeaderSafe(name), HeaderSafe(value));
    for (const auto &[field, value] : framing)
        head.insert(field, beast::string_view(value.data(), value.size()));
    std::ostringstream out;
    out << head.base();
    return out.str();
}

// The pieces of a buffer sequence (a chunk's framing and data) as views.
template <typename Buffers> std::vector<std::string_view> Pieces(const Buffers &buffers)
{
    std::vector<std::string_view> pieces;
    for (const auto b : beast::buffers_range_ref(buffers))
        pieces.emplace_back(static_cast<const char *>(b.data()), b.size());
    return pieces;
}

} // namespace

class Connection;

struct Server::Impl {
    Impl(RouteTable r, ServerHooks h, ServerLimits l)
        : routes(std::move(r)), hooks(std::move(h)), limits(l), acceptor(ioc), retryTimer(ioc)
    {
    }

    void Accept();
    void Admit(tcp::socket socket);
    void Forget(std::uint64_t id);
    void Handle(const Request &req, Response &res) const;
    void Finish(Response &res) const
    {
        if (hooks.finish)
            hooks.finish(res);
    }

    RouteTable routes;
    ServerHooks hooks;
    ServerLimits limits;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    WorkerPool workers;
    std::atomic<bool> stopping{false};

    std::mutex connMutex;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections; // oldest first
    std::uint64_t nextId = 1;

    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

// One client connection. Everything but the handler and its writes runs on the
// connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Server::Impl &server, tcp::socket socket, std::uint64_t id)
        : server_(server), socket_(std::move(socket)), readTimer_(socket_.get_executor()),
          writeTimer_(socket_.get_executor()), token_(cancelled_, server.stopping), id_(id)
    {
        ErrorCode ec;
        const tcp::endpoint local = socket_.local_endpoint(ec);
        if (!ec)
            localAddress_ = HostPort(local.address().to_string(), local.port());
        const tcp::endpoint remote = socket_.remote_endpoint(ec);
        if (!ec)
            remoteAddress_ = HostPort(remote.address().to_string(), remote.port());
    }

    void Start()
    {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
    }
    // A request is being answered: such a connection is never closed to make room. Once its
    // handler is done, only the rest of the answer is being sent, and the connection counts as
    // idle: a client that has the answer finds it so.
    bool Busy() const { return busy_.load(); }
    void CloseSoon()
    {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
    }
    // Closes the connection to make room, after the answer it is still sending, if any.
    void RetireSoon()
    {
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->serving_)
                self->retire_ = true;
            else
                self->Close();
        });
    }
    // Refuses the connection at once, without reading from it.
    void RejectSoon(int status, std::string text)
    {
        net::post(socket_.get_executor(),
                  [self = shared_from_this(), status, text = std::move(text)] { self->Reject(status, text); });
    }

private:
    void ReadNext()
    {
        finishing_ = false;
        if (server_.stopping || !socket_.is_open())
            return Close();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headerBytes));
        // The route, known once the header is in, sets the body limit; the parser must not
        // refuse a long Content-Length before that.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (buffer_.size() > 0)
            return ReadHeader();
        // The header deadline starts with the first byte; until then the idle time-out holds.
        ArmReadTimer(server_.limits.idleTimeout);
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            self->readTimer_.cancel();
            if (ec)
                return self->Close();
            self->buffer_.commit(n);
            self->ReadHeader();
        });
    }

    void ReadHeader()
    {
        ArmReadTimer(server_.limits.headerDeadline);
        bhttp::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->readTimer_.cancel();
            self->OnHeader(ec);
        });
    }

    void OnHeader(ErrorCode ec)
    {
        if (ec == bhttp::error::header_limit)
            return Reject(431, "the request header is too large\n");
        if (ec == net::error::operation_aborted && timedOut_)
            return Reject(408, "the request header took too long\n");
        if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted
            || ec == net::error::connection_reset)
            return Close();
        if (ec)
            return Reject(400, "not an HTTP request\n");

        const auto &head = parser_->get();
        // Two Host fields may name two services: a proxy in front and this server could each
        // believe another one.
        if (head.count(bhttp::field::host) > 1)
            return Reject(400, "the request names its host twice\n");
        const std::string target(head.target());
        path_ = PercentDecode(std::string_view(target).substr(0, target.find('?')), false);
        const std::string method(head.method_string());
        const Route *route = server_.routes.Find(method, path_);
        const std::size_t limit = route ? route->bodyLimit : kDefaultBodyLimit;
        if (const auto length = parser_->content_length(); length && *length > limit)
            return Reject(413, "the request body is too large\n");
        parser_->body_limit(limit);
        if (parser_->is_done())
            return Dispatch();
        if (AsciiLower(std::string(head[bhttp::field::expect])) == "100-continue") {
            static const std::string kContinue = AnswerHead(100, Headers(), {});
            net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](ErrorCode wec, std::size_t) {
                if (wec)
                    return self->Close();
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        ArmReadTimer(server_.limits.bodyDeadline);
        bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->readTimer_.cancel();
            if (ec == bhttp::error::body_limit)
                return self->Reject(413, "the request body is too large\n");
            if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension)
                return self->Reject(400, "the request body is not well chunked\n");
            if (ec)
                return self->Close();
            self->Dispatch();
        });
    }

    void Dispatch()
    {
        auto message = parser_->release();
        parser_.reset();
        auto req = std::make_shared<Request>();
        req->method = std::string(message.method_string());
        req->target = std::string(message.target());
        const auto q = req->target.find('?');
        req->path = std::move(path_); // decoded once, when the header came
        if (q != std::string::npos)
            req->query = req->target.substr(q + 1);
        for (const auto &field : message)
            req->headers.Add(std::string(field.name_string()), std::string(field.value()));
        req->body = std::move(message.body());
        req->localAddress = localAddress_;
        req->remoteAddress = remoteAddress_;
        req->cancel = &token_;
        const bool keepAlive = message.keep_alive();
        const bool http11 = message.version() >= 11;

        busy_ = true;
        serving_ = true;
        Watch();
        server_.workers.Post([self = shared_from_this(), req, keepAlive, http11] {
            const bool keep = self->Serve(*req, keepAlive, http11);
            net::post(self->socket_.get_executor(), [self, keep] { self->Finish(keep); });
        });
    }

    // Reads on while the handler runs: bytes are the next pipelined request, the end of the
    // stream is a hang-up.
    void Watch()
    {
        if (buffer_.size() >= server_.limits.pipelineBytes)
            return;
        watching_ = true;
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            self->watching_ = false;
            if (!ec) {
                self->buffer_.commit(n);
                if (self->finishing_)
                    return self->ReadNext();
                return self->Watch();
            }
            if (ec == net::error::operation_aborted && self->finishing_)
                return self->ReadNext();
            self->cancelled_ = true; // hung up (or reset)
            self->WakeWriters();
            if (self->finishing_)
                self->Close();
        });
    }

    void Finish(bool keepAlive)
    {
        busy_ = false;
        serving_ = false;
        if (!keepAlive || cancelled_ || broken_ || server_.stopping || retire_)
            return Close();
        finishing_ = true;
        if (watching_) {
            ErrorCode ec;
            socket_.cancel(ec); // the watch ends and reads the next request
            return;
        }
        ReadNext();
    }

    // Runs on a worker thread. Returns whether the connection can serve another request.
    bool Serve(const Request &req, bool keepAlive, bool http11)
    {
        Response res;
        server_.Handle(req, res);
        server_.Finish(res);
        if (!res.producer)
            busy_ = false;
        // The path only: queries carry player codes and links.
        if (DebugLogging())
            LogDebug(LogArea::Http, req.method + " " + req.path + " " + std::to_string(res.status));
        const bool head = req.method == "HEAD";
        bool keep = keepAlive && !server_.stopping;
        const bool streaming = static_cast<bool>(res.producer);
        const bool chunked = streaming && !res.streamLength && http11;
        if (streaming && !res.streamLength && !http11)
            keep = false; // the end of the body is the end of the connection

        const std::string length = std::to_string(streaming ? res.streamLength.value_or(0) : res.body.size());
        std::vector<std::pair<bhttp::field, std::string>> framing;
        if (!streaming || res.streamLength) {
            if (!keep)
                framing = {{bhttp::field::content_length, length}, {bhttp::field::connection, "close"}};
            else if (!http11)
                framing = {{bhttp::field::content_length, length}, {bhttp::field::connection, "keep-alive"}};
            else
                framing = {{bhttp::field::content_length, length}};
        } else if (chunked) {
            if (!keep)
                framing = {{bhttp::field::transfer_encoding, "chunked"}, {bhttp::field::connection, "close"}};
            else
                framing = {{bhttp::field::transfer_encoding, "chunked"}};
        } else {
            framing = {{bhttp::field::connection, "close"}}; // the end of the body ends the connection
        }
        const std::string text = AnswerHead(res.status, res.headers, framing);

        if (!streaming || head)
            return Append({text, head ? std::string_view() : std::string_view(res.body)}, true) && Flush() && keep;
        if (!Append({text}, false))
            return false;
        StreamSink sink(*this, chunked);
        res.producer(sink);
        busy_ = false;
        if (sink.Abandoned()) {
            Flush();
            return false;
        }
        if (chunked && !Append(Pieces(bhttp::make_chunk_last()), false))
            return false;
        return Flush() && keep && (chunked || sink.Written() == *res.streamLength);
    }

    class StreamSink : public BodySink {
    public:
        StreamSink(Connection &c, bool chunked) : c_(c), chunked_(chunked) {}
        bool Write(const char *data, std::size_t size) override
        {
            if (size == 0)
                return !c_.cancelled_ && !c_.broken_;
            const std::string_view bytes(data, size);
            const bool queued = chunked_ ? c_.Append(Pieces(bhttp::make_chunk(net::const_buffer(data, size))), false)
                                         : c_.Append({bytes}, false);
            if (queued)
                written_ += size;
            return queued;
        }
        std::uint64_t Written() const override { return written_; }
        const CancelToken &Cancel() const override { return c_.token_; }
        void Abandon() override { abandoned_ = true; }
        bool Abandoned() const { return abandoned_; }

    private:
        Connection &c_;
        bool chunked_;
        std::uint64_t written_ = 0;
        bool abandoned_ = false;
    };

    // Queues bytes of the answer (a worker's call). They go out at once when nothing else is
    // on the wire, else together with whatever gathers meanwhile, so a producer of small
    // pieces does not wait one round trip per piece. Blocks while kQueueBytes wait to be
    // sent: a slow reader slows the producer down. False once writing failed, or once the
    // client hung up, unless `evenIfHungUp`: a client that only closed its sending side
    // still gets a short answer.
    bool Append(std::initializer_list<std::string_view> pieces, bool evenIfHungUp)
    {
        return Append(std::vector<std::string_view>(pieces), evenIfHungUp);
    }
    bool Append(const std::vector<std::string_view> &pieces, bool evenIfHungUp)
    {
        std::unique_lock lock(outMutex_);
        const auto refused = [&] { return broken_ || (cancelled_ && !evenIfHungUp); };
        outChanged_.wait(lock, [&] { return queued_.size() < kQueueBytes || refused(); });
        if (refused())
            return false;
        for (std::string_view piece : pieces)
            queued_.append(piece);
        if (!sending_) {
            sending_ = true;
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->SendQueued(); });
        }
        return true;
    }

    // Waits until everything queued is sent; false when writing failed.
    bool Flush()
    {
        std::unique_lock lock(outMutex_);
        outChanged_.wait(lock, [this] { return !sending_ || broken_; });
        return !broken_;
    }

    // On the strand: sends what is queued, then what gathered meanwhile, until nothing is left.
    void SendQueued()
    {
        {
            std::lock_guard lock(outMutex_);
            if (queued_.empty() || broken_) {
                sending_ = false;
                wire_ = std::string();
                outChanged_.notify_all();
                return;
            }
            wire_.swap(queued_);
            queued_.clear();
        }
        outChanged_.notify_all(); // room in the queue again
        writeTimer_.expires_after(server_.limits.writeTimeout);
        writeTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (!ec)
                self->Abort();
        });
        net::async_write(socket_, net::buffer(wire_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->writeTimer_.cancel();
            if (ec) {
                self->broken_ = true;
                self->WakeWriters();
            }
            self->SendQueued();
        });
    }

    // Workers waiting in Append() or Flush() look again (the connection broke or ended).
    void WakeWriters()
    {
        std::lock_guard lock(outMutex_);
        outChanged_.notify_all();
    }

    void ArmReadTimer(std::chrono::milliseconds limit)
    {
        timedOut_ = false;
        readTimer_.expires_after(limit);
        readTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (ec)
                return;
            self->timedOut_ = true;
            ErrorCode ignored;
            self->socket_.cancel(ignored);
        });
    }

    // A write that does not finish in time: the reader stopped reading.
    void Abort()
    {
        broken_ = true;
        cancelled_ = true;
        WakeWriters();
        ErrorCode ignored;
        socket_.cancel(ignored);
    }

    void Reject(int status, const std::string &text)
    {
        if (!socket_.is_open())
            return;
        Response res;
        res.SetContent(status, text, "text/plain; charset=utf-8");
        server_.Finish(res);
        auto out = std::make_shared<std::string>(
            AnswerHead(status, res.headers,
                       {{bhttp::field::content_length, std::to_string(res.body.size())}, {bhttp::field::connection, "close"}})
            + res.body);
        writeTimer_.expires_after(std::chrono::seconds(2));
        writeTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (!ec)
                self->Close();
        });
        net::async_write(socket_, net::buffer(*out), [self = shared_from_this(), out](ErrorCode ec, std::size_t) {
            if (ec)
                return self->Close();
            // The client may still be sending. Closing with its bytes unread would reset the
            // connection, and a reset can throw the answer away before the client has read it:
            // stop sending, drop what still comes until the client closes or the timer ends it.
            ErrorCode ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->DrainThenClose();
        });
    }

    void DrainThenClose()
    {
        buffer_.consume(buffer_.size());
        socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            if (ec)
                return self->Close();
            self->DrainThenClose();
        });
    }

    void Close()
    {
        if (closed_)
            return;
        closed_ = true;
        cancelled_ = true;
        WakeWriters();
        ErrorCode ignored;
        readTimer_.cancel();
        writeTimer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        server_.Forget(id_);
    }

    Server::Impl &server_;
    tcp::socket socket_;
    net::steady_timer readTimer_;
    net::steady_timer writeTimer_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::atomic<bool> cancelled_{false}; // the client hung up, or the connection ends
    std::atomic<bool> broken_{false};    // writing failed or timed out
    std::atomic<bool> busy_{false};
    std::string path_;     // the request's path, decoded when its header came
    bool serving_ = false; // from the request's dispatch to its Finish, on the strand
    bool retire_ = false;  // closed for room once the answer is sent
    CancelToken token_;
    std::string localAddress_;
    std::string remoteAddress_;
    const std::uint64_t id_;
    bool watching_ = false;
    bool finishing_ = false;
    bool timedOut_ = false;
    bool closed_ = false;

    std::mutex outMutex_;
    std::condition_variable outChanged_;
    std::string queued_;   // answer bytes not yet on the wire
    bool sending_ = false; // SendQueued() runs or is posted
    std::string wire_;     // the bytes being written (strand only)
};

void Server::Impl::Accept()
{
    // The I/O threads end before this object does, so the handlers may hold `this`.
    acceptor.async_accept(net::make_strand(ioc), [this](ErrorCode ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || stopping)
            return;
        if (ec) {
            // Out of file descriptors, say: try again shortly rather than spin.
            LogWarning(LogArea::Http, "accept failed: " + ec.message());
            retryTimer.expires_after(std::chrono::milliseconds(100));
            retryTimer.async_wait([this](ErrorCode tec) {
                if (!tec)
                    Accept();
            });
            return;
        }
        Admit(std::move(socket));
        Accept();
    });
}

void Server::Impl::Admit(tcp::socket socket)
{
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Connection> room; // an idle connection closed to make room
    bool full = false;
    {
        std::lock_guard lock(connMutex);
        if (connections.size() >= limits.maxConnections) {
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                auto c = it->second.lock();
                if (c && !c->Busy()) {
                    room = std::move(c);
                    connections.erase(it);
                    break;
                }
            }
            full = !room;
        }
        const std::uint64_t id = nextId++;
        conn = std::make_shared<Connection>(*this, std::move(socket), id);
        if (!full)
            connections.emplace(id, conn);
    }
    if (room)
        room->RetireSoon();
    if (full)
        conn->RejectSoon(503, "the service is busy; try again\n");
    else
        conn->Start();
}

void Server::Impl::Forget(std::uint64_t id)
{
    std::lock_guard lock(connMutex);
    connections.erase(id);
}

void Server::Impl::Handle(const Request &req, Response &res) const
{
    if (hooks.refuse && hooks.refuse(req, res))
        return;
    bool pathKnown = false;
    if (const Route *route = routes.Find(req.method, req.path, &pathKnown)) {
        route->handler(req, res);
        return;
    }
    if (hooks.unrouted) {
        hooks.unrouted(req, res, pathKnown);
        return;
    }
    res.SetContent(pathKnown ? 405 : 404, pathKnown ? "method not allowed\n" : "not found\n",
                   "text/plain; charset=utf-8");
}

Server::Server(RouteTable routes, ServerHooks hooks, ServerLimits limits)
    : d(std::make_unique<Impl>(std::move(routes), std::move(hooks), limits))
{
}

Server::~Server() = default;

Result<int> Server::Listen(const std::string &host, int port)
{
    const std::string where = HostPort(host, port);
    ErrorCode ec;
    net::ip::address address = net::ip::make_address(host, ec);
    if (ec) {
        tcp::resolver resolver(d->ioc);
        const auto found = resolver.resolve(host, std::to_string(port), ec);
        if (ec || found.empty())
            return Fail("cannot listen on " + where + ": unknown address");
        address = found.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    d->acceptor.open(endpoint.protocol(), ec);
    // Only SO_REUSEADDR: with SO_REUSEPORT a second service could bind the same port and
    // the "port taken" case would go unnoticed.
    if (!ec)
        d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        d->acceptor.bind(endpoint, ec);
    if (!ec)
        d->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        const std::string reason = ec == net::error::address_in_use ? "the port is already in use" : ec.message();
        return Fail("cannot listen on " + where + ": " + reason);
    }
    return static_cast<int>(d->acceptor.local_endpoint().port());
}

void Server::Run()
{
    auto guard = net::make_work_guard(d->ioc);
    d->Accept();
    std::vector<std::thread> io;
    for (int i = 0; i < std::max(1, d->limits.ioThreads); ++i)
        io.emplace_back([this] { d->ioc.run(); });
    {
        std::unique_lock lock(d->stopMutex);
        d->stopSignal.wait(lock, [this] { return d->stopping.load(); });
    }
    net::post(d->ioc, [impl = d.get()] {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
        impl->retryTimer.cancel();
        std::vector<std::shared_ptr<Connection>> open;
        {
            std::lock_guard lock(impl->connMutex);
            for (auto &[id, weak] : impl->connections) {
                if (auto c = weak.lock())
                    open.push_back(std::move(c));
            }
        }
        for (auto &c : open)
            c->CloseSoon();
    });
    // Handlers see their tokens cancelled and their writes fail; wait for them to return
    // while the I/O threads still run their last writes.
    d->workers.Join();
    guard.reset();
    d->ioc.stop();
    for (std::thread &t : io)
        t.join();
}

void Server::Stop()
{
    {
        std::lock_guard lock(d->stopMutex);
        d->stopping = true;
    }
    d->stopSignal.notify_all();
}

} // namespace tnsvc::http
