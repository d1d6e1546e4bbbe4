// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/listingfetcher.h"

#include "base/offthread.h"
#include "net/httpget.h"

#include <QEventLoop>

namespace tarnview {

void HttpListingFetcher::fetch(const QString &url, std::function<void(const QString &listing)> done)
{
    QString listing;
    QEventLoop wait;
    RunOffThread<QString>(
        &wait, [url](const std::atomic<bool> &cancelled) { return HttpGetText(url, &cancelled); },
        [&wait, &listing](QString answer) {
            listing = std::move(answer);
            wait.quit();
        });
    wait.exec(QEventLoop::ExcludeUserInputEvents);
    done(listing);
}

} // namespace tarnview
