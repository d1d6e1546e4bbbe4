// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaroutes.h"

#include "linkvalue.h"
#include "mediaproxy.h"
#include "responses.h"
#include "textutil.h"

namespace tnsvc {

namespace {

// The body of a proxied source, taken from its transfer as the bytes come. A source that ends
// early gets asked again from where it stopped; one that sends nothing at all ends the answer
// short.
class ProxiedBody : public http::BodySource {
public:
    ProxiedBody(std::string url, std::uint64_t first, std::optional<std::uint64_t> last)
        : url_(std::move(url)), first_(first), last_(last)
    {
    }

    Step Pull(std::string &out, std::size_t room, const http::Waker &wake) override
    {
        if (!stream_) {
            stream_ = SourceStream::Open(url_, first_ + written_, last_);
            streamFrom_ = written_;
        }
        const std::size_t before = out.size();
        const SourceStream::Got got = stream_->Take(out, room, wake.AsFunction());
        written_ += out.size() - before;
        if (got == SourceStream::Got::Bytes)
            return Step::More;
        if (got == SourceStream::Got::Wait)
            return Step::Wait;
        if (!last_ || first_ + written_ > *last_)
            return Step::End; // the whole range, or the end of a body of unknown length
        if (written_ == streamFrom_)
            return Step::Broken;
        stream_.reset(); // asked again for the rest at the next pull
        return Step::More;
    }

private:
    const std::string url_;
    const std::uint64_t first_;
    const std::optional<std::uint64_t> last_;
    std::unique_ptr<SourceStream> stream_;
    std::uint64_t written_ = 0;
    std::uint64_t streamFrom_ = 0;
};

// The answer once the source has said what it holds.
void Answer(const Result<SourceInfo> &probed, const std::string &url, const std::string &src, const std::string &range,
            http::Response &res)
{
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
        res.SetStream(type, std::nullopt, std::make_shared<ProxiedBody>(url, 0, std::nullopt));
        return;
    }

    http::Request ranged;
    if (!range.empty())
        ranged.headers.Add("Range", range);
    const auto span = StartRangeAnswer(ranged, res, static_cast<std::uint64_t>(info.size));
    if (!span)
        return;
    const auto [first, last] = *span;
    res.SetStream(type, last - first + 1, std::make_shared<ProxiedBody>(url, first, last));
}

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
    // The source is asked for its size and type on the transfer thread; the answer waits,
    // parked, for what it says.
    auto probe = std::shared_ptr<SourceProbe>(SourceProbe::Start(url));
    res.SetLater([probe, url, src, range = req.Header("Range")](http::Response &r, const http::Waker &wake) {
        const auto probed = probe->Poll(wake.AsFunction());
        if (!probed)
            return false;
        Answer(*probed, url, src, range, r);
        return true;
    });
}

} // namespace

void AddMediaRoutes(http::RouteTable &routes, ServiceContext &)
{
    // Guarded: a page elsewhere could use the proxy to reach addresses only this machine sees.
    routes.Add("GET", std::string(kBasePath) + "/media", ServeMedia);
}

} // namespace tnsvc
