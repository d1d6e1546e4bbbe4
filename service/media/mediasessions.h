// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "conversion.h"
#include "mediainfo.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tnsvc {

struct MediaSettings {
    std::string probeProgram;       // tarnview-mediaprobe
    std::string cacheDir;           // <data>/media-cache: one folder per session
    int maxSessions = 2;            // conversions at once over all players
    // A probe reads at most a budget of bytes (mediainfo.h) and gives up at this deadline; a
    // few run at once, the others wait for a turn.
    std::chrono::milliseconds probeDeadline{30000};
    int probesAtOnce = 4;
    // A session whose player has closed its status connection ends after this long; one that
    // never opened it, after `unwatchedSeconds` without a request.
    std::chrono::milliseconds readerGrace{500};
    double unwatchedSeconds = 20;
    ConversionSettings conversion;
    // Header lines the probe and the converter send with their requests for `input` (this
    // service's own address): its proof that they come from the service itself.
    std::function<std::string(const std::string &input)> inputHeaders;
};

// TARNVIEW_MEDIA_CONVERSIONS, _CACHE_MB, _PRESET, _AHEAD_SECONDS, _STALL_SECONDS, _WAIT_SECONDS
// (how long a player's segment may be away from the converter before it is not waited for); the programs
// from the service's own folder and PATH. False with a message for a value that makes no sense.
bool MediaSettingsFromEnvironment(const std::string &dataDir, MediaSettings &settings, std::string &error);

// One player's playback of a converted film: `id` (its address) is the player's alone; the
// session may be watched by other players too, as `viewer` of it.
struct Playback {
    std::string id;
    std::shared_ptr<ConversionSession> session;
    int viewer = 0;
    explicit operator bool() const { return session != nullptr; }
};

// The service's conversions. A player playing a film another player is converting already
// (the same source, the same plan) watches that conversion: one converter, one place in the
// cache, one count against the cap. Each player code has one playback at a time (a new one
// replaces its old); a session ends when the last player watching it has left. At most
// `maxSessions` sessions at once: a player wanting a further one is refused until one ends.
// Also keeps the probe results of recent sources.
class MediaSessions {
public:
    explicit MediaSessions(MediaSettings settings);
    ~MediaSessions();
    MediaSessions(const MediaSessions &) = delete;
    MediaSessions &operator=(const MediaSessions &) = delete;

    // Removes what an earlier run left in the cache folder and starts watching the sessions.
    void Start();
    void Stop();

    const MediaSettings &Settings() const { return settings_; }

    // The description of the media at `input` (this service's own address for it), probed
    // once and then remembered. Ends early when `options.cancelled` turns true, also while
    // it waits for its turn.
    ProbeResult Probe(const std::string &input, const ProbeOptions &options = {});
    // The bytes of attachment `stream` of the media at `input` (a font the film carries), read
    // by the probe helper in the probes' turn; nothing when there is no such attachment.
    std::optional<std::string> Attachment(const std::string &input, int stream, const std::function<bool()> &cancelled);
    // A film `owner` (the player code) plays as it is, and the fonts it carries, which its
    // page may ask for by their number (for a subtitle file beside it), in place of the
    // owner's earlier one. Nothing is kept for a film without fonts.
    void RememberDirectFilm(const std::string &owner, const std::string &input, const MediaInfo &info);
    // Where font `number` of that film is read from: the film's address and the stream.
    std::optional<std::pair<std::string, int>> DirectFilmFont(const std::string &owner, std::size_t number) const;

    // A playback for `owner` (the player code), in place of that owner's earlier one: of the
    // running session of the same film when there is one, else of a new one. Nothing, with
    // `*busy` set, when other players' conversions fill the cap: they are not ended for it.
    Playback Create(const std::string &owner, const std::string &input, const MediaInfo &info, const PlaybackPlan &plan,
                    std::vector<SubtitleSource> sidecars, std::string &error, bool *busy = nullptr);
    // The playback with address `id`.
    Playback Find(const std::string &id);
    // The playback `id` in a session of its own converting from segment `first`, when the
    // session `from` it watched is watched by others too (told by SegmentFile::elsewhere):
    // they keep its converter where it is. The playback as it is when it has moved already or
    // watches alone; nothing, with `*busy` set, when the cap leaves no room for it.
    Playback MoveAway(const std::string &id, const ConversionSession &from, int first, std::string &error,
                      bool *busy = nullptr);

    // Held while a player's status connection is open.
    class Reader {
    public:
        Reader(MediaSessions &owner, std::string id);
        ~Reader();
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;

    private:
        MediaSessions &owner_;
        std::string id_;
    };
    std::unique_ptr<Reader> Watch(const std::string &id);

    // Sessions (conversions), and the playbacks watching them.
    int Count() const;
    int Playbacks() const;

private:
    struct Entry {
        std::shared_ptr<ConversionSession> session;
        std::string film; // what a player must ask for to watch it
        std::string input;
        MediaInfo info;
        PlaybackPlan plan;
        std::vector<SubtitleSource> sidecars;
        int watchers = 0;
    };
    struct Watcher {
        std::string owner;
        std::string session;
        int viewer = 0;
        int readers = 0;
        bool everWatched = false;
        std::chrono::steady_clock::time_point readerLeft{};
        std::chrono::steady_clock::time_point used{};
    };
    void Reap();
    // Waits for a probe's turn; false when the asker went away or the service stops first.
    bool TakeProbeTurnLocked(std::unique_lock<std::mutex> &lock, const std::function<bool()> &cancelled);
    // Ends the playback; its session too when nobody else watches it.
    void LeaveLocked(std::map<std::string, Watcher>::iterator it, std::vector<std::shared_ptr<ConversionSession>> &ended);
    // A session not started yet, watched by a new playback of `owner`.
    Playback AddLocked(const std::string &owner, const std::string &film, const std::string &input, const MediaInfo &info,
                       const PlaybackPlan &plan, const std::vector<SubtitleSource> &sidecars);
    Playback StartOrDrop(Playback playback, int first, std::string &error);

    const MediaSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, Watcher> watchers_; // by playback address
    std::map<std::string, ProbeResult> probes_;
    struct DirectFilm {
        std::string input;
        std::vector<int> fonts; // their streams
        std::uint64_t age = 0;
    };
    std::map<std::string, DirectFilm> directFilms_; // by owner
    std::uint64_t directAge_ = 0;
    std::vector<std::string> probeOrder_;
    int probesRunning_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
};

} // namespace tnsvc
