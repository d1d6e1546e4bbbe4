// SPDX-License-Identifier: GPL-3.0-or-later
#include "pages.h"

#include "textutil.h"

namespace tnsvc {

namespace {

constexpr char kStyle[] = R"(<style>
html,body{margin:0;padding:0;font-family:"WenQuanYi Micro Hei","Noto Sans CJK SC",sans-serif;background:#f4f6f8;color:#223}
main{max-width:40em;margin:3em auto;padding:2em 2.5em;background:#fff;border-radius:10px;box-shadow:0 2px 12px rgba(0,0,0,.08)}
h1{font-size:1.4em;margin:0 0 .6em;color:#1d5fa8}
p{line-height:1.7;margin:.5em 0}
input[type=text]{width:100%;box-sizing:border-box;padding:.45em;margin:.3em 0 .8em;border:1px solid #bcc6d0;border-radius:5px;font:inherit}
button{padding:.45em 1.4em;border:0;border-radius:5px;background:#1d5fa8;color:#fff;font:inherit;cursor:pointer}
.muted{color:#778}
</style>)";

std::string Document(const std::string &title, const std::string &head, const std::string &body)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    html += HtmlEscape(title);
    html += "</title>\n";
    html += head;
    html += "\n</head>\n<body>\n";
    html += body;
    html += "\n</body>\n</html>\n";
    return html;
}

} // namespace

std::string StartPageHtml(bool newCode)
{
    std::string body = "<main>\n<h1>Tarnview 视频服务</h1>\n"
                       "<p>服务已就绪。在 Tarnview 的输入框中输入下载链接、种子文件或种子特征码，即可在线播放。</p>\n";
    body += newCode ? "<p class=\"muted\">已为本浏览器分配新的播放代码。</p>\n"
                    : "<p class=\"muted\">本浏览器的播放代码有效。</p>\n";
    body += "</main>";
    return Document("Tarnview 视频服务", kStyle, body);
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
</main>
<script>
(function () {
  'use strict';
  // "tnurl://" followed by the link's UTF-8 bytes in base64url without padding, so the
  // result can follow "&url=" in an address as it is.
  function convert(link) {
    var bytes = new TextEncoder().encode(link);
    var binary = '';
    for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return 'tnurl://' + btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  document.getElementById('OkCmd').addEventListener('click', function () {
    document.getElementById('text2').value = convert(document.getElementById('text1').value);
  });
})();
</script>)";
    return Document("链接转换", kStyle, body);
}

namespace {

constexpr char kPlayerStyle[] = R"(<style>
html,body{margin:0;height:100%;background:#000;overflow:hidden;font-family:"WenQuanYi Micro Hei","Noto Sans CJK SC",sans-serif}
video{display:block;width:100%;height:100%;background:#000}
#status{position:fixed;left:0;right:0;bottom:3.2em;text-align:center;color:#ddd;font-size:14px;pointer-events:none}
</style>)";

// The video element, the status line and the start of the page script, which
// knows the title prefix, the file's name and the no-information name.
std::string PlayerBodyStart(const std::string &videoUrl, const std::string &fileName)
{
    std::string body = "<video id=\"player\" autoplay controls preload=\"auto\" src=\"";
    body += HtmlEscape(videoUrl);
    body += "\"></video>\n<div id=\"status\">正在载入：";
    body += HtmlEscape(SanitizeUtf8(fileName));
    body += "</div>\n<script>\n(function () {\n  'use strict';\n  var prefix = ";
    body += JsStringLiteral(kNowPlayingPrefix);
    body += ";\n  var name = ";
    body += JsStringLiteral(fileName);
    body += ";\n  var noInfo = ";
    body += JsStringLiteral(kNoInformation);
    body += ";";
    return body;
}

} // namespace

std::string PlayerPageHtml(const std::string &mediaUrl, const std::string &fileName)
{
    const std::string head = kPlayerStyle;
    std::string body = PlayerBodyStart(mediaUrl, fileName);
    body += R"(
  var video = document.getElementById('player');
  var status = document.getElementById('status');
  video.addEventListener('loadedmetadata', function () { document.title = prefix + name; });
  video.addEventListener('playing', function () { status.textContent = ''; });
  video.addEventListener('error', function () {
    document.title = prefix + noInfo;
    status.textContent = noInfo;
  });
})();
</script>)";
    return Document("正在载入视频…", head, body);
}

namespace {

// Script shared by the torrent pages: polls the status address and describes it.
constexpr char kStatusScript[] = R"(
  function describe(s) {
    if (!s.metadata) return '正在获取种子信息…（已连接 ' + s.peers + ' 个节点）';
    return '正在缓冲：已连接 ' + s.peers + ' 个节点，已下载 ' + Math.floor(s.progress * 100) + '%，速度 ' +
        Math.round(s.rate / 1024) + ' KB/s';
  }
  function poll(url, onStatus) {
    var stopped = false;
    function tick() {
      if (stopped) return;
      var xhr = new XMLHttpRequest();
      xhr.open('GET', url);
      xhr.onload = function () {
        if (xhr.status === 200) { try { onStatus(JSON.parse(xhr.responseText)); } catch (e) {} }
        setTimeout(tick, 1000);
      };
      xhr.onerror = function () { setTimeout(tick, 2000); };
      xhr.send();
    }
    tick();
    return function () { stopped = true; };
  }
)";

} // namespace

std::string TorrentPlayerPageHtml(const std::string &streamUrl, const std::string &statusUrl, const std::string &fileName)
{
    std::string body = PlayerBodyStart(streamUrl, fileName);
    body += "\n  var statusUrl = ";
    body += JsStringLiteral(statusUrl);
    body += ";";
    body += kStatusScript;
    body += R"(
  var video = document.getElementById('player');
  var status = document.getElementById('status');
  var stopPolling = poll(statusUrl, function (s) { status.textContent = describe(s); });
  video.addEventListener('loadedmetadata', function () { document.title = prefix + name; });
  video.addEventListener('loadeddata', function () { stopPolling(); status.textContent = ''; });
  video.addEventListener('error', function () {
    stopPolling();
    document.title = prefix + noInfo;
    status.textContent = noInfo;
  });
})();
</script>)";
    return Document("正在载入视频…", kPlayerStyle, body);
}

std::string TorrentPendingPageHtml(const std::string &statusUrl)
{
    std::string body = "<div id=\"status\">正在获取种子信息…</div>\n<script>\n(function () {\n  'use strict';\n  var prefix = ";
    body += JsStringLiteral(kNowPlayingPrefix);
    body += ";\n  var noInfo = ";
    body += JsStringLiteral(kNoInformation);
    body += ";\n  var statusUrl = ";
    body += JsStringLiteral(statusUrl);
    body += ";";
    body += kStatusScript;
    body += R"(
  var status = document.getElementById('status');
  var stopPolling = poll(statusUrl, function (s) {
    if (s.metadata) { stopPolling(); location.reload(); return; }
    if (s.failed) { stopPolling(); document.title = prefix + noInfo; status.textContent = noInfo; return; }
    status.textContent = describe(s);
  });
})();
</script>)";
    return Document("正在获取种子信息…", kPlayerStyle, body);
}

std::string UnplayablePageHtml(const std::string &reason)
{
    std::string body = "<main>\n<h1>";
    body += kNoInformation;
    body += "</h1>\n<p>";
    body += HtmlEscape(reason);
    body += "</p>\n</main>";
    return Document(std::string(kNowPlayingPrefix) + kNoInformation, kStyle, body);
}

std::string BadCodePageHtml()
{
    const std::string body = "<main>\n<h1>播放代码无效</h1>\n"
                             "<p>这个播放地址中的播放代码不是本服务发放的。请重新打开 Tarnview，"
                             "让它从服务首页取得播放代码后再播放。</p>\n</main>";
    return Document(std::string(kNowPlayingPrefix) + kNoInformation, kStyle, body);
}

std::string ServiceErrorPageHtml()
{
    return Document("服务出错", kStyle,
                    "<main>\n<h1>服务出错</h1>\n<p>服务暂时无法完成这个请求，请稍后再试。</p>\n</main>");
}

std::string NotFoundPageHtml()
{
    return Document("找不到页面", kStyle, "<main>\n<h1>找不到页面</h1>\n<p>没有这个地址。</p>\n</main>");
}

} // namespace tnsvc
