// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaproxy.h"

#include "textutil.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tnsvc {

namespace {

struct CurlDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool IsHttp(const std::string &url) { return StartsWithNoCase(url, "http"); }

// Settings every transfer shares: only http, https and ftp, also after redirects; time limits
// so that a dead source cannot hold a request for long even when its reader stays.
CurlHandle NewHandle(const std::string &url)
{
    CurlHandle c(curl_easy_init());
    if (!c)
        return c;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 8L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 15L);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "tarnview-service");
    curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 64L * 1024L);
    static curl_slist *const headers = curl_slist_append(nullptr, (std::string("Via: 1.1 ") + kViaMarker).c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
    return c;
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

Result<SourceInfo> ProbeSource(const std::string &url, const Cancelled &cancelled)
{
    SourceInfo info;
    Result<void> head = Fail("no transfer handle");
    {
        CurlHandle c = NewHandle(url);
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
        }
    }
    // Some servers answer HEAD badly or without a length: ask for the first byte instead
    // and read the total from Content-Range (or Content-Length when the range is ignored).
    CurlHandle c = NewHandle(url);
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
                           const Cancelled &cancelled)
{
    CurlHandle c = NewHandle(url);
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
