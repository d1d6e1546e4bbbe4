// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "mediainfo.h"

#include <string>
#include <vector>

namespace tnsvc {

// What the player page's engine decodes by itself (the browser engine of Qt WebEngine 6.4).
// A test plays a small file of each kind in the real engine and compares with these.
bool EngineDecodesContainer(const std::string &container);
bool EngineDecodesVideo(const StreamInfo &video);
bool EngineDecodesAudio(const StreamInfo &audio);

// How the page plays a file:
enum class Delivery {
    Direct,    // the file itself, through the media proxy or the torrent stream
    Converted, // a stream playlist of segments this service makes from the file
    None,      // nothing can be played
};

enum class TrackAction { Copy, Convert };

struct AudioChoice {
    int stream = 0;
    TrackAction action = TrackAction::Copy;
    std::string label; // for the track menu: language, title, codec
    std::string language; // BCP 47 where known ("zh", "en"), else empty
    bool isDefault = false;
};

// Which Chinese a subtitle track is in, as far as its tags, title or text tell.
enum class ChineseScript { None, Simplified, Traditional, Unspecified };

struct SubtitleChoice {
    int stream = 0;
    std::string label;
    std::string language;
    bool available = true; // false for picture subtitles, which are listed only
    bool chinese = false;
    ChineseScript script = ChineseScript::None; // which Chinese, when `chinese`
    bool flaggedDefault = false; // the file marks it as default
    bool isDefault = false;      // shown when playback starts
};

// Shows the first track in Simplified Chinese, else in Traditional, else in other Chinese,
// else the first one the file marks as default, else none.
void MarkDefaultSubtitle(std::vector<SubtitleChoice> &tracks);
// Makes labels that read alike (two embedded tracks of one language without titles) tell
// themselves apart by a number.
void MakeLabelsDistinct(std::vector<SubtitleChoice> &tracks);

struct PlaybackPlan {
    Delivery delivery = Delivery::None;
    std::string reason; // Delivery::None: why, as a code the page puts in its own words ("no_video")
    int videoStream = -1;
    TrackAction video = TrackAction::Copy;
    // The video is interlaced: it is encoded (never played or copied as it is, which the
    // engine shows combed) and deinterlaced on the way.
    bool deinterlace = false;
    // Segments start at the container's indexed keyframes (the video is copied); otherwise
    // they are even and the encoder puts a keyframe at each border.
    bool keyframeSegments = false;
    // False when the file's duration cannot be told (a stream, a growing file): it is converted
    // once from its start into a stream that grows as it is made, cut every few seconds at a
    // keyframe, with no seeking past what is made and no subtitles.
    bool seekable = true;
    std::vector<AudioChoice> audio;        // every audio stream, in the file's order, one default
    std::vector<SubtitleChoice> subtitles; // every subtitle stream, in the file's order
    // What is done, as a code the page puts in its own words: "direct", "remux" (the streams
    // are copied into segments), "audio" (the sound is converted), "video".
    std::string road;

    bool ConvertsSomething() const;
};

// Chooses how `info` plays: directly when the engine decodes container and codecs, the picture
// is not interlaced, and the file has at most one audio track and no text subtitles inside (the engine can neither switch
// tracks of a plain file nor show its embedded subtitles); otherwise converted, copying every
// stream the engine decodes and a segment stream can carry.
PlaybackPlan DecidePlayback(const MediaInfo &info);

// What the player page may start before the plan is known, from the file's name alone: a
// container that usually plays as it is starts playing, a Matroska file (converted as often as
// not) only loads, anything else waits for the plan. The plan's decision stands: a start it
// does not confirm is dropped.
enum class EarlyStart { None, Load, Play };
EarlyStart GuessEarlyStart(const std::string &fileName);

// Track labels and languages shared with the sidecar subtitles.
std::string LanguageName(const std::string &code); // "中文", "英语", ...; empty when unknown
std::string LanguageTag(const std::string &code);  // "zh", "en", ...; empty when unknown
bool LooksChinese(const std::string &language, const std::string &title);
// What a language tag, a title or a file name's tag says of the Chinese it holds: "chs",
// "zh-CN", "简体" are Simplified, "cht", "zh-TW", "big5", "繁體" Traditional, "chi", "中文"
// unspecified; None when it names no Chinese.
ChineseScript ChineseScriptOf(const std::string &text);
// A subtitle language as its readers write it: "简体中文", "繁體中文", "中文", "English",
// "日本語", ...; empty when unknown.
std::string SubtitleLanguageName(const std::string &code, ChineseScript script);
// The BCP 47 tag of a subtitle language ("zh-Hans", "zh-Hant", "zh", "en", ...).
std::string SubtitleLanguageTag(const std::string &code, ChineseScript script);

} // namespace tnsvc
