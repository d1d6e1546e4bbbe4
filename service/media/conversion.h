// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "mediacache.h"
#include "mediainfo.h"
#include "playbackplan.h"
#include "segments.h"
#include "styledtrack.h"
#include "subtitles.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tnsvc {

struct ConversionSettings {
    std::string ffmpeg;          // full path of the converter
    double segmentSeconds = 2;   // length of encoded segments (copied ones follow keyframes, 2 s at least)
    double aheadSeconds = 120;   // the converter pauses this far ahead of what the player asked for
    double stallSeconds = 60;    // a converter that makes no progress for this long is ended
    std::string preset = "superfast";
    int maxHeight = 1080;        // encoded video is scaled down to this many lines on its short side
    // The cache that keeps the session's segments, shared with the other sessions; none: a
    // cache of the session's own with `cacheBytes` (0 = no limit).
    std::shared_ptr<MediaCache> cache;
    std::int64_t cacheBytes = 0;
    // A request for a segment the converter reaches within this many seconds waits for it;
    // one further away restarts the converter there.
    double longestWaitSeconds = 4;
    // Header lines ("Name: value\r\n") the converter sends with its input's requests: the
    // proof that the request comes from this service itself.
    std::string inputHeaders;
};

// The segment streams of a converted file: the video, one per audio track when there are
// several (a single one travels in the video's segments), one per text subtitle track
// (embedded or beside the file).
struct TrackRef {
    enum class Kind { Video, Audio, Subtitle };
    Kind kind = Kind::Video;
    int number = 0; // audio / subtitle: position in the session's list
};

// The converter's command line for a run from segment `first` on: reads `input` (only over
// http/tcp, only with the demuxers of plain containers), writes segment files and their
// lists into `folder`.
struct ConverterJob {
    std::string ffmpeg;
    std::string input;
    const MediaInfo *info = nullptr;
    const PlaybackPlan *plan = nullptr;
    const SegmentLayout *layout = nullptr;
    int first = 0;
    std::string folder;
    std::string preset;
    int maxHeight = 1080;
};
// `inputHeaders`: header lines sent with the input's requests.
std::vector<std::string> ConverterArguments(const ConverterJob &job, const std::string &inputHeaders = {});

// The first this many text tracks of a film also come as ASS scripts (each kept up to
// StyledTrack::kMostBytes): a file with very many would hold that much for each.
inline constexpr std::size_t kMostStyledTracks = 8;

// The subtitle stream `stream` of `info` is ASS or SSA (its script is drawn as written).
bool IsAssTrack(const MediaInfo &info, int stream);

// How many audio tracks get a segment stream of their own: none when the file has one (the
// player then reads one stream for picture and sound), each when there are several to switch
// between.
int SeparateAudioStreams(const PlaybackPlan &plan);

// The most segments a stream of unknown length is made of (a day of 2 s segments).
inline constexpr int kStreamSegments = 43200;

// Where the segment streams put a timestamp: MPEG-TS time = file time + this (the muxer's
// delay and preload, which ConverterArguments sets).
inline constexpr double kSegmentTimeOffset = 1.4;

struct ConversionStatus {
    bool failed = false;
    std::string message; // a code the page puts in its own words: the road taken, or why it failed ("damaged")
    int readySegments = 0;
    double speed = 0; // media seconds per second of the running converter
    bool converting = false;
    int runs = 0; // converter processes started so far
    // Where the file's data ends, in seconds from the film's start, when it ends before the
    // duration its header gives (a download cut short); -1 while it is not known to.
    double dataEnd = -1;
};

// A converted stream, watched by one player or by several playing the same film. Segments
// are made on demand by one converter process at a time: a request past what the running
// converter will reach soon restarts it there, unless other players are watching: it is not
// moved under them, and the request is told to go elsewhere.
class ConversionSession {
public:
    ConversionSession(std::string id, std::string input, MediaInfo info, PlaybackPlan plan,
                      std::vector<SubtitleSource> sidecars, std::string folder, ConversionSettings settings);
    ~ConversionSession();
    ConversionSession(const ConversionSession &) = delete;
    ConversionSession &operator=(const ConversionSession &) = delete;

    const std::string &Id() const { return id_; }
    const PlaybackPlan &Plan() const { return plan_; }
    const SegmentLayout &Layout() const { return layout_; }
    // Subtitle tracks of the stream: the file's text tracks, then the sidecar files.
    const std::vector<SubtitleChoice> &SubtitleTracks() const { return subtitleTracks_; }
    // The encoder preset in use (moves faster when the converter cannot keep up).
    std::string Preset() const;

    // Starts converting from segment `first` (the beginning for a stream of unknown length).
    bool Start(std::string &error, int first = 0);

    // A player watching the stream: its requests carry the number, which keeps its own place.
    // Requests without one (0) are of a player of their own.
    int AddViewer();
    void RemoveViewer(int viewer);
    // Ends the converter and removes the session's files.
    void Stop();

    std::string MasterPlaylist() const;
    std::string TrackPlaylist(const TrackRef &track) const;

    // Where a segment of an audio or video track can be read from.
    struct SegmentFile {
        std::string path; // empty when the segment cannot come
        int run = 0;      // the converter run still writing the file; 0 when it is whole
        // The segment is far from where the converter is, and other players watch it there:
        // the asker should go on in a conversion of its own.
        bool elsewhere = false;
    };
    enum class Readiness { Whole, Begun };
    // Waits until segment `index` of an audio or video track is whole on disk, or, for
    // `Readiness::Begun`, until the converter has begun to write it: a player can read it
    // while it grows. Nothing when it cannot come (the converter failed, the session ended,
    // `cancelled` turned true).
    SegmentFile WaitForSegment(const TrackRef &track, int index, const std::function<bool()> &cancelled,
                               Readiness readiness = Readiness::Whole, int viewer = 0);
    // Whether the file run `run` was writing for segment `index` of `track` is whole (true), is
    // still growing (nothing), or will never be whole (false: that converter was ended first).
    std::optional<bool> SegmentWhole(const TrackRef &track, int index, int run) const;
    // The file's own text subtitle track `track` (one of the first of SubtitleTracks()) as an
    // ASS script in the film's time: the header and the lines the converter has come by so
    // far. Nothing for a sidecar's track; empty before the converter has written the header.
    std::optional<std::string> StyledScript(int track) const;
    // How many lines that script has now (0 for a sidecar's track).
    std::size_t StyledLines(int track) const;
    // The track is ASS or SSA in the file: its script is the authors' (else it is made from
    // a SubRip or other text track, and is worth drawing styled only for its colours).
    bool StyledAsWritten(int track) const;
    // How many of SubtitleTracks() are the film's own (the first ones).
    std::size_t EmbeddedSubtitleCount() const { return embeddedSubtitles_; }
    // Where the session reads the film, and what the probe told of it.
    const std::string &Input() const { return input_; }
    const MediaInfo &Info() const { return info_; }
    // The WebVTT text of segment `index` of a subtitle track, once its cues are known.
    // Nothing with `*elsewhere` set: as SegmentFile::elsewhere.
    std::optional<std::string> WaitForSubtitleSegment(int track, int index, const std::function<bool()> &cancelled,
                                                      int viewer = 0, bool *elsewhere = nullptr);

    ConversionStatus Status() const;
    // The status once what a player is told of it (failure, message, segments ready, where the
    // data ends) differs from `seen`, or after `most`.
    ConversionStatus WaitForStatusChange(const ConversionStatus &seen, std::chrono::milliseconds most);
    // SegmentWhole() once it says more than "still growing", or after `most`.
    std::optional<bool> WaitUntilSettled(const TrackRef &track, int index, int run, std::chrono::milliseconds most);
    // An answer parked until the session changes: `wake` is called once, at the next change
    // worth another look (a segment begun or whole, the status, the end), from the session's
    // own threads, so it must only schedule. One registration per `key`: a later one replaces
    // it.
    struct Wakeup {
        const void *key = nullptr;
        std::function<void()> wake;
    };
    // WaitForSegment() without waiting: nothing while the segment is still to come, and then
    // `wakeup` is kept.
    std::optional<SegmentFile> TrySegment(const TrackRef &track, int index, Readiness readiness, int viewer,
                                          const Wakeup &wakeup);
    // WaitForSubtitleSegment() without waiting: nothing while the cues are still to come.
    std::optional<std::optional<std::string>> TrySubtitleSegment(int track, int index, int viewer, bool *elsewhere,
                                                                 const Wakeup &wakeup);
    // SegmentWhole(), keeping `wakeup` while it is still growing.
    std::optional<bool> SettledOrWake(const TrackRef &track, int index, int run, const Wakeup &wakeup);
    // Whether what a player is told differs from `seen`; `wakeup` is kept while it does not.
    bool StatusChangedOrWake(const ConversionStatus &seen, const Wakeup &wakeup);
    // Seconds since a player last asked for anything.
    double IdleSeconds() const;

private:
    struct Run;
    struct Collected;
    void Supervise();
    bool StartRun(Run &run);
    bool SuperviseRun(Run &run);
    void ReadProgress(Run &run);
    Collected CollectFinished(Run &run);
    void Apply(Run &run, Collected &got);
    std::int64_t WritingBytes(const Run &run) const;
    bool WaitForWork(Run &run);
    void NotifyAll();
    void WakeOnChangeLocked(const Wakeup &wakeup);
    std::optional<SegmentFile> SegmentNowLocked(const TrackRef &track, int index, Readiness readiness, int viewer);
    std::optional<std::optional<std::string>> SubtitleNowLocked(int track, int index, int viewer, bool *elsewhere);
    bool StatusChangedLocked(const ConversionStatus &seen) const;
    void NoteDataEnd(const Run &run);
    void NoteRequest(int index, int viewer);
    bool OthersWatchLocked(int viewer) const;
    int PaceLocked() const;
    void ShowPlayersLocked();
    bool NeedsRestart(int index, int output) const;
    std::optional<bool> SegmentWholeLocked(const TrackRef &track, int index, int run) const;
    void RequestRestart(int index);
    void Wake();
    std::string SegmentPath(const TrackRef &track, int index) const;
    static int OutputOf(const TrackRef &track) { return track.kind == TrackRef::Kind::Video ? 0 : track.number + 1; }
    static TrackRef TrackOf(int output)
    {
        return {output == 0 ? TrackRef::Kind::Video : TrackRef::Kind::Audio, output - 1};
    }
    int OutputCount() const { return 1 + SeparateAudioStreams(plan_); }

    const std::string id_;
    const std::string input_;
    const MediaInfo info_;
    const PlaybackPlan plan_;
    const std::string folder_;
    const ConversionSettings settings_;
    SegmentLayout layout_;
    std::vector<SubtitleChoice> subtitleTracks_;
    std::size_t embeddedSubtitles_ = 0;  // the first tracks of subtitleTracks_ come from the file
    // Which segments are on disk is the cache's to say: it may remove any of them for room.
    const std::shared_ptr<MediaCache> cache_;
    const int member_; // the session in cache_

    // Everything below is guarded by mutex_, which is never held across a process start or
    // end, a file read or a rename: the supervisor does those alone and then takes the lock
    // for what it found.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<Cue>> cues_; // per subtitle track
    std::vector<bool> cuesKnown_;          // [segment]: the file's subtitle cues of it are in
    std::vector<StyledTrack> styled_;      // [embedded subtitle track]: its ASS script so far
    int restartAt_ = -1;
    int runFirst_ = -1;    // first segment of the running converter, -1 when none runs
    int runReached_ = -1;  // last segment it finished of the video
    std::vector<int> runReachedOf_; // [output]: the last segment it finished
    // [output]: for a stream of unknown length, how long each segment made so far is.
    std::vector<std::vector<double>> madeLengths_;
    std::string runFolder_; // where it writes
    double speed_ = 1;     // media seconds per second, measured
    int lastRequested_ = 0;
    // [viewer]: the segment it asked for last, -1 before its first request.
    std::map<int, int> viewers_;
    int nextViewer_ = 1;
    bool stopping_ = false;
    bool failed_ = false;
    bool finishedAll_ = false;
    std::string failure_;
    // The last segment the file has data for, once a converter has met the end of the input
    // before the end of the film (-1: not met); nothing is made or waited for past it.
    int lastData_ = -1;
    double dataEnd_ = -1; // where that data ends, file time
    std::chrono::steady_clock::time_point lastRequestAt_;
    int runNumber_ = 0;
    std::string preset_;
    int wake_ = -1; // an eventfd: the supervisor waits on it beside the converter's output
    std::mutex wakeMutex_; // after mutex_ when both are held
    std::vector<std::pair<const void *, std::function<void()>>> wakers_;
    std::thread supervisor_;
};

} // namespace tnsvc
