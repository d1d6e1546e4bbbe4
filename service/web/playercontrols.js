// SPDX-License-Identifier: GPL-3.0-or-later
// The player's keys and full screen, the way people who watch films on a computer expect
// them: space or k pauses, the arrows step 5 s and change the volume, j/l step 10 s, m mutes,
// f and a double click toggle full screen, Esc leaves it, c and a cycle the subtitles and the
// audio tracks, [ and ] change the speed. The keys work whatever has the focus in the page
// (a track menu too). A click on the picture pauses or plays, unless it only gives the page the
// focus. A short line at the top left says what a key did.
//
// Full screen shows the whole page (the track menus, the subtitles and the file list with it),
// not the video element alone. window.tnPlayer.toggleFullScreen is shared with the file list.
(function () {
  'use strict';
  var video = document.getElementById('player');
  if (!video) return;
  var shared = window.tnPlayer = window.tnPlayer || {};

  var osd = document.createElement('div');
  osd.id = 'osd';
  document.body.appendChild(osd);
  var osdTimer = 0;
  function show(text) {
    osd.textContent = text;
    osd.classList.add('shown');
    clearTimeout(osdTimer);
    osdTimer = setTimeout(function () { osd.classList.remove('shown'); }, 1500);
  }

  function clock(seconds) {
    var s = Math.max(0, Math.floor(seconds));
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return two(Math.floor(s / 3600)) + ':' + two(Math.floor(s / 60) % 60) + ':' + two(s % 60);
  }
  shared.clock = clock;
  shared.show = show;

  // The video's own full-screen button would show the video alone.
  video.setAttribute('controlslist', 'nofullscreen');
  function toggleFullScreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(function () {});
    else document.documentElement.requestFullscreen().catch(function () {});
  }
  shared.toggleFullScreen = toggleFullScreen;
  // Should the video element itself go full screen (its own button, where the engine still
  // shows it), the page takes its place.
  document.addEventListener('fullscreenchange', function () {
    if (document.fullscreenElement !== video) return;
    document.exitFullscreen().then(function () { return document.documentElement.requestFullscreen(); })
      .catch(function () {});
  });

  function step(seconds) {
    var end = isFinite(video.duration) ? video.duration : Infinity;
    video.currentTime = Math.min(Math.max(0, video.currentTime + seconds), end);
    show((seconds > 0 ? '快进 ' : '快退 ') + Math.abs(seconds) + ' 秒  ' + clock(video.currentTime));
  }

  function volume(change) {
    video.muted = false;
    video.volume = Math.round(Math.min(1, Math.max(0, video.volume + change)) * 100) / 100;
    show('音量 ' + Math.round(video.volume * 100) + '%');
  }

  var speeds = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 3, 4];
  function speed(direction) {
    var now = video.playbackRate;
    var next = direction > 0 ? speeds.find(function (s) { return s > now + 1e-6; })
                             : speeds.slice().reverse().find(function (s) { return s < now - 1e-6; });
    if (next === undefined) next = now;
    video.playbackRate = next;
    show('倍速 ' + next + '×');
  }

  // The track menus the player page made: the key chooses the next enabled entry, as a user
  // choosing it in the menu would.
  function cycle(title, name) {
    var select = Array.prototype.find.call(document.querySelectorAll('#tracks select'),
                                           function (s) { return s.title === title; });
    if (!select || !select.options.length) { show('没有可切换的' + name); return; }
    var options = select.options;
    var commands = { load: true, earlier: true, later: true, bigger: true, smaller: true, state: true };
    for (var n = 1; n <= options.length; n++) {
      var i = (select.selectedIndex + n) % options.length;
      if (options[i].disabled || commands[options[i].value]) continue;
      if (i !== select.selectedIndex) {
        select.selectedIndex = i;
        select.dispatchEvent(new Event('change'));
      }
      show(name + '：' + options[i].text);
      return;
    }
  }

  function togglePause() {
    if (video.paused) {
      video.play().catch(function () {});
      show('播放');
    } else {
      video.pause();
      show('暂停');
    }
  }

  var actions = {
    ' ': togglePause,
    k: togglePause,
    ArrowLeft: function () { step(-5); },
    ArrowRight: function () { step(5); },
    j: function () { step(-10); },
    l: function () { step(10); },
    ArrowUp: function () { volume(0.1); },
    ArrowDown: function () { volume(-0.1); },
    m: function () { video.muted = !video.muted; show(video.muted ? '静音' : '取消静音'); },
    f: toggleFullScreen,
    c: function () { cycle('字幕', '字幕'); },
    a: function () { cycle('音轨', '音轨'); },
    '[': function () { speed(-1); },
    ']': function () { speed(1); }
  };

  window.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.altKey || e.metaKey) return; // the program's own shortcuts
    if (e.target && e.target.tagName === 'INPUT' && e.target.type !== 'file') return;
    if (e.key === 'Escape') {
      // Passed on: the file list closes on it too.
      if (document.fullscreenElement) document.exitFullscreen().catch(function () {});
      return;
    }
    var key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    var action = actions[key];
    if (!action) return;
    // Taken here, before the focused element (a track menu, the video's own controls) acts.
    e.preventDefault();
    e.stopPropagation();
    if (!e.repeat || /^Arrow|^[jl\[\]]$/.test(key)) action();
  }, true);

  // A click on the picture pauses, unless it is the click that gave the page the focus.
  var focusedAt = -Infinity;
  var focusClick = false;
  window.addEventListener('focus', function () { focusedAt = Date.now(); }, true);
  function onPicture(e) {
    var box = video.getBoundingClientRect();
    return e.target === video && e.clientY < box.bottom - 48; // above the control bar
  }
  window.addEventListener('mousedown', function (e) {
    focusClick = onPicture(e) && (!document.hasFocus() || Date.now() - focusedAt < 400);
  }, true);
  // The pause waits a moment for a second click, which makes the click a double click.
  var clickTimer = 0;
  window.addEventListener('click', function (e) {
    var focusing = focusClick;
    focusClick = false;
    if (!onPicture(e)) return;
    e.preventDefault(); // the video's own handling, if any, would pause on the focusing click too
    clearTimeout(clickTimer);
    if (!focusing && e.detail < 2) clickTimer = setTimeout(togglePause, 250);
  }, true);
  window.addEventListener('dblclick', function (e) {
    if (e.target !== video) return;
    clearTimeout(clickTimer);
    e.preventDefault();
    toggleFullScreen();
  }, true);
})();
