// SPDX-License-Identifier: GPL-3.0-or-later
#include "responses.h"

#include "byterange.h"
#include "jsonwriter.h"
#include "servicesecret.h"
#include "textutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tnsvc {

// Turns handlers' results into HTTP answers and checks who is asking before they run. The setters
// store a status, a typed body and a no-store header, while the query and cookie readers hand back
// raw text. The cross-site check feeds a guard that writes the refusal itself, and the range
// helper sets status and headers but leaves sending the bytes to its caller. Nothing is kept
// between calls.
void SetHtml(http::Response &res, int status, std::string html)
{
    res.headers.Set("Cache-Control", "no-store");
    res.SetContent(status, std::move(html), kHtmlType);
}

void SetText(http::Response &res, int status, std::string text)
{
    res.headers.Set("Cache-Control", "no-store");
    res.SetContent(status, std::move(text), kTextType);
}

void SetJson(http::Response &res, int status, const JsonWriter &json)
{
    res.headers.Set("Cache-Control", "no-store");
    res.SetContent(status, json.Text(), kJsonType);
}

std::string QueryParam(std::string_view query, std::string_view key)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        // The first match wins and a bare key counts as present but empty: in "a=1&b&a=2", "a"
        // gives "1" and "b" gives "".
        if (piece.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        // Must come before the advance: npos + 1 wraps to 0, so the loop would never end.
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// Duplicates are kept in header order, so the caller decides which value counts.
std::vector<std::string> CookieValues(const http::Request &req, std::string_view name)
{
    std::vector<std::string> values;
    for (const std::string &header : req.headers.GetAll("Cookie")) {
        std::string_view rest = header;
        while (!rest.empty()) {
            const auto semi = rest.find(';');
            std::string_view piece = rest.substr(0, semi);
            while (!piece.empty() && piece.front() == ' ')
                piece.remove_prefix(1);
            const auto eq = piece.find('=');
            // Splits at the first '=', so "k=a=b" gives "a=b"; a piece without '=' is skipped.
            if (eq != std::string_view::npos && piece.substr(0, eq) == name)
                values.emplace_back(piece.substr(eq + 1));
            if (semi == std::string_view::npos)
                break;
            rest.remove_prefix(semi + 1);
        }
    }
    return values;
}

// An IP literal (optionally with a port) or "localhost"; an absent Host (HTTP/1.0) too.
bool IsAcceptableHost(const std::string &host)
{
    if (host.empty())
        return true;
    std::string name = host;
    std::string port;
    if (name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string::npos)
            return false;
        // Keeps the colon for the check below: "[::1]:8080" gives name "::1" and port ":8080".
        port = name.substr(close + 1);
        name = name.substr(1, close - 1);
    } else if (const auto colon = name.rfind(':'); colon != std::string::npos) {
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    // Nothing but ":digits" may follow the name ("[::1].evil.example" is a domain name).
    if (!port.empty() && (port.size() < 2 || port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string::npos))
        return false;
    // Looks at `host`, since `name` has lost its bracket by now. A bare "::1" was split at its
    // last colon and fails as IPv4, so IPv6 needs brackets.
    if (host.front() == '[') {
        in6_addr a6 {};
        return inet_pton(AF_INET6, name.c_str(), &a6) == 1;
    }
    if (AsciiLower(name) == "localhost")
        return true;
    in_addr a4 {};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1;
}

bool IsCrossSite(const http::Request &req, const ServiceSecret &secret, const LanCaller &lan)
{
    const bool site = req.headers.Has("Sec-Fetch-Site");
    const bool origin = req.headers.Has("Origin");
    if (!site && !origin)
        return !(lan.viaLan ? lan.paired : secret.Proves(req));
    // When both headers are present, both must pass; "same-site" is refused too, as it covers
    // other ports of this host.
    if (site) {
        const std::string value = req.Header("Sec-Fetch-Site");
        if (value != "same-origin" && value != "none")
            return true;
    }
    // The Origin header has no path; the browser's Host is this service as the page named it.
    return origin && req.Header("Origin") != (lan.viaLan ? "https://" : "http://") + req.Header("Host");
}

http::Guard CrossSiteGuard(const ServiceSecret &secret, std::function<LanCaller(const http::Request &)> lan)
{
    // Holds `secret` by reference, so it must outlive the guard. True comes with the 403 already
    // written; false leaves `res` untouched.
    return [&secret, lan = std::move(lan)](const http::Request &req, http::Response &res) {
        if (!IsCrossSite(req, secret, lan ? lan(req) : LanCaller{}))
            return false;
        SetText(res, 403, "requests from other sites are refused\n");
        return true;
    };
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> StartRangeAnswer(const http::Request &req,
                                                                         http::Response &res, std::uint64_t size)
{
    res.headers.Set("Accept-Ranges", "bytes");
    const RangeAnswer range = AnswerRange(req.Header("Range"), size);
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
        res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
        res.SetContent(416, "", kTextType);
        return std::nullopt;
    }
    std::uint64_t first = 0;
    // An empty body has no last byte, and size - 1 would wrap to the largest unsigned value.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    res.status = 200;
    // With first 0, last 99 and size 1000 the header reads "bytes 0-99/1000", which is 100 bytes
    // because both ends count.
    if (range.kind == RangeAnswer::Kind::Partial) {
        first = range.first;
        last = range.last;
        res.status = 206;
        res.headers.Set("Content-Range",
                        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
    if (size == 0)
        return std::nullopt;
    return std::make_pair(first, last);
}

} // namespace tnsvc
