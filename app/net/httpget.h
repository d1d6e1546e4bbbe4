// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tarnview {

// One synchronous HTTP GET of `url`, sent with
// "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT" so that no cache between
// us and the server answers "not modified". Returns the body decoded as UTF-8,
// whatever the HTTP status (an error page is a body like any other), or an
// empty text when no complete response arrived: bad URL, no connection,
// broken transfer, time-out. Redirects are followed; the usual proxy
// environment variables are honoured. Blocks the calling thread for at most
// 5 s of connecting and 60 s in all.
QString HttpGetText(const QString &url);

} // namespace tarnview
