// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

namespace tnsvc {

// Tells whether the browser behind a request has hung up, while the handler is still
// waiting for data to send (the HTTP library only notices on its next write). It finds
// the request's own socket by its two addresses and looks for the peer's shutdown.
class ConnectionWatch {
public:
    ConnectionWatch(const std::string &localAddr, int localPort, const std::string &remoteAddr, int remotePort);
    bool PeerGone() const;

private:
    int fd_ = -1;
};

} // namespace tnsvc
