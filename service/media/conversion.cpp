// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversion.h"

#include "childprocess.h"
#include "inputformats.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tnsvc {

namespace {

namespace fs = std::filesystem;

// The x264 presets from slow to fast; a converter that cannot keep up moves one step right.
constexpr const char *kPresets[] = {"medium", "fast", "faster", "veryfast", "superfast", "ultrafast"};

// Three decimals give the converter millisecond precision: 10.63143 becomes "10.631".
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// A file that does not exist yet gives an empty string, which CollectFinished() relies on while
// the converter has not written its lists.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// -1 for a missing file is distinct from 0 for an empty one. WaitForSegment() accepts a segment
// file of zero bytes as begun.
std::int64_t FileSize(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

std::string OutputName(int output) { return "o" + std::to_string(output); }

// `cuts`: where the muxer starts new segments ("-segment_times" or "-segment_time" and its value).
void AddSegmentMuxer(std::vector<std::string> &args, const std::vector<std::string> &cuts, int first,
                     const std::string &folder, int output)
{
    const std::string name = OutputName(output);
    // Every packet goes to the segment file at once: a player reads a segment while it grows.
    args.insert(args.end(), {"-f", "segment", "-segment_format", "mpegts", "-segment_format_options", "flush_packets=1"});
    args.insert(args.end(), cuts.begin(), cuts.end());
    // Numbering from `first` makes each file name carry the layout's index: a run from segment 12
    // writes o0_12.ts first. CollectFinished() reads the index back from the names in the CSV
    // list.
    args.insert(args.end(), {"-segment_start_number", std::to_string(first), "-segment_list", folder + "/" + name + ".csv",
                             "-segment_list_type", "csv", "-muxdelay", "0.7", "-muxpreload", "0.7",
                             "-max_muxing_queue_size", "4096", folder + "/" + name + "_%d.ts"});
}

// The pictures as the encoder gets them: whole frames from an interlaced source, in the
// field order the file gives or the pictures show, and no more than `maxLines` on the short
// side whichever way the film stands (the converter has already turned a phone's film
// upright, so the sides are those shown).
std::string VideoFilters(const MediaInfo &info, int maxLines)
{
    std::string filters;
    const StreamInfo *video = info.MainVideo();
    if (video && video->Interlaced()) {
        // Every picture: one that says it is whole may well not be (the stream's word is not
        // what told it is interlaced).
        filters += std::string("bwdif=mode=send_frame:parity=") + (video->BottomFieldFirst() ? "bff" : "tff") + ":deint=all,";
    }
    const std::string cap = std::to_string(maxLines);
    filters += "scale=w=if(gte(iw\\,ih)\\,-2\\,trunc(min(iw\\," + cap + ")/2)*2)"
               ":h=if(gte(iw\\,ih)\\,trunc(min(ih\\," + cap + ")/2)*2\\,-2),format=yuv420p";
    return filters;
}

constexpr int kLargePictureDecoderThreads = 6;
constexpr int kEncoderThreads = 8;

int CoresToUse() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

const char *NextPreset(const std::string &preset)
{
    // Null means no faster step exists, either because the preset is the last one or because it is
    // not in the table. A preset outside the table is therefore never replaced.
    const auto *end = std::end(kPresets);
    const auto *at = std::find_if(std::begin(kPresets), end, [&](const char *p) { return preset == p; });
    return (at == end || at + 1 == end) ? nullptr : *(at + 1);
}

} // namespace

bool IsAssTrack(const MediaInfo &info, int stream)
{
    for (const StreamInfo &s : info.streams)
        if (s.index == stream)
            return s.codec == "ass" || s.codec == "ssa";
    return false;
}

// A single audio track is muxed into the video output and counts as 0 here. Three tracks give 3,
// and each becomes an output of its own after output 0.
int SeparateAudioStreams(const PlaybackPlan &plan)
{
    return plan.audio.size() > 1 ? static_cast<int>(plan.audio.size()) : 0;
}

std::vector<std::string> ConverterArguments(const ConverterJob &job, const std::string &inputHeaders)
{
    const MediaInfo &info = *job.info;
    const PlaybackPlan &plan = *job.plan;
    const SegmentLayout &layout = *job.layout;
    const bool copyVideo = plan.video == TrackAction::Copy;
    std::vector<std::string> args = {job.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-progress",
                                     "pipe:1", "-stats_period", "0.5",
                                     // The input is always this service's own address, read by a
                                     // demuxer that opens nothing else.
                                     "-protocol_whitelist", "http,tcp", "-format_whitelist", kPlainContainerFormats,
                                     "-reconnect", "1", "-reconnect_streamed", "1",
                                     "-reconnect_on_network_error", "1", "-reconnect_delay_max", "2", "-copyts"};
    const Segment &from = layout.At(job.first);
    if (job.first > 0) {
        // -ss counts from the file's start. A copied stream starts at the keyframe before the
        // position; the converter moves a position back by 3/23 s when frames are reordered
        // and the demuxer seeks by decoding time, so that is added to land on this keyframe.
        double position = from.start - info.startTime;
        if (copyVideo) {
            const StreamInfo *video = info.MainVideo();
            position += 0.001 + ((video && video->reordered && !info.seeksByPts) ? 3.0 / 23.0 : 0.0);
        }
        args.insert(args.end(), {"-ss", Number(std::max(0.0, position))});
        // Converted audio of a copied video starts where the keyframe is, not at the nudged position.
        if (copyVideo)
            args.push_back("-noaccurate_seek");
    }
    if (!inputHeaders.empty())
        args.insert(args.end(), {"-headers", inputHeaders});
    // Each decoder thread holds pictures of its own: for a picture larger than 1080p (a 4K
    // HEVC film holds 25 MB a picture) a few are enough to keep ahead of playback, and many
    // would take well over a gigabyte.
    if (!copyVideo) {
        if (const StreamInfo *video = info.MainVideo(); video && video->width * video->height > 1920 * 1088 * 3 / 2)
            args.insert(args.end(), {"-threads", std::to_string(std::clamp(CoresToUse(), 2, kLargePictureDecoderThreads))});
    }
    // A damaged stretch is decoded as well as it can be and passed over rather than ending
    // the conversion there.
    args.insert(args.end(), {"-err_detect", "ignore_err", "-i", job.input});

    // Cut times: a copied keyframe is cut at exactly its time, an encoded border at the
    // first frame from it. A time past the end keeps the last segment whole. A stream of
    // unknown length is cut at the first keyframe after each segment length.
    std::vector<std::string> cuts;
    if (plan.seekable) {
        std::string times;
        for (int i = job.first + 1; i < layout.Count(); ++i)
            times += Number(layout.At(i).start - (copyVideo ? 0.002 : 0.0)) + ",";
        times += Number(layout.At(layout.Count() - 1).End() + 3600);
        cuts = {"-segment_times", times};
    } else {
        cuts = {"-segment_time", Number(layout.At(0).duration)};
    }

    // Copied audio keeps the packets from the seek position when the video is copied too
    // (both start at the keyframe), and starts at the border when the video is encoded.
    const auto addAudio = [&](const AudioChoice &a) {
        args.insert(args.end(), {"-map", "0:" + std::to_string(a.stream)});
        if (a.action == TrackAction::Copy)
            args.insert(args.end(), {"-c:a", "copy", "-copypriorss:a", copyVideo ? "1" : "0"});
        else
            // Sound that a damaged stretch lost is made up with silence, so that every segment
            // carries sound and the player never waits for it.
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-ar", "48000", "-af", "aresample=async=1"});
    };
    const bool audioInVideo = SeparateAudioStreams(plan) == 0;

    args.insert(args.end(), {"-map", "0:" + std::to_string(plan.videoStream)});
    if (copyVideo) {
        args.insert(args.end(), {"-c:v", "copy", "-copypriorss:v", "1"});
    } else {
        const double length = job.first + 1 < layout.Count() ? layout.At(job.first).duration : 3600;
        // The encoder's own choice is one and a half threads a core, each with its pictures in
        // flight; past eight a 1080p picture gains little speed and costs memory.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", job.preset, "-crf", "22", "-profile:v", "high", "-threads",
                                 std::to_string(std::clamp(CoresToUse() * 3 / 2, 1, kEncoderThreads)), "-vf",
                                 VideoFilters(info, job.maxHeight), "-force_key_frames",
                                 "expr:gte(t,n_forced*" + Number(length) + ")"});
    }
    if (audioInVideo && !plan.audio.empty())
        addAudio(plan.audio.front());
    else
        args.push_back("-an");
    args.insert(args.end(), {"-sn", "-dn"});
    AddSegmentMuxer(args, cuts, job.first, job.folder, 0);

    for (int k = 0; k < SeparateAudioStreams(plan); ++k) {
        addAudio(plan.audio[static_cast<std::size_t>(k)]);
        args.insert(args.end(), {"-vn", "-sn", "-dn"});
        AddSegmentMuxer(args, cuts, job.first, job.folder, k + 1);
    }

    int subtitle = 0;
    for (const SubtitleChoice &s : plan.subtitles) {
        if (!s.available)
            continue;
        const std::string stream = "0:" + std::to_string(s.stream);
        const std::string name = job.folder + "/s" + std::to_string(subtitle++);
        args.insert(args.end(), {"-map", stream, "-c:s", "webvtt", "-vn", "-an", "-dn", "-f", "webvtt", "-flush_packets", "1",
                                 name + ".vtt"});
        if (static_cast<std::size_t>(subtitle) > kMostStyledTracks)
            continue;
        // The same track as an ASS script for the page's styled renderer: an ASS/SSA track as
        // it is, another text track with its tags made overrides (a SubRip colour stays). Each
        // line is written as it comes (not held back for the script's own order, which a run
        // that starts in the middle never reaches).
        args.insert(args.end(), {"-map", stream, "-c:s", IsAssTrack(info, s.stream) ? "copy" : "ass", "-vn", "-an", "-dn",
                                 "-f", "ass", "-ignore_readorder", "1", "-flush_packets", "1", name + ".ass"});
    }
    return args;
}

ConversionSession::ConversionSession(std::string id, std::string input, MediaInfo info, PlaybackPlan plan,
                                     std::vector<SubtitleSource> sidecars, std::string folder,
                                     ConversionSettings settings)
    : id_(std::move(id)), input_(std::move(input)), info_(std::move(info)), plan_(std::move(plan)),
      folder_(std::move(folder)), settings_(std::move(settings)),
      cache_(settings_.cache ? settings_.cache : std::make_shared<MediaCache>(settings_.cacheBytes)),
      member_(cache_->Join(1 + SeparateAudioStreams(plan_), plan_.seekable)), preset_(settings_.preset),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // A stream of unknown length gets room for a day of segments, of which it lists those made.
    const double end = info_.startTime + (plan_.seekable ? info_.duration : kStreamSegments * settings_.segmentSeconds);
    layout_ = plan_.keyframeSegments ? SegmentLayout::FromKeyframes(info_.keyframes, end, settings_.segmentSeconds)
                                     : SegmentLayout::Even(info_.startTime, end, settings_.segmentSeconds);
    for (const SubtitleChoice &s : plan_.subtitles) {
        if (s.available) {
            subtitleTracks_.push_back(s);
            cues_.emplace_back();
        }
    }
    embeddedSubtitles_ = subtitleTracks_.size();
    styled_.resize(embeddedSubtitles_);
    if (!plan_.seekable)
        sidecars.clear(); // their cues would have to follow a stream whose times are not known ahead
    for (SubtitleSource &s : sidecars) {
        SubtitleChoice c;
        c.label = s.label;
        c.language = s.language;
        c.chinese = s.chinese;
        c.script = s.script;
        subtitleTracks_.push_back(c);
        // The sidecar counts from the film's first frame; the stream from the file's clock.
        std::vector<Cue> shifted = std::move(s.cues);
        for (Cue &cue : shifted) {
            cue.start += info_.startTime;
            cue.end += info_.startTime;
        }
        cues_.push_back(std::move(shifted));
    }
    MarkDefaultSubtitle(subtitleTracks_);
    MakeLabelsDistinct(subtitleTracks_);
    cuesKnown_.assign(static_cast<std::size_t>(layout_.Count()), false);
    madeLengths_.resize(static_cast<std::size_t>(OutputCount()));
    lastRequestAt_ = std::chrono::steady_clock::now();
}

ConversionSession::~ConversionSession()
{
    Stop();
    if (wake_ >= 0)
        ::close(wake_);
}

bool ConversionSession::Start(std::string &error, int first)
{
    std::error_code ec;
    fs::create_directories(folder_, ec);
    if (ec || layout_.Count() == 0) {
        error = ec ? "cannot create " + folder_ : "the film has no segments";
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        restartAt_ = plan_.seekable ? std::clamp(first, 0, layout_.Count() - 1) : 0;
        lastRequested_ = restartAt_;
        ShowPlayersLocked();
    }
    supervisor_ = std::thread([this] { Supervise(); });
    return true;
}

void ConversionSession::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && !supervisor_.joinable())
            return;
        stopping_ = true;
    }
    Wake();
    if (supervisor_.joinable())
        supervisor_.join();
    cache_->Leave(member_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

// Wakes the blocking waits and the answers parked on this session.
void ConversionSession::NotifyAll()
{
    changed_.notify_all();
    std::vector<std::pair<const void *, std::function<void()>>> woken;
    {
        std::lock_guard lock(wakeMutex_);
        woken.swap(wakers_);
    }
    for (auto &[key, wake] : woken)
        wake();
}

// Called with mutex_ held, so that no change between the caller's look and this goes unseen.
void ConversionSession::WakeOnChangeLocked(const Wakeup &wakeup)
{
    if (!wakeup.wake)
        return;
    std::lock_guard lock(wakeMutex_);
    for (auto &[key, wake] : wakers_) {
        if (key == wakeup.key) {
            wake = wakeup.wake;
            return;
        }
    }
    wakers_.emplace_back(wakeup.key, wakeup.wake);
}

void ConversionSession::Wake()
{
    NotifyAll();
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof(one));
    }
}

std::string ConversionSession::MasterPlaylist() const
{
    std::vector<Rendition> audio;
    // With one audio track this loop adds nothing, because the sound is inside the video segments.
    for (int k = 0; k < SeparateAudioStreams(plan_); ++k) {
        const AudioChoice &a = plan_.audio[static_cast<std::size_t>(k)];
        audio.push_back({a.label, a.language, "a" + std::to_string(k) + ".m3u8", a.isDefault});
    }
    std::vector<Rendition> subtitles;
    for (std::size_t k = 0; k < subtitleTracks_.size(); ++k) {
        const SubtitleChoice &s = subtitleTracks_[k];
        subtitles.push_back({s.label, s.language, "s" + std::to_string(k) + ".m3u8", s.isDefault});
    }
    return tnsvc::MasterPlaylist("v.m3u8", !plan_.audio.empty(), audio, subtitles);
}

std::string ConversionSession::TrackPlaylist(const TrackRef &track) const
{
    // Only this branch takes the lock: madeLengths_ and finishedAll_ change while the converter
    // runs, whereas layout_ is fixed after construction.
    if (!plan_.seekable) {
        if (track.kind == TrackRef::Kind::Subtitle)
            return {};
        std::lock_guard lock(mutex_);
        const std::string prefix = track.kind == TrackRef::Kind::Video ? "v/" : "a" + std::to_string(track.number) + "/";
        return GrowingPlaylist(madeLengths_[static_cast<std::size_t>(OutputOf(track))], prefix, ".ts", finishedAll_);
    }
    switch (track.kind) {
    case TrackRef::Kind::Video:
        return MediaPlaylist(layout_, "v/", ".ts");
    case TrackRef::Kind::Audio:
        return MediaPlaylist(layout_, "a" + std::to_string(track.number) + "/", ".ts");
    case TrackRef::Kind::Subtitle:
        return MediaPlaylist(layout_, "s" + std::to_string(track.number) + "/", ".vtt");
    }
    return {};
}

// Finished segments live directly in the session's folder, not in the run's, so they survive the
// removal of the run folder. Output 1, segment 7 is o1_7.ts.
std::string ConversionSession::SegmentPath(const TrackRef &track, int index) const
{
    return folder_ + "/" + OutputName(OutputOf(track)) + "_" + std::to_string(index) + ".ts";
}

int ConversionSession::AddViewer()
{
    std::lock_guard lock(mutex_);
    const int viewer = nextViewer_++;
    viewers_[viewer] = -1;
    return viewer;
}

void ConversionSession::RemoveViewer(int viewer)
{
    std::lock_guard lock(mutex_);
    if (viewers_.erase(viewer) == 0)
        return;
    ShowPlayersLocked();
    Wake(); // the converter may have waited for the one who left
}

void ConversionSession::NoteRequest(int index, int viewer)
{
    lastRequestAt_ = std::chrono::steady_clock::now();
    bool moved = index != lastRequested_;
    lastRequested_ = index;
    if (const auto it = viewers_.find(viewer); it != viewers_.end() && it->second != index) {
        it->second = index;
        moved = true;
    }
    if (moved) {
        ShowPlayersLocked();
        Wake(); // how far ahead the converter may go has changed
    }
}

bool ConversionSession::OthersWatchLocked(int viewer) const
{
    return std::any_of(viewers_.begin(), viewers_.end(), [viewer](const auto &v) { return v.first != viewer; });
}

// Where the converter's lead is measured from: the player furthest on. The others are behind
// it, on segments made already (one far from the converter goes to a conversion of its own).
int ConversionSession::PaceLocked() const
{
    int pace = -1;
    for (const auto &[viewer, at] : viewers_)
        pace = std::max(pace, at);
    return pace >= 0 ? pace : lastRequested_;
}

void ConversionSession::ShowPlayersLocked()
{
    std::vector<int> players;
    for (const auto &[viewer, at] : viewers_) {
        if (at >= 0)
            players.push_back(at);
    }
    if (players.empty())
        players.push_back(lastRequested_);
    cache_->SetPlayers(member_, std::move(players));
}

// `output`: the stream whose segment is missing, or -1 for a subtitle's cues.
bool ConversionSession::NeedsRestart(int index, int output) const
{
    if (!plan_.seekable)
        return false; // made once, from the start
    const int from = restartAt_ >= 0 ? restartAt_ : runFirst_;
    if (from < 0 || index < from)
        return true;
    // Made by the running converter and removed since by the cache for room.
    if (output >= 0 && restartAt_ < 0 && !runReachedOf_.empty() && index <= runReachedOf_[static_cast<std::size_t>(output)])
        return true;
    // The converter is on it, or will be next.
    const int reached = restartAt_ >= 0 ? from - 1 : runReached_;
    if (index <= std::max(reached, from) + 1)
        return false;
    const double done = reached >= from ? layout_.At(reached).End() : layout_.At(from).start;
    return (layout_.At(index).start - done) / std::max(speed_, 0.1) > settings_.longestWaitSeconds;
}

void ConversionSession::RequestRestart(int index)
{
    restartAt_ = index;
    Wake();
}

// What a player asking for a segment gets now; nothing while it has to wait.
std::optional<ConversionSession::SegmentFile> ConversionSession::SegmentNowLocked(const TrackRef &track, int index,
                                                                                 Readiness readiness, int viewer)
{
    const int output = OutputOf(track);
    const auto o = static_cast<std::size_t>(output);
    if (stopping_)
        return SegmentFile{};
    if (cache_->MadeBy(member_, index, output) != 0)
        return SegmentFile{SegmentPath(track, index), 0};
    if (failed_ || (lastData_ >= 0 && index > lastData_))
        return SegmentFile{};
    // A stream made once: a segment it made and dropped, or one past its end, never comes.
    const bool converting = runFirst_ >= 0 || restartAt_ >= 0;
    if (!plan_.seekable && (index < static_cast<int>(madeLengths_[o].size()) || !converting))
        return SegmentFile{};
    // The segment the converter is on: readable as it grows once its file is there (the
    // supervisor says when a file appears).
    if (readiness == Readiness::Begun && runFirst_ >= 0 && restartAt_ < 0 && index >= runFirst_
        && index == runReachedOf_[o] + 1) {
        const std::string growing = runFolder_ + "/" + OutputName(output) + "_" + std::to_string(index) + ".ts";
        if (FileSize(growing) >= 0)
            return SegmentFile{growing, runNumber_};
        return std::nullopt;
    }
    if (NeedsRestart(index, output)) {
        // Moving the converter would take the others' next segments away from them.
        if (OthersWatchLocked(viewer))
            return SegmentFile{{}, 0, true};
        RequestRestart(index);
    }
    return std::nullopt;
}

ConversionSession::SegmentFile ConversionSession::WaitForSegment(const TrackRef &track, int index,
                                                                 const std::function<bool()> &cancelled,
                                                                 Readiness readiness, int viewer)
{
    const int output = OutputOf(track);
    std::unique_lock lock(mutex_);
    if (track.kind == TrackRef::Kind::Subtitle || output >= OutputCount() || index < 0 || index >= layout_.Count())
        return {};
    NoteRequest(index, viewer);
    for (;;) {
        if (const auto now = SegmentNowLocked(track, index, readiness, viewer))
            return *now;
        if (cancelled())
            return {};
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

std::optional<ConversionSession::SegmentFile> ConversionSession::TrySegment(const TrackRef &track, int index,
                                                                           Readiness readiness, int viewer,
                                                                           const Wakeup &wakeup)
{
    const int output = OutputOf(track);
    std::lock_guard lock(mutex_);
    if (track.kind == TrackRef::Kind::Subtitle || output >= OutputCount() || index < 0 || index >= layout_.Count())
        return SegmentFile{};
    NoteRequest(index, viewer);
    auto now = SegmentNowLocked(track, index, readiness, viewer);
    if (!now)
        WakeOnChangeLocked(wakeup);
    return now;
}

std::optional<bool> ConversionSession::SettledOrWake(const TrackRef &track, int index, int run, const Wakeup &wakeup)
{
    std::lock_guard lock(mutex_);
    const std::optional<bool> whole = SegmentWholeLocked(track, index, run);
    if (!whole)
        WakeOnChangeLocked(wakeup);
    return whole;
}

std::optional<bool> ConversionSession::SegmentWhole(const TrackRef &track, int index, int run) const
{
    std::lock_guard lock(mutex_);
    return SegmentWholeLocked(track, index, run);
}

std::optional<bool> ConversionSession::WaitUntilSettled(const TrackRef &track, int index, int run,
                                                        std::chrono::milliseconds most)
{
    std::unique_lock lock(mutex_);
    std::optional<bool> whole;
    changed_.wait_for(lock, most, [&] { return (whole = SegmentWholeLocked(track, index, run)).has_value(); });
    return whole;
}

std::optional<bool> ConversionSession::SegmentWholeLocked(const TrackRef &track, int index, int run) const
{
    const int output = OutputOf(track);
    if (output >= OutputCount() || index < 0 || index >= layout_.Count())
        return false;
    if (cache_->MadeBy(member_, index, output) == run)
        return true;
    if (run == runNumber_ && runFirst_ >= 0 && !stopping_)
        return std::nullopt;
    return false;
}

// The cues of a subtitle segment now: text once known, an empty optional when they cannot
// come, nothing while they are still to come.
std::optional<std::optional<std::string>> ConversionSession::SubtitleNowLocked(int track, int index, int viewer,
                                                                               bool *elsewhere)
{
    const bool embedded = track < static_cast<int>(embeddedSubtitles_);
    // The cues of a segment are all in once the converter is past it.
    const int needed = std::min(index + 1, layout_.Count() - 1);
    if (embedded && !cuesKnown_[static_cast<std::size_t>(index)]) {
        if (stopping_ || failed_)
            return std::optional<std::string>();
        if (NeedsRestart(needed, -1)) {
            if (OthersWatchLocked(viewer)) {
                if (elsewhere)
                    *elsewhere = true;
                return std::optional<std::string>();
            }
            RequestRestart(index);
        }
        return std::nullopt;
    }
    const Segment &s = layout_.At(index);
    return WebVttSegment(cues_[static_cast<std::size_t>(track)], s.start, s.End(), kSegmentTimeOffset);
}

std::optional<std::string> ConversionSession::StyledScript(int track) const
{
    if (track < 0 || track >= static_cast<int>(std::min(embeddedSubtitles_, kMostStyledTracks)))
        return std::nullopt;
    std::lock_guard lock(mutex_);
    return styled_[static_cast<std::size_t>(track)].Script(info_.startTime);
}

std::size_t ConversionSession::StyledLines(int track) const
{
    if (track < 0 || track >= static_cast<int>(std::min(embeddedSubtitles_, kMostStyledTracks)))
        return 0;
    std::lock_guard lock(mutex_);
    return styled_[static_cast<std::size_t>(track)].Lines();
}

bool ConversionSession::StyledAsWritten(int track) const
{
    return track >= 0 && track < static_cast<int>(embeddedSubtitles_)
        && IsAssTrack(info_, subtitleTracks_[static_cast<std::size_t>(track)].stream);
}

std::optional<std::string> ConversionSession::WaitForSubtitleSegment(int track, int index,
                                                                     const std::function<bool()> &cancelled,
                                                                     int viewer, bool *elsewhere)
{
    std::unique_lock lock(mutex_);
    if (track < 0 || track >= static_cast<int>(subtitleTracks_.size()) || index < 0 || index >= layout_.Count())
        return std::nullopt;
    NoteRequest(index, viewer);
    for (;;) {
        if (auto now = SubtitleNowLocked(track, index, viewer, elsewhere))
            return *now;
        if (cancelled())
            return std::nullopt;
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

std::optional<std::optional<std::string>> ConversionSession::TrySubtitleSegment(int track, int index, int viewer,
                                                                                bool *elsewhere, const Wakeup &wakeup)
{
    std::lock_guard lock(mutex_);
    if (track < 0 || track >= static_cast<int>(subtitleTracks_.size()) || index < 0 || index >= layout_.Count())
        return std::optional<std::string>();
    NoteRequest(index, viewer);
    auto now = SubtitleNowLocked(track, index, viewer, elsewhere);
    if (!now)
        WakeOnChangeLocked(wakeup);
    return now;
}

ConversionStatus ConversionSession::Status() const
{
    std::lock_guard lock(mutex_);
    ConversionStatus s;
    s.failed = failed_;
    s.message = failed_ ? failure_ : plan_.road;
    s.readySegments = cache_->Count(member_, 0);
    s.speed = speed_;
    s.converting = runFirst_ >= 0;
    s.runs = runNumber_;
    s.dataEnd = dataEnd_ >= 0 ? std::max(0.0, dataEnd_ - info_.startTime) : -1;
    return s;
}

bool ConversionSession::StatusChangedLocked(const ConversionStatus &seen) const
{
    return failed_ != seen.failed || cache_->Count(member_, 0) != seen.readySegments
        || (dataEnd_ >= 0) != (seen.dataEnd >= 0) || stopping_;
}

ConversionStatus ConversionSession::WaitForStatusChange(const ConversionStatus &seen, std::chrono::milliseconds most)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, most, [&] { return StatusChangedLocked(seen); });
    lock.unlock();
    return Status();
}

bool ConversionSession::StatusChangedOrWake(const ConversionStatus &seen, const Wakeup &wakeup)
{
    std::lock_guard lock(mutex_);
    const bool changed = StatusChangedLocked(seen);
    if (!changed)
        WakeOnChangeLocked(wakeup);
    return changed;
}

// Returned as a copy under the lock, because the supervisor may move to a faster preset at any
// time.
std::string ConversionSession::Preset() const
{
    std::lock_guard lock(mutex_);
    return preset_;
}

double ConversionSession::IdleSeconds() const
{
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - lastRequestAt_).count();
}


struct ConversionSession::Run {
    int number = 0;
    int first = 0;
    std::string folder;
    std::string preset;
    std::unique_ptr<ChildProcess> child;
    int watch = -1;                        // inotify on the folder: a new segment file wakes the supervisor
    bool stdoutOpen = true;
    std::vector<std::size_t> listRead;     // bytes of each output's segment list handled
    std::vector<int> reachedOf;            // [output]: the last segment taken in
    std::vector<std::int64_t> cueFileSize; // per embedded subtitle track
    std::vector<std::int64_t> styledRead;  // [embedded track]: bytes of its ASS script taken in
    std::vector<std::string> styledPending; // [embedded track]: a line it is still writing
    std::string progress;                  // unparsed converter progress output
    double outTime = -1;
    double videoEnd = -1; // where the last video segment it finished ends, file time
    std::chrono::steady_clock::time_point started;
    // Set anew on every pause and resume, so time spent stopped does not count as a stall.
    std::chrono::steady_clock::time_point lastProgress;
    double speedFrom = -1; // media time when the speed measurement began
    std::chrono::steady_clock::time_point speedSince;
    bool paused = false;
};

// What one look at the converter's folder found, to be taken in under the lock.
struct ConversionSession::Collected {
    bool any = false;
    std::vector<int> reachedOf;                // [output]
    // [output]: segment number and length of the segments of a stream of unknown length
    std::vector<std::vector<std::pair<int, double>>> lengths;
    std::vector<std::vector<Cue>> cues;        // [embedded track]: all its cues so far, when they grew
    std::vector<std::string> styled;           // [embedded track]: what its ASS script grew by
};

void ConversionSession::Supervise()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (restartAt_ < 0) {
            changed_.wait(lock);
            continue;
        }
        Run run;
        run.first = restartAt_;
        restartAt_ = -1;
        run.number = ++runNumber_;
        run.folder = folder_ + "/run" + std::to_string(run.number);
        run.preset = preset_;
        run.reachedOf.assign(static_cast<std::size_t>(OutputCount()), run.first - 1);
        runReachedOf_ = run.reachedOf;
        runFolder_ = run.folder;
        runFirst_ = run.first;
        runReached_ = run.first - 1;
        lock.unlock();

        const bool started = StartRun(run);
        const bool finished = started && SuperviseRun(run);
        run.child.reset(); // ends and reaps the converter if it still runs
        if (run.watch >= 0)
            ::close(run.watch);
        std::error_code ec;
        fs::remove_all(run.folder, ec);
        cache_->SetWriting(member_, 0, 0);

        lock.lock();
        if (!started) {
            failed_ = true;
            failure_ = "start_failed";
        }
        runFirst_ = -1;
        if (finished && (!plan_.seekable || cache_->Count(member_, 0) == layout_.Count()))
            finishedAll_ = true;
        NotifyAll();
    }
}

// Starts the converter of a run; called without the lock.
bool ConversionSession::StartRun(Run &run)
{
    std::error_code ec;
    fs::create_directories(run.folder, ec);
    ConverterJob job{settings_.ffmpeg, input_, &info_, &plan_, &layout_, run.first, run.folder, run.preset,
                     settings_.maxHeight};
    SpawnOptions options;
    options.pipeStdout = true;
    options.stderrFile = run.folder + "/log.txt";
    run.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (run.watch >= 0 && ::inotify_add_watch(run.watch, run.folder.c_str(), IN_CREATE | IN_CLOSE_WRITE) < 0) {
        ::close(run.watch);
        run.watch = -1;
    }
    std::string error;
    run.child = ChildProcess::Spawn(ConverterArguments(job, settings_.inputHeaders), options, error);
    if (!run.child)
        return false;
    ::fcntl(run.child->StdoutFd(), F_SETFL, O_NONBLOCK);
    run.listRead.assign(static_cast<std::size_t>(OutputCount()), 0);
    run.cueFileSize.assign(embeddedSubtitles_, 0);
    run.styledRead.assign(embeddedSubtitles_, 0);
    run.styledPending.assign(embeddedSubtitles_, {});
    run.started = run.lastProgress = run.speedSince = std::chrono::steady_clock::now();
    return true;
}

// Progress: "out_time_us=<n>" lines.
void ConversionSession::ReadProgress(Run &run)
{
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(run.child->StdoutFd(), buffer, sizeof(buffer))) > 0)
        run.progress.append(buffer, static_cast<std::size_t>(n));
    if (n == 0)
        run.stdoutOpen = false;
    for (std::size_t eol; (eol = run.progress.find('\n')) != std::string::npos; run.progress.erase(0, eol + 1)) {
        const std::string line = run.progress.substr(0, eol);
        if (line.rfind("out_time_us=", 0) == 0) {
            const double t = std::atof(line.c_str() + 12) / 1e6;
            if (t > run.outTime) {
                run.outTime = t;
                run.lastProgress = std::chrono::steady_clock::now();
            }
        }
    }
}

// Watches one converter until it ends; true when it converted to the end of the film. The
// lock is taken only to publish what each look found and to decide what comes next.
bool ConversionSession::SuperviseRun(Run &run)
{
    while (true) {
        const auto status = run.child->Poll(); // before the look: what it wrote before it ended is seen
        ReadProgress(run);
        Collected got = CollectFinished(run);

        enum class Next { Wait, Pause, Resume, Kill, End };
        Next next = Next::Wait;
        bool result = false;
        {
            std::lock_guard lock(mutex_);
            Apply(run, got);
            const auto now = std::chrono::steady_clock::now();
            if (!run.paused && run.outTime >= 0) {
                if (run.speedFrom < 0) {
                    run.speedFrom = run.outTime;
                    run.speedSince = now;
                }
                const double wall = std::chrono::duration<double>(now - run.speedSince).count();
                if (wall >= 1.0)
                    speed_ = std::max(0.05, (run.outTime - run.speedFrom) / wall);
            }
            const double ran = std::chrono::duration<double>(now - run.started).count();
            if (status) {
                next = Next::End;
                if (*status == 0 && plan_.seekable && runReachedOf_[0] < layout_.Count() - 1)
                    NoteDataEnd(run);
                if (*status == 0) {
                    for (int i = run.first; i < layout_.Count(); ++i)
                        cuesKnown_[static_cast<std::size_t>(i)] = true;
                    result = true;
                } else {
                    failed_ = true;
                    failure_ = "damaged";
                }
            } else if (stopping_ || restartAt_ >= 0) {
                next = Next::Kill;
            } else if (plan_.seekable && plan_.video == TrackAction::Convert && !run.paused && ran > 6 && speed_ < 1.1
                       && NextPreset(run.preset)) {
                // An encoder that cannot keep up with playback moves to a faster preset, from
                // the first segment it has not made.
                preset_ = NextPreset(run.preset);
                restartAt_ = std::min(runReached_ + 1, layout_.Count() - 1);
                next = Next::Kill;
            } else {
                const int writing = runReached_ + 1;
                const int pace = PaceLocked();
                const double ahead = runReached_ >= 0 ? layout_.At(runReached_).End() - layout_.At(pace).start : 0;
                // The cache makes room from less useful segments when it can; never paused while
                // a player waits for a segment this converter has still to make.
                const bool room = writing >= layout_.Count() || cache_->MayWrite(member_, writing);
                const bool tooFar = runReached_ >= pace && (ahead > settings_.aheadSeconds || !room);
                if (tooFar != run.paused) {
                    next = tooFar ? Next::Pause : Next::Resume;
                    run.paused = tooFar;
                    run.lastProgress = now;
                    run.speedFrom = -1;
                } else if (!run.paused
                           && std::chrono::duration<double>(now - run.lastProgress).count() > settings_.stallSeconds) {
                    failed_ = true;
                    failure_ = "stalled";
                    next = Next::Kill;
                }
            }
            if (got.any || next == Next::End || failed_)
                NotifyAll();
        }
        switch (next) {
        case Next::End:
            return result;
        case Next::Kill:
            run.child->Kill();
            return false;
        case Next::Pause:
        case Next::Resume:
            ::kill(-run.child->Pid(), next == Next::Pause ? SIGSTOP : SIGCONT);
            break;
        case Next::Wait:
            break;
        }
        if (WaitForWork(run))
            NotifyAll(); // a file appeared or ended in the run folder: a segment may have begun
    }
}

// The converter read to the end of its input before the end of the film: the file was cut
// short. What it made last is all there is; no later segment will come, and none is asked of
// a new converter (which would find nothing either).
void ConversionSession::NoteDataEnd(const Run &run)
{
    const int reached = runReachedOf_[0];
    const int last = reached >= run.first ? reached : run.first - 1;
    if (lastData_ >= 0 && last >= lastData_)
        return;
    lastData_ = last;
    if (last < 0) {
        dataEnd_ = info_.startTime;
    } else if (reached == last && run.videoEnd > layout_.At(last).start) {
        dataEnd_ = std::min(run.videoEnd, layout_.At(last).End());
    } else {
        dataEnd_ = last + 1 < layout_.Count() ? layout_.At(last + 1).start : layout_.At(last).End();
    }
    NotifyAll();
}

// Until the converter writes (progress, a new segment file), a player asks for something, or
// a short while has passed (room may have been made by another session).
// True when a file appeared in the run folder or was closed there.
bool ConversionSession::WaitForWork(Run &run)
{
    pollfd fds[3];
    nfds_t count = 0;
    if (run.stdoutOpen)
        fds[count++] = {run.child->StdoutFd(), POLLIN, 0};
    if (run.watch >= 0)
        fds[count++] = {run.watch, POLLIN, 0};
    if (wake_ >= 0)
        fds[count++] = {wake_, POLLIN, 0};
    if (::poll(fds, count, 50) <= 0)
        return false;
    char events[4096];
    bool files = false;
    if (run.watch >= 0)
        while (::read(run.watch, events, sizeof(events)) > 0)
            files = true;
    std::uint64_t woken = 0;
    if (wake_ >= 0)
        [[maybe_unused]] const ssize_t n = ::read(wake_, &woken, sizeof(woken));
    return files;
}

// Takes in the segments the converter has finished (its lists name them) and the cues it has
// written so far. Without the lock: reads files and moves the finished segments beside the
// others, where the cache counts them.
ConversionSession::Collected ConversionSession::CollectFinished(Run &run)
{
    Collected got;
    got.cues.resize(embeddedSubtitles_);
    got.styled.resize(embeddedSubtitles_);
    got.lengths.resize(static_cast<std::size_t>(OutputCount()));
    for (std::size_t k = 0; k < embeddedSubtitles_; ++k) {
        const std::string path = run.folder + "/s" + std::to_string(k) + ".vtt";
        const std::int64_t size = FileSize(path);
        if (size > run.cueFileSize[k]) {
            run.cueFileSize[k] = size;
            got.cues[k] = ParseWebVtt(ReadFile(path));
        }
        // The ASS script from where the last look stopped, a bounded piece at a time.
        const std::string script = run.folder + "/s" + std::to_string(k) + ".ass";
        const std::int64_t grown = FileSize(script) - run.styledRead[k];
        if (grown > 0 && run.styledRead[k] < static_cast<std::int64_t>(StyledTrack::kMostBytes)) {
            std::ifstream in(script, std::ios::binary);
            in.seekg(run.styledRead[k]);
            got.styled[k].resize(static_cast<std::size_t>(std::min<std::int64_t>(grown, 1 << 20)));
            in.read(got.styled[k].data(), static_cast<std::streamsize>(got.styled[k].size()));
            got.styled[k].resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
            run.styledRead[k] += static_cast<std::int64_t>(got.styled[k].size());
        }
    }
    struct Finished {
        int output;
        int index;
        std::string name;
    };
    std::vector<Finished> finished;
    for (int output = 0; output < OutputCount(); ++output) {
        const auto o = static_cast<std::size_t>(output);
        const std::string list = ReadFile(run.folder + "/" + OutputName(output) + ".csv");
        std::size_t &done = run.listRead[o];
        for (std::size_t eol; (eol = list.find('\n', done)) != std::string::npos; done = eol + 1) {
            const std::string entry = list.substr(done, eol - done);
            const std::string name = entry.substr(0, entry.find(','));
            const auto underscore = name.rfind('_');
            if (underscore == std::string::npos)
                continue;
            const int index = std::atoi(name.c_str() + underscore + 1);
            if (index < 0 || index >= layout_.Count())
                continue;
            // "name,start,end": a stream of unknown length lists each segment as long as it came out.
            if (!plan_.seekable) {
                const std::size_t comma = entry.find(',');
                // The first one's list entry starts at 0, not where the stream starts.
                const double start = std::max(std::atof(entry.c_str() + comma + 1), info_.startTime);
                const double end = std::atof(entry.c_str() + entry.find(',', comma + 1) + 1);
                got.lengths[o].emplace_back(index, std::max(0.0, end - start));
            }
            // The muxer lists a segment it opened when the input ended at once, with nothing in it.
            if (FileSize(run.folder + "/" + name) <= 0) {
                ::unlink((run.folder + "/" + name).c_str());
                continue;
            }
            if (output == 0) {
                const std::size_t lastComma = entry.rfind(',');
                run.videoEnd = lastComma == std::string::npos ? -1 : std::atof(entry.c_str() + lastComma + 1);
            }
            run.reachedOf[o] = index;
            finished.push_back({output, index, name});
            got.any = true;
        }
    }
    // What is not whole yet, before the whole ones are counted: nothing is counted twice.
    cache_->SetWriting(member_, run.reachedOf[0] + 1, WritingBytes(run));
    for (const Finished &f : finished) {
        const std::string made = run.folder + "/" + f.name;
        // One made before by another run stays: the same cut of the same film, and a player
        // may be reading that file.
        if (cache_->MadeBy(member_, f.index, f.output) != 0) {
            ::unlink(made.c_str());
            continue;
        }
        const std::string target = SegmentPath(TrackOf(f.output), f.index);
        if (::rename(made.c_str(), target.c_str()) != 0)
            continue;
        cache_->Put(member_, f.index, f.output, target, run.number, std::max<std::int64_t>(0, FileSize(target)));
    }
    got.reachedOf = run.reachedOf;
    return got;
}

// What the converter has on disk that is not taken in yet: the file it writes, and any it
// finished since the last look.
std::int64_t ConversionSession::WritingBytes(const Run &run) const
{
    std::int64_t bytes = 0;
    for (int output = 0; output < OutputCount(); ++output) {
        for (int i = run.reachedOf[static_cast<std::size_t>(output)] + 1; i < layout_.Count(); ++i) {
            const std::int64_t size = FileSize(run.folder + "/" + OutputName(output) + "_" + std::to_string(i) + ".ts");
            if (size < 0)
                break;
            bytes += size;
        }
    }
    return bytes;
}

// Publishes a look at the converter's folder; under the lock.
void ConversionSession::Apply(Run &run, Collected &got)
{
    for (std::size_t k = 0; k < got.cues.size(); ++k)
        for (Cue &c : got.cues[k])
            MergeCue(cues_[k], std::move(c));
    for (std::size_t k = 0; k < got.styled.size(); ++k)
        if (!got.styled[k].empty())
            styled_[k].Take(run.styledPending[k], got.styled[k]);
    for (std::size_t o = 0; o < got.lengths.size(); ++o) {
        auto &lengths = madeLengths_[o];
        for (const auto &[index, length] : got.lengths[o]) {
            if (index == static_cast<int>(lengths.size()))
                lengths.push_back(length);
        }
    }
    if (!got.any)
        return;
    runReachedOf_ = got.reachedOf;
    const int reached = runReachedOf_[0];
    if (reached > runReached_) {
        runReached_ = reached;
        // The cues up to the end of a segment are in once the next one is done.
        for (int i = run.first; i < reached; ++i)
            cuesKnown_[static_cast<std::size_t>(i)] = true;
    }
}

} // namespace tnsvc
