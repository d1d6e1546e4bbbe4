#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What hostile files cost the service, each against an ordinary file in the same run.

Starts tarnview-service from BUILD/bin on 127.0.0.1 with a data folder of its own, serves
test files made by ffmpeg from a local range-capable web server, and measures:

  converter     peak RSS, threads and time to segment 0 for a file with 64 AC3 tracks,
                against the same film with 2
  plan          time to the plan with four 4 MB one-line subtitle files beside the film,
                against the film alone
  probe         seconds from ten askers of a never-ending source hanging up to no probe
                left, against the time one probe of a 20 s file takes
  900 tracks    what the plan answers for a file with 900 AC3 tracks, and how soon

Nothing leaves loopback. Usage: bounds.py BUILD_DIR
"""
import glob
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
work = tempfile.mkdtemp(prefix='tarnview-bounds-')


class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=work, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith('/endless'):
            self.send_response(200)
            self.send_header('Content-Type', 'video/mp2t')
            self.end_headers()
            packet = bytes([0x47, 0x1F, 0xFF, 0x10]) + b'\xff' * 184
            try:
                while True:
                    self.wfile.write(packet)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                return
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        m = re.match(r'bytes=(\d*)-(\d*)', self.headers.get('Range') or '')
        if m:
            if m.group(1):
                first = int(m.group(1))
            if m.group(2):
                last = min(int(m.group(2)), size - 1)
            status = 206
        self.send_response(status)
        self.send_header('Content-Length', str(last - first + 1))
        self.send_header('Accept-Ranges', 'bytes')
        if status == 206:
            self.send_header('Content-Range', 'bytes %d-%d/%d' % (first, last, size))
        self.send_header('Content-Type', 'video/x-matroska' if path.endswith('.mkv') else
                         'video/mp4' if path.endswith('.mp4') else 'text/plain')
        self.end_headers()
        if self.command == 'HEAD':
            return
        with open(path, 'rb') as f:
            f.seek(first)
            left = last - first + 1
            try:
                while left > 0:
                    data = f.read(min(65536, left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)
            except OSError:
                pass

    do_HEAD = do_GET


def ffmpeg(*args):
    subprocess.run(['ffmpeg', '-v', 'error', '-y'] + list(args), check=True)


def make_files():
    video = ['-f', 'lavfi', '-i', 'testsrc=duration=20:size=320x240:rate=25']
    tone = ['-f', 'lavfi', '-i', 'sine=duration=20']
    for tracks in (2, 64):
        ffmpeg(*video, *tone, '-map', '0:v', *(['-map', '1:a'] * tracks), '-c:v', 'libx264', '-preset', 'ultrafast',
               '-pix_fmt', 'yuv420p', '-c:a', 'ac3', '-b:a', '64k', os.path.join(work, 't%d.mkv' % tracks))
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=duration=4:size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine=duration=4',
           '-map', '0:v', *(['-map', '1:a'] * 900), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
           '-c:a', 'ac3', '-b:a', '32k', os.path.join(work, 't900.mkv'))
    for folder in ('plain', 'long'):
        os.makedirs(os.path.join(work, folder))
        ffmpeg(*video, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
               os.path.join(work, folder, 'film.mp4'))
    line = 'a' * (4 * 1024 * 1024 - 100)
    ass = ('[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n'
           'Dialogue: 0,0:00:00.00,0:00:01.00,Default,' + line + '\n')
    for name, text in (('film.srt', '1\n00:00:00,000 --> 00:00:01,000\n' + line + '\n'),
                       ('film.vtt', 'WEBVTT\n\n00:00.000 --> 00:01.000\n' + line + '\n'),
                       ('film.ass', ass), ('film.ssa', ass)):
        with open(os.path.join(work, 'long', name), 'w') as f:
            f.write(text)


class Service:
    def __init__(self):
        self.secret = os.urandom(32).hex()
        env = dict(os.environ, TARNVIEW_SERVICE_SECRET=self.secret, TARNVIEW_SERVICE_DHT='0',
                   TARNVIEW_SERVICE_UTP='0', TARNVIEW_SERVICE_BT_INTERFACE='127.0.0.1', TARNVIEW_SERVICE_BT_PORT='0')
        self.process = subprocess.Popen([os.path.join(build, 'bin', 'tarnview-service'), '--listen', '127.0.0.1:0',
                                         '--data', os.path.join(work, 'data')],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.port = int(re.search(r':(\d+)', self.process.stdout.readline().decode()).group(1))
        self.base = 'http://127.0.0.1:%d' % self.port
        start = self.request('/Nubix_V2')
        self.code = re.search(r'DOZUZE=([^;]+)', start[2].get('Set-Cookie', '')).group(1)

    def request(self, path, body=None, timeout=180):
        headers = {'X-Tarnview-Proof': self.secret}
        if body is not None:
            headers['Content-Type'] = 'application/x-www-form-urlencoded'
        req = urllib.request.Request(self.base + path, data=body, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as f:
                return f.status, f.read(), dict(f.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def plan_body(self, url, name):
        media = '/Nubix_V2/media?src=' + urllib.parse.quote(url, safe='')
        return ('code=%s&media=%s&name=%s' % (self.code, urllib.parse.quote(media, safe=''), name)).encode()

    def plan(self, url, name):
        began = time.monotonic()
        status, body, _ = self.request('/Nubix_V2/playback', self.plan_body(url, name))
        return status, time.monotonic() - began, json.loads(body) if body.startswith(b'{') else {}

    def children(self, name):
        found = []
        for stat in glob.glob('/proc/[0-9]*/stat'):
            try:
                text = open(stat).read()
            except OSError:
                continue
            rest = text[text.rindex(')') + 2:].split()
            if int(rest[1]) == self.process.pid and text[text.index('(') + 1:text.rindex(')')] == name:
                found.append(int(stat.split('/')[2]))
        return found

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


def usage(pid):
    try:
        status = open('/proc/%d/status' % pid).read()
    except OSError:
        return 0, 0
    return (int(re.search(r'VmRSS:\s+(\d+)', status).group(1)) // 1024,
            int(re.search(r'Threads:\s+(\d+)', status).group(1)))


def converter_row(service, upstream, name):
    status, _, plan = service.plan(upstream + '/' + name, name)
    if plan.get('delivery') != 'converted':
        return None
    session = plan['playlist'].rsplit('/', 1)[0]
    peak = [0, 0]
    done = []
    fetch = threading.Thread(target=lambda: done.append(service.request(session + '/v/0.ts')[0]))
    began = time.monotonic()
    fetch.start()
    while fetch.is_alive():
        for pid in service.children('ffmpeg'):
            rss, threads = usage(pid)
            peak = [max(peak[0], rss), max(peak[1], threads)]
        time.sleep(0.1)
    return peak[0], peak[1], time.monotonic() - began, len(plan.get('audio', []))


def main():
    make_files()
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Files)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    upstream = 'http://127.0.0.1:%d' % server.server_address[1]
    service = Service()
    try:
        rows = []
        two = converter_row(service, upstream, 't2.mkv')
        many = converter_row(service, upstream, 't64.mkv')
        rows.append(('converter, 2 tracks (baseline)', '%d MiB, %d threads, segment 0 in %.2f s' % two[:3]))
        rows.append(('converter, 64 AC3 tracks', '%d MiB, %d threads, segment 0 in %.2f s; %d tracks listed as '
                     'not available' % many))
        rows.append(('  ratio RSS / threads / time', '%.2f / %.2f / %.2f' % (many[0] / two[0], many[1] / two[1],
                                                                               many[2] / max(two[2], 0.01))))
        _, alone, _ = service.plan(upstream + '/plain/film.mp4', 'film.mp4')
        _, beside, plan = service.plan(upstream + '/long/film.mp4', 'film.mp4')
        rows.append(('plan, film alone (baseline)', '%.2f s' % alone))
        rows.append(('plan, four 4 MB one-line subtitle files', '%.2f s, %d subtitle tracks; ratio %.2f' % (
            beside, len(plan.get('subtitles', [])), beside / max(alone, 0.01))))
        began = time.monotonic()
        subprocess.run([os.path.join(build, 'bin', 'tarnview-mediaprobe'), '--protocols=http,tcp',
                        upstream + '/t2.mkv'], stdout=subprocess.DEVNULL, check=True)
        probe = time.monotonic() - began
        askers = []
        body = service.plan_body(upstream + '/endless.ts', 'endless.ts')
        for _ in range(10):
            s = socket.create_connection(('127.0.0.1', service.port))
            s.sendall(b'POST /Nubix_V2/playback HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarnview-Proof: ' +
                      service.secret.encode() + b'\r\nContent-Type: application/x-www-form-urlencoded\r\n'
                      b'Content-Length: ' + str(len(body)).encode() + b'\r\n\r\n' + body)
            askers.append(s)
        time.sleep(1.5)
        running = len(service.children('tarnview-mediap'))
        for s in askers:
            s.close()
        began = time.monotonic()
        while service.children('tarnview-mediap') and time.monotonic() - began < 90:
            time.sleep(0.02)
        gone = time.monotonic() - began
        rows.append(('probe of a 20 s file (baseline)', '%.2f s' % probe))
        rows.append(('10 askers of an endless source hang up', '%d probes ran at once; none left %.2f s later' % (
            running, gone)))
        status, took, plan = service.plan(upstream + '/t900.mkv', 't900.mkv')
        rows.append(('plan, 900 AC3 tracks', 'HTTP %d after %.2f s: %s' % (status, took, plan.get('reason',
                                                                                                  plan.get('delivery')))))
        width = max(len(r[0]) for r in rows)
        for name, value in rows:
            print(name.ljust(width), ' ', value)
    finally:
        service.stop()
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


main()
