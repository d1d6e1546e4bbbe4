#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a tarnview-service debug log (TARNVIEW_SERVICE_DEBUG=1) of a run.sh run says about
its start: when the metadata came, how long each peer took to unchoke, how the transports
were tried, who sent the first pieces and how long they took, how deep the request queues
were, who was banned, and how often the service called itself.

    debuglog.py LOG OWN_IP BAD_IP [PIECE_BYTES]
"""
import re
import statistics
import sys
from collections import defaultdict

log, own, bad = sys.argv[1], sys.argv[2], sys.argv[3]
piece_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else 1 << 20
first_pieces = max(1, -(-2000000 // piece_bytes))  # the pieces of the first 2 MB

T = re.compile(r"\[(\d+\.\d+)\] bt: (\w+): (.*)")
PEER = re.compile(r"peer \[ ([\d.]+):\d+ client: ([^\]]*?) \]")
metadata = None
connect = defaultdict(list)      # ip -> [(t, transport)]
utp_timeouts = defaultdict(list)  # ip -> [t]
connected = {}                    # ip -> t of the first handshake
unchoke = {}                      # ip -> t of the first unchoke
client = {}
requested = defaultdict(dict)    # piece -> {block: (t, ip)}
finished = defaultdict(list)     # piece -> [(t, ip)]
piece_done = {}
dqs = []                          # (t, queue depth) of every request sent
bans = []
hash_failed = []
verdicts = []                     # (t, ip) of the block-by-block bans
self_in = self_out = 0

for line in open(log, errors="replace"):
    m = T.search(line)
    if not m:
        continue
    t, kind, rest = float(m.group(1)), m.group(2), m.group(3)
    p = PEER.search(rest)
    ip = p.group(1) if p else None
    if p and p.group(2) != "Unknown":
        client[ip] = p.group(2)
    if kind == "metadata_received" and metadata is None:
        metadata = t
    elif kind == "peer_connect" and "outgoing connection" in rest:
        connect[ip].append((t, "uTP" if "(uTP)" in rest else "TCP"))
        if ip == own:
            self_out += 1
    elif kind == "incoming_connection" and ("from %s:" % own) in rest:
        self_in += 1
    elif kind == "peer_disconnected" and "(uTP) [connect]" in rest:
        utp_timeouts[ip].append(t)
    elif kind == "peer_log" and "<== HANDSHAKE" in rest and ip not in connected:
        connected[ip] = t
    elif kind == "peer_log" and "<== UNCHOKE" in rest and ip not in unchoke:
        unchoke[ip] = t
    elif kind == "peer_log" and "==> REQUEST" in rest:
        d = re.search(r"dqs: (\d+)", rest)
        if d:
            dqs.append((t, int(d.group(1))))
    elif kind == "block_downloading":
        b = re.search(r"piece: (\d+) block: (\d+)", rest)
        if b:
            requested[int(b.group(1))].setdefault(int(b.group(2)), (t, ip))
    elif kind == "block_finished":
        b = re.search(r"piece: (\d+) block: (\d+)", rest)
        if b:
            finished[int(b.group(1))].append((t, ip))
    elif kind == "piece_finished":
        b = re.search(r"piece: (\d+)", rest)
        if b:
            piece_done.setdefault(int(b.group(1)), t)
    elif kind == "peer_ban":
        bans.append((t, ip))
    elif kind == "torrent_log" and "BANNING PEER" in rest:
        # The block-by-block verdict names the address only (it may be a peer not connected).
        b = re.search(r'BANNING PEER: "([\d.]+):\d+"', rest) or re.search(r"BANNING PEER \[.*\| ip: ([\d.]+) \]", rest)
        if b and not re.search(r'BANNING PEER: ', rest):
            verdicts.append((t, b.group(1)))
    elif kind == "hash_failed":
        hash_failed.append(t)


def name(ip):
    return "%s (%s)" % (ip, client.get(ip, "?"))


print("metadata received at %s s of the session" % ("%.2f" % metadata if metadata is not None else "never"))
print("peers: first connection attempt, transport(s), uTP connects that timed out, handshake, first unchoke:")
for ip in sorted(connect, key=lambda a: [int(x) for x in a.split(".")]):
    if ip == own:
        continue
    tries = connect[ip]
    first = tries[0][0]
    hs = connected.get(ip)
    un = unchoke.get(ip)
    print("  %-34s first try %.2f s (%s), %d uTP timeouts%s, handshake %s, unchoke %s" % (
        name(ip), first, "/".join(sorted({k for _, k in tries})), len(utp_timeouts[ip]),
        " (first at %.2f s)" % utp_timeouts[ip][0] if utp_timeouts[ip] else "",
        "%.2f s" % hs if hs is not None else "never", "%.2f s" % un if un is not None else "never"))
waits = [unchoke[ip] - metadata for ip in unchoke if metadata is not None and ip != own]
if waits:
    print("first unchoke after the metadata: %.2f-%.2f s (median %.2f) over %d peers" % (
        min(waits), max(waits), statistics.median(waits), len(waits)))
for piece in range(first_pieces):
    blocks = requested.get(piece, {})
    done = piece_done.get(piece)
    senders = defaultdict(int)
    for _, ip in finished.get(piece, []):
        senders[ip] += 1
    first_req = min((t for t, _ in blocks.values()), default=None)
    print("piece %d: first request %s, verified %s; blocks from %s" % (
        piece, "%.2f s" % first_req if first_req is not None else "-", "%.2f s" % done if done is not None else "never",
        ", ".join("%s %d" % (name(ip), n) for ip, n in sorted(senders.items(), key=lambda x: -x[1])) or "nobody"))
    last = defaultdict(float)
    for t, ip in finished.get(piece, []):
        last[ip] = max(last[ip], t)
    if last and done is not None:
        slow = max(last.items(), key=lambda x: x[1])
        print("  the last block came from %s at %.2f s" % (name(slow[0]), slow[1]))
early = [d for t, d in dqs if metadata is not None and t < metadata + 10]
if early:
    print("request queue depth (dqs) in the first 10 s after the metadata: median %d, max %d, first %s" % (
        statistics.median(early), max(early), [d for d in early[:8]]))
print("hash failures: %d; bans: %s" % (len(hash_failed), ", ".join(
    "%s at %.1f s%s" % (name(ip), t, "" if ip == bad else " (HONEST)") for t, ip in bans) or "none"))
if verdicts:
    guilty = defaultdict(int)
    for _, ip in verdicts:
        guilty[ip] += 1
    print("block-by-block verdicts: %s" % ", ".join("%s %d blocks%s" % (name(ip), n, "" if ip == bad else " (HONEST)")
                                                     for ip, n in sorted(guilty.items(), key=lambda x: -x[1])))
print("calls to itself: %d outgoing, %d incoming" % (self_out, self_in))
