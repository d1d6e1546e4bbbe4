// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediasessions.h"

#include "childprocess.h"
#include "textutil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tnsvc {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRememberedProbes = 32;

bool EnvNumber(const char *name, double low, double high, double &value, std::string &error)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return true;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || v < low || v > high) {
        error = std::string(name) + " must be a number from " + std::to_string(static_cast<long long>(low)) + " to "
            + std::to_string(static_cast<long long>(high));
        return false;
    }
    value = v;
    return true;
}

} // namespace

bool MediaSettingsFromEnvironment(const std::string &dataDir, MediaSettings &settings, std::string &error)
{
    settings.probeProgram = OwnFolder() + "/tarnview-mediaprobe";
    settings.conversion.ffmpeg = FindProgram("ffmpeg");
    settings.cacheDir = dataDir + "/media-cache";
    double sessions = settings.maxSessions;
    double cacheMb = 2048;
    if (!EnvNumber("TARNVIEW_MEDIA_CONVERSIONS", 1, 64, sessions, error)
        || !EnvNumber("TARNVIEW_MEDIA_CACHE_MB", 64, 1 << 24, cacheMb, error)
        || !EnvNumber("TARNVIEW_MEDIA_AHEAD_SECONDS", 10, 1e6, settings.conversion.aheadSeconds, error)
        || !EnvNumber("TARNVIEW_MEDIA_STALL_SECONDS", 2, 3600, settings.conversion.stallSeconds, error))
        return false;
    settings.maxSessions = static_cast<int>(sessions);
    settings.conversion.cacheBytes = static_cast<std::int64_t>(cacheMb * 1024 * 1024);
    if (const char *preset = std::getenv("TARNVIEW_MEDIA_PRESET"); preset && *preset) {
        const std::string p = preset;
        static const char *const known[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
        if (std::none_of(std::begin(known), std::end(known), [&](const char *k) { return p == k; })) {
            error = "TARNVIEW_MEDIA_PRESET must be one of ultrafast, superfast, veryfast, faster, fast, medium";
            return false;
        }
        settings.conversion.preset = p;
    }
    return true;
}

namespace {

// One cap for the segments of all sessions together.
MediaSettings WithSharedCache(MediaSettings settings)
{
    if (!settings.conversion.cache)
        settings.conversion.cache = std::make_shared<MediaCache>(settings.conversion.cacheBytes);
    return settings;
}

} // namespace

MediaSessions::MediaSessions(MediaSettings settings) : settings_(WithSharedCache(std::move(settings))) {}

MediaSessions::~MediaSessions() { Stop(); }

void MediaSessions::Start()
{
    std::error_code ec;
    fs::remove_all(settings_.cacheDir, ec);
    fs::create_directories(settings_.cacheDir, ec);
    reaper_ = std::thread([this] { Reap(); });
}

void MediaSessions::Stop()
{
    std::vector<std::shared_ptr<ConversionSession>> ended;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        while (!sessions_.empty())
            EndLocked(sessions_.begin(), ended);
    }
    changed_.notify_all();
    if (reaper_.joinable())
        reaper_.join();
    for (auto &s : ended)
        s->Stop();
}

ProbeResult MediaSessions::Probe(const std::string &input, const ProbeOptions &options)
{
    {
        std::unique_lock lock(mutex_);
        if (const auto it = probes_.find(input); it != probes_.end())
            return it->second;
        // Every probe is a process reading a source: many at once would only slow each other.
        while (probesRunning_ >= std::max(1, settings_.probesAtOnce)) {
            if (stopping_ || (options.cancelled && options.cancelled())) {
                ProbeResult gone;
                gone.cancelled = true;
                gone.error = "the probe was no longer wanted";
                return gone;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
        ++probesRunning_;
    }
    ProbeOptions own = options;
    if (settings_.inputHeaders)
        own.headers = settings_.inputHeaders(input);
    const auto deadline = std::max(own.deadline, settings_.probeDeadline);
    ProbeResult result = ProbeMedia(settings_.probeProgram, input, deadline, own);
    std::lock_guard lock(mutex_);
    --probesRunning_;
    changed_.notify_all();
    if (!result.info)
        return result; // a source that failed may work the next time
    if (probes_.emplace(input, result).second)
        probeOrder_.push_back(input);
    if (probeOrder_.size() > kRememberedProbes) {
        probes_.erase(probeOrder_.front());
        probeOrder_.erase(probeOrder_.begin());
    }
    return result;
}

std::shared_ptr<ConversionSession> MediaSessions::Create(const std::string &owner, const std::string &input,
                                                         const MediaInfo &info, const PlaybackPlan &plan,
                                                         std::vector<SubtitleSource> sidecars, std::string &error,
                                                         bool *busyOut)
{
    if (settings_.conversion.ffmpeg.empty()) {
        error = "ffmpeg is not installed";
        return nullptr;
    }
    std::vector<std::shared_ptr<ConversionSession>> ended;
    std::shared_ptr<ConversionSession> session;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return nullptr;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            if (it->second.owner == owner)
                EndLocked(it, ended);
            it = next;
        }
    }
    for (auto &s : ended)
        s->Stop();
    {
        std::lock_guard lock(mutex_);
        // Another player's conversion is never ended to make room: whoever asked last would
        // take the film of someone watching.
        if (stopping_ || static_cast<int>(sessions_.size()) >= settings_.maxSessions) {
            error = "as many conversions as allowed are running";
            if (busyOut)
                *busyOut = true;
            return nullptr;
        }
        const std::string id = RandomHex(16);
        ConversionSettings conversion = settings_.conversion;
        if (settings_.inputHeaders)
            conversion.inputHeaders = settings_.inputHeaders(input);
        session = std::make_shared<ConversionSession>(id, input, info, plan, std::move(sidecars),
                                                      settings_.cacheDir + "/" + id, std::move(conversion));
        Entry e;
        e.session = session;
        e.owner = owner;
        e.used = std::chrono::steady_clock::now();
        sessions_.emplace(id, std::move(e));
    }
    if (!session->Start(error)) {
        std::lock_guard lock(mutex_);
        sessions_.erase(session->Id());
        return nullptr;
    }
    return session;
}

std::shared_ptr<ConversionSession> MediaSessions::Find(const std::string &id)
{
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    it->second.used = std::chrono::steady_clock::now();
    return it->second.session;
}

MediaSessions::Reader::Reader(MediaSessions &owner, std::string id) : owner_(owner), id_(std::move(id)) {}

MediaSessions::Reader::~Reader()
{
    std::lock_guard lock(owner_.mutex_);
    const auto it = owner_.sessions_.find(id_);
    if (it != owner_.sessions_.end() && --it->second.readers == 0)
        it->second.readerLeft = std::chrono::steady_clock::now();
    owner_.changed_.notify_all();
}

std::unique_ptr<MediaSessions::Reader> MediaSessions::Watch(const std::string &id)
{
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    ++it->second.readers;
    it->second.everWatched = true;
    return std::make_unique<Reader>(*this, id);
}

int MediaSessions::Count() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(sessions_.size());
}

void MediaSessions::EndLocked(std::map<std::string, Entry>::iterator it,
                              std::vector<std::shared_ptr<ConversionSession>> &ended)
{
    ended.push_back(it->second.session);
    sessions_.erase(it);
}

// Ends the sessions whose player has gone.
void MediaSessions::Reap()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        std::vector<std::shared_ptr<ConversionSession>> ended;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto next = std::next(it);
            const Entry &e = it->second;
            const bool left = e.everWatched && e.readers == 0 && now - e.readerLeft >= settings_.readerGrace;
            const bool neverCame = !e.everWatched && e.session->IdleSeconds() > settings_.unwatchedSeconds;
            if (left || neverCame)
                EndLocked(it, ended);
            it = next;
        }
        if (ended.empty())
            continue;
        lock.unlock();
        for (auto &s : ended)
            s->Stop();
        lock.lock();
    }
}

} // namespace tnsvc
