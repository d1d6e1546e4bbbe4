// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tnsvc {

// The converted segments of every conversion session on disk (<data>/media-cache), against
// one cap for all of them. It alone decides which segments stay: sessions hand it each whole
// segment file and say where their player is and what their converter is writing; when room
// is needed it removes the least useful segments of any session (those behind a player first,
// the furthest behind first; then those furthest ahead of their player), and it tells a
// converter to wait before the segment it writes would cross the cap.
//
// Its lock is the innermost one: it calls nothing outside itself while holding it, so a
// session may call it under its own lock.
class MediaCache {
public:
    // `capBytes` 0: no limit.
    explicit MediaCache(std::int64_t capBytes) : cap_(capBytes) {}
    MediaCache(const MediaCache &) = delete;
    MediaCache &operator=(const MediaCache &) = delete;

    std::int64_t Cap() const { return cap_; }
    // The whole segments plus what the converters are writing.
    std::int64_t Bytes() const;

    // A session with `outputs` files per segment (video, then each separate audio stream).
    // Segments that cannot be made again (a stream of unknown length is made once) go only
    // once they are behind the player.
    int Join(int outputs, bool remakeable = true);
    // Forgets a session's segments; the session removes their files with its folder.
    void Leave(int member);

    // The file of output `output` of segment `index`, made by converter run `run`, is whole at
    // `path` with `bytes`. Segments over the cap go at once (least useful first).
    void Put(int member, int index, int output, const std::string &path, int run, std::int64_t bytes);
    // The run whose file of the segment is here; 0 when there is none.
    int MadeBy(int member, int index, int output) const;
    // How many segments of an output are here.
    int Count(int member, int output) const;

    // The segment the member's player asked for last.
    void SetPlayer(int member, int index) { SetPlayers(member, {index}); }
    // The segments the member's players asked for last, one per player of a session watched
    // by several: what any of them needs soon is kept. None: as a player at the start.
    void SetPlayers(int member, std::vector<int> indexes);
    // What the member's converter has on disk that is not whole yet, from segment `index` on
    // (0 bytes when none runs).
    void SetWriting(int member, int index, std::int64_t bytes);
    // Whether the member's converter may go on with segment `index`: true when it fits under
    // the cap, once less useful segments are removed for it. False: it should wait.
    bool MayWrite(int member, int index);

private:
    struct Entry {
        std::vector<std::string> paths; // per output; empty when that file is not here
        std::vector<int> runs;
        std::int64_t bytes = 0; // over all outputs
    };
    struct Member {
        int outputs = 1;
        bool remakeable = true;
        std::vector<int> players{0};
        std::int64_t writing = 0;
        int writingFrom = 0;
        std::int64_t largest = 0; // the biggest whole segment it has made
        std::map<int, Entry> segments;
    };
    // Smaller is less useful: first those behind the player (the furthest behind first), then
    // those ahead (the furthest ahead first). The segments around the player are never chosen.
    // With several players a segment is worth what it is worth to the one it serves best.
    using Usefulness = std::pair<int, int>;
    static Usefulness UsefulnessOf(const Member &m, int index);
    static bool AroundPlayer(const Member &m, int index);
    std::int64_t TotalLocked() const { return whole_ + writing_; }
    // The segments that could go, least useful first, all less useful than `than`.
    std::vector<std::pair<int, int>> CandidatesLocked(Usefulness than) const;
    void RemoveLocked(int member, int index);
    void SettleLocked();

    const std::int64_t cap_;
    mutable std::mutex mutex_;
    std::map<int, Member> members_;
    int nextMember_ = 1;
    std::int64_t whole_ = 0;
    std::int64_t writing_ = 0;
};

} // namespace tnsvc
