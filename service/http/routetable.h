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
    Handler handler;
    std::size_t bodyLimit = kDefaultBodyLimit;
};

// Method + path pattern -> handler. An exact pattern wins over a "*" one; of two "*"
// patterns the longer wins.
class RouteTable {
public:
    void Add(std::string method, std::string pattern, Handler handler, std::size_t bodyLimit = kDefaultBodyLimit);

    // The route for this request, or null. `pathKnown` tells whether another method would
    // have matched (405 rather than 404).
    const Route *Find(std::string_view method, std::string_view path, bool *pathKnown = nullptr) const;

private:
    std::vector<Route> routes_;
};

} // namespace tnsvc::http
