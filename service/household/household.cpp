// SPDX-License-Identifier: GPL-3.0-or-later
#include "household/household.h"

#include "config.h"
#include "jsonwriter.h"
#include "log.h"
#include "media/childprocess.h"
#include "responses.h"
#include "textutil.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

namespace tnsvc {

namespace {

constexpr char kPairPath[] = "/Nubix_V2/pair";

// The value of one cookie of a Cookie header.
std::string CookieValue(const std::string &header, std::string_view name)
{
    std::string_view rest = header;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        std::string_view part = rest.substr(0, end);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        // The size test keeps part[name.size()] in range, and the '=' must follow directly, so
        // "TNDEVICE2=x" does not match. From "a=1; TNDEVICE=ab:cd" the second round returns
        // "ab:cd".
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return {};
}

// Gives 0 for any other address, which the callers read as "not from the door".
int LoopbackPort(const std::string &remote)
{
    // Only "127.0.0.1:PORT": the door always connects from there.
    constexpr std::string_view prefix = "127.0.0.1:";
    if (remote.rfind(prefix, 0) != 0)
        return 0;
    return std::atoi(remote.c_str() + prefix.size());
}

// Refusals are logged, but a stranger knocking a thousand times makes a line a minute.
void LogRefusal(const std::string &what)
{
    static std::mutex mutex;
    static auto last = std::chrono::steady_clock::time_point();
    static int quiet = 0;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::minutes(1) && last != std::chrono::steady_clock::time_point()) {
        ++quiet;
        return;
    }
    LogWarning(LogArea::Http, what + (quiet ? " (and " + std::to_string(quiet) + " more refused since the last line)" : ""));
    // Moves only when a line is written, so a steady stream still logs once a minute. Of 1000
    // refusals within a minute the first is logged, and the next line after that minute reports
    // 999 more.
    last = now;
    quiet = 0;
}

} // namespace

Household::Household(Settings settings, std::string dataDir)
    : settings_(std::move(settings)), dataDir_(std::move(dataDir)), devices_(dataDir_)
{
}

Household::~Household() { Stop(); }

Result<void> Household::Start(int servicePort)
{
    Result<LanIdentity> identity = LoadOrCreateLanIdentity(dataDir_);
    if (!identity)
        return Fail("household mode: " + identity.error());
    identity_ = *identity;
    front_ = std::make_unique<LanFront>(identity_, servicePort);
    const Result<int> port = front_->Listen(settings_.host, settings_.port);
    if (!port)
        return Fail("household mode: " + port.error());
    // The port really bound, which differs from the setting when that is 0; Announce publishes
    // this one.
    port_ = *port;
    front_->Start();
    LogInfo(LogArea::Service, "household mode: paired programs are served on " + HostPort(settings_.host, port_)
                                     + " (TLS, certificate key " + identity_.fingerprint + ")");
    LogInfo(LogArea::Service, "household mode: pairing code " + devices_.PairingCode()
                                     + " (type it into the program; a new one after each pairing)");
    if (settings_.announce)
        Announce();
    return {};
}

// front_ is stopped but not reset, so a request still being handled can go on asking it through
// Who.
void Household::Stop()
{
    announcer_.reset();
    if (front_)
        front_->Stop();
}

// A failure here is only logged: programs can still connect by address. The fingerprint goes along
// as a text field of the announcement.
void Household::Announce()
{
    const std::string program = FindProgram("avahi-publish-service");
    if (program.empty()) {
        LogWarning(LogArea::Service, "household mode: not announced on the LAN (avahi-publish-service is not installed)");
        return;
    }
    // Zeroed and filled one byte short, so the name stays terminated even when it is cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string error;
    announcer_ = ChildProcess::Spawn({program, std::string("Tarnview on ") + host, "_tarnview._tcp", std::to_string(port_),
                                      "fp=" + identity_.fingerprint, std::string("path=") + kBasePath},
                                     {}, error);
    if (!announcer_)
        LogWarning(LogArea::Service, "household mode: not announced on the LAN: " + error);
}

LanCaller Household::Who(const http::Request &req)
{
    LanCaller who;
    const int port = LoopbackPort(req.remoteAddress);
    if (!front_ || port == 0 || !front_->ClientBehind(port))
        return who;
    who.viaLan = true;
    // The header wins: the cookie is read only when there is no header, so a wrong key in the
    // header is not made good by a valid cookie.
    std::string credential = req.Header(kDeviceHeader);
    if (credential.empty())
        credential = CookieValue(req.Header("Cookie"), kDeviceCookie);
    who.paired = !credential.empty() && devices_.Knows(credential);
    return who;
}

bool Household::Refuse(const http::Request &req, http::Response &res)
{
    const LanCaller who = Who(req);
    if (!who.viaLan || who.paired)
        return false;
    // Only POST is let through; another method on the same path needs a paired device.
    if (req.method == "POST" && AsciiLower(req.path) == AsciiLower(kPairPath))
        return false;
    const auto port = LoopbackPort(req.remoteAddress);
    const auto client = front_->ClientBehind(port);
    // The connection may have ended since Who looked it up, hence the "?".
    LogRefusal("household mode: refused " + req.method + " from " + client.value_or("?")
               + (req.Header(kDeviceHeader).empty() && CookieValue(req.Header("Cookie"), kDeviceCookie).empty()
                      ? ": not a paired device"
                      : ": unknown or removed device key"));
    res.headers.Set("WWW-Authenticate", "Tarnview-Device");
    SetText(res, 401, "this service serves paired devices only\n");
    return true;
}

// The handler keeps a plain pointer to this object, which must outlive the route table's use of
// it.
void Household::AddRoutes(http::RouteTable &routes)
{
    // Not behind the cross-site guard: a program that pairs has no key yet, and what it sends is
    // proven by the code instead. It answers only through the LAN door.
    routes.AddPage("POST", kPairPath, [this](const http::Request &req, http::Response &res) { ServePair(req, res); });
}

void Household::ServePair(const http::Request &req, http::Response &res)
{
    if (!Who(req).viaLan) {
        SetText(res, 403, "pairing is for programs on the LAN; this machine needs none\n");
        return;
    }
    const std::string proof = PercentDecode(QueryParam(req.body, "proof"), true);
    const std::string name = PercentDecode(QueryParam(req.body, "name"), true);
    // The proof is checked against the service's own fingerprint, not one the caller names, so it
    // matches only if the caller saw this certificate key.
    const Result<DeviceBook::Paired> paired = devices_.Pair(proof, name, identity_.fingerprint);
    if (!paired) {
        LogRefusal("household mode: pairing refused: " + paired.error());
        bool fresh = false;
        const std::string code = devices_.PairingCode(&fresh);
        // A wrong proof has cleared the code, so the call above made a new one and it is shown. A
        // refusal during the pause or because the book is full leaves the code alone, and nothing
        // is logged here.
        if (fresh)
            LogInfo(LogArea::Service, "household mode: pairing code " + code + " (the last one was tried wrong; pairing waits a little)");
        JsonWriter json;
        json.BeginObject().Key("status").String("refused").Key("error").String(paired.error()).EndObject();
        SetJson(res, 403, json);
        return;
    }
    // Pair has used up the code, so PairingCode makes the next one here.
    LogInfo(LogArea::Service, "household mode: paired device " + paired->id + " (" + name + "); next pairing code "
                                     + devices_.PairingCode());
    JsonWriter json;
    json.BeginObject()
        .Key("status").String("ok")
        .Key("device").String(paired->id)
        .Key("key").String(paired->key)
        .Key("fingerprint").String(identity_.fingerprint)
        .EndObject();
    SetJson(res, 200, json);
}

} // namespace tnsvc
