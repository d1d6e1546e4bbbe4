// SPDX-License-Identifier: GPL-3.0-or-later
#include "subtitles.h"

#include "childprocess.h"
#include "inputformats.h"
#include "playbackplan.h"
#include "textutil.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string_view>

namespace tnsvc {

namespace {

// "hh:mm:ss.mmm" or "mm:ss.mmm"; -1 when it is not a time.
double ParseTime(const std::string &text)
{
    int h = 0, m = 0, s = 0, ms = 0;
    char tail = 0;
    // The extra %c catches trailing characters: a result of 5 means something follows the time,
    // and the text is refused.
    if (std::sscanf(text.c_str(), "%d:%d:%d.%d%c", &h, &m, &s, &ms, &tail) == 4)
        return h * 3600.0 + m * 60.0 + s + ms / 1000.0;
    // "01:02.500" stops the first pattern after two numbers. This one then overwrites m, s and ms
    // and gives 62.5.
    if (std::sscanf(text.c_str(), "%d:%d.%d%c", &m, &s, &ms, &tail) == 3)
        return m * 60.0 + s + ms / 1000.0;
    return -1;
}

std::string FormatTime(double seconds)
{
    // Whole milliseconds are fixed before the split, so 59.9996 carries over to 00:01:00.000.
    // Negative times become zero.
    const long long total = std::llround(std::max(0.0, seconds) * 1000);
    char text[32];
    std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld.%03lld", total / 3600000, total / 60000 % 60,
                  total / 1000 % 60, total % 1000);
    return text;
}

// A cue's text may not hold "-->": a reader takes such a line for the timing of a new cue
// and loses this one and what follows.
std::string CueText(const std::string &text)
{
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find("-->"); at != std::string::npos; at = text.find("-->", from)) {
        out.append(text, from, at - from).append("--&gt;");
        from = at + 3;
    }
    return out.append(text, from);
}

std::string CueBlock(const Cue &c)
{
    // The empty line at the end is what closes a cue for a reader.
    return FormatTime(c.start) + " --> " + FormatTime(c.end) + "\n" + CueText(c.text) + "\n\n";
}

bool HasLongLine(const std::string &text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Length is in bytes, not characters, and a last line without a newline is measured as
        // well.
        const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
        if (length > kLongestSubtitleLine)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> Convert(const std::string &bytes, const char *from)
{
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // The whole text is converted in a single iconv call, so the buffer must hold the largest
    // result up front: four UTF-8 bytes for each input byte. A full buffer would count as a failed
    // conversion.
    std::string out(bytes.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(bytes.data());
    std::size_t inLeft = bytes.size();
    char *outPtr = out.data();
    std::size_t outLeft = out.size();
    const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // iconv reports -1 for an invalid or truncated sequence, so one bad byte rejects the encoding
    // as a whole. That is what lets DecodeSubtitleText try several in turn.
    if (rc == static_cast<std::size_t>(-1) || inLeft != 0)
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

bool CleanText(const std::string &utf8)
{
    // U+FFFD in the result means the bytes were not what the encoding says.
    return IsValidUtf8(utf8) && utf8.find("\xEF\xBF\xBD") == std::string::npos;
}

std::string GuessEncoding(const std::string &bytes)
{
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0)
        return {};
    // The detector settles on a charset only once it is told that the data has ended, so this must
    // come before the name is read.
    uchardet_data_end(detector.get());
    const char *name = uchardet_get_charset(detector.get());
    // The name is copied into the returned string before the detector that holds it is deleted. An
    // empty result means no guess.
    return name ? name : "";
}

std::string WithoutBom(std::string text)
{
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    return text;
}

// UTF-16 without a byte-order mark shows as a zero in every other byte of ASCII text.
const char *Utf16Without(const std::string &bytes)
{
    std::size_t evenZeros = 0, oddZeros = 0;
    // Rounded down to an even count, so that bytes[i + 1] below stays inside the text.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 4096) & ~std::size_t(1);
    for (std::size_t i = 0; i < n; i += 2) {
        evenZeros += bytes[i] == '\0';
        oddZeros += bytes[i + 1] == '\0';
    }
    // n / 2 is the number of byte pairs: over a third of them must have a zero second byte and
    // under a tenth a zero first byte. "ABCD" in little-endian has 8 bytes and 4 pairs, with 4 odd
    // zeros (12 > 4) and no even ones (0 < 4).
    if (n >= 8 && oddZeros * 3 > n / 2 && evenZeros * 10 < n / 2)
        return "UTF-16LE";
    if (n >= 8 && evenZeros * 3 > n / 2 && oddZeros * 10 < n / 2)
        return "UTF-16BE";
    return nullptr;
}

std::string Lower(std::string s) { return AsciiLower(s); }

std::string BaseName(const std::string &name)
{
    // Only the last extension goes: "film.chs.srt" gives "film.chs", which still carries the tag.
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Share of CJK ideographs among the letters of a text.
bool MostlyChinese(const std::vector<Cue> &cues)
{
    std::size_t han = 0, letters = 0;
    for (const Cue &c : cues) {
        const std::string &t = c.text;
        for (std::size_t i = 0; i < t.size();) {
            const auto b = static_cast<unsigned char>(t[i]);
            if (b < 0x80) {
                letters += std::isalpha(b) ? 1 : 0;
                ++i;
            } else if ((b & 0xF0) == 0xE0 && i + 2 < t.size()) {
                // Joins the payload bits of a three-byte UTF-8 sequence: E8 BF 99 gives 0x8FD9,
                // which is inside the ideograph range tested next.
                const unsigned cp = ((b & 0x0F) << 12) | ((t[i + 1] & 0x3F) << 6) | (t[i + 2] & 0x3F);
                han += (cp >= 0x4E00 && cp <= 0x9FFF) ? 1 : 0;
                // Every three-byte character counts as a letter, kana and full-width punctuation
                // included. Two-byte and four-byte characters count for nothing, their bytes being
                // stepped over one at a time.
                letters += 1;
                i += 3;
            } else {
                ++i;
            }
        }
    }
    // A third is enough, so bilingual cues still pass: "OK 你好" has 2 ideographs among 4 letters,
    // and 6 >= 4.
    return letters > 0 && han * 3 >= letters;
}

// Which Chinese a text is written in, from common characters that differ between the two.
ChineseScript ScriptOfText(const std::vector<Cue> &cues)
{
    static const std::array<std::pair<std::string_view, std::string_view>, 24> pairs = {{
        {"这", "這"}, {"个", "個"}, {"们", "們"}, {"说", "說"}, {"来", "來"}, {"时", "時"}, {"会", "會"}, {"对", "對"},
        {"国", "國"}, {"没", "沒"}, {"还", "還"}, {"为", "為"}, {"过", "過"}, {"么", "麼"}, {"见", "見"}, {"后", "後"},
        {"开", "開"}, {"关", "關"}, {"问", "問"}, {"让", "讓"}, {"话", "話"}, {"吗", "嗎"}, {"谁", "誰"}, {"样", "樣"},
    }};
    std::size_t simplified = 0, traditional = 0;
    for (const Cue &c : cues) {
        for (const auto &[sc, tc] : pairs) {
            for (std::size_t at = c.text.find(sc); at != std::string::npos; at = c.text.find(sc, at + sc.size()))
                ++simplified;
            for (std::size_t at = c.text.find(tc); at != std::string::npos; at = c.text.find(tc, at + tc.size()))
                ++traditional;
        }
    }
    // One side needs more than twice the hits of the other: 5 against 2 decides, 4 against 2 does
    // not. A text with none of these characters stays Unspecified.
    if (simplified > traditional * 2)
        return ChineseScript::Simplified;
    if (traditional > simplified * 2)
        return ChineseScript::Traditional;
    return ChineseScript::Unspecified;
}

} // namespace

std::vector<Cue> ParseWebVtt(const std::string &text)
{
    std::vector<Cue> cues;
    std::istringstream in(text);
    std::string line;
    Cue current;
    bool inCue = false;
    // Closes the cue being read, if there is one, and resets the state. Line ends are added after
    // each text line, so the last one is taken off here.
    auto finish = [&] {
        if (inCue) {
            while (!current.text.empty() && current.text.back() == '\n')
                current.text.pop_back();
            cues.push_back(current);
        }
        inCue = false;
        current = Cue{};
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty()) {
            finish();
            continue;
        }
        const auto arrow = line.find("-->");
        // Outside a cue only a line with an arrow matters, so the WEBVTT header and cue
        // identifiers fall through unused. Inside a cue, an arrow is ordinary text.
        if (!inCue && arrow != std::string::npos) {
            std::istringstream timing(line);
            std::string from, sep, to;
            // Only the first three words are read, so cue settings after the end time are dropped.
            timing >> from >> sep >> to;
            current.start = ParseTime(from);
            current.end = ParseTime(to);
            // With an unreadable time or an end before the start no cue is opened, and the text
            // lines that follow are skipped.
            inCue = current.start >= 0 && current.end >= current.start;
            continue;
        }
        if (inCue)
            current.text += line + "\n";
    }
    // The last cue may have no empty line after it, so it is closed here.
    finish();
    // Stable, so that cues starting together keep their order in the file. MergeCue's binary
    // search relies on a list sorted by start.
    std::stable_sort(cues.begin(), cues.end(), [](const Cue &a, const Cue &b) { return a.start < b.start; });
    return cues;
}

std::string WebVttDocument(const std::vector<Cue> &cues)
{
    std::string out = "WEBVTT\n\n";
    for (const Cue &c : cues)
        out += CueBlock(c);
    return out;
}

std::string WebVttSegment(const std::vector<Cue> &cues, double from, double to, double timeOffset)
{
    // MPEG-TS timestamps run at 90000 ticks a second, so an offset of 1.4 seconds is written as
    // 126000. The map ties cue time zero to that tick, and the cue times themselves stay
    // unshifted.
    std::string out = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:" + std::to_string(std::llround(timeOffset * 90000))
        + ",LOCAL:00:00:00.000\n\n";
    for (const Cue &c : cues)
        if (c.end > from && c.start < to)
            out += CueBlock(c);
    return out;
}

void MergeCue(std::vector<Cue> &cues, Cue cue)
{
    // `cues` must already be sorted by start; inserting at this position keeps it so.
    const auto at = std::lower_bound(cues.begin(), cues.end(), cue.start,
                                     [](const Cue &c, double start) { return c.start < start; });
    // Looks through cues starting within half a millisecond, the rounding step of the written
    // times. Equal text there makes the new cue a duplicate, even if its end differs.
    for (auto it = at; it != cues.end() && std::abs(it->start - cue.start) < 0.0005; ++it)
        if (it->text == cue.text)
            return;
    cues.insert(at, std::move(cue));
}

std::optional<std::string> DecodeSubtitleText(const std::string &bytes)
{
    const char *forced = nullptr;
    if (bytes.rfind("\xFF\xFE", 0) == 0)
        forced = "UTF-16LE";
    else if (bytes.rfind("\xFE\xFF", 0) == 0)
        forced = "UTF-16BE";
    else
        forced = Utf16Without(bytes);
    if (forced) {
        // The two bytes of a byte-order mark are cut off before converting; text recognised by its
        // zeros alone has none to cut.
        auto text = Convert(bytes.substr(bytes.rfind("\xFF\xFE", 0) == 0 || bytes.rfind("\xFE\xFF", 0) == 0 ? 2 : 0),
                            forced);
        if (text && CleanText(*text))
            return WithoutBom(*text);
        // Text taken for UTF-16 is not tried in any other encoding.
        return std::nullopt;
    }
    // Tested before any guessing, so plain ASCII and valid UTF-8 never reach the detector.
    if (IsValidUtf8(bytes))
        return WithoutBom(bytes);
    // Chinese releases mostly use GB18030 (a superset of GBK) or Big5; those are tried first
    // unless the guess names another multi-byte encoding of East Asia. A single-byte encoding
    // turns any bytes into some text, so a guess of one comes last.
    std::vector<std::string> tries;
    const std::string guess = AsciiLower(GuessEncoding(bytes));
    const bool eastAsian = guess.find("gb") != std::string::npos || guess.find("big5") != std::string::npos
        || guess.find("euc") != std::string::npos || guess.find("shift") != std::string::npos
        || guess.find("uhc") != std::string::npos || guess.find("iso-2022") != std::string::npos;
    if (eastAsian)
        tries.push_back(guess);
    tries.push_back("GB18030");
    tries.push_back("BIG5");
    // A guess of ascii or utf-8 is pointless here, as the bytes have already failed the UTF-8
    // test. A guess of "windows-1252" gives the order GB18030, BIG5, windows-1252.
    if (!guess.empty() && !eastAsian && guess != "ascii" && guess != "utf-8")
        tries.push_back(guess);
    for (const std::string &encoding : tries) {
        auto text = Convert(bytes, encoding.c_str());
        // The first encoding that converts without error or replacement character wins, so the
        // order of `tries` decides between several that would fit.
        if (text && CleanText(*text))
            return text;
    }
    return std::nullopt;
}

std::optional<std::vector<Cue>> SubtitleTextToCues(const std::string &ffmpeg, const std::string &utf8Text,
                                                   const std::function<bool()> &cancelled)
{
    // Checked before the converter is started, so such a text costs no process.
    if (HasLongLine(utf8Text))
        return std::nullopt;
    // The text goes in through standard input and the cues come back through standard output. With
    // only the pipe protocol allowed, ffmpeg cannot open files or network addresses that the text
    // names.
    const ProgramResult run = RunProgram({ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error",
                                          "-protocol_whitelist", "pipe", "-format_whitelist", kSubtitleFormats, "-i",
                                          "pipe:0", "-map", "0:s:0", "-c:s", "webvtt", "-f", "webvtt", "pipe:1"},
                                         utf8Text, std::chrono::seconds(10), 32 << 20, cancelled);
    // Any failed or cut-off run gives no result at all, never part of the cues. A run that
    // succeeds without cues gives an empty list instead.
    if (!run.started || run.timedOut || run.cancelled || run.exitStatus != 0)
        return std::nullopt;
    return ParseWebVtt(run.output);
}

const std::vector<std::string> &SidecarExtensions()
{
    static const std::vector<std::string> extensions = {".srt", ".ass", ".ssa", ".vtt"};
    return extensions;
}

const std::vector<std::string> &SidecarTags()
{
    static const std::vector<std::string> tags = {
        "",     "chs",  "cht",  "sc", "tc", "zh", "zh-CN", "zh-TW", "zh-Hans", "zh-Hant", "chi",
        "zho",  "gb",   "big5", "简体", "繁体", "繁體", "简", "繁", "en", "eng", "ja",
    };
    return tags;
}

bool IsSidecarOf(const std::string &candidate, const std::string &videoName)
{
    const std::string c = Lower(candidate);
    const std::string base = Lower(BaseName(videoName));
    const bool subtitle = std::any_of(SidecarExtensions().begin(), SidecarExtensions().end(),
                                      [&](const std::string &ext) { return EndsWithNoCase(c, ext); });
    if (!subtitle || c.rfind(base, 0) != 0)
        return false;
    const std::string rest = BaseName(c).substr(base.size());
    // What follows the video's name must be nothing or begin with a dot: for "film.mkv",
    // "Film.chs.srt" belongs to it and "film2.srt" does not.
    return rest.empty() || rest[0] == '.';
}

SubtitleSource DescribeSidecar(const std::string &fileName, const std::string &videoName, std::vector<Cue> cues)
{
    SubtitleSource s;
    s.fileName = fileName;
    // "film.chs.srt" → "chs"
    std::string tag = BaseName(fileName).substr(std::min(BaseName(fileName).size(), BaseName(videoName).size()));
    if (!tag.empty() && tag[0] == '.')
        tag.erase(0, 1);
    s.script = ChineseScriptOf(tag);
    // The text is consulted only when the tag names neither a Chinese script nor a language, as
    // with an untagged file. The Unspecified set here leads into the next test, which looks for
    // the script.
    if (s.script == ChineseScript::None && LanguageTag(tag).empty() && MostlyChinese(cues))
        s.script = ChineseScript::Unspecified;
    // A tag that says Chinese and no more: the text tells which.
    if (s.script == ChineseScript::Unspecified)
        s.script = ScriptOfText(cues);
    s.chinese = s.script != ChineseScript::None;
    s.language = SubtitleLanguageTag(tag, s.script);
    std::string name = SubtitleLanguageName(tag, s.script);
    // The file name tells this one apart from every other track: the file's own and those beside it.
    s.label = (name.empty() ? std::string("外挂字幕") : name) + " (外挂 " + SanitizeUtf8(fileName) + ")";
    // Moved only now, because the script tests above still read the cues.
    s.cues = std::move(cues);
    return s;
}

} // namespace tnsvc
