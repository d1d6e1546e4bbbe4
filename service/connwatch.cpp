// SPDX-License-Identifier: GPL-3.0-or-later
#include "connwatch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace tnsvc {

namespace {

// Finds this process's own socket for a connection from its two endpoints, then tells whether the
// other side has hung up. The constructor goes through the open descriptors in /proc/self/fd and
// keeps the first match in `fd_`; PeerGone polls that descriptor.
bool SameEndpoint(const sockaddr_storage &sa, const std::string &addr, int port)
{
    char text[INET6_ADDRSTRLEN] = {};
    int p = -1;
    if (sa.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        p = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        p = ntohs(in6->sin6_port);
    } else {
        return false;
    }
    // Addresses are compared as text, so `addr` must be spelled the way inet_ntop writes it.
    return p == port && addr == text;
}

} // namespace

ConnectionWatch::ConnectionWatch(const std::string &localAddr, int localPort, const std::string &remoteAddr,
                                 int remotePort)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself uses
        // for this listing.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir))
            continue;
        struct stat st {};
        if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local {};
        sockaddr_storage peer {};
        socklen_t localLen = sizeof(local);
        socklen_t peerLen = sizeof(peer);
        // getpeername fails on a socket without a peer, which rules out listening ones.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &localLen) != 0
            || ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0)
            continue;
        // Both ends must match, since connections accepted on one port share the local endpoint.
        if (SameEndpoint(local, localAddr, localPort) && SameEndpoint(peer, remoteAddr, remotePort)) {
            fd_ = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
}

bool ConnectionWatch::PeerGone() const
{
    if (fd_ < 0)
        return false;
    pollfd p {};
    p.fd = fd_;
    // POLLRDHUP is reported only when asked for; POLLHUP and POLLERR come unasked.
    p.events = POLLRDHUP;
    // A timeout of 0 returns at once. No event and a failed poll both count as still connected.
    if (::poll(&p, 1, 0) <= 0)
        return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

} // namespace tnsvc
