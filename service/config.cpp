// SPDX-License-Identifier: GPL-3.0-or-later
#include "config.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace tnsvc {

namespace {

// Builds the service's settings from the command line and the environment. LoadConfig covers the
// addresses, data folder and commands, EngineSettingsFromEnvironment the engine; both use the same
// small parsers and stop at the first value they refuse, with a message saying which setting it
// was. An environment variable that is empty counts as unset. The remaining functions turn
// addresses into text and back, test for loopback and create folders.
std::vector<std::string> SplitList(const std::string &text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    // A start equal to the size is allowed, since substr accepts it and gives an empty piece,
    // which is dropped. "a, b,," therefore yields "a" and "b".
    while (start <= text.size()) {
        const auto comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        while (!piece.empty() && piece.front() == ' ')
            piece.erase(piece.begin());
        while (!piece.empty() && piece.back() == ' ')
            piece.pop_back();
        if (!piece.empty())
            out.push_back(piece);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// The whole text must be the number: from_chars skips no blanks and takes no plus sign, and the
// end check refuses "12x". `out` changes only on success.
bool ParseInt(const std::string &text, long long low, long long high, long long &out)
{
    long long v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

// Accepts numeric addresses only and looks up no names. The 16 bytes fit the larger IPv6 form, so
// one buffer serves both attempts.
bool IsIpAddress(const std::string &text)
{
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "1", "on", "true", "yes" and their opposites; unset leaves `target` as it is.
Result<void> ParseSwitch(const char *name, bool &target)
{
    std::string text = EnvValue(name);
    for (char &c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (text.empty())
        return {};
    if (text == "0" || text == "off" || text == "false" || text == "no") {
        target = false;
    } else if (text == "1" || text == "on" || text == "true" || text == "yes") {
        target = true;
    } else {
        return Fail(std::string(name) + " must be 0 or 1");
    }
    return {};
}

constexpr char kUsage[] =
    "Usage: tarnview-service [--listen HOST:PORT] [--data DIR] [--lan [HOST:]PORT]\n"
    "       tarnview-service [--data DIR] --devices | --remove-device ID\n"
    "  --listen HOST:PORT  address to serve on (default $TARNVIEW_SERVICE_LISTEN or 127.0.0.1:47613)\n"
    "  --data DIR          data folder (default $TARNVIEW_SERVICE_DATA or\n"
    "                      $XDG_DATA_HOME/tarnview/service)\n"
    "  --lan [HOST:]PORT   household mode: also serve paired programs on the LAN, over TLS\n"
    "                      (default $TARNVIEW_SERVICE_LAN; HOST 0.0.0.0 when left out); the log\n"
    "                      shows the pairing code\n"
    "  --devices           list the paired devices and exit\n"
    "  --remove-device ID  remove a paired device (its key is refused from then on) and exit\n";

} // namespace

// Splits at the last colon and demands brackets around an IPv6 host: "[::1]:80" gives "::1" and
// 80, while "::1:80" is refused because its port cannot be told from the address. The host may be
// a name, and port 0 passes, so callers that need more check it themselves. `host` and `port` are
// written only on success.
bool ParseListen(const std::string &text, std::string &host, int &port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        // Three characters is the least that leaves something between the brackets.
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    const std::string p = text.substr(colon + 1);
    int value = -1;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535)
        return false;
    host = h;
    port = value;
    return true;
}

// The reverse of ParseListen: a host with a colon gets its brackets back, so the text can be split
// again.
std::string HostPort(const std::string &host, int port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Constructing a string from the null pointer that getenv gives for an unset name would be
// undefined, so unset becomes empty here, and callers test only for empty.
std::string EnvValue(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool IsPeerAddress(const std::string &text)
{
    std::string host;
    int port = 0;
    return ParseListen(text, host, port) && port != 0 && IsIpAddress(host);
}

Result<EngineSettings> EngineSettingsFromEnvironment()
{
    EngineSettings s;
    // The pairs hold pointers into `s`, so a parsed switch lands in its field directly and an
    // unset one keeps the default.
    for (const auto &[name, target] :
         {std::pair{"TARNVIEW_SERVICE_DHT", &s.dht}, std::pair{"TARNVIEW_SERVICE_UTP", &s.utp},
          std::pair{"TARNVIEW_SERVICE_LSD", &s.lsd}, std::pair{"TARNVIEW_SERVICE_UPNP", &s.upnp},
          std::pair{"TARNVIEW_SERVICE_NATPMP", &s.natpmp}}) {
        if (Result<void> parsed = ParseSwitch(name, *target); !parsed)
            return Fail(parsed.error());
    }
    for (const std::string &peer : SplitList(EnvValue("TARNVIEW_SERVICE_PEERS"))) {
        if (!IsPeerAddress(peer))
            return Fail("TARNVIEW_SERVICE_PEERS: not an ip:port address: " + peer);
        s.peers.push_back(peer);
    }
    s.trackers = SplitList(EnvValue("TARNVIEW_SERVICE_TRACKERS"));
    // Three cases: unset keeps the default nodes, "none" leaves the list empty, and anything else
    // replaces the defaults rather than adding to them.
    if (const std::string nodes = EnvValue("TARNVIEW_SERVICE_DHT_BOOTSTRAP"); !nodes.empty()) {
        s.dhtBootstrap.clear();
        if (nodes != "none") {
            for (const std::string &node : SplitList(nodes)) {
                std::string host;
                int port = 0;
                // Unlike a peer, a node may be given by host name, so the host is not held to a
                // numeric address. A blank inside it is refused, as SplitList trims only the ends.
                if (!ParseListen(node, host, port) || port == 0 || host.find_first_of(" ,") != std::string::npos)
                    return Fail("TARNVIEW_SERVICE_DHT_BOOTSTRAP: not a host:port address: " + node);
                s.dhtBootstrap.push_back(node);
            }
        }
    }
    if (const std::string downloads = EnvValue("TARNVIEW_SERVICE_DOWNLOADS"); !downloads.empty()) {
        if (downloads.front() != '/')
            return Fail("TARNVIEW_SERVICE_DOWNLOADS must be an absolute path");
        s.downloadDir = downloads;
        // Stops at one character so that "/" itself survives.
        while (s.downloadDir.size() > 1 && s.downloadDir.back() == '/')
            s.downloadDir.pop_back();
    }
    // One numeric variable: its name, its inclusive limits and how to store it. The setters
    // capture nothing, so they convert to plain function pointers and the table can be constexpr.
    struct Number {
        const char *name;
        long long low, high;
        void (*set)(EngineSettings &, long long);
    };
    // Limits are in the variable's own unit and are checked before the setter runs, which keeps
    // the setters' arithmetic in range: the largest size, 2^30 MB, becomes 2^50 bytes, and the
    // values cast to int all fit. Raising a limit means checking its setter again.
    static constexpr Number kNumbers[] = {
        {"TARNVIEW_SERVICE_METADATA_WAIT", 0, 3600,
         [](EngineSettings &e, long long x) { e.metadataWaitSeconds = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_STALL_WAIT", 1, 3600,
         [](EngineSettings &e, long long x) { e.stallWaitSeconds = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_LOOKUP_KEEP", 1, 86400,
         [](EngineSettings &e, long long x) { e.lookupKeepSeconds = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_CACHE_MB", 16, 1LL << 30, [](EngineSettings &e, long long x) { e.cacheBytes = x * 1024 * 1024; }},
        {"TARNVIEW_SERVICE_RESERVE_MB", 0, 1LL << 30,
         [](EngineSettings &e, long long x) { e.reserveBytes = x * 1024 * 1024; }},
        {"TARNVIEW_SERVICE_UPLOAD_KBPS", 0, 1 << 20, [](EngineSettings &e, long long x) { e.uploadKBps = static_cast<int>(x); }},
        {"TARNVIEW_SERVICE_BT_PORT", 0, 65535, [](EngineSettings &e, long long x) { e.btPort = static_cast<int>(x); }},
    };
    for (const Number &n : kNumbers) {
        const std::string text = EnvValue(n.name);
        if (text.empty())
            continue;
        long long v = 0;
        if (!ParseInt(text, n.low, n.high, v))
            return Fail(std::string(n.name) + " must be a number from " + std::to_string(n.low) + " to "
                        + std::to_string(n.high));
        n.set(s, v);
    }
    const std::string iface = EnvValue("TARNVIEW_SERVICE_BT_INTERFACE");
    if (!iface.empty()) {
        if (!IsIpAddress(iface))
            return Fail("TARNVIEW_SERVICE_BT_INTERFACE must be an IP address");
        s.btInterface = iface;
    }
    s.debug = !EnvValue("TARNVIEW_SERVICE_DEBUG").empty();
    return s;
}

std::string ListenInterfaces(const EngineSettings &s)
{
    if (s.btInterface == "0.0.0.0")
        return HostPort("0.0.0.0", s.btPort) + "," + HostPort("::", s.btPort);
    return HostPort(s.btInterface, s.btPort);
}

bool ListensOnLoopbackOnly(const EngineSettings &s)
{
    unsigned char v4[4];
    unsigned char v6[16];
    if (::inet_pton(AF_INET, s.btInterface.c_str(), v4) == 1)
        return v4[0] == 127;
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ::inet_pton(AF_INET6, s.btInterface.c_str(), v6) == 1 && std::memcmp(v6, kLoopback6, 16) == 0;
}

// Creates each missing parent in turn, open to the owner only: "/a/b" makes "/a" and then "/a/b".
// Starting at position 1 steps over a leading slash, which would otherwise give an empty name.
// Folders that exist already keep their permissions.
Result<void> MakeFolders(const std::string &path)
{
    if (path.empty())
        return Fail("no folder named");
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return Fail("cannot create " + part + ": " + std::strerror(errno));
    }
    // mkdir reports EEXIST for a plain file too, so only this check tells whether the path ends in
    // a folder. stat follows links, so a link to a folder will do.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return Fail("cannot use " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        return Fail(path + " is not a folder");
    return {};
}

// Environment values are read first and arguments overwrite them, the last one winning. Addresses
// are parsed after the loop, so a bad variable does no harm when an argument replaces it. A
// successful result holding no config means that the help text was printed.
Result<std::optional<ServiceConfig>> LoadConfig(const std::vector<std::string> &args)
{
    ServiceConfig config;
    std::string listen = EnvValue("TARNVIEW_SERVICE_LISTEN");
    if (listen.empty())
        listen = kDefaultListen;
    std::string data = EnvValue("TARNVIEW_SERVICE_DATA");
    std::string lan = EnvValue("TARNVIEW_SERVICE_LAN");

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // "--name value" or "--name=value"; false when the value is missing.
        auto value = [&](const std::string &name, std::string &target) {
            // `i` is captured by reference: in the two-argument form the lambda moves the loop
            // past the value, so that "/x" in "--data /x" is not taken for an unknown argument.
            if (a == name) {
                if (i + 1 >= args.size())
                    return false;
                target = args[++i];
                return true;
            }
            // Reached only when the caller has matched the name with its equals sign, so the cut
            // is within the text. "--data=" gives an empty value, not an error.
            target = a.substr(name.size() + 1);
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return std::optional<ServiceConfig>();
        } else if (a == "--listen" || a.rfind("--listen=", 0) == 0) {
            if (!value("--listen", listen))
                return Fail("--listen needs a value");
        } else if (a == "--lan" || a.rfind("--lan=", 0) == 0) {
            if (!value("--lan", lan))
                return Fail("--lan needs a value");
        } else if (a == "--devices") {
            config.command = "devices";
        } else if (a == "--remove-device" || a.rfind("--remove-device=", 0) == 0) {
            config.command = "remove-device";
            // The extra test refuses "--remove-device=", which the lambda accepts with an empty
            // value.
            if (!value("--remove-device", config.commandArgument) || config.commandArgument.empty())
                return Fail("--remove-device needs a device");
        } else if (a == "--data" || a.rfind("--data=", 0) == 0) {
            if (!value("--data", data))
                return Fail("--data needs a value");
        } else {
            return Fail("unknown argument: " + a + "\n" + kUsage);
        }
    }

    if (!ParseListen(listen, config.host, config.port))
        return Fail("not a HOST:PORT address: " + listen);
    if (!lan.empty()) {
        if (lan.find(':') == std::string::npos)
            lan = "0.0.0.0:" + lan;
        // The host must be numeric here, whereas --listen also takes a name.
        if (!ParseListen(lan, config.lanHost, config.lanPort) || !IsIpAddress(config.lanHost))
            return Fail("--lan: not a [HOST:]PORT address with an IP address: " + lan);
    }
    // On unless the variable is exactly "0"; it does not go through ParseSwitch, so "off" has no
    // effect here.
    config.lanAnnounce = EnvValue("TARNVIEW_SERVICE_MDNS") != "0";
    if (const std::string workers = EnvValue("TARNVIEW_SERVICE_HTTP_WORKERS"); !workers.empty()) {
        long long n = 0;
        if (!ParseInt(workers, 1, 1024, n))
            return Fail("TARNVIEW_SERVICE_HTTP_WORKERS must be a number from 1 to 1024");
        config.httpWorkers = static_cast<std::size_t>(n);
    }
    if (data.empty()) {
        std::string base = EnvValue("XDG_DATA_HOME");
        // The XDG base directory rules make a relative path invalid, so it is passed over for HOME
        // just like an unset one.
        if (base.empty() || base.front() != '/') {
            const std::string home = EnvValue("HOME");
            if (home.empty())
                return Fail("no data folder: set --data, TARNVIEW_SERVICE_DATA or HOME");
            base = home + "/.local/share";
        }
        data = base + "/tarnview/service";
    }
    // Done before the update file's default is built from the folder, so that "/srv/tv/" gives
    // "/srv/tv/update.txt" with a single slash.
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    config.dataDir = data;
    config.updateFile = EnvValue("TARNVIEW_UPDATE_FILE");
    if (config.updateFile.empty())
        config.updateFile = data + "/update.txt";
    const std::string secret = EnvValue("TARNVIEW_SERVICE_SECRET");
    if (!secret.empty()) {
        // The message leaves out the value, unlike those for addresses, so the secret is not
        // copied into error text.
        if (secret.size() < 32 || secret.size() > 128 || secret.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return Fail("TARNVIEW_SERVICE_SECRET must be 32 to 128 hex digits");
        config.secret = secret;
    }
    return std::optional<ServiceConfig>(std::move(config));
}

} // namespace tnsvc
