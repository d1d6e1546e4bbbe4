// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tnsvc {

enum class StreamKind { Video, Audio, Subtitle, Picture, Attachment, Other };

// One stream of a media file, as the demuxer describes it.
struct StreamInfo {
    int index = 0;
    StreamKind kind = StreamKind::Other;
    std::string codec;   // FFmpeg's codec name: "h264", "hevc", "ac3", "subrip", ...
    std::string profile; // "High", "Main 10", "LC", ... (may be empty)
    bool isDefault = false;
    std::string language; // as tagged ("chi", "eng", "zh", ...), may be empty
    std::string title;
    // video
    int width = 0;
    int height = 0;
    int bitDepth = 0;
    std::string pixelFormat;
    double fps = 0;
    bool reordered = false; // frames come out of order (B-frames)
    // The stream says its pictures are made of two fields (interlaced TV), in this order:
    // "tt", "bb", "tb", "bt"; "progressive" when it says they are not; empty when it says nothing.
    std::string fieldOrder;
    // What the first pictures look like to the interlace detector, for a stream that does not
    // say it is interlaced (all 0 when they were not looked at): how many looked combed, top
    // or bottom field first, how many whole, how many it could not tell.
    struct FieldCounts {
        int tff = 0;
        int bff = 0;
        int progressive = 0;
        int undetermined = 0;
    } seenFields;
    int rotation = 0; // degrees clockwise the picture is turned to be shown upright (0, 90, 180, 270)
    bool FlaggedInterlaced() const { return !fieldOrder.empty() && fieldOrder != "progressive"; }
    // The pictures look combed whatever the stream says: most of those looked at, nearly all
    // in the same field order. Fine detail that moves fools the detector now and then, in
    // both orders; two fields of different moments do it in every picture, in one.
    bool LooksInterlaced() const;
    bool Interlaced() const { return FlaggedInterlaced() || LooksInterlaced(); }
    bool BottomFieldFirst() const;
    // audio
    int channels = 0;
    int sampleRate = 0;
    // subtitle: text (converted to WebVTT) rather than pictures
    bool textSubtitle = false;
    // attachment: a file the container carries (Matroska), as it names it
    std::string mimeType;
    std::string fileName;
    std::int64_t bytes = 0;
};

struct MediaInfo {
    std::string container; // FFmpeg's format name: "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2", "avi", ...
    double duration = -1;  // seconds; -1 when unknown
    double startTime = 0;  // timestamp of the first frame, seconds
    bool seeksByPts = false; // the demuxer seeks by presentation time
    std::vector<StreamInfo> streams;
    // Keyframe times (seconds) of the main video stream from the container's own index;
    // empty when the container has none.
    std::vector<double> keyframes;

    // The video stream the player shows: the default one, else the first (pictures such as
    // cover art do not count). Nothing for a file without video.
    const StreamInfo *MainVideo() const;
    std::vector<const StreamInfo *> Streams(StreamKind kind) const;
    // The fonts the file carries for its subtitles (attachments of a font type or a font's
    // name), in the file's order: at most kMostFonts, none larger than kLargestFont, and no more
    // than kAllFontBytes together; the others are left out.
    static constexpr std::size_t kMostFonts = 40;
    static constexpr std::int64_t kLargestFont = 32 << 20;
    static constexpr std::int64_t kAllFontBytes = 96 << 20;
    std::vector<const StreamInfo *> Fonts() const;
};

// Reads what tarnview-mediaprobe prints. Nothing when the text is not such a description.
std::optional<MediaInfo> ParseProbeOutput(const std::string &text);

struct ProbeResult {
    std::optional<MediaInfo> info;
    std::string error; // why there is none
    bool playlist = false; // the source is a playlist or manifest of other addresses, not a film
    bool cancelled = false; // its asker went away first
    // The same as a code for the page: "truncated" (a known format that ends too early),
    // "unsupported" (no format the probe knows), "unreadable" (anything else).
    std::string code;
};

struct ProbeOptions {
    std::function<bool()> cancelled; // the asker went away: the probe ends at once
    std::string headers;             // header lines ("Name: value\r\n") sent with its requests
    std::int64_t maxBytes = 64 << 20; // read no more than this of the source
    int maxStreams = 100;             // a file with more streams is not described
    // Longer than the usual deadline for a source that may wait for its data; 0: the usual one.
    std::chrono::milliseconds deadline{0};
};

// The bytes of attachment `stream` of the media at `url`, read with the probe helper as
// ProbeMedia reads (the same protocols, formats and budget), at most MediaInfo::kLargestFont.
// Nothing when the stream is no such attachment or the source cannot be read by the deadline.
std::optional<std::string> ReadAttachment(const std::string &probeProgram, const std::string &url, int stream,
                                          std::chrono::milliseconds deadline, const ProbeOptions &options = {});

// Describes the media at `url` (an http address of this service) with the probe helper
// `probeProgram`, which may read only over http/tcp and only plain containers. Gives up at
// the deadline.
ProbeResult ProbeMedia(const std::string &probeProgram, const std::string &url, std::chrono::milliseconds deadline,
                       const ProbeOptions &options = {});

} // namespace tnsvc
