// SPDX-License-Identifier: GPL-3.0-or-later
#include "pages.h"

#include "config.h"
#include "jsonwriter.h"
#include "playbackplan.h"
#include "staticfiles.h"
#include "textutil.h"

namespace tnsvc {

namespace {

// A whole page. It runs no inline script: its scripts and styles are built-in files, and
// the data a script needs travels in a non-executing JSON block (`pageData`).
std::string Document(const std::string &title, const std::vector<const char *> &styles, const std::string &body,
                     const std::string &pageData, const std::vector<const char *> &scripts)
{
    // `title` is taken as plain text and escaped here, while `body` and `pageData` go in
    // unchanged. A caller must escape whatever outside text it puts into `body`, and must not
    // escape `title`, or its entities would show in the window title.
    std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    html += HtmlEscape(title);
    html += "</title>\n";
    for (const char *style : styles)
        html += "<link rel=\"stylesheet\" href=\"" + StaticUrl(style) + "\">\n";
    html += "</head>\n<body>\n";
    html += body;
    // An empty `pageData` leaves the block out altogether, so a page without data has no element
    // with the id "page-data".
    if (!pageData.empty())
        html += "\n<script type=\"application/json\" id=\"page-data\">" + pageData + "</script>";
    // These tags carry neither `defer` nor `async` and stand after the body and the JSON block.
    // The browser therefore runs them in list order, with the elements and the data above already
    // in the document. Moved into the head, they would run before either exists.
    for (const char *script : scripts)
        html += "\n<script src=\"" + StaticUrl(script) + "\"></script>";
    html += "\n</body>\n</html>\n";
    return html;
}

// The short form for pages with one stylesheet and at most one script.
std::string Document(const std::string &title, const char *style, const std::string &body,
                     const std::string &pageData = {}, const char *script = nullptr)
{
    // A null `script` has to become an empty list: a list holding the null pointer would pass it
    // on to StaticUrl().
    return Document(title, std::vector{style}, body, pageData, script ? std::vector{script} : std::vector<const char *>{});
}

// `body` is finished markup; callers escape the variable text in it first.
std::string TextPage(const std::string &title, const std::string &body) { return Document(title, "page.css", body); }

// What player.js needs; `media` (the file's address here) only for a player, `statusUrl`
// only for torrents, `fileList` (for filelist.js) only for torrents with several files to
// choose from.
std::string PlayerData(const std::string &media, const std::string &fileName, const std::string &statusUrl,
                       const PlayerFileList &fileList = {})
{
    // File names end up in this JSON, and Document() puts the JSON into a script element as it is.
    // With plain JSON escaping, a name holding "</script>" would close the block early and the
    // rest would be read as markup.
    JsonWriter w(JsonWriter::Escaping::ForHtml);
    w.BeginObject();
    w.Key("prefix").String(kNowPlayingPrefix);
    w.Key("name").String(fileName);
    w.Key("noInfo").String(kNoInformation);
    // Empty when the page only waits for torrent information: the playback, resume and subtitle
    // entries are then left out together, and the data holds just the three texts above and
    // `statusUrl`.
    if (!media.empty()) {
        w.Key("media").String(media);
        w.Key("playback").String(std::string(kBasePath) + "/playback");
        w.Key("library").String(StaticUrl("hls.min.js"));
        w.Key("resume").String(std::string(kBasePath) + "/resume");
        w.Key("subtitles").BeginObject();
        w.Key("script").String(StaticUrl("subtitles/subtitles-octopus.js"));
        w.Key("worker").String(StaticUrl("subtitles/subtitles-octopus-worker.js"));
        w.Key("font").String(std::string(kBasePath) + "/fonts/fallback");
        w.EndObject();
        // Judged from the name alone, before anything of the file has been read. Values other than
        // Play and Load are written as "none", so the key is there for every player.
        const EarlyStart early = GuessEarlyStart(fileName);
        w.Key("early").String(early == EarlyStart::Play ? "play" : early == EarlyStart::Load ? "load" : "none");
    }
    if (!statusUrl.empty())
        w.Key("statusUrl").String(statusUrl);
    // Without files the whole key is missing, not an empty list.
    if (!fileList.files.empty()) {
        w.Key("fileList").BeginObject();
        w.Key("infoHash").String(fileList.infoHash).Key("current").Number(std::int64_t{fileList.current});
        w.Key("files").BeginArray();
        // Each entry carries its own index, so a file is named by that number and not by its place
        // in the array.
        for (const PlayerFileList::Entry &f : fileList.files) {
            w.BeginObject().Key("index").Number(std::int64_t{f.index}).Key("name").String(f.name);
            w.Key("size").Number(f.size).EndObject();
        }
        w.EndArray().EndObject();
    }
    w.EndObject();
    return w.Text();
}

// The script chooses what the video plays once it knows how the file plays.
std::string PlayerBody(const std::string &fileName)
{
    // The name may come from a link and so may hold bytes that are not valid UTF-8, while the page
    // declares itself utf-8. It is cleaned first and then escaped, since it becomes part of the
    // markup.
    return "<video id=\"player\" autoplay controls preload=\"auto\"></video>\n<div id=\"tracks\"></div>\n"
           "<div id=\"status\">正在载入：" + HtmlEscape(SanitizeUtf8(fileName)) + "</div>";
}

// The player's parts, in the order they run: its controls first, then the player itself.
std::vector<const char *> PlayerScripts()
{
    return {"playercontrols.js", "playerresume.js", "playerswarm.js", "playersubtitles.js", "player.js"};
}

} // namespace

std::string StartPageHtml(bool newCode, const std::string &dataProblem)
{
    std::string body = "<main>\n<h1>Tarnview 视频服务</h1>\n"
                       "<p>服务已就绪。在 Tarnview 的输入框中输入下载链接、种子文件或种子特征码，即可在线播放。</p>\n";
    // The two notes are independent: a browser can get a new code and the warning below on the
    // same page.
    body += newCode ? "<p class=\"muted\">已为本浏览器分配新的播放代码。</p>\n"
                    : "<p class=\"muted\">本浏览器的播放代码有效。</p>\n";
    // The problem is an error text made at run time, so it is escaped; empty means there is
    // nothing to warn about.
    if (!dataProblem.empty())
        body += "<p class=\"warning\">数据文件夹无法写入，播放代码在服务重启后失效，种子无法保存。（" + HtmlEscape(dataProblem)
            + "）</p>\n";
    body += "</main>";
    return TextPage("Tarnview 视频服务", body);
}

std::string ConversionPageHtml()
{
    const std::string body = R"(<main>
<h1>链接转换</h1>
<p>把 http 或 ftp 下载链接转换为播放专用链接。</p>
<label for="text1">下载链接</label>
<input type="text" id="text1" name="text1" autocomplete="off">
<button type="button" id="OkCmd">转换</button>
<p><label for="text2">播放链接</label>
<input type="text" id="text2" name="text2" readonly></p>
</main>)";
    return Document("链接转换", "page.css", body, {}, "conversion.js");
}

std::string PlayerPageHtml(const std::string &mediaUrl, const std::string &fileName)
{
    // No status address and no file list: a plain source has neither. The title is a fixed loading
    // text; the file's name reaches the scripts through the page data.
    return Document("正在载入视频…", std::vector<const char *>{"player.css"}, PlayerBody(fileName), PlayerData(mediaUrl, fileName, {}),
                    PlayerScripts());
}

std::string TorrentPlayerPageHtml(const std::string &streamUrl, const std::string &statusUrl, const std::string &fileName,
                                  const PlayerFileList &fileList)
{
    const std::string body = PlayerBody(fileName);
    const std::string data = PlayerData(streamUrl, fileName, statusUrl, fileList);
    // With no files to choose from, the page differs from PlayerPageHtml() only by the status
    // address in its data.
    if (fileList.files.empty())
        return Document("正在载入视频…", std::vector<const char *>{"player.css"}, body, data, PlayerScripts());
    std::vector<const char *> scripts = PlayerScripts();
    // Appended last, so it runs after player.js and the parts before it.
    scripts.push_back("filelist.js");
    return Document("正在载入视频…", {"player.css", "filelist.css"}, body, data, scripts);
}

std::string TorrentPendingPageHtml(const std::string &statusUrl)
{
    // There is no video element yet, so player.js is loaded without the control, resume and
    // subtitle parts. With `media` and the name empty, `statusUrl` is the one entry that varies.
    return Document("正在获取种子信息…", "player.css", "<div id=\"status\">正在获取种子信息…</div>",
                    PlayerData({}, {}, statusUrl), "player.js");
}

std::string TorrentLookupPageHtml(const std::string &statusUrl, int waitSeconds)
{
    // The last two paragraphs start empty, so nothing is claimed about peers or time before the
    // script has run.
    const std::string body = "<main>\n<h1>正在获取种子信息…</h1>\n<p id=\"state\">正在查找这个种子…</p>\n"
                             "<p id=\"peers\"></p>\n<p id=\"waited\" class=\"muted\"></p>\n</main>";
    // This page has its own small data block with two keys instead of PlayerData()'s, as no player
    // script runs here.
    JsonWriter w(JsonWriter::Escaping::ForHtml);
    w.BeginObject().Key("statusUrl").String(statusUrl).Key("wait").Number(std::int64_t{waitSeconds}).EndObject();
    return Document("正在获取种子信息…", "page.css", body, w.Text(), "lookup.js");
}

std::string UnplayablePageHtml(const std::string &reason)
{
    std::string body = "<main>\n<h1>";
    // Put in unescaped, so this constant must stay free of markup characters; `reason` below is
    // escaped and may hold any text.
    body += kNoInformation;
    body += "</h1>\n<p>";
    body += HtmlEscape(reason);
    body += "</p>\n</main>";
    return TextPage(std::string(kNowPlayingPrefix) + kNoInformation, body);
}

std::string BadCodePageHtml()
{
    const std::string body = "<main>\n<h1>播放代码无效</h1>\n"
                             "<p>这个播放地址中的播放代码不是本服务发放的。请重新打开 Tarnview，"
                             "让它从服务首页取得播放代码后再播放。</p>\n</main>";
    // The title is the same as that of UnplayablePageHtml(), so the two pages differ only in their
    // body.
    return TextPage(std::string(kNowPlayingPrefix) + kNoInformation, body);
}

std::string ServiceErrorPageHtml(const std::string &reason)
{
    // `reason` is plain text and gets escaped here; a caller that escaped it as well would show
    // entities to the user.
    return TextPage("服务出错", "<main>\n<h1>服务出错</h1>\n<p>" + HtmlEscape(reason) + "</p>\n</main>");
}

std::string NotFoundPageHtml()
{
    return TextPage("找不到页面", "<main>\n<h1>找不到页面</h1>\n<p>没有这个地址。</p>\n</main>");
}

} // namespace tnsvc
