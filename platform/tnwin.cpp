// SPDX-License-Identifier: GPL-3.0-or-later
// The window-message layer: a table of this process's controls, the
// sender's side of a message to another process, and the owner's handling
// of what arrives on its socket (wire.h, peerserver.h, socketfolder.h).
#include "tnwin.h"

#include "peerserver.h"
#include "socketfolder.h"
#include "wire.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace tnwin;
using Clock = std::chrono::steady_clock;

constexpr int kMaxIndex = 255;
constexpr size_t kMaxClassName = 63;
constexpr int kDefaultTimeoutMs = 2000;
constexpr int kPostTimeoutMs = 250; // connecting/writing a post

struct Control {
    bool used = false;
    uint64_t order = 0; // registration order, for "first child"
    tnw_handle parent = 0;
    std::string className;
    tnw_handlers handlers{};
    void *ctx = nullptr;
};

struct State {
    std::mutex mutex;
    pid_t pid = 0; // the process the table and the server belong to
    Control controls[kMaxIndex + 1];
    int count = 0;
    int nextIndex = 1;
    uint64_t nextOrder = 1;
    PeerServer server;
    int listenProblem = TNW_LISTEN_OK; // of the last attempt to open the server
    std::string listenText;
    tnw_listen_callback callback = nullptr;
    void *callbackCtx = nullptr;

    ~State()
    {
        // Library unload or process exit: leave no socket behind. A forked
        // child that inherited the server must not remove its parent's.
        if (pid == getpid())
            server.removeSocketFile();
    }
};

State &state()
{
    static State s;
    return s;
}

// Called with the lock held. After a fork the child inherits the parent's
// table and descriptors; none of them are its own.
bool ownsTable(State &s) { return s.pid == getpid(); }

void takeOverTable(State &s)
{
    if (ownsTable(s))
        return;
    s.server.close();
    for (Control &c : s.controls)
        c = Control{};
    s.count = 0;
    s.listenProblem = TNW_LISTEN_OK;
    s.listenText.clear();
    s.pid = getpid();
}

bool knownMessage(uint32_t msg)
{
    return msg == TNW_SETSEL || msg == TNW_REPLACESEL || msg == TNW_CLICK || msg == TNW_SHOW;
}

int32_t handlePid(tnw_handle h) { return h / 256; }
int handleIndex(tnw_handle h) { return h % 256; }

bool socketPathFor(int32_t pid, bool create, std::string &out, SocketFolder *folderOut = nullptr)
{
    SocketFolder folder = findSocketFolder(create);
    const bool ok = folder.problem == TNW_LISTEN_OK;
    if (ok)
        out = folder.path + "/" + std::to_string(pid);
    if (folderOut)
        *folderOut = std::move(folder);
    return ok;
}

// Opens the server unless it is open. Called with the lock held; records
// why it cannot be opened. True when it was opened by this call.
bool startServing(State &s)
{
    if (s.server.isOpen())
        return false;
    std::string path;
    SocketFolder folder;
    if (!socketPathFor(getpid(), true, path, &folder)) {
        s.listenProblem = folder.problem;
        s.listenText = folder.text;
        return false;
    }
    std::string error;
    if (!s.server.open(path, error)) {
        s.listenProblem = TNW_LISTEN_FAILED;
        s.listenText = error;
        return false;
    }
    s.listenProblem = TNW_LISTEN_OK;
    s.listenText.clear();
    return true;
}

// ---- small I/O helpers ---------------------------------------------------

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Writes all of `data` before the deadline. False on error or time-out.
bool writeAll(int fd, const char *data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            int left = msLeft(deadline);
            if (left == 0 || ::poll(&p, 1, left) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

enum class ReadResult { Ok, Closed, TimedOut, Failed };

ReadResult readAll(int fd, unsigned char *data, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return ReadResult::Closed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            int left = msLeft(deadline);
            if (left == 0)
                return ReadResult::TimedOut;
            int r = ::poll(&p, 1, left);
            if (r == 0)
                return ReadResult::TimedOut;
            if (r < 0 && errno != EINTR)
                return ReadResult::Failed;
            continue;
        }
        return ReadResult::Failed;
    }
    return ReadResult::Ok;
}

// ---- in-process table ----------------------------------------------------

bool lookup(tnw_handle h, tnw_handlers &handlers, void *&ctx)
{
    if (h <= 0 || handlePid(h) != getpid())
        return false;
    int index = handleIndex(h);
    if (index < 1)
        return false;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!ownsTable(s))
        return false;
    const Control &c = s.controls[index];
    if (!c.used)
        return false;
    handlers = c.handlers;
    ctx = c.ctx;
    return true;
}

bool isOwnLive(tnw_handle h)
{
    tnw_handlers unusedHandlers;
    void *unusedCtx;
    return lookup(h, unusedHandlers, unusedCtx);
}

// Runs the handler of a known message on the calling thread.
int deliverLocal(tnw_handle h, uint32_t msg, int32_t wparam, int32_t lparam, const char *text)
{
    if (!knownMessage(msg))
        return TNW_ERROR;
    tnw_handlers handlers;
    void *ctx = nullptr;
    if (!lookup(h, handlers, ctx))
        return TNW_NOT_FOUND;
    // The lock is released: a handler may register, unregister or send.
    switch (msg) {
    case TNW_SETSEL:
        if (handlers.set_sel)
            handlers.set_sel(ctx, wparam, lparam);
        break;
    case TNW_REPLACESEL:
        if (handlers.replace_sel)
            handlers.replace_sel(ctx, wparam, text ? text : "");
        break;
    case TNW_CLICK:
        if (handlers.click)
            handlers.click(ctx);
        break;
    case TNW_SHOW:
        if (handlers.show)
            handlers.show(ctx, wparam);
        break;
    default:
        break;
    }
    return TNW_OK;
}

tnw_handle findLocalChild(tnw_handle parent, const std::string &className)
{
    if (parent <= 0 || handlePid(parent) != getpid() || handleIndex(parent) < 1)
        return 0;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!ownsTable(s) || !s.controls[handleIndex(parent)].used)
        return 0;
    tnw_handle best = 0;
    uint64_t bestOrder = 0;
    for (int i = 1; i <= kMaxIndex; ++i) {
        const Control &c = s.controls[i];
        if (c.used && c.parent == parent && c.className == className && (best == 0 || c.order < bestOrder)) {
            best = static_cast<tnw_handle>(s.pid) * 256 + i;
            bestOrder = c.order;
        }
    }
    return best;
}

// ---- client side ---------------------------------------------------------

// Connects to the socket of `pid`. Returns the descriptor, or -1 with
// `status` set (TNW_NOT_FOUND when nobody listens there, TNW_TIMEOUT when
// the owner's backlog stays full).
int connectTo(int32_t pid, Clock::time_point deadline, int &status)
{
    status = TNW_NOT_FOUND;
    std::string path;
    if (!socketPathFor(pid, false, path))
        return -1;
    sockaddr_un addr;
    if (!socketAddress(path, addr))
        return -1;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            status = TNW_ERROR;
            return -1;
        }
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            if (!peerIsUs(fd, pid)) {
                ::close(fd);
                status = TNW_NOT_FOUND;
                return -1;
            }
            return fd;
        }
        int err = errno;
        ::close(fd);
        if (err == EINTR)
            continue;
        if (err == EAGAIN) {
            // The owner is not accepting (hung or very busy) and its backlog is full.
            if (msLeft(deadline) == 0) {
                status = TNW_TIMEOUT;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // ENOENT: no such process socket; ECONNREFUSED: a dead owner's file.
        status = TNW_NOT_FOUND;
        return -1;
    }
}

// A sender's connection can be dropped before its request was read: the
// owner may take a connection before its bytes arrive and then push it out
// for newer ones in a flood. Nothing was handled then, so the sender tries
// again, this many times in all, within its time-out. (An owner that went
// away is simply not found the next time.)
constexpr int kAttempts = 4;

// One request/answer exchange. `value` receives the reply's value.
int exchange(Op op, tnw_handle h, uint32_t msg, int32_t wparam, int32_t lparam, const char *text, int timeoutMs,
             int32_t *value)
{
    size_t textLen = text ? std::strlen(text) : 0;
    if (kRequestHeader + textLen > TNW_MAX_MESSAGE)
        return TNW_ERROR;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string frame = encodeRequest(op, h, msg, wparam, lparam, text, textLen);
    unsigned char reply[4 + kReplySize];
    for (int attempt = 1;; ++attempt) {
        int status = TNW_NOT_FOUND;
        int fd = connectTo(handlePid(h), deadline, status);
        if (fd < 0)
            return status;
        const bool written = writeAll(fd, frame.data(), frame.size(), deadline);
        if (written && op == OpPost) {
            ::close(fd);
            return TNW_OK;
        }
        const ReadResult r = written ? readAll(fd, reply, sizeof reply, deadline) : ReadResult::Failed;
        ::close(fd);
        if (r == ReadResult::Ok)
            break;
        if (r == ReadResult::TimedOut || msLeft(deadline) == 0)
            return TNW_TIMEOUT;
        if (attempt == kAttempts)
            return TNW_NOT_FOUND; // the owner keeps refusing us
    }
    int32_t st = TNW_ERROR, replyValue = 0;
    if (!decodeReply(reply, st, replyValue))
        return TNW_ERROR;
    if (value)
        *value = replyValue;
    if (st != TNW_OK && st != TNW_NOT_FOUND && st != TNW_ERROR)
        return TNW_ERROR;
    return st;
}

// ---- owner side ----------------------------------------------------------

// Handles one request that has arrived in full from a peer of our user.
// Anything malformed is dropped unanswered.
void serve(const Incoming &in)
{
    Request r;
    if (!decodeRequest(reinterpret_cast<const unsigned char *>(in.payload.data()), in.payload.size(), r))
        return;
    int32_t status = TNW_OK, value = 0;
    switch (r.op) {
    case OpSend:
        status = deliverLocal(r.handle, r.msg, r.wparam, r.lparam, r.text.c_str());
        break;
    case OpPost:
        (void)deliverLocal(r.handle, r.msg, r.wparam, r.lparam, r.text.c_str());
        return;
    case OpFind:
        value = findLocalChild(r.handle, r.text);
        status = value ? TNW_OK : TNW_NOT_FOUND;
        break;
    default:
        return;
    }
    // The reply is tiny and the peer is waiting for it; never wait here.
    const std::string reply = encodeReply(status, value);
    (void)::send(in.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

} // namespace

extern "C" {

tnw_handle tnw_register(const char *class_name, tnw_handle parent, const tnw_handlers *handlers, void *ctx)
{
    if (!class_name)
        return 0;
    size_t nameLen = std::strlen(class_name);
    if (nameLen == 0 || nameLen > kMaxClassName)
        return 0;
    pid_t pid = getpid();
    if (pid <= 0 || pid > INT32_MAX / 256)
        return 0;
    State &s = state();
    tnw_handle handle = 0;
    bool opened = false;
    tnw_listen_callback callback = nullptr;
    void *callbackCtx = nullptr;
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        takeOverTable(s);
        if (parent != 0) {
            bool parentOk = parent > 0 && handlePid(parent) == pid && handleIndex(parent) >= 1 &&
                            s.controls[handleIndex(parent)].used;
            if (!parentOk)
                return 0;
        }
        if (s.count >= kMaxIndex)
            return 0;
        // Hand out indexes round the table so a freed handle is not reused at once.
        int index = s.nextIndex;
        while (s.controls[index].used)
            index = index % kMaxIndex + 1;
        s.nextIndex = index % kMaxIndex + 1;
        Control &c = s.controls[index];
        c.used = true;
        c.order = s.nextOrder++;
        c.parent = parent;
        c.className.assign(class_name, nameLen);
        c.handlers = handlers ? *handlers : tnw_handlers{};
        c.ctx = ctx;
        ++s.count;
        handle = static_cast<tnw_handle>(pid) * 256 + index;
        // Without a socket the control still works within this process.
        opened = startServing(s);
        callback = s.callback;
        callbackCtx = s.callbackCtx;
        fd = s.server.watchFd();
    }
    if (opened && callback)
        callback(callbackCtx, fd);
    return handle;
}

void tnw_unregister(tnw_handle handle)
{
    if (handle <= 0 || handlePid(handle) != getpid() || handleIndex(handle) < 1)
        return;
    State &s = state();
    PeerServer closing;
    tnw_listen_callback callback = nullptr;
    void *callbackCtx = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!ownsTable(s))
            return;
        Control &c = s.controls[handleIndex(handle)];
        if (!c.used)
            return;
        c = Control{};
        --s.count;
        if (s.count == 0 && s.server.isOpen()) {
            s.server.removeSocketFile();
            closing = std::move(s.server);
            callback = s.callback;
            callbackCtx = s.callbackCtx;
        }
    }
    // The owner stops watching before the descriptor goes away.
    if (closing.isOpen() && callback)
        callback(callbackCtx, -1);
    closing.close();
}

int tnw_send(tnw_handle handle, uint32_t msg, int32_t wparam, int32_t lparam, const char *text, int timeout_ms)
{
    if (handle <= 0 || handleIndex(handle) < 1)
        return TNW_NOT_FOUND;
    if (!knownMessage(msg))
        return TNW_ERROR;
    if (handlePid(handle) == getpid())
        return deliverLocal(handle, msg, wparam, lparam, text);
    return exchange(OpSend, handle, msg, wparam, lparam, text, timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs,
                    nullptr);
}

int tnw_post(tnw_handle handle, uint32_t msg, int32_t wparam, int32_t lparam, const char *text)
{
    if (handle <= 0 || handleIndex(handle) < 1)
        return TNW_NOT_FOUND;
    if (!knownMessage(msg))
        return TNW_ERROR;
    // Also to our own controls a post goes through the socket, so the handler
    // runs from the event loop and never inside the caller.
    if (handlePid(handle) == getpid()) {
        if (!isOwnLive(handle))
            return TNW_NOT_FOUND;
        if (tnw_listen_fd() < 0)
            return TNW_ERROR; // no socket to queue it on (tnw_listen_error says why)
    }
    return exchange(OpPost, handle, msg, wparam, lparam, text, kPostTimeoutMs, nullptr);
}

tnw_handle tnw_find_child(tnw_handle parent, const char *class_name)
{
    if (!class_name || parent <= 0 || handleIndex(parent) < 1)
        return 0;
    size_t nameLen = std::strlen(class_name);
    if (nameLen == 0 || nameLen > kMaxClassName)
        return 0;
    if (handlePid(parent) == getpid())
        return findLocalChild(parent, class_name);
    int32_t child = 0;
    int status = exchange(OpFind, parent, 0, 0, 0, class_name, kDefaultTimeoutMs, &child);
    if (status != TNW_OK || child <= 0 || handlePid(child) != handlePid(parent))
        return 0;
    return child;
}

int tnw_show(tnw_handle handle, int32_t command)
{
    return tnw_send(handle, TNW_SHOW, command, 0, nullptr, 0);
}

int tnw_listen_fd(void)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return ownsTable(s) ? s.server.watchFd() : -1;
}

int tnw_listen_error(char *text, int size)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const bool own = ownsTable(s);
    if (text && size > 0)
        std::snprintf(text, size_t(size), "%s", own ? s.listenText.c_str() : "");
    return own ? s.listenProblem : TNW_LISTEN_OK;
}

void tnw_dispatch(void)
{
    State &s = state();
    std::vector<Incoming> arrived;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!ownsTable(s))
            return;
        arrived = s.server.collect();
    }
    // Handlers run without the lock; they may even close the server.
    for (const Incoming &in : arrived) {
        serve(in);
        ::close(in.fd);
    }
}

void tnw_set_listen_callback(tnw_listen_callback callback, void *ctx)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = callback;
    s.callbackCtx = callback ? ctx : nullptr;
}

int tnw_socket_path(int32_t pid, char *buf, int size)
{
    std::string path;
    if (!buf || size <= 0 || pid <= 0 || !socketPathFor(pid, false, path) || path.size() + 1 > size_t(size))
        return -1;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

} // extern "C"
