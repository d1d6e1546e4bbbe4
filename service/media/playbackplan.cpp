// SPDX-License-Identifier: GPL-3.0-or-later
#include "playbackplan.h"

#include "textutil.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tnsvc {

namespace {

// Turns the description of a film into a plan for playing it, and names its tracks for the
// player's page. DecidePlayback picks the main video, lists the audio and subtitle tracks, then
// chooses between handing the file over as it is and converting it, and in a conversion between
// copying and encoding the picture. The container and codec tests feed that choice; the language
// helpers supply labels, tags and the Chinese script by which MarkDefaultSubtitle picks a track.
// Nothing is shared between calls, but the default subtitle must be marked again whenever a
// track's availability changes.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> set)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// The longest stretch without a keyframe that still makes a sensible segment.
constexpr double kLongestKeyframeGap = 15.0;

// The container's index can be trusted to list the keyframes: these formats keep one (MP4's
// sync samples, Matroska's cues, AVI's idx1, ASF's index); elsewhere the demuxer's list holds
// only what it happened to read.
bool KeyframesUsable(const MediaInfo &info)
{
    // The whole string is compared: "mov,mp4,m4a,3gp,3g2,mj2" is a single demuxer name with commas
    // in it, not six names.
    const bool indexed = OneOf(info.container, {"matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2", "avi", "asf"});
    if (!indexed || info.keyframes.empty() || info.duration <= 0)
        return false;
    // A first keyframe more than a second after the start would leave the opening of the film
    // without a place to cut.
    if (info.keyframes.front() > info.startTime + 1.0)
        return false;
    // A single gap above 15 s, or a time that falls back, refuses the whole list, and
    // DecidePlayback then has the picture encoded. Equal times pass.
    for (std::size_t i = 1; i < info.keyframes.size(); ++i)
        if (info.keyframes[i] - info.keyframes[i - 1] > kLongestKeyframeGap || info.keyframes[i] < info.keyframes[i - 1])
            return false;
    // The tail counts as a gap too: with a start of 0 and a duration of 100, a last keyframe at 84
    // leaves 16 s and fails, while one at 85 passes.
    return info.startTime + info.duration - info.keyframes.back() <= kLongestKeyframeGap;
}

// What a segment stream (MPEG-TS played through the page's player library) carries as is.
bool SegmentsCarryVideo(const StreamInfo &v)
{
    // Narrower than EngineDecodesVideo: 10-bit H.264 can be played directly but has to be encoded
    // for segments. yuvj420p is the full-range form of yuv420p.
    return v.codec == "h264" && v.bitDepth <= 8 && OneOf(v.pixelFormat, {"yuv420p", "yuvj420p"});
}

// A codec missing from the table keeps its raw name. "ac3" with six channels becomes "AC3 5.1";
// stereo and other unlisted counts get no suffix.
std::string CodecLabel(const StreamInfo &a)
{
    std::string codec = a.codec;
    static const std::array<std::pair<std::string_view, std::string_view>, 8> names = {{
        {"ac3", "AC3"}, {"eac3", "E-AC3"}, {"dts", "DTS"}, {"truehd", "TrueHD"}, {"aac", "AAC"},
        {"mp3", "MP3"}, {"flac", "FLAC"}, {"opus", "Opus"},
    }};
    for (const auto &[name, label] : names)
        if (codec == name)
            codec = label;
    if (a.channels == 6)
        codec += " 5.1";
    else if (a.channels == 8)
        codec += " 7.1";
    else if (a.channels == 1)
        codec += " 单声道";
    return codec;
}

// Joins language, title and detail: "eng", "Commentary" and "AAC" give "英语 · Commentary (AAC)". A
// title equal to the language name is not repeated, and `fallback` is used only when both are
// empty.
std::string TrackLabel(const StreamInfo &s, const std::string &fallback, const std::string &detail)
{
    std::string label = LanguageName(s.language);
    const std::string title = SanitizeUtf8(s.title);
    if (!title.empty() && title != label)
        label += label.empty() ? title : " · " + title;
    if (label.empty())
        label = fallback;
    if (!detail.empty())
        label += " (" + detail + ")";
    return label;
}

} // namespace

bool EngineDecodesContainer(const std::string &container)
{
    return OneOf(container, {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"});
}

// A codec not named here, HEVC for instance, sends the film to conversion. The depth limit does
// not apply to VP8.
bool EngineDecodesVideo(const StreamInfo &v)
{
    if (v.codec == "h264" || v.codec == "vp9" || v.codec == "av1")
        return v.bitDepth <= 10;
    return v.codec == "vp8";
}

bool EngineDecodesAudio(const StreamInfo &a)
{
    // AC3 and DTS are not in the list, so a film whose only sound is one of them is converted even
    // if its picture would play as it is.
    return OneOf(a.codec, {"aac", "mp3", "opus", "vorbis", "flac", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le",
                           "pcm_u8"});
}

bool PlaybackPlan::ConvertsSomething() const
{
    if (video == TrackAction::Convert)
        return true;
    return std::any_of(audio.begin(), audio.end(), [](const AudioChoice &a) { return a.action == TrackAction::Convert; });
}

PlaybackPlan DecidePlayback(const MediaInfo &info)
{
    PlaybackPlan plan;
    const StreamInfo *video = info.MainVideo();
    // Without a picture nothing else is decided: the plan goes back with `reason` set and no
    // tracks listed.
    if (!video) {
        plan.reason = "no_video";
        return plan;
    }
    plan.videoStream = video->index;

    const auto audio = info.Streams(StreamKind::Audio);
    // Position 0 stands when no track is flagged, and the first flagged one wins when several are,
    // so a film with sound has exactly one default audio track.
    std::size_t defaultAudio = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (audio[i]->isDefault) {
            defaultAudio = i;
            break;
        }
    }
    for (std::size_t i = 0; i < audio.size(); ++i) {
        AudioChoice a;
        // This is the stream's index in the container, whereas the fallback label counts audio
        // tracks from 1.
        a.stream = audio[i]->index;
        // The sound of a converted film is always encoded, AAC included: the converter's decoder
        // passes over a damaged stretch and the gap is filled with silence, where copied packets
        // would carry the damage to the engine, whose decoder stops the film there for good (the
        // picture's damage, copied or not, it plays through). Where a download is damaged cannot
        // be told ahead (the probe reads its start), and a track cannot change from copied to
        // encoded under a player; encoding a track costs a few per cent of a core.
        a.action = TrackAction::Convert;
        a.language = LanguageTag(audio[i]->language);
        a.label = TrackLabel(*audio[i], "音轨 " + std::to_string(i + 1), CodecLabel(*audio[i]));
        a.isDefault = i == defaultAudio;
        plan.audio.push_back(a);
    }

    // One embedded text subtitle is enough to rule out direct play below; image subtitles do not
    // count.
    bool textInside = false;
    std::size_t number = 0;
    for (const StreamInfo *s : info.Streams(StreamKind::Subtitle)) {
        SubtitleChoice c;
        c.stream = s->index;
        c.available = s->textSubtitle;
        c.chinese = LooksChinese(s->language, s->title);
        if (c.chinese) {
            c.script = ChineseScriptOf(s->language);
            // A language code often tells no script: "chi" gives Unspecified, and a title with "繁"
            // in it then makes the track Traditional.
            if (c.script == ChineseScript::Unspecified || c.script == ChineseScript::None)
                c.script = ChineseScriptOf(s->title);
            // The title may tell nothing either. A track known to be Chinese must not end up with
            // None, or the tag and name below would be taken from the language code, which may be
            // empty.
            if (c.script == ChineseScript::None)
                c.script = ChineseScript::Unspecified;
        }
        c.language = SubtitleLanguageTag(s->language, c.script);
        c.flaggedDefault = s->isDefault;
        c.label = SubtitleLanguageName(s->language, c.script);
        const std::string title = SanitizeUtf8(s->title);
        if (!title.empty() && title != c.label)
            c.label += c.label.empty() ? title : " · " + title;
        if (c.label.empty())
            c.label = "字幕 " + std::to_string(number + 1);
        ++number;
        // Image subtitles stay in the list, with a note that they cannot be shown, but `available`
        // is false and so they never become the default.
        c.label += s->textSubtitle ? " (内嵌)" : " (内嵌，图像字幕，无法显示)";
        textInside = textInside || s->textSubtitle;
        plan.subtitles.push_back(c);
    }
    MarkDefaultSubtitle(plan.subtitles);
    MakeLabelsDistinct(plan.subtitles);

    // Direct play allows one audio track at most: a film with two AAC tracks is converted although
    // either could be decoded.
    const bool audioDirect = audio.empty() || (audio.size() == 1 && EngineDecodesAudio(*audio.front()));
    plan.deinterlace = video->Interlaced();
    if (EngineDecodesContainer(info.container) && EngineDecodesVideo(*video) && !plan.deinterlace && audioDirect
        && !textInside) {
        plan.delivery = Delivery::Direct;
        plan.road = "direct";
        return plan;
    }
    plan.delivery = Delivery::Converted;
    // A duration of 0 or less means the length is unknown, and the film then cannot be sought in.
    plan.seekable = info.duration > 0;
    const bool carried = SegmentsCarryVideo(*video) && !plan.deinterlace;
    // All three conditions are needed to cut a film of known length without encoding. 8-bit H.264
    // in Matroska with close keyframes is copied; the same stream in a container outside the
    // trusted ones is encoded.
    plan.keyframeSegments = plan.seekable && carried && KeyframesUsable(info);
    // A stream of unknown length needs no index: it is cut at the keyframes as they come.
    const bool copyVideo = plan.keyframeSegments || (!plan.seekable && carried);
    plan.video = copyVideo ? TrackAction::Copy : TrackAction::Convert;
    if (!plan.seekable) {
        for (SubtitleChoice &c : plan.subtitles)
            c.available = false;
        // The first marking may have chosen a track that has just become unavailable, so it is
        // done again; with none available, no default remains.
        MarkDefaultSubtitle(plan.subtitles);
    }
    // Every audio track is set to Convert above, so "remux" is reached only by a copied picture
    // without any sound.
    if (plan.video == TrackAction::Convert)
        plan.road = "video";
    else if (plan.ConvertsSomething())
        plan.road = "audio";
    else
        plan.road = "remux";
    return plan;
}

EarlyStart GuessEarlyStart(const std::string &fileName)
{
    // Only the text after the last dot counts, in lower case: "Film.MKV" gives Load, and a name
    // without a dot gives None.
    const auto dot = fileName.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : AsciiLower(fileName.substr(dot + 1));
    if (OneOf(ext, {"mp4", "m4v", "mov", "webm"}))
        return EarlyStart::Play;
    return ext == "mkv" ? EarlyStart::Load : EarlyStart::None;
}

void MarkDefaultSubtitle(std::vector<SubtitleChoice> &tracks)
{
    // Old marks are cleared first, so the function can be called again on the same list and leaves
    // one default at most.
    for (SubtitleChoice &c : tracks)
        c.isDefault = false;
    auto shown = tracks.end();
    // The order is the preference: an available Traditional track is taken only when there is no
    // available Simplified one. The file's own default flag counts only when no Chinese track is
    // available, so a flagged English track loses to an unflagged Chinese one.
    for (const ChineseScript script : {ChineseScript::Simplified, ChineseScript::Traditional, ChineseScript::Unspecified}) {
        shown = std::find_if(tracks.begin(), tracks.end(), [script](const SubtitleChoice &c) {
            return c.available && c.chinese && (c.script == script || (script == ChineseScript::Unspecified && c.script == ChineseScript::None));
        });
        if (shown != tracks.end())
            break;
    }
    if (shown == tracks.end())
        shown = std::find_if(tracks.begin(), tracks.end(), [](const SubtitleChoice &c) { return c.available && c.flaggedDefault; });
    if (shown != tracks.end())
        shown->isDefault = true;
}

void MakeLabelsDistinct(std::vector<SubtitleChoice> &tracks)
{
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // The first track keeps its label and later ones are numbered from 2: three tracks called
        // "中文" become "中文", "中文 2" and "中文 3".
        int same = 1;
        for (std::size_t k = i + 1; k < tracks.size(); ++k)
            if (tracks[k].label == tracks[i].label)
                tracks[k].label += " " + std::to_string(++same);
    }
}

ChineseScript ChineseScriptOf(const std::string &text)
{
    const std::string t = AsciiLower(text);
    const auto has = [&t](std::initializer_list<std::string_view> marks) {
        return std::any_of(marks.begin(), marks.end(), [&t](std::string_view m) { return t.find(m) != std::string::npos; });
    };
    // Whole tags first: "sc", "tc" and "gb" are too short to look for inside other words.
    static const std::array<std::pair<std::string_view, ChineseScript>, 21> tags = {{
        {"chs", ChineseScript::Simplified}, {"sc", ChineseScript::Simplified}, {"gb", ChineseScript::Simplified},
        {"gbk", ChineseScript::Simplified}, {"zh-cn", ChineseScript::Simplified}, {"zh_cn", ChineseScript::Simplified},
        {"zh-hans", ChineseScript::Simplified}, {"zh-sg", ChineseScript::Simplified}, {"cht", ChineseScript::Traditional},
        {"tc", ChineseScript::Traditional}, {"big5", ChineseScript::Traditional}, {"zh-tw", ChineseScript::Traditional},
        {"zh_tw", ChineseScript::Traditional}, {"zh-hk", ChineseScript::Traditional}, {"zh-hant", ChineseScript::Traditional},
        {"zh-mo", ChineseScript::Traditional}, {"zh", ChineseScript::Unspecified}, {"chi", ChineseScript::Unspecified},
        {"zho", ChineseScript::Unspecified}, {"cmn", ChineseScript::Unspecified}, {"yue", ChineseScript::Unspecified},
    }};
    for (const auto &[tag, script] : tags)
        if (t == tag)
            return script;
    // Simplified is looked for first, so a title naming both scripts, such as "简繁", counts as
    // Simplified. Longer tags that miss the table are caught here as well: "zh-Hant-TW" contains
    // "hant" and gives Traditional.
    if (has({"简", "簡", "chs", "simplified", "hans", "zh-cn", "gb2312"}))
        return ChineseScript::Simplified;
    if (has({"繁", "cht", "traditional", "hant", "zh-tw", "zh-hk", "big5"}))
        return ChineseScript::Traditional;
    // These marks tell the language but not the script. LanguageTag adds codes with an unlisted
    // region: "zh-XX" is cut to "zh".
    if (has({"中文", "中字", "国语", "國語", "粤语", "粵語", "chinese"}) || LanguageTag(text) == "zh")
        return ChineseScript::Unspecified;
    return ChineseScript::None;
}

// A known script decides alone and `code` is not read. With None the code is looked up, and an
// unlisted language gives an empty string, which DecidePlayback fills with the title or a number.
std::string SubtitleLanguageName(const std::string &code, ChineseScript script)
{
    switch (script) {
    case ChineseScript::Simplified:
        return "简体中文";
    case ChineseScript::Traditional:
        return "繁體中文";
    case ChineseScript::Unspecified:
        return "中文";
    case ChineseScript::None:
        break;
    }
    static const std::array<std::pair<std::string_view, std::string_view>, 10> names = {{
        {"zh", "中文"}, {"en", "English"}, {"ja", "日本語"}, {"ko", "한국어"}, {"fr", "Français"}, {"de", "Deutsch"},
        {"es", "Español"}, {"ru", "Русский"}, {"it", "Italiano"}, {"th", "ไทย"},
    }};
    const std::string tag = LanguageTag(code);
    for (const auto &[key, name] : names)
        if (tag == key)
            return std::string(name);
    return {};
}

// Follows the same rule as SubtitleLanguageName, so a track's tag and name agree on the script.
std::string SubtitleLanguageTag(const std::string &code, ChineseScript script)
{
    switch (script) {
    case ChineseScript::Simplified:
        return "zh-Hans";
    case ChineseScript::Traditional:
        return "zh-Hant";
    case ChineseScript::Unspecified:
        return "zh";
    case ChineseScript::None:
        break;
    }
    return LanguageTag(code);
}

std::string LanguageTag(const std::string &code)
{
    const std::string c = AsciiLower(code);
    static const std::array<std::pair<std::string_view, std::string_view>, 26> tags = {{
        {"chi", "zh"}, {"zho", "zh"}, {"zh", "zh"}, {"chs", "zh"}, {"cht", "zh"}, {"cmn", "zh"}, {"yue", "zh"},
        {"eng", "en"}, {"en", "en"}, {"jpn", "ja"}, {"ja", "ja"}, {"kor", "ko"}, {"ko", "ko"}, {"fre", "fr"},
        {"fra", "fr"}, {"fr", "fr"}, {"ger", "de"}, {"deu", "de"}, {"de", "de"}, {"spa", "es"}, {"es", "es"},
        {"rus", "ru"}, {"ru", "ru"}, {"ita", "it"}, {"it", "it"}, {"tha", "th"},
    }};
    // Region and script are cut off: "en-US" and "en_GB" both become "en". Without a separator
    // find_first_of returns npos and substr keeps the whole code. A language outside the table,
    // such as "pt-BR", gives an empty string.
    const std::string base = c.substr(0, c.find_first_of("-_"));
    for (const auto &[key, tag] : tags)
        if (base == key)
            return std::string(tag);
    return {};
}

// Gives the names in Chinese, for the audio labels, where SubtitleLanguageName gives each
// language's own name. An unlisted code gives an empty string, which TrackLabel handles.
std::string LanguageName(const std::string &code)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 10> names = {{
        {"zh", "中文"}, {"en", "英语"}, {"ja", "日语"}, {"ko", "韩语"}, {"fr", "法语"}, {"de", "德语"},
        {"es", "西班牙语"}, {"ru", "俄语"}, {"it", "意大利语"}, {"th", "泰语"},
    }};
    const std::string tag = LanguageTag(code);
    for (const auto &[key, name] : names)
        if (tag == key)
            return std::string(name);
    return {};
}

bool LooksChinese(const std::string &language, const std::string &title)
{
    if (LanguageTag(language) == "zh")
        return true;
    // The title helps when the language is missing or wrong: "und" with the title "简中" counts as
    // Chinese, and ChineseScriptOf then reads Simplified from the same title.
    const std::string t = AsciiLower(title);
    for (std::string_view mark : {"中文", "中字", "简体", "繁体", "简中", "繁中", "国语", "粤语", "chinese", "chs", "cht"})
        if (t.find(mark) != std::string::npos)
            return true;
    return false;
}

} // namespace tnsvc
