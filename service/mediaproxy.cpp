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
// so that a dead source cannot hold a request forever.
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
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "tarnview-service");
    curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 64L * 1024L);
    static curl_slist *const headers = curl_slist_append(nullptr, (std::string("Via: 1.1 ") + kViaMarker).c_str());
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
    return c;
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

bool ResponseOk(CURL *c, const std::string &url, std::string &error)
{
    if (!IsHttp(url))
        return true;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300)
        return true;
    error = "source answered HTTP " + std::to_string(code);
    return false;
}

} // namespace

SourceInfo ProbeSource(const std::string &url)
{
    SourceInfo info;
    {
        CurlHandle c = NewHandle(url);
        if (!c) {
            info.error = "no transfer handle";
            return info;
        }
        curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
        const CURLcode rc = curl_easy_perform(c.get());
        if (rc == CURLE_OK && ResponseOk(c.get(), url, info.error)) {
            curl_off_t length = -1;
            curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            char *type = nullptr;
            curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type);
            info.ok = true;
            info.size = length;
            info.contentType = type ? type : "";
            if (info.size >= 0 || !IsHttp(url))
                return info;
        } else if (!IsHttp(url)) {
            info.error = curl_easy_strerror(rc);
            return info;
        }
    }
    // Some servers answer HEAD badly or without a length: ask for the first byte instead
    // and read the total from Content-Range (or Content-Length when the range is ignored).
    CurlHandle c = NewHandle(url);
    if (!c)
        return info;
    ProbeState state;
    curl_easy_setopt(c.get(), CURLOPT_RANGE, "0-0");
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, ProbeHeader);
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) {
        info.ok = false;
        info.error = curl_easy_strerror(rc);
        return info;
    }
    std::string error;
    if (!ResponseOk(c.get(), url, error)) {
        info.ok = false;
        info.error = error;
        return info;
    }
    long code = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char *type = nullptr;
    curl_easy_getinfo(c.get(), CURLINFO_CONTENT_TYPE, &type);
    info.ok = true;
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
    const std::function<bool()> *keepGoing = nullptr;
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

int StreamProgress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *s = static_cast<StreamState *>(user);
    return (*s->keepGoing)() ? 0 : 1;
}

} // namespace

std::uint64_t StreamSource(const std::string &url, std::uint64_t first, std::optional<std::uint64_t> last,
                           const std::function<bool(const char *, std::size_t)> &write,
                           const std::function<bool()> &keepGoing)
{
    CurlHandle c = NewHandle(url);
    if (!c)
        return 0;
    StreamState state;
    state.curl = c.get();
    state.http = IsHttp(url);
    state.first = first;
    state.write = &write;
    state.keepGoing = &keepGoing;
    if (last)
        state.wanted = *last - first + 1;
    std::string range;
    if (first > 0 || last) {
        range = std::to_string(first) + "-" + (last ? std::to_string(*last) : std::string());
        curl_easy_setopt(c.get(), CURLOPT_RANGE, range.c_str());
    }
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, StreamBody);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(c.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFOFUNCTION, StreamProgress);
    curl_easy_setopt(c.get(), CURLOPT_XFERINFODATA, &state);
    curl_easy_perform(c.get());
    return state.delivered;
}

std::string MediaContentType(const std::string &sourceType, const std::string &fileName)
{
    const std::string type = AsciiLower(sourceType);
    if (!type.empty() && type.rfind("application/octet-stream", 0) != 0
        && type.rfind("binary/", 0) != 0 && type.rfind("text/plain", 0) != 0)
        return sourceType;
    struct Guess {
        const char *ext;
        const char *type;
    };
    static constexpr Guess kGuesses[] = {
        {".mp4", "video/mp4"},         {".m4v", "video/mp4"},         {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},  {".ogg", "video/ogg"},         {".ogv", "video/ogg"},
        {".mov", "video/quicktime"},
    };
    for (const Guess &g : kGuesses) {
        if (EndsWithNoCase(fileName, g.ext))
            return g.type;
    }
    return sourceType.empty() ? "application/octet-stream" : sourceType;
}

} // namespace tnsvc
