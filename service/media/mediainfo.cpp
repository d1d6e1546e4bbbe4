// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediainfo.h"

#include "childprocess.h"
#include "inputformats.h"
#include "textutil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace tnsvc {

namespace {

// Runs the probe helper as a child process and turns its line-based text into a MediaInfo.
// ProbeMedia starts it, sorts its exit into a result and hands good output to ParseProbeOutput,
// which splits lines into key=value fields and reads them through Number, Integer and Text.
// ReadAttachment runs the same helper for the raw bytes of one attachment. The MediaInfo and
// StreamInfo methods answer from the parsed data alone; the pointers they return lead into streams
// and hold only while that vector is unchanged.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decodes %XX in one pass: "%41" becomes "A", and "%2541" becomes "%41" because the result is not
// read again. A % without two hex digits after it is kept as it stands.
std::string Unescaped(const std::string &value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const int hi = value[i] == '%' && i + 2 < value.size() ? HexDigit(value[i + 1]) : -1;
        const int lo = hi >= 0 ? HexDigit(value[i + 2]) : -1;
        if (lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

using Fields = std::map<std::string, std::string>;

// Words are split at white space before decoding, so a value with a space must arrive escaped.
// Only the first = divides a word, a word without one is skipped, and a repeated key keeps its
// last value.
Fields FieldsOf(std::istringstream &words)
{
    Fields fields;
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = Unescaped(word.substr(eq + 1));
    }
    return fields;
}

double Number(const Fields &f, const std::string &key, double fallback = 0)
{
    const auto it = f.find(key);
    if (it == f.end() || it->second.empty())
        return fallback;
    char *end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    // The whole value must parse: "12x" stops strtod at the x and yields the fallback, not 12.
    return end && *end == '\0' ? v : fallback;
}

// Drops any fraction; a missing or malformed value counts as 0.
int Integer(const Fields &f, const std::string &key) { return static_cast<int>(Number(f, key)); }

std::string Text(const Fields &f, const std::string &key)
{
    const auto it = f.find(key);
    return it == f.end() ? std::string() : it->second;
}

StreamKind KindOf(const std::string &kind)
{
    if (kind == "video")
        return StreamKind::Video;
    if (kind == "audio")
        return StreamKind::Audio;
    if (kind == "subtitle")
        return StreamKind::Subtitle;
    if (kind == "picture")
        return StreamKind::Picture;
    if (kind == "attachment")
        return StreamKind::Attachment;
    return StreamKind::Other;
}

} // namespace

bool StreamInfo::LooksInterlaced() const
{
    const FieldCounts &f = seenFields;
    const int looked = f.tff + f.bff + f.progressive + f.undetermined;
    const int combed = f.tff + f.bff;
    constexpr int kFewest = 20; // fewer pictures tell nothing
    // Two thirds and nine tenths in whole numbers. With 60 tff, 2 bff, 20 progressive and 8
    // undetermined, 62 of 90 are combed (186 >= 180) and 600 >= 558, so the answer is true; with
    // 10 bff instead, 600 < 630 makes it false.
    return looked >= kFewest && combed * 3 >= looked * 2 && std::max(f.tff, f.bff) * 10 >= combed * 9;
}

// In a flagged order the second letter decides, so "tb" counts as bottom first and "bt" as top
// first. Without a flag the detector's counts decide, and a tie means top first.
bool StreamInfo::BottomFieldFirst() const
{
    if (FlaggedInterlaced())
        return fieldOrder == "bb" || fieldOrder == "tb";
    return seenFields.bff > seenFields.tff;
}

const StreamInfo *MediaInfo::MainVideo() const
{
    const StreamInfo *first = nullptr;
    for (const StreamInfo &s : streams) {
        if (s.kind != StreamKind::Video)
            continue;
        if (s.isDefault)
            return &s;
        if (!first)
            first = &s;
    }
    return first;
}

std::vector<const StreamInfo *> MediaInfo::Streams(StreamKind kind) const
{
    std::vector<const StreamInfo *> out;
    for (const StreamInfo &s : streams)
        if (s.kind == kind)
            out.push_back(&s);
    return out;
}

std::vector<const StreamInfo *> MediaInfo::Fonts() const
{
    static const char *const types[] = {"font/ttf", "font/otf", "font/sfnt", "font/collection", "application/x-truetype-font",
                                        "application/x-font-ttf", "application/x-font-otf", "application/x-font-opentype",
                                        "application/vnd.ms-opentype", "application/font-sfnt", "application/x-font"};
    static const char *const names[] = {".ttf", ".otf", ".ttc", ".otc"};
    std::vector<const StreamInfo *> out;
    std::int64_t total = 0;
    for (const StreamInfo &s : streams) {
        if (s.kind != StreamKind::Attachment || s.bytes <= 0 || s.bytes > kLargestFont || out.size() >= kMostFonts)
            continue;
        const std::string type = AsciiLower(s.mimeType);
        const std::string name = AsciiLower(s.fileName);
        const bool font = std::any_of(std::begin(types), std::end(types), [&](const char *t) { return type == t; })
            || std::any_of(std::begin(names), std::end(names), [&](const char *n) {
                   // The name must be longer than the ending, so a bare ".ttf" does not count.
                   return name.size() > std::strlen(n) && name.compare(name.size() - std::strlen(n), std::string::npos, n) == 0;
               });
        // A font over the budget is skipped without ending the search: after 90 MiB a 10 MiB font
        // is left out, yet a following 5 MiB one still fits under 96.
        if (!font || total + s.bytes > kAllFontBytes)
            continue;
        total += s.bytes;
        out.push_back(&s);
    }
    return out;
}

// The first word of a line picks its meaning, and unknown ones are passed over. Without a format
// line that names a container the result is nothing, whatever else was read.
std::optional<MediaInfo> ParseProbeOutput(const std::string &text)
{
    MediaInfo info;
    bool sawFormat = false;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (head == "format") {
            const Fields f = FieldsOf(words);
            info.container = Text(f, "name");
            info.duration = Number(f, "duration", -1);
            info.startTime = Number(f, "start");
            info.seeksByPts = Integer(f, "seekpts") != 0;
            sawFormat = !info.container.empty();
        } else if (head == "stream") {
            const Fields f = FieldsOf(words);
            StreamInfo s;
            s.index = Integer(f, "index");
            s.kind = KindOf(Text(f, "kind"));
            s.codec = Text(f, "codec");
            s.profile = Text(f, "profile");
            s.isDefault = Integer(f, "default") != 0;
            s.language = Text(f, "language");
            s.title = Text(f, "title");
            s.width = Integer(f, "width");
            s.height = Integer(f, "height");
            s.bitDepth = Integer(f, "depth");
            s.pixelFormat = Text(f, "pixfmt");
            s.fps = Number(f, "fps");
            s.reordered = Integer(f, "delay") > 0;
            s.fieldOrder = Text(f, "fields");
            // C++ remainders keep the sign, so 360 is added before the second one: -90 becomes 270
            // and 450 becomes 90.
            s.rotation = ((Integer(f, "rotation") % 360) + 360) % 360;
            s.channels = Integer(f, "channels");
            s.sampleRate = Integer(f, "rate");
            s.textSubtitle = Integer(f, "text") != 0;
            s.mimeType = Text(f, "mimetype");
            s.fileName = Text(f, "filename");
            s.bytes = static_cast<std::int64_t>(Number(f, "size"));
            info.streams.push_back(s);
        } else if (head == "fields") {
            const Fields f = FieldsOf(words);
            const int index = Integer(f, "index");
            // Matched by the index field, not by position. The stream line must come before its
            // fields line, or the counts find nothing to land on.
            for (StreamInfo &s : info.streams) {
                if (s.index == index)
                    s.seenFields = {Integer(f, "tff"), Integer(f, "bff"), Integer(f, "progressive"), Integer(f, "undetermined")};
            }
        } else if (head == "keyframes") {
            double t = 0;
            while (words >> t)
                info.keyframes.push_back(t);
        }
    }
    if (!sawFormat)
        return std::nullopt;
    return info;
}

std::optional<std::string> ReadAttachment(const std::string &probeProgram, const std::string &url, int stream,
                                          std::chrono::milliseconds deadline, const ProbeOptions &options)
{
    if (stream < 0)
        return std::nullopt;
    std::vector<std::string> argv = {probeProgram, "--protocols=http,tcp", std::string("--formats=") + kPlainContainerFormats,
                                     "--max-bytes=" + std::to_string(options.maxBytes),
                                     "--max-streams=" + std::to_string(options.maxStreams),
                                     "--attachment=" + std::to_string(stream),
                                     "--max-attachment=" + std::to_string(MediaInfo::kLargestFont)};
    // The header lines are passed to RunProgram apart from argv; this flag tells the helper to
    // expect them on standard input.
    if (!options.headers.empty())
        argv.push_back("--headers=stdin");
    argv.push_back(url);
    ProgramResult run = RunProgram(argv, options.headers, deadline, static_cast<std::size_t>(MediaInfo::kLargestFont),
                                   options.cancelled);
    // Output gathered before a timeout, a cancel or a failing exit is dropped, so such a run never
    // yields part of an attachment.
    if (!run.started || run.cancelled || run.timedOut || run.exitStatus != 0)
        return std::nullopt;
    return std::move(run.output);
}

ProbeResult ProbeMedia(const std::string &probeProgram, const std::string &url, std::chrono::milliseconds deadline,
                       const ProbeOptions &options)
{
    ProbeResult result;
    std::vector<std::string> argv = {probeProgram, "--protocols=http,tcp", std::string("--formats=") + kPlainContainerFormats,
                                     "--max-bytes=" + std::to_string(options.maxBytes),
                                     "--max-streams=" + std::to_string(options.maxStreams)};
    if (!options.headers.empty())
        argv.push_back("--headers=stdin");
    argv.push_back(url);
    const ProgramResult run = RunProgram(argv, options.headers, deadline, 1 << 20, options.cancelled);
    if (!run.started) {
        result.error = "the probe did not start: " + run.error;
    } else if (run.cancelled) {
        result.cancelled = true;
        result.error = "the probe was no longer wanted";
    } else if (run.exitStatus == 3 && run.output.rfind("playlist", 0) == 0) {
        result.playlist = true;
        result.error = "the source is a playlist";
    } else if (run.timedOut) {
        result.error = "the probe took too long";
    } else if (run.exitStatus == 4) {
        result.error = "the file's format is not read";
        result.code = "unsupported";
    } else if (run.exitStatus == 5) {
        result.error = "the file ends before its streams could be told";
        result.code = "truncated";
    } else if (run.exitStatus == 6) {
        result.error = "the file is of no known format";
        result.code = "unsupported";
    } else if (run.exitStatus != 0) {
        result.error = "the file cannot be read";
    } else if (!(result.info = ParseProbeOutput(run.output))) {
        result.error = "the probe gave no description";
    }
    // A failure without a code of its own gets this one, including a playlist or a cancelled
    // probe, so callers must look at those flags to tell them apart.
    if (!result.info && result.code.empty())
        result.code = "unreadable";
    return result;
}

} // namespace tnsvc
