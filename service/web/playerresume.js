// SPDX-License-Identifier: GPL-3.0-or-later
// Resume where the user stopped. While a film plays, the page tells the service (its resume
// address, kept in the data folder) where it is, now and then and when it pauses or goes; a
// film watched to its last minute is forgotten there. When a film that was stopped half way
// plays again, a button offers to go on from there, for a while.
(function () {
  'use strict';
  var video = document.getElementById('player');
  var data = JSON.parse(document.getElementById('page-data').textContent);
  if (!video || !data.media || !data.resume) return;
  var film = data.media;
  var margin = 60; // the first and the last minute leave nothing to resume

  function clock(seconds) {
    var s = Math.max(0, Math.floor(seconds));
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  }

  function form(position) {
    var duration = isFinite(video.duration) ? video.duration : 0;
    return 'film=' + encodeURIComponent(film) + '&position=' + position.toFixed(1) + '&duration=' + duration.toFixed(1);
  }

  var lastSent = -1;
  function send(position, leaving) {
    if (Math.abs(position - lastSent) < 1) return;
    lastSent = position;
    var body = form(position);
    if (leaving && navigator.sendBeacon) {
      navigator.sendBeacon(data.resume, new Blob([body], { type: 'application/x-www-form-urlencoded' }));
      return;
    }
    var xhr = new XMLHttpRequest();
    xhr.open('POST', data.resume);
    xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
    xhr.send(body);
  }

  // Only a position past the first minute is told: a film started again and left early keeps
  // its old place. Its end (and the last minute) forgets it.
  function tell(leaving) {
    if (!started) return;
    var t = video.currentTime;
    if (video.ended) send(isFinite(video.duration) ? video.duration : t, leaving);
    else if (t >= margin) send(t, leaving);
  }

  var started = false;
  var timer = 0;
  video.addEventListener('playing', function () {
    if (!started) {
      started = true;
      offer();
    }
    clearInterval(timer);
    timer = setInterval(function () { tell(false); }, 10000);
  });
  video.addEventListener('pause', function () { clearInterval(timer); tell(false); });
  video.addEventListener('ended', function () { tell(false); });
  window.addEventListener('pagehide', function () { tell(true); });

  var button = null;
  function offer() {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', data.resume + '?film=' + encodeURIComponent(film));
    xhr.onload = function () {
      var answer = null;
      try { answer = JSON.parse(xhr.responseText); } catch (e) {}
      var at = answer && answer.position;
      if (typeof at !== 'number' || !(at > video.currentTime + 5)) return;
      button = document.createElement('button');
      button.id = 'resume';
      button.type = 'button';
      button.textContent = '从 ' + clock(at) + ' 继续播放';
      button.addEventListener('click', function () {
        video.currentTime = at;
        video.play().catch(function () {});
        withdraw();
      });
      document.body.appendChild(button);
      setTimeout(withdraw, 15000);
    };
    xhr.send();
  }

  function withdraw() {
    if (button && button.parentNode) button.parentNode.removeChild(button);
    button = null;
  }
})();
