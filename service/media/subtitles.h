// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "playbackplan.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tnsvc {

struct Cue {
    double start = 0; // seconds
    double end = 0;
    std::string text; // WebVTT cue payload (may hold <i>, <b>, line breaks)
};

// The cues of a WebVTT document; blocks without a timing line are skipped.
std::vector<Cue> ParseWebVtt(const std::string &text);
// A whole WebVTT document of `cues`.
std::string WebVttDocument(const std::vector<Cue> &cues);
// A WebVTT segment of a segment stream: the cues that show during [from, to), with the
// mapping of their times (file time) onto the stream's MPEG-TS clock.
std::string WebVttSegment(const std::vector<Cue> &cues, double from, double to, double timeOffset);
// Adds `cue` unless the same cue is there already; keeps the list in start order.
void MergeCue(std::vector<Cue> &cues, Cue cue);

// The text of a subtitle file as UTF-8: byte-order marks, UTF-16 without one, UTF-8, and the
// legacy encodings of Chinese (GBK/GB18030, Big5) and others as guessed from the bytes.
// Nothing when no encoding turns the bytes into clean text.
std::optional<std::string> DecodeSubtitleText(const std::string &bytes);

// Turns a subtitle file (SubRip, ASS/SSA or WebVTT, as UTF-8) into cues with the converter
// `ffmpeg`, which reads it from a pipe with a subtitle demuxer and may open nothing else.
// Nothing for a text with a line longer than kLongestSubtitleLine (no subtitle has one; the
// converter would take seconds over it), or when `cancelled` turns true first.
inline constexpr std::size_t kLongestSubtitleLine = 16 * 1024;
std::optional<std::vector<Cue>> SubtitleTextToCues(const std::string &ffmpeg, const std::string &utf8Text,
                                                   const std::function<bool()> &cancelled = {});

// A subtitle file beside the video (an address next to it, a file of the same torrent).
struct SubtitleSource {
    std::string fileName;
    std::string label;
    std::string language; // BCP 47 or empty
    bool chinese = false;
    ChineseScript script = ChineseScript::None;
    std::vector<Cue> cues; // times from the start of the film
    // An ASS/SSA file's script (or a SubRip file's text with colours) as it is, for the page's
    // styled renderer.
    std::string styled;
};
// Labels a sidecar from its name ("film.chs.srt", "film.English.ass") and its text: the
// language as its readers write it and where it comes from, "简体中文 (外挂 film.chs.srt)".
SubtitleSource DescribeSidecar(const std::string &fileName, const std::string &videoName, std::vector<Cue> cues);

// Subtitle file extensions looked for beside a video, in the order tried.
const std::vector<std::string> &SidecarExtensions();
// The tags releases put between a video's base name and a subtitle extension
// ("film.chs.srt", "film.zh-CN.ass"), tried beside a web link; the first is none, the only one
// tried with every subtitle extension (a tagged name is tried as .srt and .ass, which nearly
// all releases use).
const std::vector<std::string> &SidecarTags();
// True when `candidate` is a subtitle file for `videoName`: the same base name, optionally
// followed by ".<language or label>", and a subtitle extension.
bool IsSidecarOf(const std::string &candidate, const std::string &videoName);

} // namespace tnsvc
