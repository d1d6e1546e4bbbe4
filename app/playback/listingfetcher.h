// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace tarnview {

// Where the play flow gets a torrent's file listing from.
class ListingFetcher {
public:
    virtual ~ListingFetcher() = default;
    // Fetches the listing at `url` and hands its text to `done` on the
    // caller's thread: an empty text when nothing could be fetched. `done`
    // may run before this returns or later.
    virtual void fetch(const QString &url, std::function<void(const QString &listing)> done) = 0;
};

// The listing over HTTP (HttpGetText), fetched on a worker thread; `done`
// runs later from the event loop, unless this object is gone by then (the
// fetch is then cancelled).
class HttpListingFetcher : public QObject, public ListingFetcher {
    Q_OBJECT
public:
    using QObject::QObject;
    void fetch(const QString &url, std::function<void(const QString &listing)> done) override;
};

} // namespace tarnview
