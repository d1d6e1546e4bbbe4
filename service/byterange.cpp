// SPDX-License-Identifier: GPL-3.0-or-later
#include "byterange.h"

#include <charconv>
#include <limits>
#include <optional>

namespace tnsvc {

namespace {

// Turns the value of a Range header and a body size into one of three answers: the whole body, one
// span of bytes, or unsatisfiable. The value is trimmed, split at its first dash and read as
// "first-last", "first-" or "-count". Text that does not parse falls back to the whole body, while
// a well-formed range that selects no byte is unsatisfiable.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> Number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Checked before the overflow case: from_chars runs over all the digits even when they
    // overflow, so a huge number followed by a letter is still refused.
    if (end != s.data() + s.size())
        return std::nullopt;
    // More digits than a number holds still name a position: past the end of any body.
    if (ec == std::errc::result_out_of_range)
        return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc())
        return std::nullopt;
    return v;
}

} // namespace

RangeAnswer AnswerRange(std::string_view header, std::uint64_t size)
{
    RangeAnswer whole;
    header = Trim(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() <= kUnit.size() || header.substr(0, kUnit.size()) != kUnit)
        return whole;
    const std::string_view spec = Trim(header.substr(kUnit.size()));
    if (spec.find(',') != std::string_view::npos)
        return whole;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view a = Trim(spec.substr(0, dash));
    const std::string_view b = Trim(spec.substr(dash + 1));

    RangeAnswer answer;
    if (a.empty()) {
        // Suffix range: the last n bytes.
        const auto n = Number(b);
        if (!n)
            return whole;
        if (*n == 0 || size == 0) {
            answer.kind = RangeAnswer::Kind::Unsatisfiable;
            return answer;
        }
        answer.kind = RangeAnswer::Kind::Partial;
        // With size 1000, "-200" gives 800 to 999. "-5000" starts at 0, which also keeps the
        // unsigned subtraction from wrapping.
        answer.first = *n >= size ? 0 : size - *n;
        answer.last = size - 1;
        return answer;
    }
    const auto first = Number(a);
    if (!first)
        return whole;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        const auto n = Number(b);
        // Compared before the end is cut to the body, so "5-2" is malformed whatever the size.
        if (!n || *n < *first)
            return whole;
        if (*n < last)
            last = *n;
    }
    // Also catches size 0, so the stand-by `last` of 0 is never sent as a range.
    if (*first >= size) {
        answer.kind = RangeAnswer::Kind::Unsatisfiable;
        return answer;
    }
    answer.kind = RangeAnswer::Kind::Partial;
    answer.first = *first;
    answer.last = last;
    return answer;
}

} // namespace tnsvc
