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

// Keeps two linked maps under one mutex: the conversions, and the playbacks watching them, with a
// count of watchers on each conversion. Create joins a playback to a conversion of the same film
// or adds a new one, MoveAway splits one off, and LeaveLocked takes one out and hands back a
// conversion nobody watches any more. Methods ending in Locked need the mutex held; sessions are
// started and stopped without it. Start launches a thread that drops abandoned playbacks, and Stop
// joins it before stopping the conversions still left. Probe results and the fonts of directly
// played films are remembered too, up to a fixed number.
constexpr std::size_t kRememberedProbes = 32;

// An unset or empty variable counts as success and leaves `value` alone, so the caller's default
// stands. A refused text leaves it alone too.
bool EnvNumber(const char *name, double low, double high, double &value, std::string &error)
{
    const char *text = std::getenv(name);
    if (!text || !*text)
        return true;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod stops at the first character it cannot use, so anything left over refuses the whole
    // text: "20s" fails instead of counting as 20. The bounds themselves are allowed.
    if (*end != '\0' || v < low || v > high) {
        error = std::string(name) + " must be a number from " + std::to_string(static_cast<long long>(low)) + " to "
            + std::to_string(static_cast<long long>(high));
        return false;
    }
    value = v;
    return true;
}

} // namespace

// The first bad value ends the reading, so `error` tells of that one alone, and `settings` may be
// partly filled in by then.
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
        || !EnvNumber("TARNVIEW_MEDIA_STALL_SECONDS", 2, 3600, settings.conversion.stallSeconds, error)
        || !EnvNumber("TARNVIEW_MEDIA_WAIT_SECONDS", 0, 60, settings.conversion.longestWaitSeconds, error))
        return false;
    // The fraction is cut off: 2.9 allows 2 conversions.
    settings.maxSessions = static_cast<int>(sessions);
    // The default of 2048 MB becomes 2147483648 bytes, one more than a 32-bit int can hold, hence
    // the 64-bit type.
    settings.conversion.cacheBytes = static_cast<std::int64_t>(cacheMb * 1024 * 1024);
    if (const char *preset = std::getenv("TARNVIEW_MEDIA_PRESET"); preset && *preset) {
        const std::string p = preset;
        static const char *const known[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium"};
        // The comparison is exact, so "Fast" is refused. The message below repeats the list; both
        // must change together.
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
    // A cache the caller has set is kept. Each session gets a copy of the conversion settings, and
    // the copied pointer leads them all to the same MediaCache.
    if (!settings.conversion.cache)
        settings.conversion.cache = std::make_shared<MediaCache>(settings.conversion.cacheBytes);
    return settings;
}

} // namespace

// settings_ is const, so the shared cache has to be in place before the member is initialised.
MediaSessions::MediaSessions(MediaSettings settings) : settings_(WithSharedCache(std::move(settings))) {}

MediaSessions::~MediaSessions() { Stop(); }

// Has to run before the first session is created, since it empties the folder that holds the
// sessions' own folders. Assigning to reaper_ while it still holds a running thread would
// terminate the program, so it must not be called twice in a row.
void MediaSessions::Start()
{
    std::error_code ec;
    fs::remove_all(settings_.cacheDir, ec);
    fs::create_directories(settings_.cacheDir, ec);
    reaper_ = std::thread([this] { Reap(); });
}

// A second call, such as the destructor's after an explicit Stop, finds the maps empty and the
// thread joined, and does nothing more. stopping_ is never set back, so Create and MoveAway refuse
// from here on.
void MediaSessions::Stop()
{
    std::vector<std::shared_ptr<ConversionSession>> ended;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The copied pointers keep the sessions alive until they are stopped below, after the maps
        // have been cleared and the reaper has ended.
        for (auto &[id, e] : sessions_)
            ended.push_back(e.session);
        sessions_.clear();
        watchers_.clear();
    }
    changed_.notify_all();
    if (reaper_.joinable())
        reaper_.join();
    for (auto &s : ended)
        s->Stop();
}

// The wait releases `lock` and takes it back. After true the caller holds one of the probe slots
// and must lower probesRunning_ itself, or that slot stays taken for good.
bool MediaSessions::TakeProbeTurnLocked(std::unique_lock<std::mutex> &lock, const std::function<bool()> &cancelled)
{
    // Every probe is a process reading a source: many at once would only slow each other.
    while (probesRunning_ >= std::max(1, settings_.probesAtOnce)) {
        if (stopping_ || (cancelled && cancelled()))
            return false;
        // `cancelled` can only be asked and signals nothing, so the wait is cut into pieces of 100
        // ms to ask it again.
        changed_.wait_for(lock, std::chrono::milliseconds(100));
    }
    ++probesRunning_;
    return true;
}

std::optional<std::string> MediaSessions::Attachment(const std::string &input, int stream,
                                                     const std::function<bool()> &cancelled)
{
    {
        std::unique_lock lock(mutex_);
        if (!TakeProbeTurnLocked(lock, cancelled))
            return std::nullopt;
    }
    ProbeOptions own;
    own.cancelled = cancelled;
    if (settings_.inputHeaders)
        own.headers = settings_.inputHeaders(input);
    auto bytes = ReadAttachment(settings_.probeProgram, input, stream, settings_.probeDeadline, own);
    std::lock_guard lock(mutex_);
    --probesRunning_;
    changed_.notify_all();
    return bytes;
}

void MediaSessions::RememberDirectFilm(const std::string &owner, const std::string &input, const MediaInfo &info)
{
    // One film per player code, for as many codes as play at once in a household and more.
    constexpr std::size_t kMostOwners = 64;
    std::lock_guard lock(mutex_);
    // Erasing first lets a film without fonts clear the owner's earlier one, and keeps an owner
    // who replaces a film from pushing out someone else's when the map is full.
    directFilms_.erase(owner);
    const auto fonts = info.Fonts();
    if (fonts.empty())
        return;
    // The age grows with each film kept, so the smallest belongs to the one stored longest ago.
    // Asking for a font does not renew it.
    DirectFilm film{input, {}, ++directAge_};
    for (const StreamInfo *f : fonts)
        film.fonts.push_back(f->index);
    if (directFilms_.size() >= kMostOwners)
        directFilms_.erase(std::min_element(directFilms_.begin(), directFilms_.end(), [](const auto &a, const auto &b) {
            return a.second.age < b.second.age;
        }));
    directFilms_.emplace(owner, std::move(film));
}

// `number` is a position in the stored list, not a stream: with fonts in streams 4 and 5, number 1
// gives stream 5 and number 2 gives nothing.
std::optional<std::pair<std::string, int>> MediaSessions::DirectFilmFont(const std::string &owner, std::size_t number) const
{
    std::lock_guard lock(mutex_);
    const auto it = directFilms_.find(owner);
    if (it == directFilms_.end() || number >= it->second.fonts.size())
        return std::nullopt;
    return std::make_pair(it->second.input, it->second.fonts[number]);
}

ProbeResult MediaSessions::Probe(const std::string &input, const ProbeOptions &options)
{
    {
        std::unique_lock lock(mutex_);
        // A remembered result needs no process, so it is returned without waiting for a turn.
        if (const auto it = probes_.find(input); it != probes_.end())
            return it->second;
        if (!TakeProbeTurnLocked(lock, options.cancelled)) {
            ProbeResult gone;
            gone.cancelled = true;
            gone.error = "the probe was no longer wanted";
            return gone;
        }
    }
    ProbeOptions own = options;
    if (settings_.inputHeaders)
        own.headers = settings_.inputHeaders(input);
    // The longer deadline wins: a caller can extend the configured one but not shorten it.
    const auto deadline = std::max(own.deadline, settings_.probeDeadline);
    ProbeResult result = ProbeMedia(settings_.probeProgram, input, deadline, own);
    std::lock_guard lock(mutex_);
    --probesRunning_;
    changed_.notify_all();
    if (!result.info)
        return result; // a source that failed may work the next time
    // Two callers may have probed the same input at once. Only a real insertion goes into
    // probeOrder_, so the map and the list hold the same inputs, once each.
    if (probes_.emplace(input, result).second)
        probeOrder_.push_back(input);
    // The 33rd result pushes out the one stored first; a lookup does not renew an entry.
    if (probeOrder_.size() > kRememberedProbes) {
        probes_.erase(probeOrder_.front());
        probeOrder_.erase(probeOrder_.begin());
    }
    return result;
}

namespace {

// What two players must ask for to watch one conversion: the same source, converted the same
// way, with the same subtitle files beside it.
std::string FilmOf(const std::string &input, const PlaybackPlan &plan, const std::vector<SubtitleSource> &sidecars)
{
    std::string film = input;
    // The line break keeps neighbouring numbers apart: 1 and 12 would otherwise read the same as
    // 11 and 2.
    const auto add = [&film](const auto &value) { film += '\n' + std::to_string(value); };
    add(static_cast<int>(plan.delivery));
    add(plan.videoStream);
    add(static_cast<int>(plan.video));
    add(plan.deinterlace);
    add(plan.keyframeSegments);
    add(plan.seekable);
    film += '\n' + plan.road;
    // Labels, languages and default marks are left out, so plans that differ just in those still
    // share a conversion.
    for (const AudioChoice &a : plan.audio) {
        add(a.stream);
        add(static_cast<int>(a.action));
    }
    for (const SubtitleChoice &c : plan.subtitles) {
        add(c.stream);
        add(c.available);
    }
    for (const SubtitleSource &c : sidecars) {
        film += '\n' + c.fileName;
        add(c.cues.size());
    }
    return film;
}

} // namespace

// The caller checks the cap first and starts the session afterwards, without the lock. The entry
// is in the map from here on and so takes up its place at once.
Playback MediaSessions::AddLocked(const std::string &owner, const std::string &film, const std::string &input,
                                  const MediaInfo &info, const PlaybackPlan &plan,
                                  const std::vector<SubtitleSource> &sidecars)
{
    const std::string id = RandomHex(16);
    ConversionSettings conversion = settings_.conversion;
    // This runs with mutex_ held, so the function must not call back into MediaSessions: a thread
    // cannot lock a std::mutex it already holds.
    if (settings_.inputHeaders)
        conversion.inputHeaders = settings_.inputHeaders(input);
    Entry e;
    e.session = std::make_shared<ConversionSession>(id, input, info, plan, sidecars, settings_.cacheDir + "/" + id,
                                                    std::move(conversion));
    e.film = film;
    e.input = input;
    e.info = info;
    e.plan = plan;
    e.sidecars = sidecars;
    e.watchers = 1;
    Playback p;
    // Its own address, not the session's: a player knows nothing of the others watching.
    p.id = RandomHex(16);
    p.session = e.session;
    p.viewer = e.session->AddViewer();
    Watcher w;
    w.owner = owner;
    w.session = id;
    w.viewer = p.viewer;
    w.used = std::chrono::steady_clock::now();
    sessions_.emplace(id, std::move(e));
    watchers_.emplace(p.id, std::move(w));
    return p;
}

Playback MediaSessions::StartOrDrop(Playback playback, int first, std::string &error)
{
    if (playback.session->Start(error, first))
        return playback;
    std::vector<std::shared_ptr<ConversionSession>> ended;
    {
        std::lock_guard lock(mutex_);
        // The lock was free during Start, so the playback may have been removed meanwhile, by Reap
        // or Stop for example, and has to be looked up again.
        if (const auto it = watchers_.find(playback.id); it != watchers_.end())
            LeaveLocked(it, ended);
    }
    for (auto &s : ended)
        s->Stop();
    return {};
}

// Works in two locked steps: the owner's earlier playback leaves, then a session is joined or
// added. The place given up counts already in the second step: with a cap of 2 and both in use, an
// owner alone on one of them can still start another film.
Playback MediaSessions::Create(const std::string &owner, const std::string &input, const MediaInfo &info,
                               const PlaybackPlan &plan, std::vector<SubtitleSource> sidecars, std::string &error,
                               bool *busyOut)
{
    if (settings_.conversion.ffmpeg.empty()) {
        error = "ffmpeg is not installed";
        return {};
    }
    const std::string film = FilmOf(input, plan, sidecars);
    std::vector<std::shared_ptr<ConversionSession>> ended;
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return {};
        // The owner's earlier playback goes; its session only when nobody else watches it.
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            // LeaveLocked erases `it`, so its successor is taken beforehand; erasing from a map
            // leaves other iterators valid.
            auto next = std::next(it);
            if (it->second.owner == owner)
                LeaveLocked(it, ended);
            it = next;
        }
    }
    for (auto &s : ended)
        s->Stop();
    Playback playback;
    {
        std::lock_guard lock(mutex_);
        // Asked again because Stop may have run while the lock was free, and it would miss a
        // session added now.
        if (stopping_)
            return {};
        for (auto &[id, e] : sessions_) {
            if (e.film != film || e.session->Status().failed)
                continue;
            playback.id = RandomHex(16);
            playback.session = e.session;
            playback.viewer = e.session->AddViewer();
            ++e.watchers;
            Watcher w;
            w.owner = owner;
            w.session = id;
            w.viewer = playback.viewer;
            w.used = std::chrono::steady_clock::now();
            watchers_.emplace(playback.id, std::move(w));
            return playback;
        }
        // Another player's conversion is never ended to make room: whoever asked last would
        // take the film of someone watching.
        if (static_cast<int>(sessions_.size()) >= settings_.maxSessions) {
            error = "as many conversions as allowed are running";
            if (busyOut)
                *busyOut = true;
            return {};
        }
        playback = AddLocked(owner, film, input, info, plan, sidecars);
    }
    return StartOrDrop(std::move(playback), 0, error);
}

Playback MediaSessions::MoveAway(const std::string &id, const ConversionSession &from, int first, std::string &error,
                                 bool *busyOut)
{
    std::vector<std::shared_ptr<ConversionSession>> ended;
    Playback playback;
    {
        std::lock_guard lock(mutex_);
        const auto w = watchers_.find(id);
        if (stopping_ || w == watchers_.end())
            return {};
        const auto e = sessions_.find(w->second.session);
        if (e == sessions_.end())
            return {};
        // Moved already by another of its requests, or alone now: it goes on where it is.
        if (e->second.session.get() != &from || e->second.watchers <= 1)
            return {id, e->second.session, w->second.viewer};
        // The old session goes on for its other watchers, so moving away takes one place more.
        if (static_cast<int>(sessions_.size()) >= settings_.maxSessions) {
            error = "as many conversions as allowed are running";
            if (busyOut)
                *busyOut = true;
            return {};
        }
        // Insertions leave references and iterators into a std::map valid, so `old` and `w` can
        // still be used while AddLocked adds to both maps.
        const Entry &old = e->second;
        const Playback moved = AddLocked(w->second.owner, old.film, old.input, old.info, old.plan, old.sidecars);
        // The new playback takes the player's address and state; the one AddLocked made goes.
        Watcher watcher = w->second;
        // This erases the entry, which is why it was copied before. The copy carries `readers` and
        // `everWatched` along, so a Reader already open finds its count again under the same id.
        LeaveLocked(w, ended);
        watcher.session = moved.session->Id();
        watcher.viewer = moved.viewer;
        watcher.used = std::chrono::steady_clock::now();
        // Erased directly, as LeaveLocked would bring the new session's count from 1 to 0 and end
        // it. That one watcher is now the playback `id`.
        watchers_.erase(moved.id);
        watchers_[id] = watcher;
        playback = {id, moved.session, moved.viewer};
    }
    for (auto &s : ended)
        s->Stop();
    return StartOrDrop(std::move(playback), first, error);
}

Playback MediaSessions::Find(const std::string &id)
{
    std::lock_guard lock(mutex_);
    const auto w = watchers_.find(id);
    if (w == watchers_.end())
        return {};
    const auto e = sessions_.find(w->second.session);
    if (e == sessions_.end())
        return {};
    // Reap looks at this time only until a status connection has been opened; up to then each
    // lookup puts the end off.
    w->second.used = std::chrono::steady_clock::now();
    return {id, e->second.session, w->second.viewer};
}

MediaSessions::Reader::Reader(MediaSessions &owner, std::string id) : owner_(owner), id_(std::move(id)) {}

// The playback may be gone already, so it is looked up by id. Only the last of several open
// connections starts the grace period. A Reader must not outlive the MediaSessions it refers to.
MediaSessions::Reader::~Reader()
{
    std::lock_guard lock(owner_.mutex_);
    const auto it = owner_.watchers_.find(id_);
    if (it != owner_.watchers_.end() && --it->second.readers == 0)
        it->second.readerLeft = std::chrono::steady_clock::now();
    owner_.changed_.notify_all();
}

std::unique_ptr<MediaSessions::Reader> MediaSessions::Watch(const std::string &id)
{
    std::lock_guard lock(mutex_);
    const auto it = watchers_.find(id);
    if (it == watchers_.end())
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

int MediaSessions::Playbacks() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(watchers_.size());
}

// Makes `it` invalid. A session left without watchers is only moved to `ended`; the caller has to
// stop it once the lock is released.
void MediaSessions::LeaveLocked(std::map<std::string, Watcher>::iterator it,
                                std::vector<std::shared_ptr<ConversionSession>> &ended)
{
    const auto e = sessions_.find(it->second.session);
    const int viewer = it->second.viewer;
    watchers_.erase(it);
    if (e == sessions_.end())
        return;
    e->second.session->RemoveViewer(viewer);
    if (--e->second.watchers > 0)
        return;
    ended.push_back(e->second.session);
    sessions_.erase(e);
}

// Ends the playbacks whose player has gone, and the sessions nobody watches any more.
void MediaSessions::Reap()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100));
        std::vector<std::shared_ptr<ConversionSession>> ended;
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> unwatched(settings_.unwatchedSeconds);
        for (auto it = watchers_.begin(); it != watchers_.end();) {
            auto next = std::next(it);
            const Watcher &w = it->second;
            // With the default grace of 500 ms, a player that reopens its connection after 300 ms
            // has `readers` above 0 again and keeps its playback.
            const bool left = w.everWatched && w.readers == 0 && now - w.readerLeft >= settings_.readerGrace;
            const bool neverCame = !w.everWatched && now - w.used > unwatched;
            if (left || neverCame)
                LeaveLocked(it, ended);
            it = next;
        }
        if (ended.empty())
            continue;
        // Sessions are stopped without the lock so that other calls can go on meanwhile. The loop
        // then reads stopping_ again under the lock.
        lock.unlock();
        for (auto &s : ended)
            s->Stop();
        lock.lock();
    }
}

} // namespace tnsvc
