// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/listingfetcher.h"

#include "base/offthread.h"
#include "net/httpget.h"

namespace tarnview {

// Hands the download to a worker and passes its cancel flag into HttpGetText; url and done are
// captured by value, outliving this call.
void HttpListingFetcher::fetch(const QString &url, std::function<void(const QString &listing)> done)
{
    RunOffThread<QString>(
        this, [url](const std::atomic<bool> &cancelled) { return HttpGetText(url, &cancelled); },
        [done = std::move(done)](QString listing) { done(listing); });
}

} // namespace tarnview
