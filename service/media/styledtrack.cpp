// SPDX-License-Identifier: GPL-3.0-or-later
#include "styledtrack.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace tnsvc {

namespace {

// Collects the output of repeated converter runs into one ASS script that can be rendered at a
// chosen time shift. Take cuts each run's bytes into lines, and TakeLine either adds a line to the
// header or files a dialogue line by its start time. Dialogue counts only once the header is
// complete, so a run's header has to come before its lines. Script then rewrites the two time
// fields of each stored line and leaves the rest of it untouched.
constexpr std::string_view kDialogue = "Dialogue:";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The fields of a dialogue line before its text: "Dialogue: <layer>,<start>,<end>,..." gives
// where <start> and <end> are.
struct Times {
    // Offsets into the line: in "Dialogue: 0,0:00:01.00,0:00:02.00,Default" startAt is 12,
    // startEnd is 22 and endEnd is 33, the last two being the commas after each time.
    std::size_t startAt = 0, startEnd = 0, endEnd = 0;
};
bool FindTimes(std::string_view line, Times &t)
{
    const std::size_t first = line.find(',');
    if (first == std::string_view::npos)
        return false;
    t.startAt = first + 1;
    t.startEnd = line.find(',', t.startAt);
    if (t.startEnd == std::string_view::npos)
        return false;
    t.endEnd = line.find(',', t.startEnd + 1);
    return t.endEnd != std::string_view::npos;
}

std::string_view Trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

double StyledTrack::ParseTime(std::string_view text)
{
    const std::string t(Trimmed(text));
    int h = 0, m = 0, s = 0, cs = 0, digits = 0;
    char tail = 0;
    // %n stores where the fraction starts and is not counted in the result, so exactly 4 means
    // every number was read and nothing trails them.
    if (std::sscanf(t.c_str(), "%d:%d:%d.%n%d%c", &h, &m, &s, &digits, &cs, &tail) != 4 || h < 0 || m < 0 || m > 59
        || s < 0 || s > 59 || cs < 0)
        return -1;
    // The number of fraction digits sets the divisor: "0:01:02.50" has 10 characters with the
    // fraction at 8, so 50 / 10^2 gives 62.5, and "0:01:02.5" gives the same.
    const std::size_t fraction = t.size() - static_cast<std::size_t>(digits);
    return h * 3600.0 + m * 60.0 + s + cs / std::pow(10.0, static_cast<double>(fraction));
}

std::string StyledTrack::FormatTime(double seconds)
{
    // Rounding to whole hundredths before splitting lets carries work: 59.996 becomes 6000 and
    // prints as 0:01:00.00, not as 60 seconds.
    const long long cs = std::llround(std::max(0.0, seconds) * 100);
    char text[32];
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld.%02lld", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
    return text;
}

void StyledTrack::Take(std::string &pending, std::string_view more)
{
    pending.append(more);
    std::size_t from = 0;
    for (std::size_t eol; (eol = pending.find('\n', from)) != std::string::npos; from = eol + 1)
        TakeLine(std::string_view(pending).substr(from, eol - from));
    pending.erase(0, from);
    // A run writing one endless line (a broken file) is not kept waiting for its end.
    if (pending.size() > 64 * 1024)
        pending.clear();
}

void StyledTrack::TakeLine(std::string_view line)
{
    line = Trimmed(line);
    if (StartsWith(line, kDialogue)) {
        inHeader_ = false;
        Times t;
        if (!headerDone_ || !FindTimes(line, t))
            return;
        const double start = ParseTime(line.substr(t.startAt, t.startEnd - t.startAt));
        const double end = ParseTime(line.substr(t.startEnd + 1, t.endEnd - t.startEnd - 1));
        // An unreadable end is -1 and so falls below any accepted start; this one test covers it
        // too.
        if (start < 0 || end < start || bytes_ + line.size() > kMostBytes)
            return;
        // Recorded only after the checks above, so a line that was turned away does not count as
        // seen.
        if (!seen_.insert(std::hash<std::string_view>()(line)).second)
            return; // a line an earlier run wrote already
        std::string text(line);
        bytes_ += text.size();
        // upper_bound places a line after those with an equal start, which keeps simultaneous
        // lines in the order they arrived.
        const auto at = std::upper_bound(lines_.begin(), lines_.end(), start,
                                         [](double s, const std::pair<double, std::string> &e) { return s < e.first; });
        lines_.emplace(at, start, std::move(text));
        return;
    }
    // Header lines: only the first run's are kept, until its [Events] section names its fields.
    if (headerDone_)
        return;
    // A new [Script Info] before the header is complete starts it over, so a run cut short leaves
    // no half header behind.
    if (StartsWith(line, "[Script Info]")) {
        header_.clear();
        inHeader_ = true;
    }
    if (!inHeader_ || header_.size() + line.size() > kMostBytes)
        return;
    header_.append(line).append("\n");
    const std::size_t events = header_.find("[Events]");
    // The subtraction gives the offset of the line just appended. It must lie past [Events],
    // because the styles section has a "Format:" line of its own.
    if (events != std::string::npos && StartsWith(line, "Format:") && header_.size() - line.size() - 1 > events)
        headerDone_ = true;
}

std::string StyledTrack::Script(double shift) const
{
    if (!headerDone_)
        return {};
    std::string out = header_;
    for (const auto &[start, line] : lines_) {
        Times t;
        // The result needs no check: TakeLine stores only lines in which both times were found.
        FindTimes(line, t);
        const double end = ParseTime(std::string_view(line).substr(t.startEnd + 1, t.endEnd - t.startEnd - 1));
        if (end - shift <= 0)
            continue; // over before the film's first frame
        // With a shift of 10, a line from 8 to 12 seconds comes out as 0:00:00.00 to 0:00:02.00,
        // since FormatTime raises a negative start to zero.
        out.append(line, 0, t.startAt)
            .append(FormatTime(start - shift))
            .append(",")
            .append(FormatTime(end - shift))
            .append(line, t.endEnd, std::string::npos)
            .append("\n");
    }
    return out;
}

} // namespace tnsvc
