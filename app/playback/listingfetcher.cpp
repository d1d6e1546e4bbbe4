// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/listingfetcher.h"

#include "base/offthread.h"
#include "net/httpget.h"

namespace tarnview {

void HttpListingFetcher::fetch(const QString &url, const std::optional<SourceRequest> &handover,
                               std::function<void(const QString &listing)> done)
{
    RunOffThread<QString>(
        this,
        [url, handover](const std::atomic<bool> &cancelled) {
            // The service can still find the torrent by its hash when the
            // sources did not reach it.
            if (handover)
                HandOverSources(*handover, &cancelled);
            return HttpGetText(url, &cancelled);
        },
        [done = std::move(done)](QString listing) { done(listing); });
}

} // namespace tarnview
