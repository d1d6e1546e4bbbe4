// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentroutes.h"

#include "jsonwriter.h"
#include "mediaproxy.h"
#include "mediatypes.h"
#include "pages.h"
#include "responses.h"
#include "textutil.h"
#include "torrentfiles.h"

#include <libtorrent/torrent_info.hpp>

#include <regex>

namespace tnsvc {

namespace {

// A magnet link with a few hundred trackers and peers is still far below this.
constexpr std::size_t kMaxMagnetBytes = 64 * 1024;

std::string StatusUrl(const std::string &hash, int fileIndex)
{
    return std::string(kBasePath) + "/stream-status/" + hash + "/" + std::to_string(fileIndex);
}

std::string StreamUrl(const std::string &hash, int fileIndex)
{
    return std::string(kBasePath) + "/stream/" + hash + "/" + std::to_string(fileIndex);
}

std::chrono::seconds MetadataWait(const ServiceContext &ctx)
{
    return std::chrono::seconds(ctx.engine.Settings().metadataWaitSeconds);
}

// "<HASH>/<N>" after a prefix; false when it is not that.
bool ParseHashAndIndex(const std::string &rest, std::string &hash, int &index)
{
    const auto slash = rest.find('/');
    if (slash == std::string::npos)
        return false;
    hash = NormalizeInfoHash(rest.substr(0, slash));
    const std::string number = rest.substr(slash + 1);
    if (hash.empty() || number.empty() || number.size() > 9
        || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    index = std::stoi(number);
    return true;
}

// What the player page offers to switch to: the playable listed files, when there are several.
PlayerFileList FileListOf(const std::string &hash, int playing, const std::vector<TorrentFileEntry> &files)
{
    PlayerFileList list;
    list.infoHash = hash;
    list.current = playing;
    std::vector<TorrentFileEntry> playable = PlayableListedFiles(files);
    if (playable.size() < 2)
        return list;
    for (TorrentFileEntry &f : playable)
        list.files.push_back({f.index, PathInTorrent(f), f.size});
    return list;
}

JsonWriter StatusOnly(std::string_view status)
{
    JsonWriter w;
    w.BeginObject().Key("status").String(status);
    return w;
}

// `w` with no files, closed.
JsonWriter EmptyListing(JsonWriter w)
{
    w.Key("files").BeginArray().EndArray().EndObject();
    return w;
}

JsonWriter EmptyListing(std::string_view status) { return EmptyListing(StatusOnly(status)); }

// How an answer of the torrent side is written.
enum class Form { Json, Text, Page, PlayerPage };

// When the torrent side did not start (no room for torrents or downloads in the data
// folder), answers that it is off, and why; false when it runs.
bool AnswerUnavailable(ServiceContext &ctx, Form form, http::Response &res)
{
    const std::string &why = ctx.torrentsUnavailable;
    if (why.empty())
        return false;
    const std::string reader = std::string(ctx.dataWrites.Problem().empty() ? "" : "数据文件夹无法写入，")
        + "无法播放种子。（" + why + "）";
    switch (form) {
    case Form::Json:
        SetJson(res, 503, EmptyListing(StatusOnly("unavailable").Key("error").String(why)));
        break;
    case Form::Text:
        SetText(res, 503, "torrents cannot be played: " + why + "\n");
        break;
    case Form::Page:
        SetHtml(res, 503, ServiceErrorPageHtml(reader));
        break;
    case Form::PlayerPage:
        // A player page as for any link that cannot play: the program reads its title.
        SetHtml(res, 200, UnplayablePageHtml(reader));
        break;
    }
    return true;
}

void ServeListing(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    // /req_subBT/info_hash/<HASH>/req_num/<n>/req_offset/<m>
    static const std::regex form(R"(^/req_subbt/info_hash/([^/]*)/req_num/(\d{1,9})/req_offset/(\d{1,9})/?$)",
                                 std::regex::icase);
    std::smatch m;
    if (!std::regex_match(req.path, m, form)) {
        SetJson(res, 400, EmptyListing("bad_request"));
        return;
    }
    const std::string hash = NormalizeInfoHash(m[1].str());
    if (hash.empty()) {
        SetJson(res, 400, EmptyListing("bad_hash"));
        return;
    }
    const std::size_t wanted = std::stoul(m[2].str());
    const std::size_t offset = std::stoul(m[3].str());
    auto info = ctx.torrents.Find(hash);
    if (!info) // not held: ask the swarm, for at most the configured wait
        info = ctx.engine.Metadata(hash, req.cancel->AsPredicate(), MetadataWait(ctx));
    if (!info) {
        SetJson(res, 200, EmptyListing("not_found"));
        return;
    }

    const std::vector<TorrentFileEntry> files = ListedFiles(FilesOf(*info));
    JsonWriter w = StatusOnly("ok");
    w.Key("info_hash").String(hash).Key("name").String(info->name());
    w.Key("total").Number(static_cast<std::int64_t>(files.size()));
    w.Key("files").BeginArray();
    // Every entry starts with the member the program looks for, written exactly as
    // "index": N, so that the text between that marker and the next comma is the index.
    for (std::size_t i = offset; i < files.size() && i - offset < wanted; ++i) {
        w.BeginObject(JsonWriter::Layout::Spaced);
        w.Key("index").Number(std::int64_t{files[i].index});
        w.Key("path").String(files[i].path);
        w.Key("size").Number(files[i].size);
        w.EndObject();
    }
    w.EndArray().EndObject();
    SetJson(res, 200, w);
}

void AcceptTorrent(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    if (const std::string problem = ctx.dataWrites.Problem(); !problem.empty()) {
        SetJson(res, 507, StatusOnly("data_folder").Key("error").String(problem).EndObject());
        return;
    }
    std::string hash;
    std::string error;
    if (!ctx.torrents.AddFile(req.body, hash, error)) {
        SetJson(res, 400, StatusOnly("bad_torrent").Key("error").String(error).EndObject());
        return;
    }
    // Its trackers are asked for peers now, while the program fetches the listing.
    ctx.engine.Prefetch(hash);
    SetJson(res, 200, StatusOnly("ok").Key("info_hash").String(hash).EndObject());
}

// A magnet link the program is about to play, with what it names besides the hash
// (trackers, peers, web seeds, a name): the torrent joins the session with them, so that the
// listing request that follows finds it from those sources and not only by the hash.
void AcceptMagnet(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    // A magnet link only: a bare hash has nothing to add to the listing request itself.
    // The scheme in any case, as the program's input box takes it; the parser wants it in
    // lower case.
    const bool magnet = req.body.size() > 8 && AsciiLower(std::string_view(req.body).substr(0, 8)) == "magnet:?";
    const std::string hash = magnet ? ctx.engine.Prefetch("magnet:?" + req.body.substr(8)) : std::string();
    if (hash.empty()) {
        SetJson(res, 400, StatusOnly("bad_magnet").EndObject());
        return;
    }
    SetJson(res, 200, StatusOnly("ok").Key("info_hash").String(hash).EndObject());
}

void ServeStreamStatus(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    std::string hash;
    int index = 0;
    const std::string prefix = std::string(kBasePath) + "/stream-status/";
    if (!ParseHashAndIndex(req.path.substr(prefix.size()), hash, index)) {
        SetJson(res, 400, StatusOnly("bad_request").EndObject());
        return;
    }
    const StreamStatus s = ctx.engine.Status(hash, index);
    JsonWriter w;
    w.BeginObject();
    w.Key("known").Bool(s.known).Key("metadata").Bool(s.metadata).Key("failed").Bool(s.failed);
    w.Key("peers").Number(std::int64_t{s.peers}).Key("seeds").Number(std::int64_t{s.seeds});
    w.Key("banned").Number(std::int64_t{s.banned});
    w.Key("progress").Number(s.fileProgress).Key("rate").Number(s.downloadRate);
    w.Key("readers").Number(std::int64_t{s.readers}).Key("waited").Number(std::int64_t{s.waitedSeconds});
    w.Key("problem").String(s.problem).Key("stalled").Number(std::int64_t{s.stalledSeconds});
    // What the player draws: the file's verified ranges, [start, end) in bytes.
    w.Key("ranges").BeginArray();
    for (const auto &[from, to] : s.ranges)
        w.BeginArray().Number(from).Number(to).EndArray();
    w.EndArray();
    w.Key("size").Number(s.fileSize).Key("downloaded").Number(s.downloaded);
    w.Key("uploadRate").Number(s.uploadRate).Key("connected").Bool(s.connected);
    w.EndObject();
    SetJson(res, 200, w);
}

// The page the program shows while it waits for a torrent's file list: how the
// lookup goes, from the status address. It looks nothing up itself.
void ServeLookupPage(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    const std::string prefix = std::string(kBasePath) + "/lookup/";
    const std::string hash = NormalizeInfoHash(req.path.substr(prefix.size()));
    if (hash.empty()) {
        SetHtml(res, 404, NotFoundPageHtml());
        return;
    }
    SetHtml(res, 200, TorrentLookupPageHtml(StatusUrl(hash, 0), ctx.engine.Settings().metadataWaitSeconds));
}

// A file's bytes as their pieces are verified: the answer parks while the next piece is
// missing and is woken by the engine (or when its stall verdict is due). A read that ends
// early ends the answer short, as the engine's Read() does.
class TorrentBody : public http::BodySource {
public:
    TorrentBody(TorrentEngine &engine, std::string hash, int index, std::uint64_t first, std::uint64_t last)
        : engine_(engine), hash_(std::move(hash)), index_(index), first_(first), last_(last)
    {
    }

    Step Pull(std::string &out, std::size_t room, const http::Waker &wake) override
    {
        if (!opened_) {
            opened_ = true;
            reader_ = engine_.OpenReader(hash_, index_, first_, last_);
        }
        if (!reader_)
            return Step::End;
        std::chrono::milliseconds recheck{0};
        switch (reader_->Pull(out, room, wake.AsFunction(), &recheck)) {
        case TorrentEngine::StreamReader::State::Data:
            return Step::More;
        case TorrentEngine::StreamReader::State::Pending:
            wake.After(recheck);
            return Step::Wait;
        case TorrentEngine::StreamReader::State::End:
            break;
        }
        return Step::End;
    }

private:
    TorrentEngine &engine_;
    const std::string hash_;
    const int index_;
    const std::uint64_t first_;
    const std::uint64_t last_;
    bool opened_ = false;
    std::unique_ptr<TorrentEngine::StreamReader> reader_;
};

void ServeStream(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    std::string hash;
    int index = 0;
    const std::string prefix = std::string(kBasePath) + "/stream/";
    if (!ParseHashAndIndex(req.path.substr(prefix.size()), hash, index)) {
        SetText(res, 400, "not a stream address\n");
        return;
    }
    const auto info = ctx.engine.Metadata(hash, req.cancel->AsPredicate(), MetadataWait(ctx));
    if (!info) {
        SetText(res, 404, "the torrent is not known\n");
        return;
    }
    const std::vector<TorrentFileEntry> files = FilesOf(*info);
    if (index >= static_cast<int>(files.size()) || files[static_cast<std::size_t>(index)].pad) {
        SetText(res, 404, "the torrent has no such file\n");
        return;
    }
    const TorrentFileEntry &file = files[static_cast<std::size_t>(index)];
    const std::string type = MediaContentType("", file.path);
    res.headers.Set("Cache-Control", "no-store");
    res.headers.Set("Content-Type", type);
    const auto span = StartRangeAnswer(req, res, static_cast<std::uint64_t>(file.size));
    if (!span)
        return;
    const auto [first, last] = *span;
    res.SetStream(type, last - first + 1, std::make_shared<TorrentBody>(ctx.engine, hash, index, first, last));
}

} // namespace

void AnswerTorrentPlayer(ServiceContext &ctx, const std::string &hash, int fileIndex, http::Response &res)
{
    if (AnswerUnavailable(ctx, Form::PlayerPage, res))
        return;
    const auto info = ctx.torrents.Find(hash);
    if (!info) {
        // Not known yet: look for it in the background and let the page wait for it.
        ctx.engine.PrefetchToPlay(hash, fileIndex);
        if (ctx.engine.Status(hash, fileIndex).failed)
            SetHtml(res, 200, UnplayablePageHtml("找不到这个种子的信息。"));
        else
            SetHtml(res, 200, TorrentPendingPageHtml(StatusUrl(hash, fileIndex)));
        return;
    }
    const std::vector<TorrentFileEntry> files = FilesOf(*info);
    if (fileIndex < 0 || fileIndex >= static_cast<int>(files.size()) || files[static_cast<std::size_t>(fileIndex)].pad) {
        SetHtml(res, 200, UnplayablePageHtml("种子中没有这个文件。"));
        return;
    }
    const TorrentFileEntry &file = files[static_cast<std::size_t>(fileIndex)];
    const std::string name = file.path.substr(file.path.rfind('/') + 1);
    if (!IsPlayableMediaName(name) || file.size <= 0) {
        SetHtml(res, 200, UnplayablePageHtml("这个文件无法在线播放。"));
        return;
    }
    ctx.engine.PrefetchToPlay(hash, fileIndex);
    SetHtml(res, 200,
            TorrentPlayerPageHtml(StreamUrl(hash, fileIndex), StatusUrl(hash, fileIndex), name,
                                  FileListOf(hash, fileIndex, files)));
    res.headers.Set("Content-Security-Policy", kPlayerPagePolicy);
}

void AnswerMagnetPlayer(ServiceContext &ctx, const std::string &magnet, http::Response &res)
{
    if (AnswerUnavailable(ctx, Form::PlayerPage, res))
        return;
    const std::string hash = MagnetInfoHash(magnet);
    if (hash.empty()) {
        SetHtml(res, 200, UnplayablePageHtml("这个磁力链接无法识别。"));
        return;
    }
    const auto info = ctx.torrents.Find(hash);
    if (!info) {
        ctx.engine.PrefetchToPlay(magnet, -1);
        if (ctx.engine.Status(hash, -1).failed)
            SetHtml(res, 200, UnplayablePageHtml("找不到这个种子的信息。"));
        else
            SetHtml(res, 200, TorrentPendingPageHtml(StatusUrl(hash, 0)));
        return;
    }
    ctx.engine.Prefetch(magnet); // the link's trackers, peers and web seeds
    // What the program plays for the same torrent: the first listed file, if it plays.
    const std::vector<TorrentFileEntry> playable = PlayableListedFiles(FilesOf(*info));
    if (playable.empty()) {
        SetHtml(res, 200, UnplayablePageHtml("这个种子中没有可以在线播放的文件。"));
        return;
    }
    AnswerTorrentPlayer(ctx, hash, playable.front().index, res);
}

void AddTorrentRoutes(http::RouteTable &routes, ServiceContext &ctx)
{
    // Any web page can make a browser send requests to a loopback port. Each of these
    // adds a torrent, starts a download or reads its state: the route table's guard lets
    // only the service's own pages and the program through.
    auto bind = [&ctx](void (*serve)(ServiceContext &, const http::Request &, http::Response &), Form form) {
        return [&ctx, serve, form](const http::Request &req, http::Response &res) {
            if (!AnswerUnavailable(ctx, form, res))
                serve(ctx, req, res);
        };
    };
    routes.Add("GET", "/req_subBT/*", bind(ServeListing, Form::Json));
    routes.Add("POST", "/torrents", bind(AcceptTorrent, Form::Json), kMaxTorrentFileBytes);
    routes.Add("POST", std::string(kBasePath) + "/magnet", bind(AcceptMagnet, Form::Json), kMaxMagnetBytes);
    routes.Add("GET", std::string(kBasePath) + "/stream/*", bind(ServeStream, Form::Text));
    routes.Add("GET", std::string(kBasePath) + "/stream-status/*", bind(ServeStreamStatus, Form::Json));
    routes.Add("GET", std::string(kBasePath) + "/lookup/*", bind(ServeLookupPage, Form::Page));
}

} // namespace tnsvc
