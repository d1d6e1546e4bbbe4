// SPDX-License-Identifier: GPL-3.0-or-later
// While a torrent's film plays: what of the file is downloaded, drawn along the bottom of the
// picture where the video's seek bar runs (the verified byte ranges, as parts of the file's
// length), and a small line with the speed, the peers and the seeds. Both show while the
// mouse moves over the page, as the video's controls do, and fade when it rests.
(function () {
  'use strict';
  var video = document.getElementById('player');
  var data = JSON.parse(document.getElementById('page-data').textContent);
  if (!video || !data.statusUrl || !data.media) return;

  var bar = document.createElement('div');
  bar.id = 'ranges';
  var line = document.createElement('div');
  line.id = 'swarm';
  document.body.appendChild(bar);
  document.body.appendChild(line);

  function speed(rate) {
    if (rate >= 1024 * 1024) return (rate / (1024 * 1024)).toFixed(1) + ' MB/s';
    return Math.round(rate / 1024) + ' KB/s';
  }

  function draw(s) {
    var size = s.size || 0;
    var ranges = Array.isArray(s.ranges) ? s.ranges : null;
    // Before the engine gave ranges only the share of the file was known: shown from its start.
    if (!ranges && typeof s.progress === 'number') { size = 1; ranges = [[0, s.progress]]; }
    while (bar.firstChild) bar.removeChild(bar.firstChild);
    if (size > 0 && ranges) {
      ranges.forEach(function (r) {
        var part = document.createElement('div');
        part.style.left = (r[0] / size * 100) + '%';
        part.style.width = ((r[1] - r[0]) / size * 100) + '%';
        bar.appendChild(part);
      });
    }
    var done = typeof s.progress === 'number' ? Math.floor(s.progress * 100) + '%' : '';
    line.textContent = '速度 ' + speed(s.rate || 0) + ' · 节点 ' + (s.peers || 0) + ' · 做种 ' + (s.seeds || 0) +
        (done ? ' · 已下载 ' + done : '');
  }

  var timer = 0;
  function tick() {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', data.statusUrl);
    xhr.onload = function () {
      if (xhr.status === 200) { try { draw(JSON.parse(xhr.responseText)); } catch (e) {} }
      timer = setTimeout(tick, 1000);
    };
    xhr.onerror = function () { timer = setTimeout(tick, 2000); };
    xhr.send();
  }
  // Asked only once the film plays; before that the status line says how the download goes.
  video.addEventListener('playing', function start() {
    video.removeEventListener('playing', start);
    tick();
  });
  window.addEventListener('pagehide', function () { clearTimeout(timer); });

  var restTimer = 0;
  function wake() {
    document.body.classList.add('swarm-awake');
    clearTimeout(restTimer);
    restTimer = setTimeout(function () { document.body.classList.remove('swarm-awake'); }, 3000);
  }
  document.addEventListener('mousemove', wake);
})();
