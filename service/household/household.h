// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "household/devicebook.h"
#include "household/lancaller.h"
#include "household/lanfront.h"
#include "http/message.h"
#include "http/routetable.h"
#include "result.h"

#include <memory>
#include <string>

namespace tnsvc {

class ChildProcess;

// The household mode: the service also serves the LAN, over TLS, to paired programs only.
// Loopback requests are untouched by it.
class Household {
public:
    struct Settings {
        std::string host; // LAN address to listen on ("0.0.0.0", "::" or one address)
        int port = 0;
        bool announce = true; // mDNS/DNS-SD as _tarnview._tcp
    };

    Household(Settings settings, std::string dataDir);
    ~Household();

    // Makes or reads the certificate, opens the LAN door in front of the service's loopback
    // port, announces it, and logs the pairing code.
    Result<void> Start(int servicePort);
    void Stop();
    int Port() const { return port_; }
    const std::string &Fingerprint() const { return identity_.fingerprint; }

    LanCaller Who(const http::Request &req);
    // The first look at every request: a LAN caller without a paired device's key gets 401,
    // unless it is pairing. True when it answered.
    bool Refuse(const http::Request &req, http::Response &res);
    void AddRoutes(http::RouteTable &routes);

    DeviceBook &Devices() { return devices_; }

private:
    void Announce();
    void ServePair(const http::Request &req, http::Response &res);

    Settings settings_;
    std::string dataDir_;
    DeviceBook devices_;
    LanIdentity identity_;
    std::unique_ptr<LanFront> front_;
    std::unique_ptr<ChildProcess> announcer_;
    int port_ = 0;
};

// How a program names itself to the service: the `X-Tarnview-Device` header or the
// `TNDEVICE` cookie, both "id:key".
inline constexpr char kDeviceHeader[] = "X-Tarnview-Device";
inline constexpr char kDeviceCookie[] = "TNDEVICE";

} // namespace tnsvc
