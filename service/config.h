// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tnsvc {

inline constexpr char kDefaultListen[] = "127.0.0.1:47613";
inline constexpr char kBasePath[] = "/Nubix_V2";
inline constexpr char kVersionLabel[] = "V2.3";

struct ServiceConfig {
    std::string host = "127.0.0.1";
    int port = 47613;
    std::string dataDir;    // holds codes.txt, torrents/, cache/
    std::string updateFile; // served as update.txt
    // The secret the program that starts the service chose for it (TARNVIEW_SERVICE_SECRET,
    // 32 to 128 hex digits); empty: the service makes one.
    std::string secret;
    // Household mode (--lan HOST:PORT, TARNVIEW_SERVICE_LAN): paired programs on the LAN are
    // served too, over TLS. Empty host: loopback only, as always.
    std::string lanHost;
    int lanPort = 0;
    bool lanAnnounce = true; // mDNS/DNS-SD; TARNVIEW_SERVICE_MDNS=0 keeps it quiet
    // Worker threads of the HTTP server (TARNVIEW_SERVICE_HTTP_WORKERS, 1 to 1024); 0: two a
    // core, at least eight.
    std::size_t httpWorkers = 0;
    // A command instead of serving: "devices" lists the paired devices, "remove-device"
    // removes the one named in `commandArgument`.
    std::string command;
    std::string commandArgument;
};

// Parses "HOST:PORT" (IPv6 hosts in brackets). False when it is not of that form.
bool ParseListen(const std::string &text, std::string &host, int &port);

// Builds the configuration from the command line and the environment
// (TARNVIEW_SERVICE_LISTEN, TARNVIEW_SERVICE_DATA, TARNVIEW_UPDATE_FILE, XDG_DATA_HOME, HOME).
// Fails for a bad command line; gives no configuration when --help printed the usage.
Result<std::optional<ServiceConfig>> LoadConfig(const std::vector<std::string> &args);

// Creates a folder and its parents, the new ones readable by the user only.
Result<void> MakeFolders(const std::string &path);

std::string HostPort(const std::string &host, int port);

// The value of an environment variable, empty when it is not set.
std::string EnvValue(const char *name);

// How the BitTorrent side of the service runs.
struct EngineSettings {
    bool dht = true;
    // Outgoing uTP. The library calls a peer over uTP first and tries TCP only after that
    // call timed out, which costs seconds for every peer without uTP (most of a swarm's
    // seeds behind a DHT on the same port): calls go out over TCP, and uTP peers still reach
    // the service by themselves.
    bool utp = false;
    bool lsd = true;    // local peer discovery (where the DHT is on too)
    bool upnp = true;   // port mapping on the router, so that peers can call the service
    bool natpmp = true;
    // Where the DHT starts when it knows no node yet ("host:port"); the nodes it knew at the
    // last stop come first.
    std::vector<std::string> dhtBootstrap = {"dht.libtorrent.org:25401", "router.bittorrent.com:6881",
                                             "router.utorrent.com:6881", "dht.transmissionbt.com:6881"};
    std::vector<std::string> peers;    // "ip:port", added to every torrent
    std::vector<std::string> trackers; // announce URLs, added to every torrent
    int metadataWaitSeconds = 20;
    // A torrent only looked up (its file list asked for, nothing ever read) leaves the
    // session when nobody has asked for it this long.
    int lookupKeepSeconds = 600;
    int stallWaitSeconds = 30; // a reader gives up after this long without any new data
    std::int64_t cacheBytes = 4096LL * 1024 * 1024;
    int uploadKBps = 0; // 0 = no limit
    // Negative: a port of the service's own, chosen once at random and kept in
    // btPortFile, so that its calls can leave that port out (a tracker names the service among
    // the peers) without leaving out a common port that other peers use.
    int btPort = -1;
    std::string btPortFile;
    // "0.0.0.0" (the default) listens on every interface, IPv4 and IPv6 alike.
    std::string btInterface = "0.0.0.0";
    // Free space kept on the download's file system: below it the download waits as on a
    // full disk. Negative: the larger of 1 GiB and 5 % of that file system.
    std::int64_t reserveBytes = -1;
    std::string downloadDir;      // empty: <data>/cache
    std::string sessionStateFile; // the DHT's nodes across starts; empty: not kept
    bool debug = false; // every BitTorrent event on standard error
};

// The listen_interfaces value for the settings' BitTorrent interface and port.
std::string ListenInterfaces(const EngineSettings &s);
// Whether every address the BitTorrent side listens on is a loopback one.
bool ListensOnLoopbackOnly(const EngineSettings &s);

// TARNVIEW_SERVICE_DHT, _UTP, _LSD, _UPNP, _NATPMP, _DHT_BOOTSTRAP ("none" for none), _PEERS,
// _TRACKERS, _METADATA_WAIT, _STALL_WAIT, _LOOKUP_KEEP, _CACHE_MB, _RESERVE_MB, _DOWNLOADS,
// _UPLOAD_KBPS, _BT_PORT, _BT_INTERFACE and _DEBUG. Fails for a value that makes no sense.
Result<EngineSettings> EngineSettingsFromEnvironment();

// "ip:port" with a numeric IPv4 or IPv6 address (in brackets) and a port other than 0.
bool IsPeerAddress(const std::string &text);

} // namespace tnsvc
