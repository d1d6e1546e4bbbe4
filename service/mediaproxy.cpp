// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaproxy.h"

#include "textutil.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tnsvc {

namespace {

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

bool IsHttp(const std::string &url) { return StartsWithNoCase(url, "http"); }

bool InternalV4(std::uint32_t a)
{
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16)
        || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15)
        || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4);
}

bool InternalV6(const unsigned char *b)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    static const unsigned char zero[12] = {};
    const std::uint32_t tail = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    // An IPv4 address written as IPv6 (mapped, translated, or the old compatible form; :: and ::1 too).
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0 || std::memcmp(b, zero, 12) == 0)
        return std::memcmp(b, zero, 12) == 0 ? (tail <= 1 || InternalV4(tail)) : InternalV4(tail);
    return (b[0] & 0xFE) == 0xFC                    // unique local fc00::/7
        || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)  // link-local fe80::/10
        || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)  // site-local fec0::/10
        || b[0] == 0xFF                             // multicast
        || (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) // documentation
        || (b[0] == 0x20 && b[1] == 0x02 && InternalV4((std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16)
                                                        | (std::uint32_t{b[4]} << 8) | b[5])); // 6to4 of an internal one
}

bool InternalSocketAddress(const sockaddr *address)
{
    if (address->sa_family == AF_INET)
        return InternalV4(ntohl(reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6)
        return InternalV6(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr.s6_addr);
    return true; // no other family is ever a source
}

// "host:port" of an address in lower case, the scheme's port when it names none.
std::string Origin(const char *url)
{
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u || !url || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return {};
    char *host = nullptr;
    char *port = nullptr;
    std::string origin;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = AsciiLower(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    return origin;
}

// What the open-socket callback needs: the host and port the link itself named.
struct AddressRule {
    CURL *curl = nullptr;
    std::string linkOrigin;
};

// Called for every connection a transfer makes, redirects and FTP data included, with the
// address a name resolved to: an internal one is only for the host the link itself named.
curl_socket_t OpenSocket(void *user, curlsocktype, curl_sockaddr *address)
{
    const auto *rule = static_cast<const AddressRule *>(user);
    if (InternalSocketAddress(&address->addr)) {
        char *current = nullptr;
        curl_easy_getinfo(rule->curl, CURLINFO_EFFECTIVE_URL, &current);
        if (rule->linkOrigin.empty() || Origin(current) != rule->linkOrigin)
            return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// One transfer's handle and what its callbacks and options point at.
struct Transfer {
    std::unique_ptr<CURL, CurlDeleter> curl;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<AddressRule> rule;
    CURL *get() const { return curl.get(); }
    explicit operator bool() const { return curl != nullptr; }
};
using CurlHandle = Transfer;

// Settings every transfer shares: only http, https and ftp, also after redirects; time limits
// so that a dead source cannot hold a request for long even when its reader stays; no
// connection to an internal address but the link's own.
CurlHandle NewHandle(const std::string &url, const std::string &header = {})
{
    Transfer t;
    t.curl.reset(curl_easy_init());
    if (!t.curl)
        return t;
    CURL *c = t.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 8L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 15L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "tarnview-service");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024L);
    t.rule = std::make_unique<AddressRule>();
    t.rule->curl = c;
    t.rule->linkOrigin = Origin(url.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, t.rule.get());
    t.headers.reset(curl_slist_append(nullptr, (std::string("Via: 1.1 ") + kViaMarker).c_str()));
    if (!header.empty())
        t.headers.reset(curl_slist_append(t.headers.release(), header.c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
    // A header meant for this service's own address follows no redirect anywhere.
    if (!header.empty())
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    return t;
}

struct MultiDeleter {
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

// Runs a transfer, looking at `cancelled` at least ten times a second, also while the
// source sends nothing: a reader that leaves ends the upstream transfer at once.
CURLcode Perform(CURL *easy, const Cancelled &cancelled)
{
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        if (cancelled && cancelled())
            break;
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        if (const CURLMsg *msg = curl_multi_info_read(multi.get(), &queued); msg && msg->msg == CURLMSG_DONE) {
            result = msg->data.result;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

struct ProbeState {
    std::int64_t totalFromRange = -1;
};

size_t ProbeHeader(char *data, size_t size, size_t count, void *user)
{
    auto *state = static_cast<ProbeState *>(user);
    std::string line(data, size * count);
    // "Content-Range: bytes 0-0/12345"
    if (StartsWithNoCase(line, "content-range:")) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos) {
            try {
                state->totalFromRange = std::stoll(line.substr(slash + 1));
            } catch (...) {
                state->totalFromRange = -1;
            }
        }
    }
    return size * count;
}

size_t DiscardBody(char *, size_t, size_t, void *)
{
    return 0; // the headers are all a probe needs
}

// An http(s) answer that is not a success is the source's refusal.
Result<void> ResponseOk(CURL *c, const std::string &url)
{
    if (!IsHttp(url))
        return {};
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300)
        return {};
    return Fail("source answered HTTP " + std::to_string(code));
}

// A finished transfer's outcome: the transfer library's error, or the source's refusal.
Result<void> Outcome(CURL *c, const std::string &url, CURLcode rc)
{
    if (rc != CURLE_OK)
        return Fail(curl_easy_strerror(rc));
    return ResponseOk(c, url);
}

} // namespace

Result<SourceInfo> ProbeSource(const std::string &url, const Cancelled &cancelled, const std::string &header,
                               bool trustMissing)
{
    SourceInfo info;
    Result<void> head = Fail("no transfer handle");
    {
        CurlHandle c = NewHandle(url, header);
        if (!c)
            return Fail(head.error());
        curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 15L);
        head = Outcome(c.get(), url, Perform(c.get(), cancelled));
        if (head) {
            curl_off_t length = -1;
            curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            char *type = nullptr;
            curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type);
            info.size = length;
            info.contentType = type ? type : "";
            if (info.size >= 0 || !IsHttp(url))
                return info;
        } else if (!IsHttp(url)) {
            return Fail(head.error());
        } else if (trustMissing) {
            long code = 0;
            curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
            if (code == 404 || code == 410)
                return Fail(head.error());
        }
    }
    // Some servers answer HEAD badly or without a length: ask for the first byte instead
    // and read the total from Content-Range (or Content-Length when the range is ignored).
    CurlHandle c = NewHandle(url, header);
    if (!c)
        return head ? Result<SourceInfo>(info) : Fail(head.error());
    ProbeState state;
    curl_easy_setopt(c.get(), CURLOPT_RANGE, "0-0");
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, ProbeHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 15L);
    const CURLcode rc = Perform(c.get(), cancelled);
    // The body is refused after its first byte on purpose.
    if (const Result<void> ranged = Outcome(c.get(), url, rc == CURLE_WRITE_ERROR ? CURLE_OK : rc); !ranged)
        return Fail(ranged.error());
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char *type = nullptr;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type);
    info.size = code == 206 ? state.totalFromRange : length;
    if (type)
        info.contentType = type;
    return info;
}

namespace {

struct SniffState {
    std::string head; // the first bytes of the body
};

size_t SniffBody(char *data, size_t size, size_t count, void *user)
{
    auto *s = static_cast<SniffState *>(user);
    s->head.append(data, std::min<std::size_t>(size * count, 512 - std::min<std::size_t>(s->head.size(), 512)));
    return s->head.size() >= 512 ? 0 : size * count;
}

// A body that starts like an HTML document, whatever its type says.
bool LooksLikeHtml(std::string head)
{
    const auto start = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
    head = AsciiLower(head.substr(start == std::string::npos ? head.size() : start, 64));
    return head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0 || head.rfind("<head", 0) == 0
        || head.rfind("<?xml", 0) == 0;
}

// A Content-Type that names a document rather than media or plain bytes.
bool DocumentType(const std::string &type)
{
    const std::string t = AsciiLower(type.substr(0, type.find(';')));
    if (t.empty() || IsMediaType(t) || t == kOpaqueType || t == "binary/octet-stream" || t == "application/x-matroska"
        || t == "application/mp4" || t == "application/vnd.rn-realmedia" || t == "application/x-bittorrent")
        return false;
    return t.rfind("text/", 0) == 0 || t.rfind("image/", 0) == 0 || t == "application/json" || t == "application/xml"
        || t == "application/xhtml+xml" || t == "application/pdf" || t == "application/zip"
        || t == "application/javascript";
}

// True when this machine has no route to anywhere outside itself, IPv4 and IPv6 alike: a
// name that does not resolve then says nothing about the name. Asked of the routing table
// only: connecting a datagram socket sends nothing, and the addresses asked for are
// documentation ones that name no host.
bool NoRouteOut()
{
    const auto unreachable = [](int family, const sockaddr *address, socklen_t size) {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        const int rc = ::connect(fd, address, size);
        const int error = errno;
        ::close(fd);
        return rc != 0 && (error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == EADDRNOTAVAIL
                           || error == EAFNOSUPPORT);
    };
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    return unreachable(AF_INET, reinterpret_cast<const sockaddr *>(&v4), sizeof v4)
        && unreachable(AF_INET6, reinterpret_cast<const sockaddr *>(&v6), sizeof v6);
}

} // namespace

SourceFault DiagnoseSource(const std::string &url, const Cancelled &cancelled)
{
    CurlHandle c = NewHandle(url);
    if (!c)
        return SourceFault::Refused;
    SniffState state;
    curl_easy_setopt(c.get(), CURLOPT_RANGE, "0-511");
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, SniffBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 15L);
    const CURLcode rc = Perform(c.get(), cancelled);
    long osError = 0;
    curl_easy_getinfo(c.get(), CURLINFO_OS_ERRNO, &osError);
    switch (rc) {
    case CURLE_OK:
    case CURLE_WRITE_ERROR: // stopped on purpose after the first bytes
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        // Without any network the resolver fails for every name, the right ones too.
        return NoRouteOut() ? SourceFault::NoNetwork : SourceFault::UnknownHost;
    case CURLE_COULDNT_CONNECT:
        return osError == ENETUNREACH || osError == EHOSTUNREACH || osError == ENETDOWN ? SourceFault::NoNetwork
                                                                                         : SourceFault::Refused;
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return SourceFault::NotFound;
    default:
        return SourceFault::Refused;
    }
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    if (IsHttp(url) && (code == 404 || code == 410))
        return SourceFault::NotFound;
    if (IsHttp(url) && (code < 200 || code >= 300))
        return SourceFault::Refused;
    char *type = nullptr;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type);
    if (LooksLikeHtml(state.head) || DocumentType(type ? type : ""))
        return SourceFault::NotMedia;
    return SourceFault::None;
}

namespace {

struct StreamState {
    CURL *curl = nullptr;
    bool http = false;
    bool checkedStatus = false;
    std::uint64_t skip = 0;      // bytes to drop when the source ignored the range
    std::uint64_t wanted = 0;    // 0 = to the end
    std::uint64_t delivered = 0;
    bool readerGone = false;
    std::uint64_t first = 0;
    const std::function<bool(const char *, std::size_t)> *write = nullptr;
};

size_t StreamBody(char *data, size_t size, size_t count, void *user)
{
    auto *s = static_cast<StreamState *>(user);
    std::size_t n = size * count;
    if (!s->checkedStatus) {
        s->checkedStatus = true;
        if (s->http) {
            long code = 0;
            curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
            if (code == 200)
                s->skip = s->first;
            else if (code != 206)
                return 0;
        }
    }
    if (s->skip > 0) {
        const std::size_t dropped = s->skip < n ? static_cast<std::size_t>(s->skip) : n;
        s->skip -= dropped;
        data += dropped;
        n -= dropped;
        if (n == 0)
            return size * count;
    }
    bool enough = false;
    if (s->wanted > 0 && s->delivered + n >= s->wanted) {
        n = static_cast<std::size_t>(s->wanted - s->delivered);
        enough = true;
    }
    if (n > 0 && !(*s->write)(data, n)) {
        s->readerGone = true;
        return 0;
    }
    s->delivered += n;
    return enough ? 0 : size * count;
}

} // namespace

std::uint64_t StreamSource(const std::string &url, std::uint64_t first, std::optional<std::uint64_t> last,
                           const std::function<bool(const char *, std::size_t)> &write,
                           const Cancelled &cancelled, const std::string &header)
{
    CurlHandle c = NewHandle(url, header);
    if (!c)
        return 0;
    StreamState state;
    state.curl = c.get();
    state.http = IsHttp(url);
    state.first = first;
    state.write = &write;
    if (last)
        state.wanted = *last - first + 1;
    std::string range;
    if (first > 0 || last) {
        range = std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string());
        curl_easy_setopt(c.get(), CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, StreamBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &state);
    Perform(c.get(), cancelled);
    return state.delivered;
}


// A transfer for a SourceStream: its handle, what its callbacks fill, and who waits for it.
struct SourceStream::Flow {
    Transfer handle;
    std::string range;
    bool http = false;
    std::uint64_t first = 0;

    std::mutex mutex;
    std::string buffer;  // received, not taken yet
    bool paused = false; // the transfer waits for the reader to take some
    bool unpauseAsked = false;
    bool done = false;
    bool checkedStatus = false;
    std::uint64_t skip = 0;   // bytes to drop when the source ignored the range
    std::uint64_t wanted = 0; // 0 = to the end
    std::uint64_t received = 0;
    std::function<void()> wake;
    CURLcode result = CURLE_OK;     // once done
    std::int64_t totalFromRange = -1; // a probe's "Content-Range: bytes 0-0/<total>"
};

namespace {

// Bytes a reader may leave untaken before its transfer pauses.
constexpr std::size_t kFlowBytes = 256 * 1024;

// The one thread that runs every SourceStream's transfer. It runs while there are transfers
// and ends when the last one is gone; the next one starts it again.
class TransferLoop {
public:
    static TransferLoop &Instance()
    {
        static TransferLoop loop;
        return loop;
    }
    ~TransferLoop()
    {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            if (running_)
                curl_multi_wakeup(multi_);
        }
        if (thread_.joinable())
            thread_.join();
        // The multi handle is left to the end of the process: the transfer library may be
        // cleaned up before this object goes.
    }

    enum class Command { Add, Remove, Resume };
    void Post(Command command, std::shared_ptr<SourceStream::Flow> flow)
    {
        std::lock_guard lock(mutex_);
        commands_.emplace_back(command, std::move(flow));
        if (running_) {
            curl_multi_wakeup(multi_);
            return;
        }
        if (thread_.joinable())
            thread_.join(); // it ended, or ends without the lock
        running_ = true;
        thread_ = std::thread([this] { Run(); });
    }

private:
    TransferLoop() : multi_(curl_multi_init()) {}

    void Run()
    {
        for (;;) {
            std::vector<std::pair<Command, std::shared_ptr<SourceStream::Flow>>> commands;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
                if (commands.empty() && (flows_.empty() || quit_)) {
                    running_ = false;
                    break;
                }
            }
            for (auto &[command, flow] : commands)
                Apply(command, flow);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (const CURLMsg *msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                auto it = flows_.find(msg->easy_handle);
                if (it == flows_.end())
                    continue;
                std::shared_ptr<SourceStream::Flow> flow = std::move(it->second);
                flows_.erase(it);
                curl_multi_remove_handle(multi_, flow->handle.get());
                std::function<void()> wake;
                {
                    std::lock_guard lock(flow->mutex);
                    flow->done = true;
                    flow->result = msg->data.result;
                    wake = std::move(flow->wake);
                    flow->wake = nullptr;
                }
                if (wake)
                    wake();
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        for (auto &[easy, flow] : flows_)
            curl_multi_remove_handle(multi_, easy);
        flows_.clear();
    }

    void Apply(Command command, const std::shared_ptr<SourceStream::Flow> &flow)
    {
        CURL *easy = flow->handle.get();
        switch (command) {
        case Command::Add:
            if (curl_multi_add_handle(multi_, easy) == CURLM_OK) {
                flows_.emplace(easy, flow);
                return;
            }
            {
                std::lock_guard lock(flow->mutex);
                flow->done = true;
                flow->result = CURLE_FAILED_INIT;
                if (flow->wake)
                    std::exchange(flow->wake, nullptr)();
            }
            return;
        case Command::Remove:
            if (flows_.erase(easy) > 0)
                curl_multi_remove_handle(multi_, easy);
            return;
        case Command::Resume:
            if (flows_.count(easy) == 0)
                return;
            {
                std::lock_guard lock(flow->mutex);
                flow->paused = false;
                flow->unpauseAsked = false;
            }
            curl_easy_pause(easy, CURLPAUSE_CONT); // may hand on the held bytes at once
            return;
        }
    }

    CURLM *const multi_;
    std::mutex mutex_;
    std::vector<std::pair<Command, std::shared_ptr<SourceStream::Flow>>> commands_;
    bool running_ = false;
    bool quit_ = false;
    std::thread thread_;
    std::map<CURL *, std::shared_ptr<SourceStream::Flow>> flows_; // the loop thread's own
};

size_t FlowBody(char *data, size_t size, size_t count, void *user)
{
    auto *f = static_cast<SourceStream::Flow *>(user);
    std::size_t n = size * count;
    std::function<void()> wake;
    std::size_t result = n;
    {
        std::lock_guard lock(f->mutex);
        if (!f->checkedStatus) {
            f->checkedStatus = true;
            if (f->http) {
                long code = 0;
                curl_easy_getinfo(f->handle.get(), CURLINFO_RESPONSE_CODE, &code);
                if (code == 200)
                    f->skip = f->first;
                else if (code != 206)
                    return 0;
            }
        }
        if (f->skip == 0 && f->buffer.size() >= kFlowBytes) {
            f->paused = true;
            return CURL_WRITEFUNC_PAUSE; // handed on again once resumed
        }
        if (f->skip > 0) {
            const std::size_t dropped = f->skip < n ? static_cast<std::size_t>(f->skip) : n;
            f->skip -= dropped;
            data += dropped;
            n -= dropped;
            if (n == 0)
                return result;
        }
        if (f->wanted > 0 && f->received + n >= f->wanted) {
            n = static_cast<std::size_t>(f->wanted - f->received);
            result = 0; // all that was asked for: the transfer ends
        }
        f->buffer.append(data, n);
        f->received += n;
        wake = std::move(f->wake);
        f->wake = nullptr;
    }
    if (wake)
        wake();
    return result;
}

} // namespace

SourceStream::SourceStream(std::shared_ptr<Flow> flow) : flow_(std::move(flow)) {}

std::unique_ptr<SourceStream> SourceStream::Open(const std::string &url, std::uint64_t first,
                                                 std::optional<std::uint64_t> last, const std::string &header)
{
    auto flow = std::make_shared<Flow>();
    flow->handle = NewHandle(url, header);
    flow->http = IsHttp(url);
    flow->first = first;
    if (last)
        flow->wanted = *last - first + 1;
    std::unique_ptr<SourceStream> stream(new SourceStream(flow));
    if (!flow->handle) {
        flow->done = true;
        return stream;
    }
    CURL *c = flow->handle.get();
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L); // as SourceProbe's
    if (first > 0 || last) {
        flow->range = std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string());
        curl_easy_setopt(c, CURLOPT_RANGE, flow->range.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, FlowBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, flow.get());
    TransferLoop::Instance().Post(TransferLoop::Command::Add, flow);
    return stream;
}

SourceStream::~SourceStream()
{
    {
        std::lock_guard lock(flow_->mutex);
        flow_->wake = nullptr;
        if (flow_->done)
            return;
    }
    TransferLoop::Instance().Post(TransferLoop::Command::Remove, flow_);
}

SourceStream::Got SourceStream::Take(std::string &out, std::size_t most, std::function<void()> wake)
{
    std::lock_guard lock(flow_->mutex);
    if (!flow_->buffer.empty()) {
        const std::size_t n = std::min(most, flow_->buffer.size());
        out.append(flow_->buffer, 0, n);
        flow_->buffer.erase(0, n);
        if (flow_->paused && !flow_->unpauseAsked && flow_->buffer.size() < kFlowBytes / 2) {
            flow_->unpauseAsked = true;
            TransferLoop::Instance().Post(TransferLoop::Command::Resume, flow_);
        }
        return Got::Bytes;
    }
    if (flow_->done)
        return Got::End;
    flow_->wake = std::move(wake);
    return Got::Wait;
}

std::uint64_t SourceStream::Received() const
{
    std::lock_guard lock(flow_->mutex);
    return flow_->received;
}

namespace {

size_t FlowProbeHeader(char *data, size_t size, size_t count, void *user)
{
    auto *f = static_cast<SourceStream::Flow *>(user);
    ProbeState state;
    ProbeHeader(data, size, count, &state);
    if (state.totalFromRange >= 0 || StartsWithNoCase(std::string(data, size * count), "content-range:")) {
        std::lock_guard lock(f->mutex);
        f->totalFromRange = state.totalFromRange;
    }
    return size * count;
}

} // namespace

struct SourceProbe::Stage {
    std::shared_ptr<SourceStream::Flow> flow;
    ~Stage()
    {
        if (!flow)
            return;
        {
            std::lock_guard lock(flow->mutex);
            flow->wake = nullptr;
            if (flow->done)
                return;
        }
        TransferLoop::Instance().Post(TransferLoop::Command::Remove, flow);
    }
};

SourceProbe::SourceProbe(std::string url, std::string header, bool trustMissing)
    : url_(std::move(url)), header_(std::move(header)), trustMissing_(trustMissing)
{
}

SourceProbe::~SourceProbe() = default;

std::unique_ptr<SourceProbe> SourceProbe::Start(const std::string &url, const std::string &header, bool trustMissing)
{
    std::unique_ptr<SourceProbe> probe(new SourceProbe(url, header, trustMissing));
    probe->Begin(false);
    return probe;
}

// Starts the HEAD request, or (`ranged`) the one-byte GET.
void SourceProbe::Begin(bool ranged)
{
    auto flow = std::make_shared<SourceStream::Flow>();
    flow->handle = NewHandle(url_, header_);
    stage_ = std::make_unique<Stage>();
    stage_->flow = flow;
    ranged_ = ranged;
    if (!flow->handle) {
        flow->done = true;
        flow->result = CURLE_FAILED_INIT;
        return;
    }
    CURL *c = flow->handle.get();
    // Each transfer on a connection of its own, as when each had its own multi handle: a
    // server that sends a body after a HEAD answer would spoil a connection used again.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 15L);
    if (!ranged) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, FlowProbeHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, flow.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    }
    TransferLoop::Instance().Post(TransferLoop::Command::Add, flow);
}

std::optional<Result<SourceInfo>> SourceProbe::Poll(std::function<void()> wake)
{
    for (;;) {
        SourceStream::Flow &f = *stage_->flow;
        CURLcode rc;
        std::int64_t totalFromRange;
        {
            std::lock_guard lock(f.mutex);
            if (!f.done) {
                f.wake = std::move(wake);
                return std::nullopt;
            }
            rc = f.result;
            totalFromRange = f.totalFromRange;
        }
        CURL *c = f.handle.get();
        if (!c) {
            if (ranged_ && head_)
                return Result<SourceInfo>(info_);
            return Result<SourceInfo>(Fail(ranged_ ? head_.error() : std::string("no transfer handle")));
        }
        // The same steps as ProbeSource().
        if (!ranged_) {
            head_ = Outcome(c, url_, rc);
            if (head_) {
                curl_off_t length = -1;
                curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                char *type = nullptr;
                curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
                info_.size = length;
                info_.contentType = type ? type : "";
                if (info_.size >= 0 || !IsHttp(url_))
                    return Result<SourceInfo>(info_);
            } else if (!IsHttp(url_)) {
                return Result<SourceInfo>(Fail(head_.error()));
            } else if (trustMissing_) {
                long code = 0;
                curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
                if (code == 404 || code == 410)
                    return Result<SourceInfo>(Fail(head_.error()));
            }
            Begin(true);
            continue;
        }
        // The body is refused after its first byte on purpose.
        if (const Result<void> ranged = Outcome(c, url_, rc == CURLE_WRITE_ERROR ? CURLE_OK : rc); !ranged)
            return Result<SourceInfo>(Fail(ranged.error()));
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t length = -1;
        curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        char *type = nullptr;
        curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
        info_.size = code == 206 ? totalFromRange : length;
        if (type)
            info_.contentType = type;
        return Result<SourceInfo>(info_);
    }
}

namespace {

// "type/subtype" in lower case without parameters, or empty when it is not of that form.
std::string BareMediaType(std::string_view text)
{
    std::string type = AsciiLower(text.substr(0, text.find(';')));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.pop_back();
    const auto slash = type.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()
        || type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789!#$&^_.+-/") != std::string::npos
        || type.find('/', slash + 1) != std::string::npos)
        return {};
    return type;
}

} // namespace

bool IsInternalAddress(const std::string &address)
{
    in_addr a4{};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1)
        return InternalV4(ntohl(a4.s_addr));
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) == 1)
        return InternalV6(a6.s6_addr);
    return true;
}

bool IsMediaType(std::string_view type)
{
    const std::string bare = BareMediaType(type);
    return bare.rfind("video/", 0) == 0 || bare.rfind("audio/", 0) == 0 || bare == "application/ogg";
}

std::string MediaContentType(const std::string &sourceType, const std::string &fileName)
{
    // Only audio and video: a source that calls itself a page, an image or a script would
    // otherwise run as one of this service's own documents.
    if (IsMediaType(sourceType))
        return BareMediaType(sourceType);
    struct Guess {
        const char *ext;
        const char *type;
    };
    static constexpr Guess kGuesses[] = {
        {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".webm", "video/webm"}, {".mkv", "video/x-matroska"},
        {".ogg", "video/ogg"},   {".ogv", "video/ogg"},   {".mov", "video/quicktime"}, {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},   {".aac", "audio/aac"},   {".flac", "audio/flac"}, {".wav", "audio/wav"},
        {".opus", "audio/ogg"},  {".oga", "audio/ogg"},
    };
    for (const Guess &g : kGuesses) {
        if (EndsWithNoCase(fileName, g.ext))
            return g.type;
    }
    return kOpaqueType;
}

} // namespace tnsvc
