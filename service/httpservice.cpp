// SPDX-License-Identifier: GPL-3.0-or-later
#include "httpservice.h"

#include "cachesweep.h"
#include "household/household.h"
#include "http/server.h"
#include "log.h"
#include "mediaroutes.h"
#include "pageroutes.h"
#include "pages.h"
#include "playbackroutes.h"
#include "responses.h"
#include "textutil.h"
#include "torrentroutes.h"

namespace tnsvc {

namespace {

// Pages run only their own built-in scripts and styles and load media only from here.
constexpr char kPagePolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "media-src 'self' blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                               "frame-ancestors 'none'";
// Anything else is never a document of this service's origin, even when opened directly.
constexpr char kDataPolicy[] = "default-src 'none'; frame-ancestors 'none'; sandbox";

http::ServerHooks Hooks(Household *household)
{
    http::ServerHooks hooks;
    // A web page can point its own domain name at 127.0.0.1 and then read this service's
    // answers as its own. Such requests carry that name as Host; only addresses and
    // "localhost" are accepted. In household mode a LAN caller must be a paired device first.
    hooks.refuse = [household](const http::Request &req, http::Response &res) {
        if (household && household->Refuse(req, res))
            return true;
        if (IsAcceptableHost(req.Header("Host")))
            return false;
        SetText(res, 403, "this service answers only to an IP address or localhost\n");
        return true;
    };
    hooks.unrouted = [](const http::Request &, http::Response &res, bool) { SetHtml(res, 404, NotFoundPageHtml()); };
    hooks.finish = [](http::Response &res) {
        const bool page = res.headers.Get("Content-Type").rfind("text/html", 0) == 0;
        const std::string asked = res.headers.Get("Content-Security-Policy");
        const bool known = (page && asked == kPlayerPagePolicy) || (!page && asked == kSubtitleWorkerPolicy);
        if (!known)
            res.headers.Set("Content-Security-Policy", page ? kPagePolicy : kDataPolicy);
        res.headers.Set("X-Content-Type-Options", "nosniff");
        res.headers.Set("Referrer-Policy", "no-referrer");
    };
    return hooks;
}

// The DHT's nodes are kept in the data folder.
EngineSettings InDataFolder(EngineSettings s, const std::string &dataDir)
{
    s.sessionStateFile = dataDir + "/session.dat";
    s.btPortFile = dataDir + "/bt-port.txt";
    return s;
}

} // namespace

http::RouteTable ServiceRoutes(ServiceContext &ctx, MediaSessions &media, ResumeStore &resume, Household *household)
{
    std::function<LanCaller(const http::Request &)> lan;
    if (household)
        lan = [household](const http::Request &req) { return household->Who(req); };
    http::RouteTable routes(CrossSiteGuard(ctx.secret, std::move(lan)));
    if (household)
        household->AddRoutes(routes);
    AddPageRoutes(routes, ctx);
    AddMediaRoutes(routes, ctx);
    AddPlaybackRoutes(routes, ctx, media);
    AddTorrentRoutes(routes, ctx);
    AddResumeRoutes(routes, resume);
    return routes;
}

HttpService::HttpService(ServiceConfig config, EngineSettings engineSettings)
    : config_(std::move(config)), secret_(config_.secret), codes_(config_.dataDir), torrents_(config_.dataDir + "/torrents"),
      engine_(InDataFolder(std::move(engineSettings), config_.dataDir), torrents_, config_.dataDir + "/cache"), dataWrites_(config_.dataDir),
      context_{config_, codes_, torrents_, engine_, dataWrites_, secret_}, resume_(config_.dataDir + "/resume.txt")
{
    MediaSettings media;
    MediaSettingsFromEnvironment(config_.dataDir, media, mediaError_);
    // The probe and the converter read this service's own addresses, each with the proof
    // for that one address.
    media.inputHeaders = [this](const std::string &input) {
        const auto path = input.find('/', input.find("//") + 2);
        return secret_.HeaderFor(path == std::string::npos ? "/" : input.substr(path)) + "\r\n";
    };
    media_ = std::make_unique<MediaSessions>(std::move(media));
    if (!config_.lanHost.empty())
        household_ = std::make_unique<Household>(Household::Settings{config_.lanHost, config_.lanPort, config_.lanAnnounce},
                                                 config_.dataDir);
    http::ServerLimits limits;
    limits.workers = config_.httpWorkers;
    server_ = std::make_unique<http::Server>(ServiceRoutes(context_, *media_, resume_, household_.get()),
                                             Hooks(household_.get()), limits);
}

HttpService::~HttpService() = default;

Result<void> HttpService::Start()
{
    if (Result<void> folder = PrepareDataFolder(config_.dataDir); !folder)
        return folder;
    // A read-only or full folder still lets the service play web sources; the pages that
    // need the folder say what is wrong.
    if (const std::string problem = dataWrites_.Problem(); !problem.empty())
        LogWarning(LogArea::Service, problem);
    if (const Result<void> codes = codes_.Load(); !codes)
        LogWarning(LogArea::Service, codes.error());
    if (!mediaError_.empty())
        return Fail(mediaError_);
    // Without room for torrents and downloads the rest of the service still serves: its
    // pages and web sources need nothing from the folder. The torrent answers say why not.
    if (const Result<void> torrents = StartTorrents(); !torrents) {
        context_.torrentsUnavailable = torrents.error();
        LogWarning(LogArea::Torrents, torrents.error() + "; torrents cannot be played until the service is started "
                                                         "again with a writable data folder");
    }
    media_->Start();
    const Result<int> port = server_->Listen(config_.host, config_.port);
    if (!port)
        return Fail(port.error());
    context_.port = *port;
    // The program reads it from here for its own requests; without it they are refused as
    // any other client's would be, so a folder that cannot take it is worth a word.
    if (const Result<void> saved = secret_.Save(config_.dataDir, *port); !saved)
        LogWarning(LogArea::Service, "the service's secret cannot be written: " + saved.error());
    if (household_) {
        if (Result<void> lan = household_->Start(*port); !lan)
            return lan;
    }
    return {};
}

Result<void> HttpService::StartTorrents()
{
    const std::string cacheDir = engine_.Settings().downloadDir;
    for (const std::string &folder : {config_.dataDir + "/torrents", cacheDir}) {
        if (const Result<void> made = MakeFolders(folder); !made)
            return made;
    }
    if (const std::size_t swept = SweepCacheFolders(cacheDir); swept > 0)
        LogDebug(LogArea::Torrents, "removed " + std::to_string(swept) + " cache folders without data");
    std::string error;
    if (!torrents_.Init(error) || !engine_.Start(error))
        return Fail(error);
    return {};
}

void HttpService::Run()
{
    server_->Run();
    // Every handler has returned by now; the conversions and the torrent session can go.
    media_->Stop();
    engine_.Stop();
}

void HttpService::Stop()
{
    if (household_)
        household_->Stop();
    engine_.RequestStop();
    server_->Stop();
}

} // namespace tnsvc
