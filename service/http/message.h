// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsvc::http {

// Tells a handler that its answer is no longer wanted: the client hung up, or the
// service is stopping. Long waits poll it.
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

// Where a streaming answer writes its body. Write() blocks until the bytes are on their
// way (so a slow reader slows the producer down) and returns false once the client has
// gone, the write timed out or the service stops; the producer then ends.
class BodySink {
public:
    virtual ~BodySink() = default;
    virtual bool Write(const char *data, std::size_t size) = 0;
    virtual std::uint64_t Written() const = 0;
    virtual const CancelToken &Cancel() const = 0;
    // The body cannot be completed (its source broke off): the connection closes without the
    // end of the body, so the client sees a broken answer rather than a short one.
    virtual void Abandon() = 0;
};

struct Response {
    using Producer = std::function<void(BodySink &)>;

    int status = 200;
    Headers headers;
    std::string body;
    // A streaming answer: `producer` writes the body after the head has been sent.
    // `streamLength` is its exact size; without one the body is sent chunked.
    Producer producer;
    std::optional<std::uint64_t> streamLength;

    void SetContent(int statusCode, std::string content, std::string contentType)
    {
        status = statusCode;
        body = std::move(content);
        headers.Set("Content-Type", std::move(contentType));
    }
    void SetStream(std::string contentType, std::optional<std::uint64_t> length, Producer p)
    {
        headers.Set("Content-Type", std::move(contentType));
        streamLength = length;
        producer = std::move(p);
    }
};

} // namespace tnsvc::http
