// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/result.h"

#include <QByteArray>
#include <QString>

#include <atomic>

namespace tarnview {

// One HTTP GET of `url`, sent with
// "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT" so that no cache between
// us and the server answers "not modified". The body decoded as UTF-8,
// whatever the HTTP status (an error page is a body like any other), or why
// no complete response arrived: bad URL, no connection, broken transfer,
// time-out, a body over 64 MiB, or `cancelled` (when given) turning true.
// Redirects are followed; the usual proxy environment variables are
// honoured. Blocks the calling thread for at most 5 s of connecting and 60 s
// in all, and about a tenth of a second after `cancelled` turns true.
Result<QString> HttpGet(const QString &url, const std::atomic<bool> *cancelled = nullptr);

struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// One HTTP POST of `body` (sent as `contentType`) to `url`, with HttpGet's
// header, limits and cancelling; redirects are not followed. The status and
// body of whatever complete response came, or why none did.
Result<HttpAnswer> HttpPost(const QString &url, const QByteArray &body, const QByteArray &contentType,
                            const std::atomic<bool> *cancelled = nullptr);

// The fetch as the program's callers see it: HttpGet's body, or an empty text
// when there is none (the reason is logged).
QString HttpGetText(const QString &url, const std::atomic<bool> *cancelled = nullptr);

} // namespace tarnview
