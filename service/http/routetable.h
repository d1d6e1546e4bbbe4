// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/message.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tnsvc::http {

using Handler = std::function<void(const Request &, Response &)>;

// Requests without a body of their own may still carry a little.
inline constexpr std::size_t kDefaultBodyLimit = 64 * 1024;

struct Route {
    std::string method;  // "GET" also answers HEAD
    std::string pattern; // a path, matched without regard to ASCII case; a final "*" matches any rest
    Handler handler;     // behind the table's guard unless `page`
    std::size_t bodyLimit = kDefaultBodyLimit;
    bool page = false;   // a page anyone may open from anywhere: not guarded
    // The handler waits for work that reads from this service itself (a probe of the
    // service's own stream): it runs apart from the other handlers, so that those reads always
    // find a worker.
    bool waitsOnService = false;
};

// Looks at a request before a guarded route's handler; true when it answered (refused) it.
using Guard = std::function<bool(const Request &, Response &)>;

// Method + path pattern -> handler. An exact pattern wins over a "*" one; of two "*"
// patterns the longer wins. Every route is behind the guard unless added as a page, so a
// route that forgets about requests from other sites is refused to them all the same.
class RouteTable {
public:
    RouteTable() = default; // no guard: for a server tried on its own
    explicit RouteTable(Guard guard) : guard_(std::move(guard)) {}

    // Returns the route, to set more of it at once.
    Route &Add(std::string method, std::string pattern, Handler handler, std::size_t bodyLimit = kDefaultBodyLimit);
    // A page a browser may open from a link anywhere (a bookmark, another site, the program):
    // it changes nothing and shows nothing of the user's on such a request.
    void AddPage(std::string method, std::string pattern, Handler handler);

    // The route for this request, or null. `pathKnown` tells whether another method would
    // have matched (405 rather than 404).
    const Route *Find(std::string_view method, std::string_view path, bool *pathKnown = nullptr) const;
    const std::vector<Route> &Routes() const { return routes_; }

private:
    Guard guard_;
    std::vector<Route> routes_;
};

} // namespace tnsvc::http
