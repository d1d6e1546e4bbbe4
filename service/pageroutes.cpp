// SPDX-License-Identifier: GPL-3.0-or-later
#include "pageroutes.h"

#include "atomicfile.h"
#include "linkvalue.h"
#include "pages.h"
#include "responses.h"
#include "staticfiles.h"
#include "textutil.h"
#include "torrentroutes.h"

#include <fstream>
#include <sstream>

namespace tnsvc {

namespace {

constexpr char kCookieName[] = "DOZUZE";
// Ten years: the code belongs to the browser profile, not to a session.
constexpr char kCookieAttributes[] = "; Path=/; Max-Age=315360000; SameSite=Lax";

std::string Base() { return kBasePath; }

void ServeStartPage(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    // A document may also carry "DOZUZE=True" (the program's own marker): only a code this
    // service issued counts.
    bool known = false;
    for (const std::string &value : CookieValues(req, kCookieName))
        known = known || ctx.codes.IsIssued(value);
    if (!known)
        res.headers.Add("Set-Cookie", std::string(kCookieName) + "=" + ctx.codes.Issue() + kCookieAttributes);
    // Codes made with a key that could not be saved end with the service; once the folder
    // can be written again the key is saved, and they stay valid.
    std::string problem;
    if (!ctx.codes.Persistent()) {
        problem = ctx.dataWrites.Problem();
        if (problem.empty()) {
            if (const Result<void> saved = ctx.codes.SaveKey(); !saved)
                problem = saved.error();
        }
    }
    SetHtml(res, 200, StartPageHtml(!known, problem));
}

void ServePlayerPage(ServiceContext &ctx, const http::Request &req, http::Response &res)
{
    // The link value is everything after the first "&url=" of the raw target: it may hold
    // further "&" that belong to the link, not to this page's query.
    const std::string_view target = req.target;
    const auto urlAt = target.find("&url=");
    const std::string_view head = target.substr(0, urlAt);
    const auto q = head.find('?');
    const std::string_view query = q == std::string_view::npos ? std::string_view() : head.substr(q + 1);
    const std::string value = urlAt == std::string_view::npos ? std::string() : std::string(target.substr(urlAt + 5));
    const std::string code = PercentDecode(QueryParam(query, "PidCode"), true);
    if (!ctx.codes.IsIssued(code)) {
        SetHtml(res, 403, BadCodePageHtml());
        return;
    }

    const LinkTarget link = DecodeLinkValue(value);
    switch (link.kind) {
    case LinkTarget::Kind::Source: {
        const std::string media = Base() + "/media?src=" + PercentEncodeComponent(link.url);
        SetHtml(res, 200, PlayerPageHtml(media, FileNameOfUrl(link.url)));
        res.headers.Set("Content-Security-Policy", kPlayerPagePolicy);
        return;
    }
    case LinkTarget::Kind::Torrent:
        AnswerTorrentPlayer(ctx, link.infoHash, std::stoi(link.fileIndex), res);
        return;
    case LinkTarget::Kind::Magnet:
        AnswerMagnetPlayer(ctx, link.url, res);
        return;
    case LinkTarget::Kind::Unplayable:
        break;
    }
    // What the user typed decides what the page says: what is wanted instead
    // when it was no link at all.
    const char *reason = "这个链接无法在线播放。";
    switch (WhyUnplayable(value)) {
    case UnplayableWhy::Empty:
        reason = "没有输入任何内容：请输入视频的下载链接（http、ftp）、磁力链接、种子文件或 40 位哈希码。";
        break;
    case UnplayableWhy::NoLink:
        reason = "输入的不是链接：请输入视频的下载链接（http、ftp）、磁力链接、种子文件或 40 位哈希码。";
        break;
    case UnplayableWhy::Unplayable:
        break;
    }
    SetHtml(res, 200, UnplayablePageHtml(reason));
}

void ServeUpdateFile(ServiceContext &ctx, http::Response &res)
{
    std::ifstream in(ctx.config.updateFile, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    } else {
        text = std::string(kVersionLabel) + "|http://" + ctx.ListenText() + kBasePath + "/updater/update.bin";
    }
    SetText(res, 200, std::move(text));
}

void ServeStaticFile(const http::Request &req, http::Response &res)
{
    const std::string prefix = Base() + "/static/";
    const StaticFile *file = FindStaticFile(std::string_view(req.path).substr(prefix.size()));
    if (!file) {
        SetHtml(res, 404, NotFoundPageHtml());
        return;
    }
    // The name holds the content's hash: a changed file has a new address.
    res.headers.Set("Cache-Control", "public, max-age=31536000, immutable");
    res.SetContent(200, std::string(file->bytes), StaticContentType(file->name));
    if (file->name == "subtitles/subtitles-octopus-worker.js")
        res.headers.Set("Content-Security-Policy", kSubtitleWorkerPolicy);
}

// The font the subtitle renderer falls back on: the system's CJK font, so that Chinese text
// in a subtitle file that names no font it carries still shows.
void ServeFallbackFont(const http::Request &, http::Response &res)
{
    static const char *const kFonts[] = {
        "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
        "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
        "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
    };
    for (const char *path : kFonts) {
        if (const auto bytes = ReadSmallFile(path, 64 << 20)) {
            res.headers.Set("Cache-Control", "public, max-age=86400");
            res.SetContent(200, *bytes, "font/collection");
            return;
        }
    }
    SetText(res, 404, "no CJK font is installed\n");
}

} // namespace

void AddPageRoutes(http::RouteTable &routes, ServiceContext &ctx)
{
    routes.AddPage("GET", "/", [](const http::Request &, http::Response &res) {
        res.headers.Set("Location", Base() + "/");
        SetText(res, 302, "");
    });
    auto start = [&ctx](const http::Request &req, http::Response &res) { ServeStartPage(ctx, req, res); };
    routes.AddPage("GET", Base(), start);
    routes.AddPage("GET", Base() + "/", start);
    auto conversion = [](const http::Request &, http::Response &res) { SetHtml(res, 200, ConversionPageHtml()); };
    routes.AddPage("GET", Base() + "/ToTNPass.asp", conversion);
    routes.AddPage("GET", Base() + "\\ToTNPass.asp", conversion);
    routes.AddPage("GET", Base() + "/Player.Asp",
               [&ctx](const http::Request &req, http::Response &res) { ServePlayerPage(ctx, req, res); });
    routes.AddPage("GET", Base() + "/update.txt",
               [&ctx](const http::Request &, http::Response &res) { ServeUpdateFile(ctx, res); });
    // Built-in names are case-sensitive; the route only matches their folder without regard to case.
    routes.AddPage("GET", Base() + "/static/*", ServeStaticFile);
    routes.Add("GET", Base() + "/fonts/fallback", ServeFallbackFont);
}

} // namespace tnsvc
