// SPDX-License-Identifier: GPL-3.0-or-later
#include "playbackroutes.h"

#include "jsonwriter.h"
#include "linkvalue.h"
#include "filewatch.h"
#include "log.h"
#include "mediaproxy.h"
#include "playbackplan.h"
#include "responses.h"
#include "subtitles.h"
#include "textutil.h"
#include "torrentengine.h"
#include "torrentstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tnsvc {

namespace {

constexpr std::uint64_t kLargestSubtitleFile = 4 * 1024 * 1024;
// Subtitle files looked for beside one video, and how long the plan waits for them from its
// start (a little longer when the probe took longer still).
constexpr std::size_t kMostSidecars = 8;
// Names tried for them (most of which do not exist beside a web link), and how many are asked
// for at a time: a few at once are answered at once; many at once queue up at a small server
// (48 at once made the plan wait a second on the test server, 4 at once 10 ms).
constexpr std::size_t kMostSidecarNames = 48;
constexpr std::size_t kSidecarRequestsAtOnce = 4;
constexpr auto kSidecarBudget = std::chrono::seconds(5);
constexpr auto kSidecarGrace = std::chrono::milliseconds(500);
// Audio tracks converted for one player: each is one more encoder in the converter.
constexpr std::size_t kMostAudioTracks = 8;
constexpr char kPlaylistType[] = "application/vnd.apple.mpegurl";

std::string PlaybackBase() { return std::string(kBasePath) + "/playback"; }

// Where the service reaches itself: the converter and the probe read only from here.
std::string LoopbackBase(const ServiceContext &ctx)
{
    // A wildcard address is for listening, not for connecting, so it is replaced by the loopback
    // address of the same family. An IPv6 address needs brackets in a URL.
    const std::string &host = ctx.config.host;
    if (host.empty() || host == "0.0.0.0")
        return "http://127.0.0.1:" + std::to_string(ctx.port);
    if (host == "::")
        return "http://[::1]:" + std::to_string(ctx.port);
    return "http://" + ctx.ListenText();
}

// The bytes of a small file at `url`, or nothing when there is none (or it is too big).
std::optional<std::string> FetchSmallFile(const std::string &url, const std::function<bool()> &cancelled,
                                          const std::string &header)
{
    const Result<SourceInfo> probed = ProbeSource(url, cancelled, header, true);
    if (!probed || probed->size <= 0 || static_cast<std::uint64_t>(probed->size) > kLargestSubtitleFile)
        return std::nullopt;
    const SourceInfo &info = *probed;
    std::string bytes;
    StreamSource(
        url, 0, static_cast<std::uint64_t>(info.size) - 1,
        [&bytes](const char *d, std::size_t n) {
            bytes.append(d, n);
            return bytes.size() <= kLargestSubtitleFile;
        },
        cancelled, header);
    if (bytes.size() != static_cast<std::size_t>(info.size))
        return std::nullopt;
    return bytes;
}

struct SidecarFile {
    std::string url;    // where the service reads it
    std::string name;   // its file name
    std::string header; // the proof for this service's own address
};

// Subtitle files beside the video: for a web source the same address with a subtitle
// extension, bare or after one of the language tags releases use; for a torrent file the
// files of the same torrent with the video's base name.
std::vector<SidecarFile> SidecarCandidates(const ServiceContext &ctx, const std::string &media, const std::string &videoName)
{
    std::vector<SidecarFile> out;
    const std::string proxied = std::string(kBasePath) + "/media?src=";
    const std::string streamed = std::string(kBasePath) + "/stream/";
    if (media.rfind(proxied, 0) == 0) {
        const std::string src = PercentDecode(media.substr(proxied.size()), true);
        const auto queryAt = src.find_first_of("?#");
        const std::string path = src.substr(0, queryAt);
        const auto dot = path.rfind('.');
        if (dot == std::string::npos || dot < path.rfind('/'))
            return out;
        for (const std::string &tag : SidecarTags()) {
            for (const std::string &ext : SidecarExtensions()) {
                if (!tag.empty() && ext != ".srt" && ext != ".ass")
                    continue;
                const std::string url = path.substr(0, dot) + (tag.empty() ? "" : "." + tag) + ext;
                out.push_back({EscapeForWire(url), FileNameOfUrl(url), {}});
            }
        }
    } else if (media.rfind(streamed, 0) == 0) {
        const std::string rest = media.substr(streamed.size());
        const std::string hash = rest.substr(0, rest.find('/'));
        const int index = std::atoi(rest.substr(rest.find('/') + 1).c_str());
        const auto info = ctx.torrents.Find(hash);
        if (!info)
            return out;
        const std::vector<TorrentFileEntry> files = FilesOf(*info);
        if (index < 0 || index >= static_cast<int>(files.size()))
            return out;
        const std::string &video = files[static_cast<std::size_t>(index)].path;
        const std::string folder = video.substr(0, video.rfind('/') + 1);
        for (const TorrentFileEntry &f : files) {
            const std::string name = f.path.substr(f.path.rfind('/') + 1);
            if (!f.pad && f.index != index && f.path.rfind(folder, 0) == 0 && f.path.find('/', folder.size()) == std::string::npos
                && IsSidecarOf(name, videoName)) {
                const std::string target = streamed + hash + "/" + std::to_string(f.index);
                out.push_back({LoopbackBase(ctx) + target, name, ctx.secret.HeaderFor(target)});
            }
        }
    }
    if (out.size() > kMostSidecarNames)
        out.resize(kMostSidecarNames);
    return out;
}

// The subtitle files beside a video, fetched and converted a few at once on threads of their
// own while the file is probed. They never hold the plan for long: Finish() takes what is
// done by the search's budget and ends the rest, as does the asker's hang-up. At most
// kMostSidecars of those found are kept, the first in the order of the names.
class SidecarSearch {
public:
    SidecarSearch(const ServiceContext &ctx, const std::string &ffmpeg, const std::string &media,
                  const std::string &videoName, std::function<bool()> cancelled)
        : cancelled_(std::move(cancelled)), began_(std::chrono::steady_clock::now())
    {
        files_ = SidecarCandidates(ctx, media, videoName);
        found_.resize(files_.size());
        for (std::size_t k = 0; k < std::min(kSidecarRequestsAtOnce, files_.size()); ++k)
            threads_.emplace_back([this, ffmpeg, videoName] {
                for (std::size_t i; !stop_ && (i = next_++) < files_.size();)
                    Look(i, files_[i], ffmpeg, videoName);
            });
    }
    ~SidecarSearch() { End(); }
    SidecarSearch(const SidecarSearch &) = delete;
    SidecarSearch &operator=(const SidecarSearch &) = delete;

    std::vector<SubtitleSource> Finish()
    {
        {
            const auto until = std::max(began_ + kSidecarBudget, std::chrono::steady_clock::now() + kSidecarGrace);
            std::unique_lock lock(mutex_);
            while (done_ < files_.size() && std::chrono::steady_clock::now() < until && !cancelled_())
                changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        End();
        std::vector<SubtitleSource> out;
        for (auto &s : found_)
            if (s && out.size() < kMostSidecars)
                out.push_back(std::move(*s));
        return out;
    }

private:
    void Look(std::size_t slot, const SidecarFile &file, const std::string &ffmpeg, const std::string &videoName)
    {
        const auto stopped = [this] { return stop_.load() || cancelled_(); };
        std::optional<SubtitleSource> result;
        if (const auto bytes = FetchSmallFile(file.url, stopped, file.header)) {
            // Text in an encoding that cannot be told is left out rather than shown garbled.
            const auto text = DecodeSubtitleText(*bytes);
            const auto cues = text && !stopped() ? SubtitleTextToCues(ffmpeg, *text, stopped) : std::nullopt;
            if (cues && !cues->empty()) {
                result = DescribeSidecar(file.name, videoName, *cues);
                // SubRip's colours are lost as WebVTT: such a file goes to the renderer too.
                if (EndsWithNoCase(file.name, ".ass") || EndsWithNoCase(file.name, ".ssa")
                    || (EndsWithNoCase(file.name, ".srt") && AsciiLower(*text).find("<font") != std::string::npos))
                    result->styled = *text;
            }
        }
        std::lock_guard lock(mutex_);
        if (!stop_)
            found_[slot] = std::move(result);
        ++done_;
        changed_.notify_all();
    }

    void End()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
    }

    const std::function<bool()> cancelled_;
    const std::chrono::steady_clock::time_point began_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t done_ = 0;
    std::vector<SidecarFile> files_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::optional<SubtitleSource>> found_;
    std::vector<std::thread> threads_;
};

// A file with very many audio tracks would have each of them converted at once: only the
// first few are (the default one always among them); the others are listed as not playable.
std::vector<AudioChoice> KeepFewAudioTracks(PlaybackPlan &plan)
{
    std::vector<AudioChoice> dropped;
    if (plan.audio.size() <= kMostAudioTracks)
        return dropped;
    const auto isDefault = std::find_if(plan.audio.begin(), plan.audio.end(), [](const AudioChoice &a) { return a.isDefault; });
    if (isDefault != plan.audio.end() && isDefault - plan.audio.begin() >= static_cast<std::ptrdiff_t>(kMostAudioTracks))
        std::rotate(plan.audio.begin() + kMostAudioTracks - 1, isDefault, isDefault + 1);
    dropped.assign(plan.audio.begin() + kMostAudioTracks, plan.audio.end());
    plan.audio.resize(kMostAudioTracks);
    return dropped;
}

// Milliseconds since `since`, for the Server-Timing field that tells the page (and whoever
// measures it) where the time of an answer went.
long long MillisecondsSince(std::chrono::steady_clock::time_point since)
{
    // The steady clock is not moved by changes of the system time. Fractions are cut off: 1.9 ms
    // counts as 1.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Why the probe could not describe `media`, as a code for the page. For a web source its
// server is asked what went wrong (only now: a source that plays costs no extra request);
// a reachable one whose bytes were no film is told apart by what the probe saw.
std::string WhyUnreadable(const std::string &media, const ProbeResult &probe, const std::function<bool()> &cancelled)
{
    const std::string proxied = std::string(kBasePath) + "/media?src=";
    if (media.rfind(proxied, 0) == 0) {
        const std::string src = PercentDecode(media.substr(proxied.size()), true);
        switch (DiagnoseSource(EscapeForWire(src), cancelled)) {
        case SourceFault::NotFound:
            return "not_found";
        case SourceFault::NotMedia:
            return "not_video";
        case SourceFault::Refused:
            return "refused";
        case SourceFault::UnknownHost:
            return "unknown_host";
        case SourceFault::NoNetwork:
            return "no_network";
        case SourceFault::None:
            break;
        }
    }
    return probe.code.empty() ? "unreadable" : probe.code;
}

// Writes into an object the caller has opened and must close, since each caller adds keys of its
// own.
void WriteTrack(JsonWriter &w, const std::string &label, const std::string &language, bool isDefault)
{
    w.Key("label").String(label).Key("language").String(language).Key("default").Bool(isDefault);
}

void AnswerPlan(ServiceContext &ctx, MediaSessions &sessions, const http::Request &req, http::Response &res)
{
    const std::string code = PercentDecode(QueryParam(req.body, "code"), true);
    const std::string media = PercentDecode(QueryParam(req.body, "media"), true);
    const std::string name = PercentDecode(QueryParam(req.body, "name"), true);
    JsonWriter w;
    w.BeginObject();
    if (!ctx.codes.IsIssued(code)) {
        SetJson(res, 403, w.Key("delivery").String("none").Key("reason").String("bad_code").EndObject());
        return;
    }
    const bool ours = media.rfind(std::string(kBasePath) + "/media?src=", 0) == 0
        || media.rfind(std::string(kBasePath) + "/stream/", 0) == 0;
    if (!ours || media.find_first_of("\r\n ") != std::string::npos) {
        SetJson(res, 400, w.Key("delivery").String("none").Key("reason").String("not_ours").EndObject());
        return;
    }
    const std::string input = LoopbackBase(ctx) + media;
    const auto cancelled = req.cancel->AsPredicate();
    const auto began = std::chrono::steady_clock::now();
    SidecarSearch sidecars(ctx, sessions.Settings().conversion.ffmpeg, media, name, cancelled);
    ProbeOptions probeOptions;
    probeOptions.cancelled = cancelled;
    // A torrent's file waits for its pieces as long as any reader of it does (no seeder for a
    // while, a full disk): its probe gives up no sooner, or the page would give up on a film
    // that then comes. The engine ends a read that gets nothing for that long.
    if (media.rfind(std::string(kBasePath) + "/stream/", 0) == 0)
        probeOptions.deadline = std::chrono::seconds(ctx.engine.Settings().stallWaitSeconds + 10);
    const ProbeResult probe = sessions.Probe(input, probeOptions);
    const long long probed = MillisecondsSince(began);
    std::vector<SubtitleSource> subtitles = sidecars.Finish();
    res.headers.Set("Server-Timing", "probe;dur=" + std::to_string(probed) + ", sidecars;dur=" + std::to_string(MillisecondsSince(began)));
    if (probe.cancelled) {
        SetText(res, 503, "the plan was no longer wanted\n");
        return;
    }
    if (probe.playlist) {
        SetJson(res, 200, w.Key("delivery").String("none").Key("reason").String("playlist").EndObject());
        return;
    }
    if (!probe.info) {
        // The path alone: a proxied source's address, in the query, may hold a password.
        LogWarning(LogArea::Media, "cannot describe " + media.substr(0, media.find('?')) + ": " + probe.error);
        SetJson(res, 200, w.Key("delivery").String("none").Key("reason").String(WhyUnreadable(media, probe, cancelled)).EndObject());
        return;
    }
    PlaybackPlan plan = DecidePlayback(*probe.info);
    const std::vector<AudioChoice> droppedAudio = KeepFewAudioTracks(plan);
    w.Key("road").String(plan.road);
    w.Key("hasAudio").Bool(!plan.audio.empty());
    if (plan.delivery == Delivery::None) {
        SetJson(res, 200, w.Key("delivery").String("none").Key("reason").String(plan.reason).EndObject());
        return;
    }
    if (plan.delivery == Delivery::Direct) {
        // The page plays the file itself and adds the sidecars as <track>s.
        std::vector<SubtitleChoice> tracks = plan.subtitles;
        for (const SubtitleSource &s : subtitles) {
            SubtitleChoice c;
            c.label = s.label;
            c.language = s.language;
            c.chinese = s.chinese;
            tracks.push_back(c);
        }
        MarkDefaultSubtitle(tracks);
        // The fonts the film carries, for a styled subtitle file beside it; by the player's code
        // and their number.
        sessions.RememberDirectFilm(code, input, *probe.info);
        w.Key("fonts").BeginArray();
        for (std::size_t k = 0; k < probe.info->Fonts().size(); ++k)
            w.String(PlaybackBase() + "/fonts/" + code + "/" + std::to_string(k));
        w.EndArray();
        w.Key("delivery").String("direct").Key("src").String(media);
        w.Key("subtitles").BeginArray();
        const std::size_t embedded = plan.subtitles.size();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            w.BeginObject();
            WriteTrack(w, tracks[i].label, tracks[i].language, tracks[i].isDefault);
            w.Key("available").Bool(tracks[i].available);
            if (i >= embedded) {
                w.Key("vtt").String(WebVttDocument(subtitles[i - embedded].cues));
                if (!subtitles[i - embedded].styled.empty())
                    w.Key("ass").String(subtitles[i - embedded].styled);
            }
            w.EndObject();
        }
        w.EndArray();
        SetJson(res, 200, w.EndObject());
        return;
    }
    std::string error;
    const auto starting = std::chrono::steady_clock::now();
    bool busy = false;
    // The styled scripts of ASS sidecars (and SubRip ones with colours), by their place among
    // the sidecars: they are named as the stream's subtitle tracks are, once it has them.
    std::vector<std::pair<std::size_t, std::string>> styled;
    for (std::size_t i = 0; i < subtitles.size(); ++i)
        if (!subtitles[i].styled.empty())
            styled.emplace_back(i, subtitles[i].styled);
    const Playback playback = sessions.Create(code, input, *probe.info, plan, std::move(subtitles), error, &busy);
    const auto &session = playback.session;
    res.headers.Add("Server-Timing", "session;dur=" + std::to_string(MillisecondsSince(starting)));
    if (busy) {
        SetJson(res, 503,
                w.Key("delivery").String("none").Key("reason").String("too_many_conversions").EndObject());
        return;
    }
    if (!session) {
        SetJson(res, 200, w.Key("delivery").String("none").Key("reason").String("start_failed").EndObject());
        return;
    }
    const std::string base = PlaybackBase() + "/" + playback.id;
    // A stream with nothing to choose between is played from its own playlist, one request
    // sooner than through the list of renditions.
    const bool single = SeparateAudioStreams(session->Plan()) == 0 && session->SubtitleTracks().empty();
    w.Key("delivery").String("converted").Key("playlist").String(base + (single ? "/v.m3u8" : "/master.m3u8"));
    w.Key("events").String(base + "/events");
    // Each text track of the film itself comes as an ASS script too, which grows as the
    // converter reads on ("whole": drawn styled as it is, else only once colours show in it);
    // the fonts the film carries are there for them.
    const auto &tracks = session->SubtitleTracks();
    const std::size_t embedded = session->EmbeddedSubtitleCount();
    w.Key("styled").BeginArray();
    for (std::size_t k = 0; k < std::min(embedded, kMostStyledTracks); ++k)
        w.BeginObject()
            .Key("label")
            .String(tracks[k].label)
            .Key("url")
            .String(base + "/s" + std::to_string(k) + ".ass")
            .Key("whole")
            .Bool(session->StyledAsWritten(static_cast<int>(k)))
            .EndObject();
    for (const auto &[index, script] : styled)
        if (embedded + index < tracks.size())
            w.BeginObject().Key("label").String(tracks[embedded + index].label).Key("ass").String(script).EndObject();
    w.EndArray();
    w.Key("fonts").BeginArray();
    for (std::size_t k = 0; k < session->Info().Fonts().size(); ++k)
        w.String(base + "/font/" + std::to_string(k));
    w.EndArray();
    w.Key("subtitles").BeginArray();
    for (const SubtitleChoice &s : plan.subtitles) {
        if (s.available)
            continue; // the stream carries the others
        w.BeginObject();
        WriteTrack(w, s.label, s.language, false);
        w.Key("available").Bool(false).EndObject();
    }
    w.EndArray();
    w.Key("audio").BeginArray();
    for (const AudioChoice &a : droppedAudio) {
        w.BeginObject();
        WriteTrack(w, a.label, a.language, false);
        w.Key("available").Bool(false).EndObject();
    }
    w.EndArray();
    SetJson(res, 200, w.EndObject());
}

// Takes what the file holds at this moment and does not wait for more, so it suits finished
// segments only.
std::string ReadWholeFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// "a3" -> 3 for prefix 'a'; -1 when it is not that.
int Numbered(const std::string &text, char prefix)
{
    // At least one digit and at most five, which atoi can hold: "a", "a-1" and "a123456" all give
    // -1.
    if (text.size() < 2 || text[0] != prefix || text.find_first_not_of("0123456789", 1) != std::string::npos
        || text.size() > 6)
        return -1;
    return std::atoi(text.c_str() + 1);
}

// The status events of a playback: a word as soon as something a player is told changes (the
// session wakes the answer), the speed along with it, and at least every half second.
class StatusEvents : public http::BodySource {
public:
    StatusEvents(MediaSessions &sessions, std::string id)
        : sessions_(sessions), id_(std::move(id)), reader_(sessions.Watch(id_))
    {
    }

    Step Pull(std::string &out, std::size_t, const http::Waker &wake) override
    {
        if (!reader_)
            return Step::End;
        // The player's own session: it may have moved to one of its own at a seek.
        const auto s = sessions_.Find(id_).session;
        if (!s)
            return Step::End;
        const auto now = std::chrono::steady_clock::now();
        if (last_ && now < due_ && !s->StatusChangedOrWake(*last_, {this, wake.AsFunction()})) {
            wake.After(std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now) + std::chrono::milliseconds(1));
            return Step::Wait;
        }
        const ConversionStatus status = s->Status();
        last_ = status;
        due_ = now + std::chrono::milliseconds(500);
        JsonWriter w;
        w.BeginObject().Key("failed").Bool(status.failed).Key("message").String(status.message);
        w.Key("ready").Number(std::int64_t{status.readySegments}).Key("speed").Number(status.speed);
        if (status.dataEnd >= 0)
            w.Key("end").Number(status.dataEnd);
        w.EndObject();
        out += "data: " + w.Text() + "\n\n";
        return Step::More;
    }

private:
    MediaSessions &sessions_;
    const std::string id_;
    const std::unique_ptr<MediaSessions::Reader> reader_;
    std::optional<ConversionStatus> last_;
    std::chrono::steady_clock::time_point due_;
};

void StreamEvents(MediaSessions &sessions, const std::string &id, http::Response &res)
{
    res.headers.Set("Cache-Control", "no-store");
    res.SetStream("text/event-stream", std::nullopt, std::make_shared<StatusEvents>(sessions, id));
}

// A segment sent while the converter writes it, so that the player starts on its first
// pictures rather than once the whole segment is done. At the end of what is written it parks
// until the file grows or the session says the segment is whole. Should that converter end
// first, the answer breaks off and the player asks again.
class GrowingSegment : public http::BodySource {
public:
    GrowingSegment(std::shared_ptr<ConversionSession> session, TrackRef track, int index,
                   ConversionSession::SegmentFile file)
        : session_(std::move(session)), track_(track), index_(index), file_(std::move(file))
    {
        // The file moves beside the finished ones once whole; then it is read from there.
        fd_ = ::open(file_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && session_->SegmentWhole(track_, index_, file_.run) == true) {
            const auto whole = session_->TrySegment(track_, index_, ConversionSession::Readiness::Whole, 0, {});
            if (whole && !whole->path.empty())
                fd_ = ::open(whole->path.c_str(), O_RDONLY | O_CLOEXEC);
        }
    }
    ~GrowingSegment() override
    {
        FileWatch::Instance().Forget(this);
        if (fd_ >= 0)
            ::close(fd_);
    }

    Step Pull(std::string &out, std::size_t room, const http::Waker &wake) override
    {
        if (fd_ < 0)
            return Step::Broken;
        bool watched = false;
        for (;;) {
            const std::size_t at = out.size();
            out.resize(at + room);
            const ssize_t n = ::read(fd_, out.data() + at, room);
            out.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0)
                return Step::More;
            if (n < 0)
                return Step::Broken;
            if (whole_) // read to its end after it was whole
                return *whole_ ? Step::End : Step::Broken;
            whole_ = session_->SettledOrWake(track_, index_, file_.run, {this, wake.AsFunction()});
            if (whole_)
                continue; // the rest, now that no more comes
            if (watched)
                return Step::Wait;
            // Until it grows or ends. Asked before another look, so that no write between the
            // two goes unseen.
            watched = true;
            if (!FileWatch::Instance().WakeOnChange(file_.path, this, wake.AsFunction()))
                return Step::Wait; // moved or gone: the session's word comes
        }
    }

private:
    const std::shared_ptr<ConversionSession> session_;
    const TrackRef track_;
    const int index_;
    const ConversionSession::SegmentFile file_;
    int fd_ = -1;
    std::optional<bool> whole_;
};

void StreamGrowingSegment(const std::shared_ptr<ConversionSession> &session, const TrackRef &track, int index,
                          const ConversionSession::SegmentFile &file, http::Response &res)
{
    res.SetStream("video/mp2t", std::nullopt, std::make_shared<GrowingSegment>(session, track, index, file));
}

// The answer for a segment (of an audio or video track, or the cues of subtitle track
// `subtitle`), parked until the converter has begun it. A segment far from where the
// session's converter is, while other players watch it: this player goes on in a conversion
// of its own rather than move theirs. Once alone it waits there as any player; the tries end
// by then.
http::Response::Later SegmentAnswer(MediaSessions &sessions, const std::string &id, Playback playback,
                                    std::optional<TrackRef> media, int subtitle, int index)
{
    struct Wait {
        Playback playback;
        int tries = 0;
        std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    };
    auto wait = std::make_shared<Wait>();
    wait->playback = std::move(playback);
    return [&sessions, id, wait, media, subtitle, index](http::Response &res, const http::Waker &wake) {
        for (;;) {
            ConversionSession &session = *wait->playback.session;
            const ConversionSession::Wakeup wakeup{wait.get(), wake.AsFunction()};
            bool elsewhere = false;
            std::optional<std::string> text;
            ConversionSession::SegmentFile file;
            if (media) {
                const auto now = session.TrySegment(*media, index, ConversionSession::Readiness::Begun,
                                                    wait->playback.viewer, wakeup);
                if (!now)
                    return false;
                file = *now;
                elsewhere = file.elsewhere;
            } else {
                auto now = session.TrySubtitleSegment(subtitle, index, wait->playback.viewer, &elsewhere, wakeup);
                if (!now)
                    return false;
                text = std::move(*now);
            }
            if (elsewhere) {
                std::string error;
                bool busy = false;
                wait->playback = sessions.MoveAway(id, session, index, error, &busy);
                if (!wait->playback) {
                    SetText(res, 503, busy ? "as many conversions as allowed are running\n" : "the segment cannot be made\n");
                    return true;
                }
                if (++wait->tries < 3)
                    continue;
            }
            if (!media) {
                if (text)
                    res.SetContent(200, *text, "text/vtt; charset=utf-8");
                else
                    SetText(res, 503, "the subtitles of this segment cannot be had\n");
                return true;
            }
            res.headers.Set("Server-Timing", "wait;dur=" + std::to_string(MillisecondsSince(wait->asked)));
            if (file.path.empty())
                SetText(res, 503, "the segment cannot be made\n");
            else if (file.run == 0)
                res.SetContent(200, ReadWholeFile(file.path), "video/mp2t");
            else
                StreamGrowingSegment(wait->playback.session, *media, index, file, res);
            return true;
        }
    };
}

// "3" -> 3; nothing for what is not a small number.
std::optional<std::size_t> SmallNumber(const std::string &text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::atoi(text.c_str()));
}

// Stream `stream` of the film at `input` (one of its fonts), read by the probe helper from the
// film's own address, as the converter reads it.
void AnswerFontStream(MediaSessions &sessions, const std::string &input, int stream, const http::Request &req,
                      http::Response &res)
{
    const auto bytes = sessions.Attachment(input, stream, req.cancel->AsPredicate());
    if (!bytes) {
        SetText(res, 503, "the font cannot be read\n");
        return;
    }
    // The same playback's address always gives the same font: the renderer may keep it.
    res.headers.Set("Cache-Control", "private, max-age=3600");
    res.SetContent(200, *bytes, "font/sfnt");
}

// Font `number` of a converted film, by its place among the film's fonts.
void AnswerFont(MediaSessions &sessions, const ConversionSession &session, const std::string &number,
                const http::Request &req, http::Response &res)
{
    const auto fonts = session.Info().Fonts();
    const auto k = SmallNumber(number);
    if (!k || *k >= fonts.size()) {
        SetText(res, 404, "no such font\n");
        return;
    }
    AnswerFontStream(sessions, session.Input(), fonts[*k]->index, req, res);
}

// fonts/<player code>/<number>: a font of the film that player code plays as it is.
void AnswerDirectFont(MediaSessions &sessions, const std::string &rest, const http::Request &req, http::Response &res)
{
    const auto slash = rest.find('/');
    const auto k = slash == std::string::npos ? std::nullopt : SmallNumber(rest.substr(slash + 1));
    const auto font = k ? sessions.DirectFilmFont(rest.substr(0, slash), *k) : std::nullopt;
    if (!font) {
        SetText(res, 404, "no such font\n");
        return;
    }
    AnswerFontStream(sessions, font->first, font->second, req, res);
}

void AnswerSession(MediaSessions &sessions, const http::Request &req, http::Response &res)
{
    // <id>/<what>[/<index>.<ext>]
    const std::string rest = req.path.substr(PlaybackBase().size() + 1);
    if (rest.rfind("fonts/", 0) == 0) {
        AnswerDirectFont(sessions, rest.substr(6), req, res);
        return;
    }
    const auto slash = rest.find('/');
    const std::string id = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    Playback playback = id.empty() ? Playback{} : sessions.Find(id);
    const auto &session = playback.session;
    if (!session) {
        SetText(res, 404, "no such playback\n");
        return;
    }
    const std::string what = rest.substr(slash + 1);
    res.headers.Set("Cache-Control", "no-store");
    if (what == "events") {
        StreamEvents(sessions, id, res);
        return;
    }
    if (what == "master.m3u8") {
        res.SetContent(200, session->MasterPlaylist(), kPlaylistType);
        return;
    }
    if (what.rfind("font/", 0) == 0) {
        AnswerFont(sessions, *session, what.substr(5), req, res);
        return;
    }
    const auto dot = what.rfind('.');
    const std::string stem = what.substr(0, dot == std::string::npos ? what.size() : dot);
    const std::string ext = dot == std::string::npos ? std::string() : what.substr(dot);
    if (ext == ".ass") {
        // The page asks again and again while the film converts: when it has as many lines as
        // there are, it is told so without the script.
        const int track = Numbered(stem, 's');
        const std::size_t lines = track >= 0 ? session->StyledLines(track) : 0;
        const auto script = track >= 0 ? session->StyledScript(track) : std::nullopt;
        if (!script) {
            SetText(res, 404, "no such track\n");
            return;
        }
        res.headers.Set("X-Script-Lines", std::to_string(lines));
        if (!script->empty() && QueryParam(req.query, "have") == std::to_string(lines))
            res.SetContent(204, std::string(), "text/x-ssa; charset=utf-8");
        else
            res.SetContent(200, *script, "text/x-ssa; charset=utf-8");
        return;
    }
    if (ext == ".m3u8") {
        const int audio = Numbered(stem, 'a');
        const int subtitle = Numbered(stem, 's');
        std::optional<TrackRef> ref;
        if (stem == "v")
            ref = TrackRef{TrackRef::Kind::Video, 0};
        else if (audio >= 0 && audio < SeparateAudioStreams(session->Plan()))
            ref = TrackRef{TrackRef::Kind::Audio, audio};
        else if (subtitle >= 0 && subtitle < static_cast<int>(session->SubtitleTracks().size()))
            ref = TrackRef{TrackRef::Kind::Subtitle, subtitle};
        if (!ref) {
            SetText(res, 404, "no such track\n");
            return;
        }
        // A growing stream's playlist is not given out empty: the player would take it for one
        // that has ended. The answer waits, parked, for the first segment.
        if (!session->Plan().seekable) {
            res.SetLater([session, ref = *ref, key = std::make_shared<char>()](http::Response &r, const http::Waker &wake) {
                const auto first =
                    session->TrySegment(ref, 0, ConversionSession::Readiness::Whole, 0, {key.get(), wake.AsFunction()});
                if (!first)
                    return false;
                if (first->path.empty() && session->Status().failed)
                    SetText(r, 503, "the stream cannot be made\n");
                else
                    r.SetContent(200, session->TrackPlaylist(ref), kPlaylistType);
                return true;
            });
            return;
        }
        res.SetContent(200, session->TrackPlaylist(*ref), kPlaylistType);
        return;
    }
    const auto inner = stem.find('/');
    const std::string track = stem.substr(0, inner);
    const std::string number = inner == std::string::npos ? std::string() : stem.substr(inner + 1);
    if (number.empty() || number.size() > 7 || number.find_first_not_of("0123456789") != std::string::npos) {
        SetText(res, 404, "no such segment\n");
        return;
    }
    const int index = std::atoi(number.c_str());
    if (ext == ".vtt" && Numbered(track, 's') >= 0) {
        res.SetLater(SegmentAnswer(sessions, id, std::move(playback), std::nullopt, Numbered(track, 's'), index));
        return;
    }
    TrackRef ref;
    if (ext == ".ts" && track == "v")
        ref = {TrackRef::Kind::Video, 0};
    else if (ext == ".ts" && Numbered(track, 'a') >= 0)
        ref = {TrackRef::Kind::Audio, Numbered(track, 'a')};
    else {
        SetText(res, 404, "no such segment\n");
        return;
    }
    res.SetLater(SegmentAnswer(sessions, id, std::move(playback), ref, 0, index));
}

} // namespace

void AddPlaybackRoutes(http::RouteTable &routes, ServiceContext &ctx, MediaSessions &sessions)
{
    // Starting a conversion changes the service's state: only its own pages may ask (the
    // route table's guard).
    // The plan waits for the probe, which reads the service's own stream.
    routes.Add("POST", PlaybackBase(), [&ctx, &sessions](const http::Request &req, http::Response &res) {
        AnswerPlan(ctx, sessions, req, res);
    }).waitsOnService = true;
    routes.Add("GET", PlaybackBase() + "/*", [&sessions](const http::Request &req, http::Response &res) {
        AnswerSession(sessions, req, res);
    });
}

} // namespace tnsvc
