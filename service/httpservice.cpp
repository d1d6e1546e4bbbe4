// SPDX-License-Identifier: GPL-3.0-or-later
#include "httpservice.h"

#include "byterange.h"
#include "connwatch.h"
#include "linkvalue.h"
#include "mediaproxy.h"
#include "pages.h"
#include "textutil.h"

#include <httplib.h>
#include <libtorrent/torrent_info.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace tnsvc {

namespace {

constexpr char kHtml[] = "text/html; charset=utf-8";
constexpr char kText[] = "text/plain; charset=utf-8";
constexpr char kJson[] = "application/json; charset=utf-8";
constexpr char kCookieName[] = "DOZUZE";
// Ten years: the code belongs to the browser profile, not to a session.
constexpr char kCookieAttributes[] = "; Path=/; Max-Age=315360000; SameSite=Lax";

std::string_view QueryOf(std::string_view target)
{
    const auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// The raw value of `key` in a query text, without decoding; empty when absent.
std::string RawParam(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (piece.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

std::vector<std::string> CookieValues(const httplib::Request &req, const std::string &name)
{
    std::vector<std::string> values;
    const std::size_t headers = req.get_header_value_count("Cookie");
    for (std::size_t h = 0; h < headers; ++h) {
        const std::string header = req.get_header_value("Cookie", h);
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view piece = rest.substr(0, semi);
            while (!piece.empty() && piece.front() == ' ')
                piece.remove_prefix(1);
            const auto eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == name)
                values.emplace_back(piece.substr(eq + 1));
            if (semi == std::string_view::npos)
                break;
            rest.remove_prefix(semi + 1);
        }
    }
    return values;
}

// An IP literal (optionally with a port) or "localhost"; an absent Host (HTTP/1.0) too.
bool IsAcceptableHost(const std::string &host)
{
    if (host.empty())
        return true;
    std::string name = host;
    if (name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos)
            return false;
        name = name.substr(1, close - 1);
        in6_addr a6 {};
        return inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    }
    if (const auto colon = name.rfind(':'); colon != std::string::npos)
        name = name.substr(0, colon);
    if (AsciiLower(name) == "localhost")
        return true;
    in_addr a4 {};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1;
}

void SetHtml(httplib::Response &res, int status, const std::string &html)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, kHtml);
}

// The library would apply a Range header to the body by itself; the media endpoint answers
// ranges on its own (416 with the size, suffix ranges, a new upstream request per range), so
// it takes them out of the request first. The request object is not const where the library
// owns it; the handler signature only hands it out read-only.
void TakeOverRanges(const httplib::Request &req)
{
    const_cast<httplib::Request &>(req).ranges.clear();
}

// Answers the Range header of `req` for a body of `size` bytes: sets the
// status and range headers and returns the byte span to send, or nothing when
// the answer is already complete (416, or an empty body).
std::optional<std::pair<std::uint64_t, std::uint64_t>> StartRangeAnswer(const httplib::Request &req,
                                                                         httplib::Response &res,
                                                                         std::uint64_t size, const std::string &type)
{
    res.set_header("Accept-Ranges", "bytes");
    const RangeAnswer range = AnswerRange(req.get_header_value("Range"), size);
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", kText);
        return std::nullopt;
    }
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (range.kind == RangeAnswer::Kind::Partial) {
        first = range.first;
        last = range.last;
        res.status = 206;
        res.set_header("Content-Range",
                       "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    } else {
        res.status = 200;
    }
    if (size == 0) {
        res.set_content("", type);
        return std::nullopt;
    }
    return std::make_pair(first, last);
}

} // namespace

HttpService::HttpService(ServiceConfig config, EngineSettings engineSettings)
    : config_(std::move(config)), codes_(config_.dataDir + "/codes.txt"),
      torrents_(config_.dataDir + "/torrents"),
      engine_(std::move(engineSettings), torrents_, config_.dataDir + "/cache"),
      server_(std::make_unique<httplib::Server>())
{
}

HttpService::~HttpService() = default;

bool HttpService::Start(std::string &error)
{
    if (!MakeFolders(config_.dataDir)) {
        error = "cannot create the data folder " + config_.dataDir;
        return false;
    }
    if (!codes_.Load()) {
        error = "cannot read " + config_.dataDir + "/codes.txt";
        return false;
    }
    if (!torrents_.Init(error))
        return false;
    if (!engine_.Start(error))
        return false;

    httplib::Server &svr = *server_;
    // A media stream holds its worker for as long as the browser reads, so allow many.
    svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Only SO_REUSEADDR: with SO_REUSEPORT a second service could bind the same port and
    // the "port taken" case would go unnoticed.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    svr.set_keep_alive_max_count(100);
    svr.set_read_timeout(10, 0);
    svr.set_write_timeout(30, 0);
    svr.set_payload_max_length(16 * 1024 * 1024);
    // A web page can point its own domain name at 127.0.0.1 and then read this service's
    // answers as its own. Such requests carry that name as Host; only addresses and
    // "localhost" are accepted.
    svr.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (IsAcceptableHost(req.get_header_value("Host")))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("this service answers only to an IP address or localhost\n", kText);
        return httplib::Server::HandlerResponse::Handled;
    });
    svr.Get(".*", [this](const httplib::Request &req, httplib::Response &res) { Route(req, res); });
    svr.Post(".*", [this](const httplib::Request &req, httplib::Response &res) { RoutePost(req, res); });

    if (config_.port == 0) {
        port_ = svr.bind_to_any_port(config_.host);
        if (port_ <= 0) {
            error = "cannot listen on " + HostPort(config_.host, 0);
            return false;
        }
    } else {
        errno = 0;
        if (!svr.bind_to_port(config_.host, config_.port)) {
            const int err = errno;
            error = "cannot listen on " + HostPort(config_.host, config_.port);
            error += err == EADDRINUSE ? ": the port is already in use" : (err ? std::string(": ") + std::strerror(err) : std::string());
            return false;
        }
        port_ = config_.port;
    }
    return true;
}

void HttpService::Run()
{
    server_->listen_after_bind();
    // Every handler has returned by now; the torrent session can go.
    engine_.Stop();
}

void HttpService::Stop()
{
    stopping_ = true;
    engine_.RequestStop();
    server_->stop();
}

std::string HttpService::ListenText() const { return HostPort(config_.host, port_); }

void HttpService::Route(const httplib::Request &req, httplib::Response &res)
{
    const std::string path = AsciiLower(req.path);
    const std::string base = AsciiLower(kBasePath);
    if (path == "/") {
        res.set_redirect(std::string(kBasePath) + "/");
        return;
    }
    if (path == base || path == base + "/") {
        ServeStartPage(req, res);
    } else if (path == base + "/totnpass.asp" || path == base + "\\totnpass.asp") {
        SetHtml(res, 200, ConversionPageHtml());
    } else if (path == base + "/player.asp") {
        ServePlayerPage(req, res);
    } else if (path == base + "/media") {
        ServeMedia(req, res);
    } else if (path == base + "/update.txt") {
        ServeUpdateFile(res);
    } else if (path.rfind(base + "/stream/", 0) == 0) {
        ServeStream(req, res);
    } else if (path.rfind(base + "/stream-status/", 0) == 0) {
        ServeStreamStatus(req, res);
    } else if (path.rfind("/req_subbt/", 0) == 0) {
        ServeListing(req, res);
    } else {
        SetHtml(res, 404, NotFoundPageHtml());
    }
}

void HttpService::ServeStartPage(const httplib::Request &req, httplib::Response &res)
{
    // A document may also carry "DOZUZE=True" (the program's own marker): only a code this
    // service issued counts.
    bool known = false;
    for (const std::string &value : CookieValues(req, kCookieName))
        known = known || codes_.IsIssued(value);
    if (!known) {
        const std::string code = codes_.Issue();
        if (code.empty()) {
            SetHtml(res, 500, ServiceErrorPageHtml());
            return;
        }
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + code + kCookieAttributes);
    }
    SetHtml(res, 200, StartPageHtml(!known));
}

void HttpService::ServePlayerPage(const httplib::Request &req, httplib::Response &res)
{
    // The link value is everything after the first "&url=" of the raw target: it may hold
    // further "&" that belong to the link, not to this page's query.
    const std::string_view target = req.target;
    const auto urlAt = target.find("&url=");
    const std::string_view query = QueryOf(target.substr(0, urlAt));
    const std::string value = urlAt == std::string_view::npos ? std::string() : std::string(target.substr(urlAt + 5));
    const std::string code = PercentDecode(RawParam(query, "PidCode"), true);
    if (!codes_.IsIssued(code)) {
        SetHtml(res, 403, BadCodePageHtml());
        return;
    }

    const LinkTarget link = DecodeLinkValue(value);
    switch (link.kind) {
    case LinkTarget::Kind::Source: {
        const std::string media = std::string(kBasePath) + "/media?src=" + PercentEncodeComponent(link.url);
        SetHtml(res, 200, PlayerPageHtml(media, FileNameOfUrl(link.url)));
        return;
    }
    case LinkTarget::Kind::Torrent:
        ServeTorrentPlayer(link.infoHash, std::stoi(link.fileIndex), res);
        return;
    case LinkTarget::Kind::Magnet:
        ServeMagnetPlayer(link.url, res);
        return;
    case LinkTarget::Kind::Unplayable:
        break;
    }
    SetHtml(res, 200, UnplayablePageHtml("这个链接无法在线播放。"));
}

void HttpService::ServeMedia(const httplib::Request &req, httplib::Response &res)
{
    TakeOverRanges(req);
    // The service's own requests carry this header; one coming back is a loop.
    if (req.get_header_value("Via").find(kViaMarker) != std::string::npos) {
        res.status = 508;
        res.set_content("the source points back at this service\n", kText);
        return;
    }
    const std::string src = PercentDecode(RawParam(QueryOf(req.target), "src"), true);
    if (!IsPlayableSource(src)) {
        res.status = 400;
        res.set_content("only http, https and ftp sources can be played\n", kText);
        return;
    }
    const std::string url = EscapeForWire(src);
    const SourceInfo info = ProbeSource(url);
    if (!info.ok) {
        res.status = 502;
        res.set_content("the source cannot be reached: " + info.error + "\n", kText);
        return;
    }
    const std::string type = MediaContentType(info.contentType, FileNameOfUrl(src));
    res.set_header("Cache-Control", "no-store");

    auto watch = std::make_shared<ConnectionWatch>(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
    auto keepGoing = [this, watch] { return !stopping_.load() && !watch->PeerGone(); };
    if (info.size < 0) {
        // Unknown length: no ranges possible, stream the whole body as it comes.
        res.status = 200;
        res.set_chunked_content_provider(type, [url, keepGoing](std::size_t, httplib::DataSink &sink) {
            StreamSource(url, 0, std::nullopt, sink.write, keepGoing);
            sink.done();
            return true;
        });
        return;
    }

    const auto span = StartRangeAnswer(req, res, static_cast<std::uint64_t>(info.size), type);
    if (!span)
        return;
    const auto [first, last] = *span;
    const std::uint64_t length = last - first + 1;
    res.set_content_provider(
        static_cast<std::size_t>(length), type,
        [url, first, keepGoing](std::size_t offset, std::size_t remaining, httplib::DataSink &sink) {
            // A source that ends early gets asked again from where it stopped; one that
            // sends nothing at all ends the response.
            const std::uint64_t from = first + offset;
            const std::uint64_t got = StreamSource(url, from, from + remaining - 1, sink.write, keepGoing);
            return got > 0;
        });
}

void HttpService::ServeUpdateFile(httplib::Response &res)
{
    std::ifstream in(config_.updateFile, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    } else {
        text = std::string(kVersionLabel) + "|http://" + ListenText() + kBasePath + "/updater/update.bin";
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text, kText);
}

} // namespace tnsvc

namespace tnsvc {

void HttpService::ServeListing(const httplib::Request &req, httplib::Response &res)
{
    // /req_subBT/info_hash/<HASH>/req_num/<n>/req_offset/<m>
    static const std::regex form(R"(^/req_subbt/info_hash/([^/]*)/req_num/(\d{1,9})/req_offset/(\d{1,9})/?$)",
                                 std::regex::icase);
    std::smatch m;
    res.set_header("Cache-Control", "no-store");
    if (!std::regex_match(req.path, m, form)) {
        res.status = 400;
        res.set_content(R"({"status":"bad_request","files":[]})", kJson);
        return;
    }
    const std::string hash = NormalizeInfoHash(m[1].str());
    if (hash.empty()) {
        res.status = 400;
        res.set_content(R"({"status":"bad_hash","files":[]})", kJson);
        return;
    }
    const std::size_t wanted = std::stoul(m[2].str());
    const std::size_t offset = std::stoul(m[3].str());
    auto info = torrents_.Find(hash);
    if (!info) {
        // Not held: ask the swarm, for at most the configured wait.
        auto watch = std::make_shared<ConnectionWatch>(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
        info = engine_.Metadata(hash, [this, watch] { return stopping_.load() || watch->PeerGone(); },
                                std::chrono::seconds(engine_.Settings().metadataWaitSeconds));
    }
    if (!info) {
        res.status = 200;
        res.set_content(R"({"status":"not_found","files":[]})", kJson);
        return;
    }

    std::vector<TorrentFileEntry> files = FilesOf(*info);
    std::erase_if(files, [](const TorrentFileEntry &f) { return f.pad; });
    // Every entry starts with the member the program looks for, written exactly as
    // "index": N, so that the text between that marker and the next comma is the index.
    std::string json = R"({"status":"ok","info_hash":")" + hash + R"(","name":)" + JsonString(info->name())
        + R"(,"total":)" + std::to_string(files.size()) + R"(,"files":[)";
    bool firstEntry = true;
    for (std::size_t i = offset; i < files.size() && i - offset < wanted; ++i) {
        if (!firstEntry)
            json += ",";
        firstEntry = false;
        json += "{\"index\": " + std::to_string(files[i].index) + ", \"path\": " + JsonString(files[i].path)
            + ", \"size\": " + std::to_string(files[i].size) + "}";
    }
    json += "]}";
    res.status = 200;
    res.set_content(json, kJson);
}

void HttpService::RoutePost(const httplib::Request &req, httplib::Response &res)
{
    if (AsciiLower(req.path) == "/torrents")
        AcceptTorrent(req, res);
    else
        SetHtml(res, 404, NotFoundPageHtml());
}

void HttpService::AcceptTorrent(const httplib::Request &req, httplib::Response &res)
{
    // Any web page could post to a loopback port; only this service's own pages and
    // clients that send no Origin (tools, the program) may add torrents.
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + ListenText()) {
        res.status = 403;
        res.set_content(R"({"status":"forbidden"})", kJson);
        return;
    }
    if (req.body.size() > kMaxTorrentFileBytes) {
        res.status = 413;
        res.set_content(R"({"status":"too_large"})", kJson);
        return;
    }
    std::string hash;
    std::string error;
    if (!torrents_.AddFile(req.body, hash, error)) {
        res.status = 400;
        res.set_content(R"({"status":"bad_torrent","error":)" + JsonString(error) + "}", kJson);
        return;
    }
    res.status = 200;
    res.set_content(R"({"status":"ok","info_hash":")" + hash + "\"}", kJson);
}

} // namespace tnsvc

namespace tnsvc {

namespace {

std::string StatusUrl(const std::string &hash, int fileIndex)
{
    return std::string(kBasePath) + "/stream-status/" + hash + "/" + std::to_string(fileIndex);
}

// "<HASH>/<N>" after a prefix; false when it is not that.
bool ParseHashAndIndex(const std::string &rest, std::string &hash, int &index)
{
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return false;
    hash = NormalizeInfoHash(rest.substr(0, slash));
    const std::string number = rest.substr(slash + 1);
    if (hash.empty() || number.empty() || number.size() > 9
        || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = std::stoi(number);
    return true;
}

} // namespace

void HttpService::ServeTorrentPlayer(const std::string &hash, int fileIndex, httplib::Response &res)
{
    const auto info = torrents_.Find(hash);
    if (!info) {
        // Not known yet: look for it in the background and let the page wait for it.
        engine_.Prefetch(hash);
        const StreamStatus status = engine_.Status(hash, fileIndex);
        if (status.failed)
            SetHtml(res, 200, UnplayablePageHtml("找不到这个种子的信息。"));
        else
            SetHtml(res, 200, TorrentPendingPageHtml(StatusUrl(hash, fileIndex)));
        return;
    }
    const std::vector<TorrentFileEntry> files = FilesOf(*info);
    if (fileIndex < 0 || fileIndex >= static_cast<int>(files.size()) || files[static_cast<std::size_t>(fileIndex)].pad) {
        SetHtml(res, 200, UnplayablePageHtml("种子中没有这个文件。"));
        return;
    }
    const TorrentFileEntry &file = files[static_cast<std::size_t>(fileIndex)];
    const std::string name = file.path.substr(file.path.rfind('/') + 1);
    if (!IsPlayableMediaName(name) || file.size <= 0) {
        SetHtml(res, 200, UnplayablePageHtml("这个文件无法在线播放。"));
        return;
    }
    engine_.Prefetch(hash);
    const std::string stream = std::string(kBasePath) + "/stream/" + hash + "/" + std::to_string(fileIndex);
    SetHtml(res, 200, TorrentPlayerPageHtml(stream, StatusUrl(hash, fileIndex), name));
}

void HttpService::ServeMagnetPlayer(const std::string &magnet, httplib::Response &res)
{
    const std::string hash = MagnetInfoHash(magnet);
    if (hash.empty()) {
        SetHtml(res, 200, UnplayablePageHtml("这个磁力链接无法识别。"));
        return;
    }
    const auto info = torrents_.Find(hash);
    if (!info) {
        engine_.Prefetch(magnet);
        const StreamStatus status = engine_.Status(hash, -1);
        if (status.failed)
            SetHtml(res, 200, UnplayablePageHtml("找不到这个种子的信息。"));
        else
            SetHtml(res, 200, TorrentPendingPageHtml(StatusUrl(hash, 0)));
        return;
    }
    // The largest file a browser can play.
    int best = -1;
    std::int64_t bestSize = 0;
    for (const TorrentFileEntry &f : FilesOf(*info)) {
        if (!f.pad && f.size > bestSize && IsPlayableMediaName(f.path)) {
            best = f.index;
            bestSize = f.size;
        }
    }
    if (best < 0) {
        SetHtml(res, 200, UnplayablePageHtml("这个种子中没有可以在线播放的文件。"));
        return;
    }
    ServeTorrentPlayer(hash, best, res);
}

void HttpService::ServeStreamStatus(const httplib::Request &req, httplib::Response &res)
{
    std::string hash;
    int index = 0;
    res.set_header("Cache-Control", "no-store");
    const std::string prefix = std::string(kBasePath) + "/stream-status/";
    if (!ParseHashAndIndex(req.path.substr(prefix.size()), hash, index)) {
        res.status = 400;
        res.set_content(R"({"status":"bad_request"})", kJson);
        return;
    }
    const StreamStatus s = engine_.Status(hash, index);
    std::string json = "{\"known\":" + std::string(s.known ? "true" : "false")
        + ",\"metadata\":" + (s.metadata ? "true" : "false") + ",\"failed\":" + (s.failed ? "true" : "false")
        + ",\"peers\":" + std::to_string(s.peers) + ",\"seeds\":" + std::to_string(s.seeds)
        + ",\"progress\":" + std::to_string(s.fileProgress) + ",\"rate\":" + std::to_string(s.downloadRate)
        + ",\"readers\":" + std::to_string(s.readers) + "}";
    res.status = 200;
    res.set_content(json, kJson);
}

void HttpService::ServeStream(const httplib::Request &req, httplib::Response &res)
{
    TakeOverRanges(req);
    std::string hash;
    int index = 0;
    const std::string prefix = std::string(kBasePath) + "/stream/";
    if (!ParseHashAndIndex(req.path.substr(prefix.size()), hash, index)) {
        res.status = 400;
        res.set_content("not a stream address\n", kText);
        return;
    }
    auto watch = std::make_shared<ConnectionWatch>(req.local_addr, req.local_port, req.remote_addr, req.remote_port);
    auto cancelled = [this, watch] { return stopping_.load() || watch->PeerGone(); };
    const auto info = engine_.Metadata(hash, cancelled, std::chrono::seconds(engine_.Settings().metadataWaitSeconds));
    if (!info) {
        res.status = 404;
        res.set_content("the torrent is not known\n", kText);
        return;
    }
    const std::vector<TorrentFileEntry> files = FilesOf(*info);
    if (index >= static_cast<int>(files.size()) || files[static_cast<std::size_t>(index)].pad) {
        res.status = 404;
        res.set_content("the torrent has no such file\n", kText);
        return;
    }
    const TorrentFileEntry &file = files[static_cast<std::size_t>(index)];
    res.set_header("Cache-Control", "no-store");
    const std::string type = MediaContentType("", file.path);
    const auto span = StartRangeAnswer(req, res, static_cast<std::uint64_t>(file.size), type);
    if (!span)
        return;
    const auto [first, last] = *span;
    res.set_content_provider(
        static_cast<std::size_t>(last - first + 1), type,
        [this, hash, index, first, cancelled](std::size_t offset, std::size_t remaining, httplib::DataSink &sink) {
            const std::uint64_t from = first + offset;
            return engine_.Read(hash, index, from, from + remaining - 1, sink.write, cancelled) > 0;
        });
}

} // namespace tnsvc
