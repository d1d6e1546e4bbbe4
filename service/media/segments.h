// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace tnsvc {

struct Segment {
    double start = 0; // seconds, in the file's own timestamps
    double duration = 0;
    double End() const { return start + duration; }
};

// How a converted stream is cut into segments: the whole film from the start, so that the
// player knows the full duration and can seek anywhere before anything is converted.
class SegmentLayout {
public:
    SegmentLayout() = default;
    // Segments of at least `target` seconds that start at keyframes (for copied video: a
    // segment can only start where the picture can be decoded from).
    static SegmentLayout FromKeyframes(const std::vector<double> &keyframes, double end, double target);
    // Segments of `length` seconds from `start` to `end` (for encoded video, which gets a
    // keyframe at every border).
    static SegmentLayout Even(double start, double end, double length);

    const std::vector<Segment> &Segments() const { return segments_; }
    int Count() const { return static_cast<int>(segments_.size()); }
    const Segment &At(int index) const { return segments_[static_cast<std::size_t>(index)]; }
    // The segment holding time `t` (the first or last one outside the film).
    int IndexAt(double t) const;

private:
    std::vector<Segment> segments_;
};

// A VOD media playlist of every segment; segment i is `<prefix><i><extension>`.
std::string MediaPlaylist(const SegmentLayout &layout, const std::string &prefix, const std::string &extension);

struct Rendition {
    std::string name;
    std::string language; // BCP 47 or empty
    std::string uri;
    bool isDefault = false;
};

// The playlist of a stream that grows while it is made: the segments so far, `lengths`
// seconds each, and its end once `ended`.
std::string GrowingPlaylist(const std::vector<double> &lengths, const std::string &prefix, const std::string &extension,
                            bool ended);

// The multivariant playlist: one video stream (with sound in it when `sound` and no `audio`
// renditions are listed), its audio tracks and its subtitle tracks.
std::string MasterPlaylist(const std::string &videoUri, bool sound, const std::vector<Rendition> &audio,
                           const std::vector<Rendition> &subtitles);

} // namespace tnsvc
