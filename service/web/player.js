// SPDX-License-Identifier: GPL-3.0-or-later
// The player pages. The page hands its data over in <script type="application/json"
// id="page-data">: the title prefix, the file's name, the no-information name, the file's
// address here, the playback address and the stream player library, and, for torrents, the
// address of the download status.
//
// The page first asks the service how the file plays (POST to the playback address): as it
// is, converted into a segment stream (played with the library), or not at all. The title
// names the file only once pictures decode and, when the file has sound, sound decodes too;
// it says that no information can be had when nothing can be played.
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('page-data').textContent);
  var status = document.getElementById('status');
  var video = document.getElementById('player');
  var failed = false;

  // The page's words for the codes the service answers with (why nothing plays, what is done
  // to play it) and for what the page finds out itself.
  var sentences = {
    bad_code: '播放代码无效。',
    not_ours: '这个地址不是本服务的媒体地址。',
    not_found: '服务器上没有这个文件（404）。',
    not_video: '这个链接打开的是网页或其他文件，不是视频。',
    no_video: '这个文件中没有视频。',
    playlist: '这是一个播放列表，不是视频文件。',
    too_many_conversions: '正在转换的视频已达上限，请先关闭其他正在播放的视频。',
    refused: '服务器拒绝了请求，或者暂时无法访问。',
    unknown_host: '找不到这个网址的服务器，请检查网址或网络连接。',
    no_network: '网络不通，无法连接到服务器。',
    truncated: '这个视频文件不完整，可能没有下载完。',
    unsupported: '无法播放这种格式的视频。',
    unreadable: '无法读取这个视频文件。',
    start_failed: '无法开始转换这个视频。',
    damaged: '视频转换失败，这个文件可能已损坏。',
    stalled: '视频转换没有响应。',
    stream_failed: '转换后的视频无法继续播放。',
    decode_failed: '视频数据有损坏，无法继续播放。',
    no_metadata: '找不到这个种子的信息。',
    service_down: '无法连接到视频服务。',
    no_sound: '无法解码声音。',
    no_pictures: '无法解码画面。',
    no_library: '无法载入播放组件。'
  };
  var roads = { direct: '直接播放', remux: '转换封装', audio: '转换音频', video: '转换视频' };

  // Nothing plays: the title says so at once, the line in the middle of the picture says why.
  function noInformation(code) {
    failed = true;
    document.title = data.prefix + data.noInfo;
    status.className = 'failed';
    var sentence = code && sentences[code];
    status.textContent = sentence ? data.noInfo + '：' + sentence : data.noInfo;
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
        if (stopped) return; // an answer that was on its way when polling stopped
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
      if (s.failed) { stopWaiting(); noInformation('no_metadata'); return; }
      status.textContent = describe(s);
    });
    return;
  }

  var playing = false; // pictures (and sound) decode
  var note = '正在分析视频…';
  var stopPolling = data.statusUrl ? poll(data.statusUrl, function (s) {
    if (!playing && !failed) status.textContent = note + ' ' + describe(s);
  }) : function () {};
  status.textContent = note;
  // Once frames play the line is empty; for a torrent it shows the download again only
  // while the video waits for data.
  if (data.statusUrl) {
    video.addEventListener('waiting', function () {
      if (!playing || failed) return;
      stopPolling();
      stopPolling = poll(data.statusUrl, function (s) { status.textContent = describe(s); });
    });
    video.addEventListener('playing', function () {
      if (!playing) return;
      stopPolling();
      status.textContent = notice;
    });
  }

  // What the status line keeps saying once the film plays (a file that ends early).
  var notice = '';
  function tell(text) {
    notice = text;
    if (playing && !failed) status.textContent = text;
  }

  function clock(seconds) {
    var t = Math.max(0, Math.floor(seconds));
    return [Math.floor(t / 3600), Math.floor(t / 60) % 60, t % 60].map(function (n) {
      return (n < 10 ? '0' : '') + n;
    }).join(':');
  }

  function say(text) {
    note = text;
    if (!playing && !failed) status.textContent = text;
  }

  // The title changes once the first pictures have decoded while time runs, and sound has
  // decoded when the file has sound. Pictures or sound that never come end in the
  // no-information title rather than a silent or black playback counted as played.
  function watchPlayback(hasAudio) {
    var since = null;
    var timer = null;
    function check() {
      if (failed || playing) { clearInterval(timer); return; }
      var frames = video.webkitDecodedFrameCount > 0;
      var sound = !hasAudio || video.webkitAudioDecodedByteCount > 0;
      if (frames && sound && video.currentTime > 0) {
        clearInterval(timer);
        playing = true;
        stopPolling();
        status.textContent = notice;
        document.title = data.prefix + data.name;
        performance.mark('playing');
        return;
      }
      if (video.currentTime > 0 && !video.paused) {
        since = since === null ? Date.now() : since;
        if (Date.now() - since > 10000) {
          clearInterval(timer);
          noInformation(frames ? 'no_sound' : 'no_pictures');
        }
      }
    }
    // Looked at with every picture shown, and now and then for a picture that never comes.
    function onFrame() {
      check();
      if (!playing && !failed) video.requestVideoFrameCallback(onFrame);
    }
    if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(onFrame);
    timer = setInterval(check, 50);
    check(); // an early load may be playing already
  }

  var trackBar = document.getElementById('tracks');

  // A drop-down of tracks; `choose` gets the index picked (-1 for "off" when offered).
  function menu(title, tracks, selected, offerOff, choose) {
    var select = document.createElement('select');
    select.title = title;
    if (offerOff) select.add(new Option('关闭字幕', '-1'));
    tracks.forEach(function (t, i) {
      var option = new Option(t.label, String(i));
      option.disabled = t.available === false;
      select.add(option);
    });
    select.value = String(selected);
    // Other values are the subtitle menu's own entries (playersubtitles.js).
    select.addEventListener('change', function () {
      var index = parseInt(select.value, 10);
      if (!isNaN(index)) choose(index);
    });
    trackBar.appendChild(select);
    return select;
  }

  // The tracks of a plan's list that the service does not deliver.
  function unavailable(tracks) {
    return (tracks || []).filter(function (s) { return !s.available; });
  }

  // Why the video element gave up on a file the plan said it plays.
  function mediaErrorCode(error) {
    if (!error) return 'unreadable';
    if (error.code === 2) return 'refused'; // MEDIA_ERR_NETWORK
    if (error.code === 3) return 'decode_failed'; // MEDIA_ERR_DECODE
    return 'unsupported';
  }

  function playDirect(plan) {
    var shown = [];
    (plan.subtitles || []).forEach(function (s) {
      if (!s.available) return;
      var track = document.createElement('track');
      track.kind = 'subtitles';
      track.label = s.label;
      if (s.language) track.srclang = s.language;
      track.src = URL.createObjectURL(new Blob([s.vtt], { type: 'text/vtt' }));
      track.default = s.default;
      video.appendChild(track);
      shown.push(s);
    });
    // There is always a subtitle menu: a file can be loaded from it.
    // An ASS sidecar is drawn by the styled renderer (playersubtitles.js); its plain cues are
    // there for an engine without it.
    var all = shown.concat(unavailable(plan.subtitles));
    var current = shown.findIndex(function (s) { return s.default; });
    function chooseDirect(i) {
      var styled = i >= 0 && shown[i] && shown[i].ass && window.tnPlayer && window.tnPlayer.showStyled;
      for (var k = 0; k < video.textTracks.length; k++)
        video.textTracks[k].mode = k === i && !styled ? 'showing' : 'disabled';
      if (styled) window.tnPlayer.showStyled(shown[i].ass, plan.fonts || []);
      else if (window.tnPlayer && window.tnPlayer.hideStyled) window.tnPlayer.hideStyled();
    }
    menu('字幕', all, current, true, chooseDirect);
    if (current >= 0 && shown[current].ass) chooseDirect(current);
    var resumeAt = -1; // where a torrent stream that broke off plays on once data flows again
    function waitForSwarm(s) {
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
    video.addEventListener('error', function () {
      stopPolling();
      if (!data.statusUrl || !playing) { noInformation(mediaErrorCode(video.error)); return; }
      // A torrent stream that stopped for want of data: say why and wait for the swarm.
      resumeAt = video.currentTime;
      stopPolling = poll(data.statusUrl, waitForSwarm);
    });
    // The early load goes on, unless it failed or loads something else.
    if (!early || video.error || video.getAttribute('src') !== plan.src) video.src = plan.src;
    video.play().catch(function () {});
    watchPlayback(plan.hasAudio);
  }

  // The stream player library, fetched once and handed to everyone who waits for it.
  var library = null;
  function loadLibrary(done) {
    if (!library) {
      library = { loaded: false, waiting: [] };
      var script = document.createElement('script');
      script.src = data.library;
      script.onload = function () {
        performance.mark('library');
        library.loaded = true;
        library.waiting.forEach(function (f) { f(); });
      };
      script.onerror = function () { noInformation('no_library'); };
      document.head.appendChild(script);
    }
    if (done && library.loaded) done();
    else if (done) library.waiting.push(done);
  }

  // Ends what the page started while the service probed the file.
  function dropEarlyLoad() {
    if (!early) return;
    video.removeAttribute('src');
    video.load();
  }

  function playConverted(plan) {
    dropEarlyLoad();
    video.autoplay = true;
    var road = roads[plan.road] || roads.video;
    say('正在' + road + '…');
    // Where the file's data ends when it ends before its duration (a download cut short):
    // the stream is ended there, and the page says so.
    var dataEnd = -1;
    var hls = null;
    function endAtData() {
      if (!hls || hls.stoppedAtData) return;
      hls.stoppedAtData = true;
      hls.stopLoad();
      hls.trigger(Hls.Events.BUFFER_EOS, {});
    }
    function bufferedToData() {
      var b = video.buffered;
      return dataEnd >= 0 && b.length > 0 && b.end(b.length - 1) >= dataEnd - 0.5;
    }
    var events = new EventSource(plan.events);
    events.onmessage = function (e) {
      var s = JSON.parse(e.data);
      if (s.failed) { events.close(); noInformation(s.message); return; }
      if (typeof s.end === 'number' && dataEnd < 0) {
        dataEnd = s.end;
        tell('文件不完整，只能播放到 ' + clock(dataEnd));
        if (bufferedToData()) endAtData();
      }
      if (!playing) say('正在' + road + '…（已完成 ' + s.ready + ' 段）');
    };
    window.addEventListener('pagehide', function () { events.close(); });
    // The library gives each of its text tracks an empty WebVTT document at a data: address,
    // which the page's policy lets no media load from; the same empty document comes from a
    // blob: address instead.
    var emptyCues = null;
    var append = video.appendChild;
    video.appendChild = function (node) {
      if (node.tagName === 'TRACK' && /^data:/i.test(node.getAttribute('src') || '')) {
        emptyCues = emptyCues || URL.createObjectURL(new Blob(['WEBVTT\n\n'], { type: 'text/vtt' }));
        node.src = emptyCues;
      }
      return append.call(this, node);
    };
    loadLibrary(function () {
      // The service's pages run no script from a blob, so the library works in the page.
      hls = new Hls({ enableWorker: false, startPosition: 0, maxBufferLength: 30, progressive: true });
      hls.on(Hls.Events.ERROR, function (event, d) {
        // Past the end of the data there is nothing to load: the stream ends where the data does.
        if (dataEnd >= 0 && d.frag && d.frag.start >= dataEnd - 0.5) { endAtData(); return; }
        if (d.fatal) { events.close(); hls.destroy(); noInformation('stream_failed'); }
      });
      hls.on(Hls.Events.FRAG_BUFFERED, function () { if (bufferedToData()) endAtData(); });
      // The track menus follow the library's lists, which it fills from the playlist, and name
      // the track that plays: the library picks the first ones only after its lists are there,
      // and it may switch later on its own.
      var audioMenu = null;
      var subtitleMenu = null;
      function rebuild(old, make) {
        if (old) trackBar.removeChild(old);
        return make();
      }
      function showPlaying(select, index) {
        if (select) select.value = String(index);
      }
      // The library lists its tracks before it picks one, and says it switched only once the
      // track's first data is in: the menu follows the pick itself, so it never shows none.
      hls.on(Hls.Events.AUDIO_TRACK_SWITCHING, function () { showPlaying(audioMenu, hls.audioTrack); });
      hls.on(Hls.Events.AUDIO_TRACK_SWITCHED, function () { showPlaying(audioMenu, hls.audioTrack); });
      // A track made from an ASS sidecar, or an ASS track of the film, is drawn by the styled
      // renderer instead of as plain cues (with the fonts the film carries); a SubRip track of
      // the film once its script shows colours.
      function styledEntry(index) {
        var track = index >= 0 ? hls.subtitleTracks[index] : null;
        var found = track && (plan.styled || []).find(function (x) { return x.label === track.name; });
        return found && window.tnPlayer && window.tnPlayer.showStyled ? found : null;
      }
      hls.on(Hls.Events.SUBTITLE_TRACK_SWITCH, function () {
        showPlaying(subtitleMenu, hls.subtitleTrack);
        var entry = styledEntry(hls.subtitleTrack);
        var fonts = plan.fonts || [];
        hls.subtitleDisplay = !entry || (!!entry.url && !entry.whole);
        if (entry && entry.url) {
          window.tnPlayer.followStyled(entry, fonts, function () { hls.subtitleDisplay = false; });
        } else if (entry) {
          window.tnPlayer.showStyled(entry.ass, fonts);
        } else if (window.tnPlayer && window.tnPlayer.hideStyled) {
          window.tnPlayer.hideStyled();
        }
      });
      // The tracks the service left out (a file with very many) are listed too, greyed: the
      // menu shows what the file has, and what of it plays.
      hls.on(Hls.Events.AUDIO_TRACKS_UPDATED, function () {
        audioMenu = rebuild(audioMenu, function () {
          if (hls.audioTracks.length < 2) return null;
          var tracks = hls.audioTracks.map(function (t) { return { label: t.name }; });
          return menu('音轨', tracks.concat(unavailable(plan.audio)), hls.audioTrack, false,
            function (i) { hls.audioTrack = i; });
        });
      });
      hls.on(Hls.Events.SUBTITLE_TRACKS_UPDATED, function () {
        subtitleMenu = rebuild(subtitleMenu, function () {
          var subtitles = hls.subtitleTracks.map(function (t) { return { label: t.name }; });
          return menu('字幕', subtitles.concat(unavailable(plan.subtitles)), hls.subtitleTrack, true,
            function (i) { hls.subtitleTrack = i; });
        });
      });
      hls.on(Hls.Events.MANIFEST_PARSED, function () { video.play().catch(function () {}); });
      hls.subtitleDisplay = true;
      hls.loadSource(plan.playlist);
      hls.attachMedia(video);
      video.addEventListener('waiting', function () { if (!playing) say('正在缓冲…'); });
      watchPlayback(plan.hasAudio);
    });
  }

  // A file that may well play as it is starts loading while the service probes it, so that
  // direct play costs no more than a plain video element would: the service says from the name
  // whether it starts playing at once (the title waits for the plan) or only loads. The load is
  // dropped when the plan converts the file instead. For any file that may be converted the
  // stream player library comes meanwhile.
  var likelyDirect = data.early === 'play';
  var early = likelyDirect || data.early === 'load';
  if (early) {
    video.autoplay = likelyDirect;
    video.preload = 'auto';
    video.src = data.media;
  }
  if (!likelyDirect) loadLibrary(null);

  var request = new XMLHttpRequest();
  request.open('POST', data.playback);
  request.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
  request.onload = function () {
    performance.mark('plan');
    var plan = null;
    try { plan = JSON.parse(request.responseText); } catch (e) {}
    if (!plan || plan.delivery === 'none') {
      stopPolling();
      dropEarlyLoad();
      noInformation(plan && plan.reason);
      return;
    }
    if (plan.delivery === 'direct') playDirect(plan);
    else playConverted(plan);
  };
  request.onerror = function () { stopPolling(); dropEarlyLoad(); noInformation('service_down'); };
  var code = new URLSearchParams(location.search).get('PidCode') || '';
  request.send('code=' + encodeURIComponent(code) + '&media=' + encodeURIComponent(data.media) +
      '&name=' + encodeURIComponent(data.name));
})();
