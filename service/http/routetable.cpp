// SPDX-License-Identifier: GPL-3.0-or-later
#include "http/routetable.h"

#include "textutil.h"

namespace tnsvc::http {

namespace {

// Keeps the routes in a list and picks the best one for a method and path. Patterns are lowered
// when added and the path when looked up, so the comparison itself is exact. Guarded handlers are
// wrapped as they are added, so a lookup needs no guard step.
bool IsPrefixPattern(const std::string &pattern) { return !pattern.empty() && pattern.back() == '*'; }

// 0 = no match; otherwise larger is better.
std::size_t MatchQuality(const std::string &pattern, const std::string &lowerPath)
{
    if (!IsPrefixPattern(pattern))
        return pattern == lowerPath ? std::string::npos : 0;
    const std::string_view prefix(pattern.data(), pattern.size() - 1);
    return lowerPath.compare(0, prefix.size(), prefix) == 0 ? prefix.size() + 1 : 0;
}

bool MethodMatches(const std::string &routeMethod, std::string_view method)
{
    return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

} // namespace

Route &RouteTable::Add(std::string method, std::string pattern, Handler handler, std::size_t bodyLimit)
{
    // The guard is copied into the wrapper, and the handler runs only if it returns false.
    if (guard_) {
        handler = [guard = guard_, handler = std::move(handler)](const Request &req, Response &res) {
            if (!guard(req, res))
                handler(req, res);
        };
    }
    routes_.push_back(Route{std::move(method), AsciiLower(pattern), std::move(handler), bodyLimit, false});
    // The reference holds only until the next route is added, since the vector may move its
    // elements.
    return routes_.back();
}

void RouteTable::AddPage(std::string method, std::string pattern, Handler handler)
{
    routes_.push_back(Route{std::move(method), AsciiLower(pattern), std::move(handler), kDefaultBodyLimit, true});
}

const Route *RouteTable::Find(std::string_view method, std::string_view path, bool *pathKnown) const
{
    const std::string lowerPath = AsciiLower(path);
    const Route *best = nullptr;
    std::size_t bestQuality = 0;
    bool known = false;
    for (const Route &route : routes_) {
        const std::size_t quality = MatchQuality(route.pattern, lowerPath);
        if (quality == 0)
            continue;
        known = true;
        // Strictly greater, so of equal matches the route added first wins.
        if (MethodMatches(route.method, method) && quality > bestQuality) {
            best = &route;
            bestQuality = quality;
        }
    }
    if (pathKnown)
        *pathKnown = known;
    return best;
}

} // namespace tnsvc::http
