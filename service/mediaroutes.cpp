// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaroutes.h"

#include "linkvalue.h"
#include "mediaproxy.h"
#include "responses.h"
#include "textutil.h"

namespace tnsvc {

namespace {

void ServeMedia(const http::Request &req, http::Response &res)
{
    // The service's own requests carry this header; one coming back is a loop.
    if (req.Header("Via").find(kViaMarker) != std::string::npos) {
        SetText(res, 508, "the source points back at this service\n");
        return;
    }
    const std::string src = PercentDecode(QueryParam(req.query, "src"), true);
    if (!IsPlayableSource(src)) {
        SetText(res, 400, "only http, https and ftp sources can be played\n");
        return;
    }
    const std::string url = EscapeForWire(src);
    const Result<SourceInfo> probed = ProbeSource(url, req.cancel->AsPredicate());
    if (!probed) {
        SetText(res, 502, "the source cannot be reached: " + probed.error() + "\n");
        return;
    }
    const SourceInfo &info = *probed;
    const std::string type = MediaContentType(info.contentType, FileNameOfUrl(src));
    res.headers.Set("Cache-Control", "no-store");
    res.headers.Set("Content-Type", type);
    if (type == kOpaqueType)
        res.headers.Set("Content-Disposition", "attachment"); // opened directly, it is a download

    if (info.size < 0) {
        // Unknown length: no ranges possible, stream the whole body as it comes.
        res.status = 200;
        res.SetStream(type, std::nullopt, [url](http::BodySink &sink) {
            StreamSource(url, 0, std::nullopt, [&sink](const char *d, std::size_t n) { return sink.Write(d, n); },
                         sink.Cancel().AsPredicate());
        });
        return;
    }

    const auto span = StartRangeAnswer(req, res, static_cast<std::uint64_t>(info.size));
    if (!span)
        return;
    const auto [first, last] = *span;
    res.SetStream(type, last - first + 1, [url, first = first, last = last](http::BodySink &sink) {
        // A source that ends early gets asked again from where it stopped; one that sends
        // nothing at all ends the answer.
        const std::uint64_t length = last - first + 1;
        while (sink.Written() < length) {
            const std::uint64_t got = StreamSource(
                url, first + sink.Written(), last, [&sink](const char *d, std::size_t n) { return sink.Write(d, n); },
                sink.Cancel().AsPredicate());
            if (got == 0)
                break;
        }
    });
}

} // namespace

void AddMediaRoutes(http::RouteTable &routes, ServiceContext &)
{
    // Guarded: a page elsewhere could use the proxy to reach addresses only this machine sees.
    routes.Add("GET", std::string(kBasePath) + "/media", ServeMedia);
}

} // namespace tnsvc
