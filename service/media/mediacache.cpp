// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediacache.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tnsvc {

std::int64_t MediaCache::Bytes() const
{
    std::lock_guard lock(mutex_);
    return TotalLocked();
}

int MediaCache::Join(int outputs, bool remakeable)
{
    std::lock_guard lock(mutex_);
    const int id = nextMember_++;
    members_[id].outputs = std::max(1, outputs);
    members_[id].remakeable = remakeable;
    return id;
}

void MediaCache::Leave(int member)
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (it == members_.end())
        return;
    for (const auto &[index, e] : it->second.segments)
        whole_ -= e.bytes;
    writing_ -= it->second.writing;
    members_.erase(it);
}

void MediaCache::Put(int member, int index, int output, const std::string &path, int run, std::int64_t bytes)
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (it == members_.end() || output < 0 || output >= it->second.outputs)
        return;
    Member &m = it->second;
    Entry &e = m.segments[index];
    const auto o = static_cast<std::size_t>(output);
    if (e.paths.empty()) {
        e.paths.resize(static_cast<std::size_t>(m.outputs));
        e.runs.assign(static_cast<std::size_t>(m.outputs), 0);
    }
    if (e.runs[o] != 0)
        return; // the session keeps the file it has (the same cut of the same film)
    e.paths[o] = path;
    e.runs[o] = run;
    e.bytes += bytes;
    whole_ += bytes;
    m.largest = std::max(m.largest, e.bytes);
    SettleLocked();
}

int MediaCache::MadeBy(int member, int index, int output) const
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (it == members_.end())
        return 0;
    const auto s = it->second.segments.find(index);
    if (s == it->second.segments.end() || output < 0 || output >= static_cast<int>(s->second.runs.size()))
        return 0;
    return s->second.runs[static_cast<std::size_t>(output)];
}

int MediaCache::Count(int member, int output) const
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (it == members_.end())
        return 0;
    return static_cast<int>(std::count_if(it->second.segments.begin(), it->second.segments.end(), [&](const auto &s) {
        return output >= 0 && output < static_cast<int>(s.second.runs.size())
            && s.second.runs[static_cast<std::size_t>(output)] != 0;
    }));
}

void MediaCache::SetPlayers(int member, std::vector<int> indexes)
{
    if (indexes.empty())
        indexes.push_back(0);
    std::lock_guard lock(mutex_);
    if (const auto it = members_.find(member); it != members_.end())
        it->second.players = std::move(indexes);
}

void MediaCache::SetWriting(int member, int index, std::int64_t bytes)
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (it == members_.end())
        return;
    writing_ += bytes - it->second.writing;
    it->second.writing = bytes;
    it->second.writingFrom = index;
    SettleLocked();
}

bool MediaCache::MayWrite(int member, int index)
{
    std::lock_guard lock(mutex_);
    const auto it = members_.find(member);
    if (cap_ <= 0 || it == members_.end())
        return true;
    // The segment it is on may grow to the size of the biggest one made so far.
    std::int64_t expected = it->second.largest;
    if (expected == 0) {
        for (const auto &[id, m] : members_)
            expected = std::max(expected, m.largest);
    }
    std::int64_t over = TotalLocked() + expected - cap_;
    if (over <= 0)
        return true;
    // Room is made only from segments less useful than the one it writes, and only when that
    // is enough: a converter never pushes out what is worth more than what it makes.
    std::vector<std::pair<int, int>> chosen;
    for (const auto &[m, i] : CandidatesLocked(UsefulnessOf(it->second, index))) {
        if (over <= 0)
            break;
        over -= members_.at(m).segments.at(i).bytes;
        chosen.emplace_back(m, i);
    }
    if (over > 0)
        return false;
    for (const auto &[m, i] : chosen)
        RemoveLocked(m, i);
    return true;
}

MediaCache::Usefulness MediaCache::UsefulnessOf(const Member &m, int index)
{
    Usefulness best{std::numeric_limits<int>::min(), 0};
    for (const int player : m.players)
        best = std::max(best, index < player - 1 ? Usefulness{0, index - player} : Usefulness{1, player - index});
    return best;
}

bool MediaCache::AroundPlayer(const Member &m, int index)
{
    return std::any_of(m.players.begin(), m.players.end(),
                       [index](int player) { return index >= player - 1 && index <= player + 1; });
}

std::vector<std::pair<int, int>> MediaCache::CandidatesLocked(Usefulness than) const
{
    std::vector<std::pair<Usefulness, std::pair<int, int>>> all;
    for (const auto &[id, m] : members_) {
        for (const auto &[index, e] : m.segments) {
            const Usefulness u = UsefulnessOf(m, index);
            if (!AroundPlayer(m, index) && (m.remakeable || u.first == 0) && u < than)
                all.push_back({u, {id, index}});
        }
    }
    std::sort(all.begin(), all.end());
    std::vector<std::pair<int, int>> out;
    out.reserve(all.size());
    for (const auto &a : all)
        out.push_back(a.second);
    return out;
}

void MediaCache::RemoveLocked(int member, int index)
{
    Member &m = members_.at(member);
    const auto it = m.segments.find(index);
    for (const std::string &path : it->second.paths) {
        if (!path.empty())
            ::unlink(path.c_str());
    }
    whole_ -= it->second.bytes;
    m.segments.erase(it);
}

// Over the cap (a converter faster than it was watched, or a segment bigger than the ones
// before): the least useful segments go until everything fits again. What is still being
// written cannot go yet: only segments worth less than it go for it (once whole it is the
// first to go itself), but the whole segments alone never stay over the cap. What is left
// over is the part of a segment a converter was stopped in.
void MediaCache::SettleLocked()
{
    if (cap_ <= 0 || TotalLocked() <= cap_)
        return;
    Usefulness below{std::numeric_limits<int>::min(), 0};
    for (const auto &[id, m] : members_) {
        if (m.writing > 0)
            below = std::max(below, UsefulnessOf(m, m.writingFrom));
    }
    for (const auto &[m, i] : CandidatesLocked(below)) {
        if (TotalLocked() <= cap_)
            break;
        RemoveLocked(m, i);
    }
    constexpr Usefulness kAny{std::numeric_limits<int>::max(), 0};
    for (const auto &[m, i] : CandidatesLocked(kAny)) {
        if (whole_ <= cap_)
            break;
        RemoveLocked(m, i);
    }
}

} // namespace tnsvc
