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

// TARNVIEW_MEDIA_CONVERSIONS, _CACHE_MB, _PRESET, _AHEAD_SECONDS, _STALL_SECONDS; the programs
// from the service's own folder and PATH. False with a message for a value that makes no sense.
bool MediaSettingsFromEnvironment(const std::string &dataDir, MediaSettings &settings, std::string &error);

// The service's conversions: one session per player (a new one of the same player replaces
// the old), at most `maxSessions` at once (a further player is refused until one ends), each
// ended when its player leaves. Also keeps the probe results of recent sources.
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

    // A new converting session for `owner` (the player code), in place of that owner's
    // earlier one. Nothing, with `*busy` set, when other players' conversions fill the cap:
    // they are not ended for it.
    std::shared_ptr<ConversionSession> Create(const std::string &owner, const std::string &input, const MediaInfo &info,
                                              const PlaybackPlan &plan, std::vector<SubtitleSource> sidecars,
                                              std::string &error, bool *busy = nullptr);
    std::shared_ptr<ConversionSession> Find(const std::string &id);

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

    int Count() const;

private:
    struct Entry {
        std::shared_ptr<ConversionSession> session;
        std::string owner;
        int readers = 0;
        bool everWatched = false;
        std::chrono::steady_clock::time_point readerLeft{};
        std::chrono::steady_clock::time_point used{};
    };
    void Reap();
    void EndLocked(std::map<std::string, Entry>::iterator it, std::vector<std::shared_ptr<ConversionSession>> &ended);

    const MediaSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Entry> sessions_;
    std::map<std::string, ProbeResult> probes_;
    std::vector<std::string> probeOrder_;
    int probesRunning_ = 0;
    bool stopping_ = false;
    std::thread reaper_;
};

} // namespace tnsvc
