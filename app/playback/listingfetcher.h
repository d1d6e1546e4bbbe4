// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "playback/sourcehandover.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tarnview {

// Where the play flow gets a torrent's file listing from.
class ListingFetcher {
public:
    virtual ~ListingFetcher() = default;
    // Sends `handover` first, when given (whatever becomes of it), then
    // fetches the listing at `url` and hands its text to `done` on the
    // caller's thread: an empty text when nothing could be fetched. `done`
    // may run before this returns or later.
    virtual void fetch(const QString &url, const std::optional<SourceRequest> &handover,
                       std::function<void(const QString &listing)> done) = 0;
};

// The listing over HTTP (HttpGetText), fetched on a worker thread after the
// hand-over (HandOverSources) on the same thread; `done` runs later from the
// event loop, unless this object is gone by then (both are then cancelled).
class HttpListingFetcher : public QObject, public ListingFetcher {
    Q_OBJECT
public:
    using QObject::QObject;
    void fetch(const QString &url, const std::optional<SourceRequest> &handover,
               std::function<void(const QString &listing)> done) override;
};

} // namespace tarnview
