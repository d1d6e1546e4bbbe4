// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/message.h"
#include "http/routetable.h"
#include "result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tnsvc::http {

struct ServerLimits {
    std::size_t headerBytes = 16 * 1024;                 // request line and header fields together
    std::chrono::milliseconds headerDeadline{10'000};    // for the whole header, from its first byte
    std::chrono::milliseconds idleTimeout{30'000};       // a kept-alive connection waiting for its next request
    std::chrono::milliseconds bodyDeadline{60'000};      // for a request body
    std::chrono::milliseconds writeTimeout{30'000};      // for each write of an answer
    std::size_t maxConnections = 1024;
    std::size_t pipelineBytes = 64 * 1024;               // read ahead of the request being answered
    int ioThreads = 2;
    // Worker threads for handlers and for pulling streaming bodies; 0: from the core count.
    std::size_t workers = 0;
};

struct ServerHooks {
    // Runs before routing; returns true when it answered (refused) the request itself.
    std::function<bool(const Request &, Response &)> refuse;
    // Answers a request that no route takes; `pathKnown` is true when only the method is wrong.
    std::function<void(const Request &, Response &, bool pathKnown)> unrouted;
    // Runs on every answer before it is sent, the server's own error answers included.
    std::function<void(Response &)> finish;
};

// A small HTTP/1.1 server. Connections are read and written asynchronously on a few I/O
// threads, so slow or idle clients hold no thread; each request's handler runs on one of a
// bounded number of worker threads, and the answers of pipelined requests go out in order.
// A streaming body is pulled from its source only when the connection can take more, and an
// answer whose data is not there yet parks until its source wakes it: an open player holds no
// thread. While a request is answered the connection keeps reading, so a client that hangs up
// is noticed at once: the request's token is cancelled and a parked answer's source released.
class Server {
public:
    Server(RouteTable routes, ServerHooks hooks, ServerLimits limits = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds and listens; the result is the port bound (useful when 0 was asked for).
    Result<int> Listen(const std::string &host, int port);
    // Serves until Stop(); returns once every handler has returned.
    void Run();
    // Stops accepting, cancels every request and closes every connection. Any thread.
    void Stop();
    // The most worker threads that ran at once.
    std::size_t MostWorkers() const;

    struct Impl; // the server's inside, shared with its connections

private:
    std::unique_ptr<Impl> d;
};

} // namespace tnsvc::http
