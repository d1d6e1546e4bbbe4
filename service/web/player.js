// SPDX-License-Identifier: GPL-3.0-or-later
// The player pages. The page hands its data over in <script type="application/json"
// id="page-data">: the title prefix, the file's name, the no-information name and, for
// torrents, the address of the download status. The title names the file once the video's
// metadata is loaded and says that no information can be had when it fails.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('page-data').textContent);
  var status = document.getElementById('status');
  var video = document.getElementById('player');

  function noInformation() {
    document.title = data.prefix + data.noInfo;
    status.textContent = data.noInfo;
  }

  function describe(s) {
    if (!s.metadata) return '正在获取种子信息…（已连接 ' + s.peers + ' 个节点）';
    return '正在缓冲：已连接 ' + s.peers + ' 个节点，已下载 ' + Math.floor(s.progress * 100) + '%，速度 ' +
        Math.round(s.rate / 1024) + ' KB/s';
  }

  // Asks the status address once a second until the returned function is called.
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

  if (!video) {
    // The torrent's file list is still on its way: wait for it, then load the player.
    var stopWaiting = poll(data.statusUrl, function (s) {
      if (s.metadata) { stopWaiting(); location.reload(); return; }
      if (s.failed) { stopWaiting(); noInformation(); return; }
      status.textContent = describe(s);
    });
    return;
  }

  var stopPolling = data.statusUrl ? poll(data.statusUrl, function (s) { status.textContent = describe(s); })
                                   : function () {};
  video.addEventListener('loadedmetadata', function () { document.title = data.prefix + data.name; });
  video.addEventListener('loadeddata', function () { stopPolling(); status.textContent = ''; });
  video.addEventListener('playing', function () { status.textContent = ''; });
  video.addEventListener('error', function () { stopPolling(); noInformation(); });
})();
