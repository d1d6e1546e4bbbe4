#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A small HTTP BitTorrent tracker for the simulated swarm of run.sh.

    tracker.py ADDRESS PORT LOG

Keeps, per info-hash, every peer that announced in the last 30 minutes (dropped when it
says "stopped") and answers each announce with all of them in compact form, the asker
included, as many public trackers do: a client has to recognise its own address. The
answer's interval is 30 s so that peers that come back are found again quickly. Every
announce is logged (time, address, event) for the results' notes.
"""
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from socket import inet_aton
from threading import Lock

PEERS = {}  # info-hash -> {(ip, port): last seen}
LOCK = Lock()
KEEP_S = 1800


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, str):
        return bencode(value.encode())
    if isinstance(value, dict):
        out = b"d"
        for key in sorted(value):
            out += bencode(key) + bencode(value[key])
        return out + b"e"
    raise TypeError(type(value))


def raw_query(query):
    """The query's values as bytes: info_hash and peer_id are binary."""
    out = {}
    for part in query.split("&"):
        if "=" in part:
            key, value = part.split("=", 1)
            out[key] = urllib.parse.unquote_to_bytes(value)
    return out


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/announce":
            self.send_error(404)
            return
        q = raw_query(url.query)
        info_hash = q.get("info_hash", b"")
        try:
            port = int(q.get("port", b"0"))
        except ValueError:
            port = 0
        if len(info_hash) != 20 or not 0 < port < 65536:
            self.answer({"failure reason": "bad announce"})
            return
        ip = self.client_address[0]
        event = q.get("event", b"").decode(errors="replace")
        now = time.time()
        with LOCK:
            swarm = PEERS.setdefault(info_hash, {})
            if event == "stopped":
                swarm.pop((ip, port), None)
            else:
                swarm[(ip, port)] = now
            for peer, seen in list(swarm.items()):
                if now - seen > KEEP_S:
                    del swarm[peer]
            peers = b"".join(inet_aton(a) + p.to_bytes(2, "big") for (a, p) in swarm)
            count = len(swarm)
        with open(LOG, "a") as log:
            log.write("%.3f %s:%d %s %s peers=%d\n" % (now, ip, port, info_hash.hex(), event or "-", count))
        self.answer({"interval": 30, "min interval": 5, "complete": count, "incomplete": 0, "peers": peers})

    def answer(self, value):
        body = bencode(value)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    LOG = sys.argv[3]
    ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
