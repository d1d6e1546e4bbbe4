// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "household/lancaller.h"
#include "http/message.h"
#include "http/routetable.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsvc {

class JsonWriter;
class ServiceSecret;

inline constexpr char kHtmlType[] = "text/html; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";
inline constexpr char kJsonType[] = "application/json; charset=utf-8";

// Content-Security-Policies a handler may ask for instead of the strict ones the server
// writes on every answer (any other value it sets is replaced):
// - a player page, which also runs the subtitle renderer: a worker of this service, which
//   compiles its WebAssembly module (a dedicated worker runs under its page's policy here);
inline constexpr char kPlayerPagePolicy[] =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob:; media-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
// - the renderer's worker script itself, for an engine that gives a worker its own policy.
inline constexpr char kSubtitleWorkerPolicy[] = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; "
                                                "connect-src 'self'";

// Answers that change with every request and are never cached.
void SetHtml(http::Response &res, int status, std::string html);
void SetText(http::Response &res, int status, std::string text);
void SetJson(http::Response &res, int status, const JsonWriter &json);

// The raw value of `key` in a query text, not decoded; empty when absent.
std::string QueryParam(std::string_view query, std::string_view key);
// Every value of cookie `name` in the request's Cookie headers.
std::vector<std::string> CookieValues(const http::Request &req, std::string_view name);

// A Host header that names this service by an IP address (with an optional port) or
// "localhost"; an absent one (HTTP/1.0) too. A web page can point a domain name of its own
// at 127.0.0.1 and then read this service's answers as its own: such a name is refused.
bool IsAcceptableHost(const std::string &host);

// True when a page of another origin (any other site, or another port of this machine)
// made the request: a browser says so in Sec-Fetch-Site or Origin. A request without either
// is no browser's: it passes only with the service's proof (its own probe and converter, the
// program), since anything else (a program a source steers, a client on the network) may
// be sent by someone who is not the user. Through the household's LAN door the page's origin
// is https, and a paired device's key stands in for the proof.
bool IsCrossSite(const http::Request &req, const ServiceSecret &secret, const LanCaller &lan = {});
// The guard of every route but the pages: a cross-site request gets 403. `lan` tells who sent a
// request in household mode (none: loopback only).
http::Guard CrossSiteGuard(const ServiceSecret &secret, std::function<LanCaller(const http::Request &)> lan = {});

// Answers the request's Range header for a body of `size` bytes: sets the status and the
// range headers, and returns the inclusive byte span to send, or nothing when the answer
// is already complete (416, or an empty body).
std::optional<std::pair<std::uint64_t, std::uint64_t>> StartRangeAnswer(const http::Request &req,
                                                                         http::Response &res, std::uint64_t size);

} // namespace tnsvc
