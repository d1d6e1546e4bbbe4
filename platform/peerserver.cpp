// SPDX-License-Identifier: GPL-3.0-or-later
#include "peerserver.h"

#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tnwin {

namespace {

// Runs a non-blocking Unix socket server whose descriptors all feed one epoll set. After open(),
// the caller waits on that set and calls collect(), which expires late peers, reads the waiting
// ones, accepts newcomers and re-arms the timer, in that order. readFrom() gathers frames made of
// a 4-byte length and a body, and its verdict decides whether a connection is handed out, kept or
// closed. The table of waiting peers stays in order of arrival, and both expiry and the timer
// depend on that.
constexpr int kBacklog = 128;
constexpr int kAcceptsPerCall = 64;

bool watch(int epollFd, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

PeerServer::PeerServer(PeerServer &&other) noexcept { *this = std::move(other); }

PeerServer &PeerServer::operator=(PeerServer &&other) noexcept
{
    // Without this test, a self-move would close the very descriptors it is about to take.
    if (this != &other) {
        close();
        // The source is left with -1 and an empty table, so its destructor closes nothing. The
        // epoll registrations belong to the descriptors and move along with them.
        m_listenFd = std::exchange(other.m_listenFd, -1);
        m_timerFd = std::exchange(other.m_timerFd, -1);
        m_watchFd = std::exchange(other.m_watchFd, -1);
        m_path = std::exchange(other.m_path, {});
        m_peers = std::exchange(other.m_peers, {});
    }
    return *this;
}

PeerServer::~PeerServer() { close(); }

bool PeerServer::open(const std::string &path, std::string &error)
{
    close();
    sockaddr_un addr;
    if (!socketAddress(path, addr)) {
        error = "the socket path " + path + " is too long";
        return false;
    }
    auto fail = [&](const char *what) {
        // The message is built first because the unlink and closes below may overwrite errno.
        error = std::string(what) + " " + path + ": " + std::generic_category().message(errno);
        removeSocketFile(); // bound but never served: of no use to anyone
        close();
        return false;
    };
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail("cannot make a socket for");
    // A file of our own pid can only be left over by a dead process.
    ::unlink(path.c_str());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("cannot create");
    // Recorded only once bind() has made the file, so that a later failure removes it.
    m_path = path;
    if (::listen(m_listenFd, kBacklog) != 0)
        return fail("cannot listen on");
    m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    m_watchFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_timerFd < 0 || m_watchFd < 0 || !watch(m_watchFd, m_listenFd) || !watch(m_watchFd, m_timerFd))
        return fail("cannot watch");
    return true;
}

void PeerServer::removeSocketFile()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

void PeerServer::close()
{
    for (Peer &peer : m_peers)
        ::close(peer.fd);
    m_peers.clear();
    // Resetting each descriptor to -1 makes a repeated close() harmless; open(), move assignment
    // and the destructor all call it.
    for (int *fd : {&m_watchFd, &m_timerFd, &m_listenFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

PeerServer::Progress PeerServer::readFrom(Peer &peer)
{
    char buf[16384];
    for (;;) {
        // Never asks for more than the current frame lacks, so the subtractions cannot wrap. With
        // a length of 10, the first 4 bytes leave 14 - 4 = 10 to read; after 6 more, 4 remain, and
        // at 14 the frame is complete.
        size_t want = 0;
        if (peer.bytes.size() < 4) {
            want = 4 - peer.bytes.size();
        } else {
            const uint32_t length = getU32(reinterpret_cast<const unsigned char *>(peer.bytes.data()));
            // Checked before any of the body is stored, so a refused length costs no memory.
            if (!acceptableRequestLength(length))
                return Progress::Drop;
            want = 4 + size_t(length) - peer.bytes.size();
            if (want == 0)
                return Progress::Complete;
        }
        const ssize_t n = ::recv(peer.fd, buf, std::min(want, sizeof buf), 0);
        if (n > 0) {
            peer.bytes.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Progress::Waiting;
        return Progress::Drop; // closed before the request was complete, or an error
    }
}

void PeerServer::forget(Peer &peer)
{
    ::epoll_ctl(m_watchFd, EPOLL_CTL_DEL, peer.fd, nullptr);
    ::close(peer.fd);
    // The entry itself stays in the table; the caller has to erase it.
    peer.fd = -1;
}

void PeerServer::makeRoom(std::vector<Incoming> &done)
{
    // Needs a non-empty table, which the size check in acceptNew() ensures.
    Peer &oldest = m_peers.front();
    const Progress progress = readFrom(oldest);
    if (progress == Progress::Complete) {
        ::epoll_ctl(m_watchFd, EPOLL_CTL_DEL, oldest.fd, nullptr);
        done.push_back({oldest.fd, oldest.bytes.substr(4)});
    } else {
        forget(oldest);
    }
    m_peers.pop_front();
}

void PeerServer::acceptNew(std::vector<Incoming> &done)
{
    // Connections beyond this bound stay queued and keep the listening socket readable, so the
    // next wait returns at once.
    for (int i = 0; i < kAcceptsPerCall; ++i) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return; // EAGAIN: nobody else is waiting
        }
        if (!peerIsUs(fd, 0)) {
            ::close(fd);
            continue;
        }
        // A sender writes its request right after connecting, so it is
        // usually here already and is served without being kept.
        Peer peer{fd, Clock::now(), {}};
        const Progress progress = readFrom(peer);
        if (progress == Progress::Complete) {
            done.push_back({fd, peer.bytes.substr(4)});
            continue;
        }
        // A peer that cannot be watched would never announce its bytes, so it is not kept.
        if (progress == Progress::Drop || !watch(m_watchFd, fd)) {
            ::close(fd);
            continue;
        }
        if (m_peers.size() >= kMaxWaitingPeers)
            makeRoom(done);
        m_peers.push_back(std::move(peer));
    }
}

void PeerServer::armTimer()
{
    itimerspec when{};
    // With nobody waiting, the zeroed value disarms the timer.
    if (!m_peers.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(m_peers.front().arrived + kGrace - Clock::now());
        // If the oldest peer came 400 ms ago, 600 ms remain: 0 s and 600000000 ns. A deadline
        // already past becomes 1 ms.
        const long long ns = std::max<long long>(left.count(), 1000000); // 0 would disarm it
        when.it_value.tv_sec = time_t(ns / 1000000000);
        when.it_value.tv_nsec = long(ns % 1000000000);
    }
    ::timerfd_settime(m_timerFd, 0, &when, nullptr);
}

std::vector<Incoming> PeerServer::collect()
{
    std::vector<Incoming> done;
    if (!isOpen())
        return done;
    // Reading clears an expiry, which would otherwise keep the epoll set readable; if none is
    // pending, the non-blocking read returns immediately.
    uint64_t expirations = 0;
    (void)!::read(m_timerFd, &expirations, sizeof expirations);

    const auto now = Clock::now();
    // All peers get the same grace, so the first one still in time ends the search.
    while (!m_peers.empty() && m_peers.front().arrived + kGrace <= now) {
        forget(m_peers.front());
        m_peers.pop_front();
    }
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        const Progress progress = readFrom(*it);
        if (progress == Progress::Waiting) {
            ++it;
            continue;
        }
        if (progress == Progress::Complete) {
            ::epoll_ctl(m_watchFd, EPOLL_CTL_DEL, it->fd, nullptr);
            done.push_back({it->fd, it->bytes.substr(4)});
        } else {
            forget(*it);
        }
        it = m_peers.erase(it);
    }
    // Comes after expiry and reading, so places freed there spare waiting peers from being pushed
    // out. The timer follows last, once the oldest peer is settled.
    acceptNew(done);
    armTimer();
    return done;
}

} // namespace tnwin
