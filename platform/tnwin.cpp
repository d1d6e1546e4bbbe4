// SPDX-License-Identifier: GPL-3.0-or-later
// The window-message layer: a table of this process's controls and a
// Unix-domain socket through which other processes of the same user reach
// them.
//
// Wire format (both directions): a 4-byte little-endian payload length, then
// the payload. A request payload is
//   magic "TNW1", op (1 byte), handle, msg, wparam, lparam (4 bytes each,
//   little-endian), then the UTF-8 text (the rest of the payload, no NUL).
// A reply payload is magic "TNWR", status, value (4 bytes each). Only sends
// and child searches are answered; a post is just written and left.
#include "tnwin.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxIndex = 255;
constexpr size_t kMaxClassName = 63;
constexpr int kDefaultTimeoutMs = 2000;
constexpr int kPostTimeoutMs = 250;           // connecting/writing a post
constexpr int kConnectionGraceMs = 100;       // a peer must deliver its request this fast
constexpr int kDispatchBudgetMs = 200;        // one dispatch call serves at most this long
constexpr int kMaxConnectionsPerDispatch = 32;
constexpr size_t kRequestHeader = 4 + 1 + 4 * 4;
constexpr size_t kReplySize = 4 + 4 + 4;
constexpr char kRequestMagic[4] = {'T', 'N', 'W', '1'};
constexpr char kReplyMagic[4] = {'T', 'N', 'W', 'R'};

enum Op : uint8_t { OpSend = 1, OpPost = 2, OpFind = 3 };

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
    Control controls[kMaxIndex + 1];
    int count = 0;
    int nextIndex = 1;
    uint64_t nextOrder = 1;
    pid_t ownerPid = 0;   // the process that opened listenFd
    int listenFd = -1;
    std::string socketPath;
    tnw_listen_callback callback = nullptr;
    void *callbackCtx = nullptr;

    ~State()
    {
        // Library unload or process exit: leave no socket behind. A forked
        // child that inherited the descriptor must not remove its parent's.
        if (listenFd >= 0 && ownerPid == getpid()) {
            ::unlink(socketPath.c_str());
            ::close(listenFd);
        }
    }
};

State &state()
{
    static State s;
    return s;
}

bool knownMessage(uint32_t msg)
{
    return msg == TNW_SETSEL || msg == TNW_REPLACESEL || msg == TNW_CLICK || msg == TNW_SHOW;
}

int32_t handlePid(tnw_handle h) { return h / 256; }
int handleIndex(tnw_handle h) { return h % 256; }

// ---- runtime folder ------------------------------------------------------

// A folder only we can enter: an existing real directory (no symlink), owned
// by our uid, with no access for group and others. Created when `create`.
bool privateFolder(const std::string &dir, bool create)
{
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    if (ok && (st.st_mode & 077) != 0) {
        // Ours but too open (made by an older build or by hand): close it up.
        ok = create && ::fchmod(fd, 0700) == 0;
    }
    ::close(fd);
    return ok;
}

bool runtimeFolder(bool create, std::string &out)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        struct stat st {};
        if (::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
            std::string dir = std::string(xdg) + "/tarnview-wm";
            if (privateFolder(dir, create)) {
                out = dir;
                return true;
            }
            return false;
        }
    }
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/tarnview-wm-%lu", static_cast<unsigned long>(::geteuid()));
    std::string dir = name;
    if (!privateFolder(dir, create))
        return false;
    out = dir;
    return true;
}

bool socketPathFor(int32_t pid, bool create, std::string &out)
{
    std::string dir;
    if (!runtimeFolder(create, dir))
        return false;
    char name[16];
    std::snprintf(name, sizeof name, "/%ld", static_cast<long>(pid));
    std::string path = dir + name;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return false;
    out = path;
    return true;
}

bool fillAddress(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// ---- small I/O helpers ---------------------------------------------------

int msLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void putU32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t getU32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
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

bool peerIsUs(int fd, pid_t expectedPid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    if (cred.uid != ::geteuid())
        return false;
    return expectedPid == 0 || cred.pid == expectedPid;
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
    if (s.ownerPid != getpid())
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
    if (parent <= 0 || handlePid(parent) != getpid())
        return 0;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.ownerPid != getpid() || !s.controls[handleIndex(parent)].used || handleIndex(parent) < 1)
        return 0;
    tnw_handle best = 0;
    uint64_t bestOrder = 0;
    for (int i = 1; i <= kMaxIndex; ++i) {
        const Control &c = s.controls[i];
        if (c.used && c.parent == parent && c.className == className && (best == 0 || c.order < bestOrder)) {
            best = static_cast<tnw_handle>(s.ownerPid) * 256 + i;
            bestOrder = c.order;
        }
    }
    return best;
}

// Opens the listening socket if there is none. Called with the lock held.
bool ensureListening(State &s)
{
    pid_t pid = getpid();
    if (s.listenFd >= 0 && s.ownerPid == pid)
        return true;
    if (s.listenFd >= 0) {
        // Inherited across fork: the parent's socket and controls are not ours.
        ::close(s.listenFd);
        s.listenFd = -1;
        for (Control &c : s.controls)
            c = Control{};
        s.count = 0;
    }
    std::string path;
    if (!socketPathFor(pid, true, path))
        return false;
    sockaddr_un addr;
    if (!fillAddress(path, addr))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A file of our own pid can only be left over by a dead process.
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        return false;
    }
    s.listenFd = fd;
    s.ownerPid = pid;
    s.socketPath = path;
    return true;
}

// ---- client side ---------------------------------------------------------

std::string encodeRequest(Op op, tnw_handle h, uint32_t msg, int32_t wparam, int32_t lparam, const char *text,
                          size_t textLen)
{
    std::string frame;
    frame.reserve(4 + kRequestHeader + textLen);
    putU32(frame, static_cast<uint32_t>(kRequestHeader + textLen));
    frame.append(kRequestMagic, 4);
    frame.push_back(static_cast<char>(op));
    putU32(frame, static_cast<uint32_t>(h));
    putU32(frame, msg);
    putU32(frame, static_cast<uint32_t>(wparam));
    putU32(frame, static_cast<uint32_t>(lparam));
    if (textLen)
        frame.append(text, textLen);
    return frame;
}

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
    if (!fillAddress(path, addr))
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

// One request/answer exchange. `value` receives the reply's value.
int exchange(Op op, tnw_handle h, uint32_t msg, int32_t wparam, int32_t lparam, const char *text, int timeoutMs,
             int32_t *value)
{
    size_t textLen = text ? std::strlen(text) : 0;
    if (kRequestHeader + textLen > TNW_MAX_MESSAGE)
        return TNW_ERROR;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = TNW_NOT_FOUND;
    int fd = connectTo(handlePid(h), deadline, status);
    if (fd < 0)
        return status;
    std::string frame = encodeRequest(op, h, msg, wparam, lparam, text, textLen);
    if (!writeAll(fd, frame.data(), frame.size(), deadline)) {
        ::close(fd);
        return msLeft(deadline) == 0 ? TNW_TIMEOUT : TNW_NOT_FOUND;
    }
    if (op == OpPost) {
        ::close(fd);
        return TNW_OK;
    }
    unsigned char reply[4 + kReplySize];
    ReadResult r = readAll(fd, reply, sizeof reply, deadline);
    ::close(fd);
    if (r == ReadResult::TimedOut)
        return TNW_TIMEOUT;
    if (r != ReadResult::Ok)
        return TNW_NOT_FOUND; // the owner dropped us (it went away or refused)
    if (getU32(reply) != kReplySize || std::memcmp(reply + 4, kReplyMagic, 4) != 0)
        return TNW_ERROR;
    int32_t st = static_cast<int32_t>(getU32(reply + 8));
    if (value)
        *value = static_cast<int32_t>(getU32(reply + 12));
    if (st != TNW_OK && st != TNW_NOT_FOUND && st != TNW_ERROR)
        return TNW_ERROR;
    return st;
}

// ---- owner side ----------------------------------------------------------

void sendReply(int fd, int32_t status, int32_t value)
{
    std::string out;
    putU32(out, static_cast<uint32_t>(kReplySize));
    out.append(kReplyMagic, 4);
    putU32(out, static_cast<uint32_t>(status));
    putU32(out, static_cast<uint32_t>(value));
    // The reply is tiny and the peer is waiting for it; never wait here.
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reads one request from an accepted connection and handles it. Anything
// malformed, oversized, late or from another user is dropped unanswered.
void serveConnection(int fd)
{
    if (!peerIsUs(fd, 0))
        return;
    auto deadline = Clock::now() + std::chrono::milliseconds(kConnectionGraceMs);
    unsigned char lenBuf[4];
    if (readAll(fd, lenBuf, 4, deadline) != ReadResult::Ok)
        return;
    uint32_t len = getU32(lenBuf);
    if (len < kRequestHeader || len > TNW_MAX_MESSAGE)
        return;
    std::vector<unsigned char> payload(len);
    if (readAll(fd, payload.data(), len, deadline) != ReadResult::Ok)
        return;
    if (std::memcmp(payload.data(), kRequestMagic, 4) != 0)
        return;
    const unsigned char *p = payload.data() + 4;
    uint8_t op = p[0];
    tnw_handle h = static_cast<tnw_handle>(getU32(p + 1));
    uint32_t msg = getU32(p + 5);
    int32_t wparam = static_cast<int32_t>(getU32(p + 9));
    int32_t lparam = static_cast<int32_t>(getU32(p + 13));
    std::string text(reinterpret_cast<const char *>(payload.data() + kRequestHeader), len - kRequestHeader);
    if (text.find('\0') != std::string::npos)
        return;
    switch (op) {
    case OpSend:
        sendReply(fd, deliverLocal(h, msg, wparam, lparam, text.c_str()), 0);
        break;
    case OpPost:
        (void)deliverLocal(h, msg, wparam, lparam, text.c_str());
        break;
    case OpFind: {
        tnw_handle child = findLocalChild(h, text);
        sendReply(fd, child ? TNW_OK : TNW_NOT_FOUND, child);
        break;
    }
    default:
        break;
    }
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
        bool wasListening = s.listenFd >= 0 && s.ownerPid == pid;
        if (parent != 0) {
            bool parentOk = wasListening && parent > 0 && handlePid(parent) == pid && handleIndex(parent) >= 1 &&
                            s.controls[handleIndex(parent)].used;
            if (!parentOk)
                return 0;
        }
        if (wasListening && s.count >= kMaxIndex)
            return 0;
        if (!ensureListening(s))
            return 0;
        opened = !wasListening;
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
        callback = s.callback;
        callbackCtx = s.callbackCtx;
        fd = s.listenFd;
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
    int closingFd = -1;
    tnw_listen_callback callback = nullptr;
    void *callbackCtx = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ownerPid != getpid())
            return;
        Control &c = s.controls[handleIndex(handle)];
        if (!c.used)
            return;
        c = Control{};
        --s.count;
        if (s.count == 0 && s.listenFd >= 0) {
            ::unlink(s.socketPath.c_str());
            closingFd = s.listenFd;
            s.listenFd = -1;
            s.socketPath.clear();
            callback = s.callback;
            callbackCtx = s.callbackCtx;
        }
    }
    if (closingFd >= 0) {
        if (callback)
            callback(callbackCtx, -1);
        ::close(closingFd);
    }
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
    if (handlePid(handle) == getpid() && !isOwnLive(handle))
        return TNW_NOT_FOUND;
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
    return s.ownerPid == getpid() ? s.listenFd : -1;
}

void tnw_dispatch(void)
{
    int listenFd = tnw_listen_fd();
    if (listenFd < 0)
        return;
    auto budgetEnd = Clock::now() + std::chrono::milliseconds(kDispatchBudgetMs);
    for (int served = 0; served < kMaxConnectionsPerDispatch && msLeft(budgetEnd) > 0; ++served) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break; // EAGAIN: nothing more pending (or the socket went away)
        }
        serveConnection(fd);
        ::close(fd);
        // A handler may have closed the listening socket (last control gone).
        if (tnw_listen_fd() != listenFd)
            break;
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
