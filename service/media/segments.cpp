// SPDX-License-Identifier: GPL-3.0-or-later
#include "segments.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tnsvc {

namespace {

// Cuts a film's time range into segments and writes the HLS playlists that name them. A layout
// comes from keyframe times or from a fixed length, and its durations go to the same playlist
// writer that serves a growing stream, which passes a plain list of lengths instead. The two uses
// differ in the playlist type and in when the end tag is written. The multivariant playlist is
// built separately and ties one video URI to its audio and subtitle renditions through group ids.
std::string Seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// A quoted-string attribute value: double quotes and line breaks cannot stand in one.
std::string Quoted(const std::string &value)
{
    std::string out = "\"";
    for (const char c : value)
        out += (c == '"' || c == '\r' || c == '\n') ? '\'' : c;
    return out + "\"";
}

void AddRendition(std::string &out, const char *type, const char *group, const Rendition &r)
{
    out += std::string("#EXT-X-MEDIA:TYPE=") + type + ",GROUP-ID=\"" + group + "\",NAME=" + Quoted(r.name);
    if (!r.language.empty())
        out += ",LANGUAGE=" + Quoted(r.language);
    // HLS does not allow AUTOSELECT=NO beside DEFAULT=YES, so both come from the one flag.
    out += std::string(",DEFAULT=") + (r.isDefault ? "YES" : "NO") + ",AUTOSELECT=" + (r.isDefault ? "YES" : "NO");
    out += ",URI=" + Quoted(r.uri) + "\n";
}

} // namespace

// Keyframes must be in ascending order. With keyframes 0, 6, 12, an end of 14 and a target of 6,
// the cut at 6 is made, but the one at 12 would leave 2 seconds, less than half the target, so the
// result is 0-6 and 6-14.
SegmentLayout SegmentLayout::FromKeyframes(const std::vector<double> &keyframes, double end, double target)
{
    SegmentLayout layout;
    if (keyframes.empty())
        return layout;
    double start = keyframes.front();
    for (const double k : keyframes) {
        // A short tail is joined to the last segment rather than standing alone.
        if (k - start >= target && end - k >= target / 2) {
            layout.segments_.push_back({start, k - start});
            start = k;
        }
    }
    if (end > start)
        layout.segments_.push_back({start, end - start});
    return layout;
}

SegmentLayout SegmentLayout::Even(double start, double end, double length)
{
    SegmentLayout layout;
    // A remainder of up to a quarter of `length` joins the last segment. With a length of 6, 25
    // seconds give ceil(4.17 - 0.25) = 4 segments, the last 7 seconds long; 26 seconds give 5, the
    // last 2 seconds long.
    const int count = std::max(1, static_cast<int>(std::ceil((end - start) / length - 0.25)));
    for (int i = 0; i < count; ++i) {
        const double from = start + i * length;
        layout.segments_.push_back({from, (i + 1 == count ? end : from + length) - from});
    }
    return layout;
}

int SegmentLayout::IndexAt(double t) const
{
    // Finds the first segment that starts after `t`; the one before it holds `t`. With starts 0,
    // 6, 12, a time of 6 gives index 1, so a border belongs to the later segment.
    const auto it = std::upper_bound(segments_.begin(), segments_.end(), t,
                                     [](double time, const Segment &s) { return time < s.start; });
    // An empty layout also ends here, so a result of 0 does not prove that a segment exists.
    if (it == segments_.begin())
        return 0;
    return static_cast<int>(it - segments_.begin()) - 1;
}

namespace {

std::string Playlist(const char *type, const std::vector<double> &lengths, const std::string &prefix,
                     const std::string &extension, bool ended)
{
    double longest = 1;
    for (const double length : lengths)
        longest = std::max(longest, length);
    std::string out = std::string("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-PLAYLIST-TYPE:") + type + "\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    out += "#EXT-X-TARGETDURATION:" + std::to_string(static_cast<int>(std::ceil(longest))) + "\n";
    out += "#EXT-X-MEDIA-SEQUENCE:0\n";
    for (std::size_t i = 0; i < lengths.size(); ++i)
        out += "#EXTINF:" + Seconds(lengths[i]) + ",\n" + prefix + std::to_string(i) + extension + "\n";
    // Without this tag a player keeps reloading the playlist for more segments.
    if (ended)
        out += "#EXT-X-ENDLIST\n";
    return out;
}

} // namespace

std::string MediaPlaylist(const SegmentLayout &layout, const std::string &prefix, const std::string &extension)
{
    std::vector<double> lengths;
    for (const Segment &s : layout.Segments())
        lengths.push_back(s.duration);
    return Playlist("VOD", lengths, prefix, extension, true);
}

std::string GrowingPlaylist(const std::vector<double> &lengths, const std::string &prefix, const std::string &extension,
                            bool ended)
{
    return Playlist("EVENT", lengths, prefix, extension, ended);
}

std::string MasterPlaylist(const std::string &videoUri, bool sound, const std::vector<Rendition> &audio,
                           const std::vector<Rendition> &subtitles)
{
    std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    for (const Rendition &r : audio)
        AddRendition(out, "AUDIO", "audio", r);
    for (const Rendition &r : subtitles)
        AddRendition(out, "SUBTITLES", "subs", r);
    // The codecs the converted segments carry: H.264 High and AAC-LC.
    out += "#EXT-X-STREAM-INF:BANDWIDTH=5000000,CODECS=\"avc1.640028";
    // CODECS has to cover the renditions too, so AAC is listed for separate audio tracks even when
    // the video stream has no sound.
    out += (sound || !audio.empty()) ? ",mp4a.40.2\"" : "\"";
    if (!audio.empty())
        out += ",AUDIO=\"audio\"";
    if (!subtitles.empty())
        out += ",SUBTITLES=\"subs\"";
    out += "\n" + videoUri + "\n";
    return out;
}

} // namespace tnsvc
