// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsvc::http {

// Tells a handler that its answer is no longer wanted: the client hung up, or the
// service is stopping. Handlers that wait before they answer poll it; a parked answer is
// told by the end of its source instead.
class CancelToken {
public:
    CancelToken(const std::atomic<bool> &clientGone, const std::atomic<bool> &serverStopping)
        : clientGone_(&clientGone), serverStopping_(&serverStopping)
    {
    }
    bool Cancelled() const { return clientGone_->load() || serverStopping_->load(); }
    // A copyable predicate for code that takes a std::function<bool()>. It must not outlive
    // the request.
    std::function<bool()> AsPredicate() const
    {
        return [this] { return Cancelled(); };
    }

private:
    const std::atomic<bool> *clientGone_;
    const std::atomic<bool> *serverStopping_;
};

// Header names as received or set; lookups ignore case.
class Headers {
public:
    void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    // Replaces every field of that name.
    void Set(std::string name, std::string value);
    // The first value of the field, empty when absent.
    std::string Get(std::string_view name) const;
    std::vector<std::string> GetAll(std::string_view name) const;
    bool Has(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>> &Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
    std::string method;         // upper case, as sent
    std::string target;         // the request target exactly as sent
    std::string path;           // the target's path, percent-decoded
    std::string query;          // the raw text after "?", not decoded
    Headers headers;
    std::string body;
    std::string localAddress;   // what the client connected to ("127.0.0.1:47613")
    std::string remoteAddress;  // where it connected from
    const CancelToken *cancel = nullptr;

    std::string Header(std::string_view name) const { return headers.Get(name); }
    bool Cancelled() const { return cancel && cancel->Cancelled(); }
};

// Wakes an answer that waits (for its head or for more of its body). Cheap, callable from any
// thread at any time, also after the answer ended (then it does nothing); it never runs the
// answer's code on the caller's thread, so a source may call it with its own lock held.
class Waker {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void Wake() = 0;
        virtual void WakeAfter(std::chrono::milliseconds delay) = 0;
    };
    Waker() = default;
    explicit Waker(std::weak_ptr<Target> target) : target_(std::move(target)) {}
    void operator()() const
    {
        if (auto t = target_.lock())
            t->Wake();
    }
    // Wakes after `delay` unless woken before: the time limit of a wait. One such timer per
    // answer; a later call replaces an earlier one.
    void After(std::chrono::milliseconds delay) const
    {
        if (auto t = target_.lock())
            t->WakeAfter(delay);
    }
    // As a plain callable, for code that keeps a std::function<void()>.
    std::function<void()> AsFunction() const
    {
        return [target = target_] {
            if (auto t = target.lock())
                t->Wake();
        };
    }

private:
    std::weak_ptr<Target> target_;
};

// The body of a streaming answer. The server pulls from it on a worker thread whenever the
// connection can take more, never two pulls at once; between pulls the source holds no thread.
// Pull never blocks: with nothing to give it arranges for `wake` to be called once that may
// have changed (its own signal: bytes received, a piece verified, a segment written) and says
// Wait; the connection then parks. A pull may also come without a wake. The source is
// destroyed when the answer ends for any reason (done, hang-up, write time-out, the service
// stopping): its destructor lets go of what it waits on.
class BodySource {
public:
    enum class Step {
        More,   // bytes appended (perhaps none); pull again when there is room
        Wait,   // nothing now; `wake` will be called
        End,    // the body is complete (with the bytes appended by this pull)
        Broken, // the body cannot be completed: the connection closes without its end
    };
    virtual ~BodySource() = default;
    // Appends at most `room` bytes to `out`.
    virtual Step Pull(std::string &out, std::size_t room, const Waker &wake) = 0;
};

struct Response {
    // An answer that cannot be given yet (what it sends is still being made). Called on a
    // worker, first right after the handler and again after every wake, until it returns true
    // having filled the response (which may carry a body source). It never blocks: when it is
    // not ready it arranges for `wake` and returns false. It is dropped at a hang-up.
    using Later = std::function<bool(Response &, const Waker &wake)>;

    int status = 200;
    Headers headers;
    std::string body;
    // A streaming answer: the server pulls the body from `source` after the head has been
    // sent. `streamLength` is its exact size; without one the body is sent chunked.
    std::shared_ptr<BodySource> source;
    std::optional<std::uint64_t> streamLength;
    Later later;

    bool Streaming() const { return source != nullptr; }
    void SetContent(int statusCode, std::string content, std::string contentType)
    {
        status = statusCode;
        body = std::move(content);
        headers.Set("Content-Type", std::move(contentType));
    }
    void SetStream(std::string contentType, std::optional<std::uint64_t> length, std::shared_ptr<BodySource> s)
    {
        headers.Set("Content-Type", std::move(contentType));
        streamLength = length;
        source = std::move(s);
    }
    void SetLater(Later l) { later = std::move(l); }
};

} // namespace tnsvc::http
