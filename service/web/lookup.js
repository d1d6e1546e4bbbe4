// SPDX-License-Identifier: GPL-3.0-or-later
// The lookup page: what the service knows while the program waits for a torrent's file
// list. The page hands over the status address and the longest wait (seconds) in
// <script type="application/json" id="page-data">; the status says whether the metadata
// is there, how many peers were found and how long the lookup has waited.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('page-data').textContent);
  var heading = document.querySelector('h1');
  var state = document.getElementById('state');
  var peers = document.getElementById('peers');
  var waited = document.getElementById('waited');
  var opened = Date.now();
  var seenInSession = false;
  var stopped = false;

  function show(s) {
    // Until the lookup reaches the service, count from the page's own start.
    var seconds = s.known ? s.waited : Math.floor((Date.now() - opened) / 1000);
    if (s.metadata) {
      state.textContent = '已获取种子信息，即将开始播放。';
      peers.textContent = '已找到 ' + s.peers + ' 个节点（其中 ' + s.seeds + ' 个做种）';
      waited.textContent = '';
      return true;
    }
    // Failed, or dropped from the session after having been there, or waited past the
    // limit: the program's own answer follows.
    if (s.failed || (seenInSession && !s.known) || seconds > data.wait + 2) {
      heading.textContent = document.title = '没有找到这个种子的信息';
      state.textContent = '在 ' + data.wait + ' 秒内没有找到这个种子的信息。';
      waited.textContent = '';
      return true;
    }
    seenInSession = seenInSession || s.known;
    state.textContent = s.known ? '正在获取种子信息（元数据）…' : '正在查找这个种子…';
    peers.textContent = '已找到 ' + s.peers + ' 个节点（其中 ' + s.seeds + ' 个做种）';
    waited.textContent = '已等待 ' + seconds + ' 秒，最长等待 ' + data.wait + ' 秒';
    return false;
  }

  function tick() {
    if (stopped) return;
    var xhr = new XMLHttpRequest();
    xhr.open('GET', data.statusUrl);
    xhr.onload = function () {
      if (xhr.status === 200) {
        try { stopped = show(JSON.parse(xhr.responseText)); } catch (e) {}
      }
      setTimeout(tick, 1000);
    };
    xhr.onerror = function () { setTimeout(tick, 2000); };
    xhr.send();
  }
  tick();
})();
