// SPDX-License-Identifier: GPL-3.0-or-later
// The owner's end of the window-message socket. It never waits: each call
// does what is pending and returns the requests that have fully arrived.
// Peers still sending are kept in a small table with a deadline; the owner's
// event loop learns of new bytes, new peers and expired deadlines through one
// descriptor (an epoll set over the listening socket, the peers and a timer).
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tnwin {

// A connection whose request has arrived in full. The caller answers it (or
// not) and closes `fd`.
struct Incoming {
    int fd = -1;
    std::string payload; // the request without its length field
};

class PeerServer {
public:
    // Peers that have not sent their whole request yet: at most this many
    // are kept, each for at most kGrace. A newcomer that finds the table
    // full pushes out the oldest, after a last look at whether its request
    // has come meanwhile.
    static constexpr size_t kMaxWaitingPeers = 32;
    static constexpr std::chrono::milliseconds kGrace{1000};

    PeerServer() = default;
    PeerServer(PeerServer &&other) noexcept;
    PeerServer &operator=(PeerServer &&other) noexcept;
    PeerServer(const PeerServer &) = delete;
    PeerServer &operator=(const PeerServer &) = delete;
    ~PeerServer(); // closes the descriptors, leaves the socket file

    // Listens on `path` (a file left there by a dead process of our pid is
    // replaced). False with `error` set when that fails.
    bool open(const std::string &path, std::string &error);
    bool isOpen() const { return m_watchFd >= 0; }
    // Readable whenever collect() has something to do; -1 when closed.
    int watchFd() const { return m_watchFd; }
    void removeSocketFile();
    // Closes the descriptors and drops waiting peers; the socket file stays
    // (a forked child must not remove its parent's).
    void close();

    // Drops peers past their deadline, reads what has arrived, accepts new
    // peers (a bounded number per call) and returns the complete requests.
    std::vector<Incoming> collect();

private:
    using Clock = std::chrono::steady_clock;
    struct Peer {
        int fd = -1;
        Clock::time_point arrived;
        std::string bytes; // the frame so far, length field included
    };
    enum class Progress { Complete, Waiting, Drop };

    static Progress readFrom(Peer &peer);
    void acceptNew(std::vector<Incoming> &done);
    // Frees the oldest waiting peer's place: served if its request has come
    // meanwhile, else dropped.
    void makeRoom(std::vector<Incoming> &done);
    void forget(Peer &peer); // stops watching and closes
    void armTimer();

    int m_listenFd = -1;
    int m_timerFd = -1; // fires at the oldest waiting peer's deadline
    int m_watchFd = -1; // the epoll set
    std::string m_path;
    std::deque<Peer> m_peers; // in order of arrival, the oldest first
};

} // namespace tnwin
