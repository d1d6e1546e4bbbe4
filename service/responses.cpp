// SPDX-License-Identifier: GPL-3.0-or-later
#include "responses.h"

#include "byterange.h"
#include "jsonwriter.h"

namespace tnsvc {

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
        if (piece.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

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
            if (eq != std::string_view::npos && piece.substr(0, eq) == name)
                values.emplace_back(piece.substr(eq + 1));
            if (semi == std::string_view::npos)
                break;
            rest.remove_prefix(semi + 1);
        }
    }
    return values;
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
    std::uint64_t last = size == 0 ? 0 : size - 1;
    res.status = 200;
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
