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

  // Why a torrent's reader gets nothing; the service keeps trying by itself meanwhile.
  var problems = {
    no_peers: '找不到可用的节点，正在重新连接…',
    no_data: '已连接 %p 个节点，但没有收到数据，正在重试…',
    disk_full: '磁盘空间不足，无法缓存视频；空间释放后会自动继续。',
    disk_error: '无法写入视频缓存，正在重试…'
  };

  function describe(s) {
    if (s.problem && problems[s.problem])
      return problems[s.problem].replace('%p', s.peers) + '（已等待 ' + s.stalled + ' 秒）';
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

  var named = false;
  var resumeAt = -1; // where a torrent stream that broke off plays on once data flows again
  function showStatus(s) {
    status.textContent = describe(s);
    if (resumeAt >= 0 && !s.problem && s.rate > 0) {
      var at = resumeAt;
      resumeAt = -1;
      video.addEventListener('loadedmetadata', function seek() {
        video.removeEventListener('loadedmetadata', seek);
        video.currentTime = at;
        video.play();
      });
      video.load();
    }
  }
  var stopPolling = data.statusUrl ? poll(data.statusUrl, showStatus) : function () {};
  video.addEventListener('loadedmetadata', function () { named = true; document.title = data.prefix + data.name; });
  video.addEventListener('loadeddata', function () { stopPolling(); status.textContent = ''; });
  video.addEventListener('playing', function () { status.textContent = ''; });
  video.addEventListener('error', function () {
    stopPolling();
    if (!data.statusUrl || !named) { noInformation(); return; }
    // A torrent stream that stopped for want of data: say why and wait for the swarm.
    resumeAt = video.currentTime;
    stopPolling = poll(data.statusUrl, showStatus);
  });
})();
