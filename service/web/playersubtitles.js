// SPDX-License-Identifier: GPL-3.0-or-later
// Subtitle files the user brings, and the subtitle menu's commands. A file chosen with the
// subtitle menu's "加载字幕文件…" or dropped on the player is drawn by the styled subtitle
// renderer (a WebAssembly build of the ASS renderer, in a worker of this service): ASS and SSA
// as their authors styled them (position, colours, the fonts the file carries, with the
// system's CJK font for everything else), SubRip with its <font color>, bold and italics. The
// menu also shifts the subtitles by 0.1 s steps and makes them bigger or smaller, for the
// video's own text tracks and the renderer alike.
(function () {
  'use strict';
  var video = document.getElementById('player');
  var data = JSON.parse(document.getElementById('page-data').textContent);
  if (!video || !data.subtitles) return;
  var shared = window.tnPlayer = window.tnPlayer || {};

  var delay = 0; // seconds the subtitles come later
  var size = 100; // percent
  var sizes = [50, 60, 70, 80, 90, 100, 115, 130, 150, 175, 200];
  var loaded = null; // { name, ass }: the file the user brought
  var renderer = null;
  var rendererFonts = ''; // the fonts the renderer was made with
  var rendererShown = false;
  var fonts = []; // addresses of the fonts the film carries

  // --- reading a file ---------------------------------------------------------------------

  function decode(buffer) {
    var text = new TextDecoder('utf-8').decode(buffer);
    // Chinese files are often in GB18030 (GBK); UTF-8 that fails shows replacement marks.
    if (text.indexOf('\ufffd') >= 0) {
      try { text = new TextDecoder('gb18030').decode(buffer); } catch (e) {}
    }
    return text.replace(/^\ufeff/, '');
  }

  function assTime(seconds) {
    var cs = Math.max(0, Math.round(seconds * 100));
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return Math.floor(cs / 360000) + ':' + two(Math.floor(cs / 6000) % 60) + ':' + two(Math.floor(cs / 100) % 60) + '.' +
        two(cs % 100);
  }

  function seconds(text) {
    var m = /(?:(\d+):)?(\d+):(\d+)[,.](\d+)/.exec(text);
    if (!m) return NaN;
    return (parseInt(m[1] || '0', 10) * 3600) + parseInt(m[2], 10) * 60 + parseInt(m[3], 10) +
        parseInt(m[4], 10) / Math.pow(10, m[4].length);
  }

  // "#RRGGBB" or a colour name of SubRip files, as an ASS colour "&HBBGGRR&".
  var named = { red: 'ff0000', green: '00ff00', blue: '0000ff', yellow: 'ffff00', white: 'ffffff', black: '000000',
                cyan: '00ffff', magenta: 'ff00ff', aqua: '00ffff', fuchsia: 'ff00ff', orange: 'ffa500',
                purple: '800080', gray: '808080', grey: '808080', silver: 'c0c0c0', lime: '00ff00' };
  function assColour(value) {
    var v = (value || '').trim().toLowerCase().replace(/^#/, '');
    if (named[v]) v = named[v];
    if (!/^[0-9a-f]{6}$/.test(v)) return null;
    return '&H' + v.substr(4, 2) + v.substr(2, 2) + v.substr(0, 2) + '&';
  }

  // SubRip (or WebVTT) text as an ASS script, its tags kept as ASS overrides.
  function textToAss(text) {
    var events = [];
    text.replace(/\r\n?/g, '\n').split(/\n\s*\n/).forEach(function (block) {
      var lines = block.split('\n');
      var at = lines.findIndex(function (l) { return l.indexOf('-->') >= 0; });
      if (at < 0) return;
      var times = lines[at].split('-->');
      var start = seconds(times[0]);
      var end = seconds(times[1]);
      if (isNaN(start) || isNaN(end)) return;
      var colours = [];
      var body = lines.slice(at + 1).join('\\N')
        .replace(/[{}]/g, '')
        .replace(/<font\s+[^>]*color\s*=\s*["']?([^"'\s>]+)["']?[^>]*>/gi, function (all, c) {
          var colour = assColour(c);
          colours.push(colour);
          return colour ? '{\\c' + colour + '}' : '';
        })
        .replace(/<\/font>/gi, function () {
          colours.pop();
          var outer = colours.filter(Boolean).pop();
          return outer ? '{\\c' + outer + '}' : '{\\c}';
        })
        .replace(/<b>/gi, '{\\b1}').replace(/<\/b>/gi, '{\\b0}')
        .replace(/<i>/gi, '{\\i1}').replace(/<\/i>/gi, '{\\i0}')
        .replace(/<u>/gi, '{\\u1}').replace(/<\/u>/gi, '{\\u0}')
        .replace(/<[^>]*>/g, '');
      events.push('Dialogue: 0,' + assTime(start) + ',' + assTime(end) + ',Default,,0,0,0,,' + body);
    });
    return '[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\nScaledBorderAndShadow: yes\n\n' +
        '[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, ' +
        'Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, ' +
        'MarginL, MarginR, MarginV, Encoding\n' +
        'Style: Default,sans-serif,18,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,1.5,0.5,2,' +
        '10,10,12,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n' +
        events.join('\n') + '\n';
  }

  // The script with every style's font size (and \fs override) scaled to `percent`.
  function scaled(ass, percent) {
    if (percent === 100) return ass;
    var factor = percent / 100;
    var sizeAt = -1;
    var section = '';
    return ass.split('\n').map(function (line) {
      var head = /^\s*\[(.*)\]\s*$/.exec(line);
      if (head) { section = head[1].toLowerCase(); return line; }
      if (/styles/.test(section) && /^Format:/i.test(line)) {
        sizeAt = line.substr(7).split(',').map(function (f) { return f.trim().toLowerCase(); }).indexOf('fontsize');
      } else if (/styles/.test(section) && /^Style:/i.test(line) && sizeAt >= 0) {
        var fields = line.substr(6).split(',');
        var value = parseFloat(fields[sizeAt]);
        if (!isNaN(value)) fields[sizeAt] = String(Math.round(value * factor * 10) / 10);
        return 'Style:' + fields.join(',');
      } else if (/events/.test(section) && /^Dialogue:/i.test(line)) {
        return line.replace(/\\fs(\d+(?:\.\d+)?)/g, function (all, n) {
          return '\\fs' + Math.round(parseFloat(n) * factor * 10) / 10;
        });
      }
      return line;
    }).join('\n');
  }

  // --- the renderer -------------------------------------------------------------------------

  var scriptLoading = null;
  function withRenderer(done) {
    if (window.SubtitlesOctopus) { done(); return; }
    if (!scriptLoading) {
      scriptLoading = [];
      var script = document.createElement('script');
      script.src = data.subtitles.script;
      script.onload = function () { scriptLoading.forEach(function (f) { f(); }); };
      document.head.appendChild(script);
    }
    scriptLoading.push(done);
  }

  // Each show or hide is a new wish: one that waited for the renderer's script to load is
  // dropped when another came meanwhile (the subtitles were turned off, another track chosen).
  var wish = 0;
  function show(ass) {
    var mine = ++wish;
    withRenderer(function () {
      if (mine !== wish) return;
      var track = scaled(ass, size);
      // The renderer takes its fonts when it starts: another film's fonts need a new one.
      if (renderer && rendererFonts !== fonts.join('\n')) {
        renderer.dispose();
        renderer = null;
      }
      if (!renderer) {
        rendererFonts = fonts.join('\n');
        renderer = new window.SubtitlesOctopus({
          video: video,
          subContent: track,
          workerUrl: data.subtitles.worker,
          fallbackFont: data.subtitles.font,
          fonts: fonts.slice(),
          timeOffset: -delay
        });
      } else {
        renderer.setTrack(track);
      }
      // The renderer learns the time from the video's events: a paused video sends none, so
      // it is told where the video stands (and the track is drawn there).
      renderer.setIsPaused(video.paused, video.currentTime - delay);
      rendererShown = true;
      shared.subtitleRenderer = renderer;
    });
  }

  function hide() {
    ++wish;
    if (renderer && rendererShown) renderer.freeTrack();
    rendererShown = false;
  }

  // A styled script of the film's own (an ASS file beside it), chosen in the subtitle menu.
  var styled = null;
  shared.showStyled = function (script, filmFonts) {
    stopFollowing();
    if (filmFonts) fonts = filmFonts;
    styled = /^\s*\[Script Info\]/i.test(script) ? script : textToAss(script); // SubRip with its colours
    show(styled);
  };
  shared.hideStyled = function () { stopFollowing(); styled = null; hide(); };

  // A text track inside the film, as the service's script of it, which grows while the film
  // is converted: looked at again every few seconds (at once after a seek), and redrawn when
  // lines came. An ASS track (`whole`) is drawn as it is; a script made of another kind of
  // track only once colours show in it, until then the plain cues stay (`drawn` is called
  // when the renderer takes over).
  var following = null;
  function stopFollowing() {
    if (following) clearTimeout(following.timer);
    following = null;
  }
  function coloured(script) { return /\{[^}\n]*\\[1-4]?c&H/i.test(script); }
  shared.followStyled = function (entry, filmFonts, drawn) {
    stopFollowing();
    styled = null;
    fonts = filmFonts || [];
    var f = following = { timer: 0, lines: -1, shown: false };
    function look() {
      clearTimeout(f.timer);
      if (following !== f) return;
      var xhr = new XMLHttpRequest();
      xhr.open('GET', entry.url + '?have=' + f.lines);
      xhr.onload = function () {
        if (following !== f) return;
        var lines = parseInt(xhr.getResponseHeader('X-Script-Lines') || '-1', 10);
        if (xhr.status === 200 && /^\s*\[Script Info\]/i.test(xhr.responseText)) {
          f.lines = lines;
          if (entry.whole || coloured(xhr.responseText)) {
            if (!f.shown && drawn) drawn();
            f.shown = true;
            styled = xhr.responseText;
            show(styled);
          }
        }
        f.timer = setTimeout(look, video.paused ? 5000 : 2000);
      };
      xhr.onerror = function () { if (following === f) f.timer = setTimeout(look, 5000); };
      xhr.send();
    }
    f.look = look;
    look();
  };
  video.addEventListener('seeked', function () { if (following && following.look) following.look(); });

  // --- what the menu does -------------------------------------------------------------------

  // Every cue of the video's own tracks is shifted by the delay: those a track has once its
  // cues are there (a track's cues load when it is first shown), and those the stream player
  // adds later, segment by segment, as they come. Each cue remembers the shift it has.
  function shift(cue, by) {
    cue.startTime = Math.max(0, cue.startTime + by);
    cue.endTime = Math.max(0, cue.endTime + by);
  }
  var addCue = TextTrack.prototype.addCue;
  TextTrack.prototype.addCue = function (cue) {
    if (cue && typeof cue.tnShift !== 'number') {
      if (delay) shift(cue, delay);
      cue.tnShift = delay;
    }
    return addCue.apply(this, arguments);
  };
  function syncTrack(track) {
    if (!track.cues || !track.cues.length) return;
    Array.prototype.slice.call(track.cues).forEach(function (cue) {
      var by = delay - (cue.tnShift || 0);
      cue.tnShift = delay;
      if (by) shift(cue, by);
    });
  }
  function syncTracks() {
    for (var t = 0; t < video.textTracks.length; t++) syncTrack(video.textTracks[t]);
  }
  video.textTracks.addEventListener('change', syncTracks);
  video.addEventListener('load', syncTracks, true); // a <track> whose cues came

  function setDelay(value) {
    delay = Math.round(value * 10) / 10;
    syncTracks();
    if (renderer) renderer.timeOffset = -delay;
    describe();
    if (shared.show) shared.show('字幕延迟 ' + state());
  }

  function setSize(value) {
    size = value;
    sizes.forEach(function (s) { video.classList.toggle('cue-' + s, s === size && s !== 100); });
    if (rendererShown) show(styled || (loaded && loaded.ass));
    describe();
    if (shared.show) shared.show('字幕大小 ' + size + '%');
  }

  function state() { return (delay > 0 ? '+' : '') + delay.toFixed(1) + ' 秒'; }

  var input = document.createElement('input');
  input.type = 'file';
  input.accept = '.ass,.ssa,.srt,.vtt';
  input.id = 'subtitle-file';
  input.hidden = true;
  document.body.appendChild(input);
  input.addEventListener('change', function () {
    if (input.files && input.files[0]) take(input.files[0]);
    input.value = '';
  });
  shared.chooseSubtitleFile = function () { input.click(); };

  function take(file) {
    stopFollowing();
    file.arrayBuffer().then(function (buffer) {
      var text = decode(buffer);
      var ass = /\.(ass|ssa)$/i.test(file.name) || /^\s*\[Script Info\]/i.test(text) ? text : textToAss(text);
      loaded = { name: file.name, ass: ass };
      styled = null;
      menus().forEach(function (select) { addFileOption(select); select.value = 'file'; });
      // The video's own tracks give way to the file.
      for (var t = 0; t < video.textTracks.length; t++) video.textTracks[t].mode = 'disabled';
      show(ass);
      if (shared.show) shared.show('字幕：' + file.name);
    });
  }
  shared.takeSubtitleFile = take;

  // Dropped on the player.
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    var file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (file) take(file);
  });

  function menus() {
    return Array.prototype.filter.call(document.querySelectorAll('#tracks select'), function (s) {
      return s.title === '字幕';
    });
  }

  function addFileOption(select) {
    if (!loaded) return;
    var option = select.querySelector('option[value="file"]');
    if (!option) {
      option = new Option('', 'file');
      select.insertBefore(option, select.querySelector('option[value="load"]'));
    }
    option.text = loaded.name;
  }

  function describe() {
    menus().forEach(function (select) {
      var line = select.querySelector('option[value="state"]');
      if (line) line.text = '延迟 ' + state() + ' · 大小 ' + size + '%';
    });
  }

  // The subtitle menu the player made gets the file and the commands; a command leaves the
  // menu on what it showed.
  function augment(select) {
    if (select.dataset.subtitleCommands) return;
    select.dataset.subtitleCommands = '1';
    select.add(new Option('加载字幕文件…', 'load'));
    var adjust = document.createElement('optgroup');
    adjust.label = '调整';
    [['earlier', '提前 0.1 秒'], ['later', '推迟 0.1 秒'], ['bigger', '字幕放大'], ['smaller', '字幕缩小'],
     ['state', '']].forEach(function (c) {
      var option = new Option(c[1], c[0]);
      option.disabled = c[0] === 'state';
      adjust.appendChild(option);
    });
    select.appendChild(adjust);
    addFileOption(select);
    describe();
    var shown = select.value;
    select.addEventListener('change', function () {
      var v = select.value;
      var command = { load: true, earlier: true, later: true, bigger: true, smaller: true };
      if (command[v]) {
        select.value = shown;
        if (v === 'load') input.click();
        else if (v === 'earlier') setDelay(delay - 0.1);
        else if (v === 'later') setDelay(delay + 0.1);
        else if (v === 'bigger') setSize(sizes[Math.min(sizes.length - 1, sizes.indexOf(size) + 1)]);
        else setSize(sizes[Math.max(0, sizes.indexOf(size) - 1)]);
        return;
      }
      shown = v;
      if (v === 'file') {
        for (var t = 0; t < video.textTracks.length; t++) video.textTracks[t].mode = 'disabled';
        stopFollowing();
        styled = null;
        if (loaded) show(loaded.ass);
      } else if (!styled) {
        hide(); // the player shows the film's own track (or a styled one of its own) instead
      }
    });
  }

  new MutationObserver(function () { menus().forEach(augment); })
    .observe(document.getElementById('tracks'), { childList: true });
  menus().forEach(augment);
})();
