// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/sourcehandover.h"

#include "base/logging.h"
#include "net/household.h"
#include "net/httpget.h"

namespace tarnview {

// Decides whether a torrent's sources may go to the listing host, builds the POST that carries
// them and sends it. SourceRequestFor asks TakesSources first, so an empty optional means there is
// nothing to send. The listing host must equal the service host, and that host must be the bundled
// one or the active household's. HandOverSources blocks until the answer, a failure or a cancel.
bool TakesSources(const AppContext &ctx)
{
    // Our own service: the bundled one, or the household's that this program is paired with.
    const std::optional<HouseholdLink> household = ActiveHousehold();
    return ctx.listingHost == ctx.serviceHost
           && (IsBundledServiceHost(ctx.serviceHost) || (household && household->host == ctx.serviceHost));
}

std::optional<SourceRequest> SourceRequestFor(const AppContext &ctx, const TorrentSources &sources)
{
    // Emptiness is tested first, so a bare hash never reaches the household check.
    if (sources.isEmpty() || !TakesSources(ctx))
        return std::nullopt;
    if (!sources.torrentFile.isEmpty())
        return SourceRequest{ServiceScheme(ctx.listingHost) + ctx.listingHost + u"/torrents"_qs, sources.torrentFile,
                             QByteArrayLiteral("application/x-bittorrent")};
    return SourceRequest{ctx.serviceBase + u"/magnet"_qs, sources.magnet.toUtf8(),
                         QByteArrayLiteral("text/plain; charset=utf-8")};
}

bool HandOverSources(const SourceRequest &request, const std::atomic<bool> *cancelled)
{
    const Result<HttpAnswer> answer = HttpPost(request.url, request.body, request.contentType, cancelled);
    if (!answer) {
        qCInfo(lcPlayback) << "the torrent's sources did not reach the service:" << answer.reason();
        return false;
    }
    // Only 200 counts as taken: a 204 would be logged as a refusal too.
    if (answer->status != 200) {
        qCInfo(lcPlayback) << "the service did not take the torrent's sources:" << answer->status
                           << answer->body.left(200);
        return false;
    }
    qCDebug(lcPlayback) << "the torrent's sources handed to the service";
    return true;
}

} // namespace tarnview
