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
// A streaming body is pulled while less than this much of its answer waits to be sent: a
// client that does not read holds its source, not the server's memory.
constexpr std::size_t kQueueBytes = 256 * 1024;
// The most one pull may add.
constexpr std::size_t kPullBytes = 64 * 1024;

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
    // Before the I/O context: a connection that ends with it forgets itself here.
    std::mutex connMutex;
    std::condition_variable connectionsGone;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections; // oldest first
    std::uint64_t nextId = 1;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    WorkerPool workers{limits.workers > 0 ? limits.workers : WorkerPool::DefaultSize()};
    // For handlers that wait for reads of this service itself (Route::waitsOnService).
    WorkerPool waiters{limits.workers > 0 ? limits.workers : WorkerPool::DefaultSize()};
    std::atomic<bool> stopping{false};

    std::mutex stopMutex;
    std::condition_variable stopSignal;
};

// One client connection. Reading, writing and timers run on the connection's strand; the
// handler, an answer that waits (Later) and the pulls of a streaming body run on the server's
// workers, one at a time per connection. An answer that waits for its data holds no thread:
// its wake-up schedules the next step.
class Connection : public std::enable_shared_from_this<Connection>, public Waker::Target {
public:
    Connection(Server::Impl &server, tcp::socket socket, std::uint64_t id)
        : server_(server), socket_(std::move(socket)), readTimer_(socket_.get_executor()),
          writeTimer_(socket_.get_executor()), wakeTimer_(socket_.get_executor()), token_(cancelled_, server.stopping),
          id_(id)
    {
        ErrorCode ec;
        const tcp::endpoint local = socket_.local_endpoint(ec);
        if (!ec)
            localAddress_ = HostPort(local.address().to_string(), local.port());
        const tcp::endpoint remote = socket_.remote_endpoint(ec);
        if (!ec)
            remoteAddress_ = HostPort(remote.address().to_string(), remote.port());
    }

    ~Connection() override
    {
        if (!closed_)
            server_.Forget(id_);
    }

    void Start()
    {
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
    }
    // A request is being answered: such a connection is never closed to make room. Once its
    // handler is done and its whole answer is queued, only the rest of the answer is being
    // sent, and the connection counts as idle: a client that has the answer finds it so.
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

    // Waker::Target: the answer's next step (its Later again, or the next pull) is scheduled
    // on a worker, unless one runs: that one looks again before it parks.
    void Wake() override
    {
        std::lock_guard lock(outMutex_);
        parked_ = false;
        ScheduleLocked();
    }
    void WakeAfter(std::chrono::milliseconds delay) override
    {
        net::post(socket_.get_executor(), [weak = weak_from_this(), delay] {
            auto self = weak.lock();
            if (!self || self->closed_)
                return;
            self->wakeTimer_.expires_after(delay);
            self->wakeTimer_.async_wait([weak](ErrorCode ec) {
                if (auto c = weak.lock(); c && !ec)
                    c->Wake();
            });
        });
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
        apart_ = route && route->waitsOnService;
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

        busy_ = true;
        serving_ = true;
        {
            std::lock_guard lock(outMutex_);
            keepAlive_ = message.keep_alive();
            http11_ = message.version() >= 11;
            head_ = req->method == "HEAD";
            logLine_ = req->method + " " + req->path;
            done_ = false;
            finishPosted_ = false;
            written_ = 0;
            running_ = true; // the handler's step
            again_ = false;
            parked_ = false;
        }
        Watch();
        (apart_ ? server_.waiters : server_.workers).Post([self = shared_from_this(), req] { self->RunHandler(*req); });
    }

    // Reads on while the request is answered: bytes are the next pipelined request, the end of
    // the stream is a hang-up.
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
            self->Wake();            // a parked answer lets go of its source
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

    // On a worker: the route's handler, then the answer's first steps.
    void RunHandler(const Request &req)
    {
        Response res;
        server_.Handle(req, res);
        if (res.later) {
            {
                std::lock_guard lock(outMutex_);
                later_ = std::move(res.later);
                waiting_ = std::move(res);
            }
            return RunSteps();
        }
        Respond(std::move(res));
    }

    // On a worker, with running_ set: the answer's Later or its body, until it parks, is
    // done, or its queue is full.
    void RunSteps()
    {
        std::unique_lock lock(outMutex_);
        for (;;) {
            if (later_) {
                if (cancelled_ || broken_ || server_.stopping) {
                    Response::Later dropped = std::move(later_);
                    later_ = nullptr;
                    EndAnswerLocked(false);
                    lock.unlock();
                    return; // `dropped` lets go of what it waited on
                }
                // Called in place: no other step runs while this one does, and Close() leaves
                // it alone meanwhile (its state stays the one it keeps between calls).
                lock.unlock();
                const bool ready = later_(waiting_, Waker(weak_from_this()));
                lock.lock();
                if (ready) {
                    Response::Later done = std::move(later_);
                    later_ = nullptr;
                    Response res = std::move(waiting_);
                    waiting_ = Response();
                    res.later = nullptr;
                    lock.unlock();
                    done = nullptr;
                    return Respond(std::move(res));
                }
                if (again_) {
                    again_ = false;
                    continue;
                }
                running_ = false;
                parked_ = true;
                parkedSelf_ = shared_from_this();
                return;
            }
            if (!source_) {
                running_ = false;
                return;
            }
            if (cancelled_ || broken_) {
                std::shared_ptr<BodySource> dropped = std::move(source_);
                source_.reset();
                EndAnswerLocked(false);
                lock.unlock();
                return; // the source is told by its end
            }
            if (queued_.size() >= kQueueBytes) {
                running_ = false; // the sending of what is queued wakes it
                return;
            }
            std::size_t room = std::min(kPullBytes, kQueueBytes - queued_.size());
            if (length_)
                room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *length_ - written_));
            std::shared_ptr<BodySource> source = source_;
            lock.unlock();
            std::string bytes;
            BodySource::Step step = room > 0 ? source->Pull(bytes, room, Waker(weak_from_this())) : BodySource::Step::End;
            if (bytes.size() > room)
                bytes.resize(room); // more than asked would break the framing
            lock.lock();
            if (!bytes.empty()) {
                written_ += bytes.size();
                if (chunked_)
                    QueueLocked(Pieces(bhttp::make_chunk(net::const_buffer(bytes.data(), bytes.size()))));
                else
                    QueueLocked({std::string_view(bytes)});
            }
            if (step == BodySource::Step::More)
                continue;
            if (step == BodySource::Step::Wait) {
                if (again_) {
                    again_ = false;
                    continue;
                }
                running_ = false;
                parked_ = true;
                parkedSelf_ = shared_from_this();
                return;
            }
            // Ended or broken: the source goes now, whatever is still to be sent.
            source_.reset();
            const bool whole = step == BodySource::Step::End && (!length_ || written_ == *length_);
            if (whole && chunked_)
                QueueLocked(Pieces(bhttp::make_chunk_last()));
            EndAnswerLocked(whole && keep_ && !cancelled_);
            lock.unlock();
            source.reset();
            return;
        }
    }

    // On a worker: sends an answer's head, and its body or its first pulls.
    void Respond(Response res)
    {
        server_.Finish(res);
        // The path only: queries carry player codes and links.
        if (DebugLogging())
            LogDebug(LogArea::Http, logLine_ + " " + std::to_string(res.status));
        std::unique_lock lock(outMutex_);
        bool keep = keepAlive_ && !server_.stopping;
        const bool streaming = res.Streaming();
        const bool chunked = streaming && !res.streamLength && http11_;
        if (streaming && !res.streamLength && !http11_)
            keep = false; // the end of the body is the end of the connection

        const std::string length = std::to_string(streaming ? res.streamLength.value_or(0) : res.body.size());
        std::vector<std::pair<bhttp::field, std::string>> framing;
        if (!streaming || res.streamLength) {
            if (!keep)
                framing = {{bhttp::field::content_length, length}, {bhttp::field::connection, "close"}};
            else if (!http11_)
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

        // A client that only closed its sending side still gets a short answer.
        if (!streaming || head_) {
            const bool sent = !broken_ && QueueLocked({text, head_ ? std::string_view() : std::string_view(res.body)});
            EndAnswerLocked(sent && keep);
            lock.unlock();
            return; // a source of a HEAD answer is dropped unread
        }
        if (broken_ || cancelled_ || !QueueLocked({text})) {
            EndAnswerLocked(false);
            return;
        }
        source_ = std::move(res.source);
        chunked_ = chunked;
        length_ = res.streamLength;
        keep_ = keep;
        lock.unlock();
        RunSteps();
    }

    // Called with outMutex_ held: a step of the answer is due (a wake, room in the queue, the
    // connection ends and the answer must let go of its source).
    void ScheduleLocked()
    {
        if (running_) {
            again_ = true;
            return;
        }
        if (!later_ && !source_)
            return;
        const bool ending = cancelled_ || broken_;
        if (!ending && (parked_ || (!later_ && queued_.size() >= kQueueBytes)))
            return;
        running_ = true;
        again_ = false;
        parkedSelf_.reset(); // the task holds the connection now
        server_.workers.Post([self = shared_from_this()] { self->RunSteps(); });
    }

    // Called with outMutex_ held: everything of the answer is queued (or it was given up). The
    // connection goes on once the queue is sent.
    void EndAnswerLocked(bool keep)
    {
        running_ = false;
        done_ = true;
        keepAfter_ = keep;
        busy_ = false;
        FinishIfSentLocked();
    }

    void FinishIfSentLocked()
    {
        if (!done_ || finishPosted_ || (sending_ && !broken_))
            return;
        finishPosted_ = true;
        net::post(socket_.get_executor(), [self = shared_from_this(), keep = keepAfter_] { self->Finish(keep); });
    }

    // Queues bytes of the answer, with outMutex_ held. They go out at once when nothing else
    // is on the wire, else together with whatever gathers meanwhile, so a source of small
    // pieces does not wait one round trip per piece. False once writing failed.
    bool QueueLocked(std::initializer_list<std::string_view> pieces)
    {
        return QueueLocked(std::vector<std::string_view>(pieces));
    }
    bool QueueLocked(const std::vector<std::string_view> &pieces)
    {
        if (broken_)
            return false;
        for (std::string_view piece : pieces)
            queued_.append(piece);
        if (!sending_ && !queued_.empty()) {
            sending_ = true;
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->SendQueued(); });
        }
        return true;
    }

    // On the strand: sends what is queued, then what gathered meanwhile, until nothing is left.
    void SendQueued()
    {
        {
            std::lock_guard lock(outMutex_);
            if (queued_.empty() || broken_) {
                sending_ = false;
                wire_ = std::string();
                FinishIfSentLocked();
                return;
            }
            wire_.swap(queued_);
            queued_.clear();
            if (source_)
                ScheduleLocked(); // room in the queue again
        }
        writeTimer_.expires_after(server_.limits.writeTimeout);
        writeTimer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (!ec)
                self->Abort();
        });
        net::async_write(socket_, net::buffer(wire_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->writeTimer_.cancel();
            if (ec) {
                self->broken_ = true;
                self->Wake();
            }
            self->SendQueued();
        });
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
        Wake();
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
        // A parked answer lets go of its source now; one that runs does so when its step ends.
        Response::Later later;
        std::shared_ptr<BodySource> source;
        std::shared_ptr<Connection> parked;
        {
            std::lock_guard lock(outMutex_);
            if (running_) {
                again_ = true; // the step that runs sees the end and lets go
            } else {
                later = std::move(later_);
                later_ = nullptr;
                source = std::move(source_);
                source_.reset();
            }
            parked = std::move(parkedSelf_);
        }
        later = nullptr;
        source.reset();
        ErrorCode ignored;
        readTimer_.cancel();
        writeTimer_.cancel();
        wakeTimer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        server_.Forget(id_);
    }

    Server::Impl &server_;
    tcp::socket socket_;
    net::steady_timer readTimer_;
    net::steady_timer writeTimer_;
    net::steady_timer wakeTimer_; // a waiting answer's time limit (Waker::After)
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::atomic<bool> cancelled_{false}; // the client hung up, or the connection ends
    std::atomic<bool> broken_{false};    // writing failed or timed out
    std::atomic<bool> busy_{false};
    std::string path_;     // the request's path, decoded when its header came
    bool apart_ = false;   // its handler runs on the server's other pool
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

    // The answer being given; guarded by outMutex_.
    std::mutex outMutex_;
    bool keepAlive_ = false; // the request allows another one after it
    bool http11_ = true;
    bool head_ = false;
    std::string logLine_; // "GET /path" for the debug log: the path only, queries carry codes and links
    bool running_ = false;    // a step of the answer runs on a worker, or is posted
    bool again_ = false;      // woken while that step ran: it looks again before parking
    bool parked_ = false;     // the answer waits for its wake-up
    // A parked answer keeps its connection (no read or write may be pending meanwhile).
    std::shared_ptr<Connection> parkedSelf_;
    Response::Later later_;   // the answer waits to be made
    Response waiting_;        // what the handler gave with it
    std::shared_ptr<BodySource> source_; // the body being pulled
    bool chunked_ = false;
    std::optional<std::uint64_t> length_;
    std::uint64_t written_ = 0; // body bytes queued
    bool keep_ = false;         // the connection may go on after this streaming answer
    bool done_ = false;         // everything of the answer is queued
    bool keepAfter_ = false;
    bool finishPosted_ = false;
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
    // The connections looked at, let go only after the lock: the last reference to one that
    // ended meanwhile would otherwise forget itself under it.
    std::vector<std::shared_ptr<Connection>> looked;
    bool full = false;
    {
        std::lock_guard lock(connMutex);
        if (stopping)
            return; // the socket closes with this function
        if (connections.size() >= limits.maxConnections) {
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                auto c = it->second.lock();
                if (c && !c->Busy()) {
                    room = std::move(c);
                    connections.erase(it);
                    break;
                }
                looked.push_back(std::move(c));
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
    if (connections.empty())
        connectionsGone.notify_all();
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
    // Every connection closes, and a parked answer lets go of its source as it does; then
    // handlers see their tokens cancelled and their writes fail: wait for them to return
    // while the I/O threads still run their last writes.
    {
        std::unique_lock lock(d->connMutex);
        d->connectionsGone.wait(lock, [this] { return d->connections.empty(); });
    }
    d->waiters.Join();
    d->workers.Join();
    guard.reset();
    d->ioc.stop();
    for (std::thread &t : io)
        t.join();
}

std::size_t Server::MostWorkers() const { return d->workers.MostThreads(); }

void Server::Stop()
{
    {
        std::lock_guard lock(d->stopMutex);
        d->stopping = true;
    }
    d->stopSignal.notify_all();
}

} // namespace tnsvc::http
