// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "http/message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsvc {

class JsonWriter;

inline constexpr char kHtmlType[] = "text/html; charset=utf-8";
inline constexpr char kTextType[] = "text/plain; charset=utf-8";
inline constexpr char kJsonType[] = "application/json; charset=utf-8";

// Answers that change with every request and are never cached.
void SetHtml(http::Response &res, int status, std::string html);
void SetText(http::Response &res, int status, std::string text);
void SetJson(http::Response &res, int status, const JsonWriter &json);

// The raw value of `key` in a query text, not decoded; empty when absent.
std::string QueryParam(std::string_view query, std::string_view key);
// Every value of cookie `name` in the request's Cookie headers.
std::vector<std::string> CookieValues(const http::Request &req, std::string_view name);

// Answers the request's Range header for a body of `size` bytes: sets the status and the
// range headers, and returns the inclusive byte span to send, or nothing when the answer
// is already complete (416, or an empty body).
std::optional<std::pair<std::uint64_t, std::uint64_t>> StartRangeAnswer(const http::Request &req,
                                                                         http::Response &res, std::uint64_t size);

} // namespace tnsvc
