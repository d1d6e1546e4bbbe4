// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "household/lanidentity.h"
#include "result.h"

#include <memory>
#include <optional>
#include <string>

namespace tnsvc {

// The household service's door to the LAN: TLS with the service's own certificate on a LAN
// address, each connection passed on, unchanged, to the service's loopback listener. The service
// tells such a request from a local one by the loopback port the front connected from
// (`ClientBehind`), and asks it for a paired device's key.
class LanFront {
public:
    LanFront(LanIdentity identity, int servicePort);
    ~LanFront();
    LanFront(const LanFront &) = delete;
    LanFront &operator=(const LanFront &) = delete;

    // Binds the LAN address; the port bound (when 0 was asked for, a free one).
    Result<int> Listen(const std::string &host, int port);
    void Start();
    void Stop();

    // The LAN client ("ip:port") a connection to the service from 127.0.0.1:`loopbackPort` was
    // made for; nothing when the front did not make it.
    std::optional<std::string> ClientBehind(int loopbackPort) const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace tnsvc
