// SPDX-License-Identifier: GPL-3.0-or-later
// The file list of a torrent's player page: a sliding menu at the right of the video with the
// list button, which opens the list of the torrent's playable files (name, size, the one
// playing marked). A click plays that file: the same player address with "bt://HASH/N" as its
// link. The page hands the files over in page-data as `fileList`. In full screen the whole
// page is what fills the screen, so the menu stays at hand.
(function () {
  'use strict';
  var list = JSON.parse(document.getElementById('page-data').textContent).fileList;
  var video = document.getElementById('player');
  if (!list || !video) return;

  // The player page takes everything after the first "&url=" as the link.
  var href = location.href;
  var playerPrefix = href.substring(0, href.indexOf('&url=') + 5);

  function sizeText(bytes) {
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var unit = 0;
    while (bytes >= 1024 && unit < units.length - 1) { bytes /= 1024; ++unit; }
    return (unit === 0 || bytes >= 100 ? Math.round(bytes) : bytes.toFixed(1)) + ' ' + units[unit];
  }

  function element(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  var menu = element('div', 'filelist-menu');
  menu.id = 'filelist-menu';
  var listButton = element('button', 'filelist-button', '列表');
  listButton.id = 'filelist-button';
  listButton.type = 'button';
  listButton.title = '视频列表';
  var fullButton = element('button', 'filelist-button', '全屏');
  fullButton.id = 'filelist-fullscreen';
  fullButton.type = 'button';
  menu.appendChild(listButton);
  menu.appendChild(fullButton);

  var panel = element('nav', 'filelist-panel');
  panel.id = 'filelist';
  panel.setAttribute('aria-label', '视频列表');
  panel.appendChild(element('h2', '', '视频列表（' + list.files.length + ' 个文件）'));
  var entries = element('ol');
  list.files.forEach(function (f) {
    var item = element('li');
    var link = element('a');
    link.href = playerPrefix + 'bt://' + list.infoHash + '/' + f.index;
    link.dataset.index = f.index;
    link.appendChild(element('span', 'filelist-name', f.name));
    link.appendChild(element('span', 'filelist-size', sizeText(f.size)));
    if (f.index === list.current) {
      item.className = 'current';
      link.setAttribute('aria-current', 'true');
      link.appendChild(element('span', 'filelist-playing', '正在播放'));
    }
    item.appendChild(link);
    entries.appendChild(item);
  });
  panel.appendChild(entries);
  document.body.appendChild(menu);
  document.body.appendChild(panel);

  function setOpen(open) {
    document.body.classList.toggle('filelist-open', open);
    listButton.setAttribute('aria-expanded', open ? 'true' : 'false');
  }
  setOpen(false);
  listButton.addEventListener('click', function () {
    setOpen(!document.body.classList.contains('filelist-open'));
  });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape') setOpen(false); });

  // The menu slides in while the mouse moves over the page and out after a while of rest,
  // unless the list is open.
  var restTimer = 0;
  function wake() {
    document.body.classList.add('filelist-awake');
    clearTimeout(restTimer);
    restTimer = setTimeout(function () { document.body.classList.remove('filelist-awake'); }, 3000);
  }
  document.addEventListener('mousemove', wake);
  wake();

  // Full screen (and the double click on the picture) is the player's, shown with the menu.
  fullButton.addEventListener('click', function () { window.tnPlayer.toggleFullScreen(); });
  document.addEventListener('fullscreenchange', function () {
    fullButton.textContent = document.fullscreenElement ? '退出全屏' : '全屏';
  });
})();
