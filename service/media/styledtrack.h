// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tnsvc {

// A film's own text subtitle track as an ASS script, for the player page's styled renderer:
// an ASS/SSA track as its authors wrote it (styles, positions, colours), a SubRip or other
// text track with the overrides the converter makes of its tags (<font color> becomes \c).
// The converter writes the script while it converts, from wherever it starts: each of its
// runs gives the same header and the dialogue lines of the stretch it reads. The track keeps
// the header of the first run and every line once.
class StyledTrack {
public:
    // The most dialogue text one track keeps; lines past it are left out (no subtitle track
    // has that much, a hostile file would fill the service's memory).
    static constexpr std::size_t kMostBytes = 16u << 20;

    // The next piece of one run's output: complete lines are taken in, a line still being
    // written waits in `pending` (the run's own) for the rest.
    void Take(std::string &pending, std::string_view more);

    // The script: the header and the lines known so far in start order, their times moved
    // `shift` seconds earlier (from the file's clock to the film's). Empty before a header
    // came.
    std::string Script(double shift = 0) const;

    bool HasHeader() const { return headerDone_; }
    std::size_t Lines() const { return lines_.size(); }

    // "H:MM:SS.CC" as ASS writes times; -1 when it is not one.
    static double ParseTime(std::string_view text);
    static std::string FormatTime(double seconds);

private:
    void TakeLine(std::string_view line);

    std::string header_;
    bool headerDone_ = false; // the first run's header is whole (its [Events] format line came)
    bool inHeader_ = true;    // the run that writes header_ is still in it
    std::vector<std::pair<double, std::string>> lines_; // start, line; in start order
    std::unordered_set<std::size_t> seen_; // hashes of the lines kept: each line once, not twice in memory
    std::size_t bytes_ = 0;
};

} // namespace tnsvc
