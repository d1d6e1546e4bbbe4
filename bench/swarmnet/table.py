#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The results table of run.sh: medians per row and client, and tarnview / webtorrent.

    table.py RESULTS.jsonl FLOOR_MS
"""
import json
import statistics
import sys

runs = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
floor = float(sys.argv[2])
rows = []
for r in runs:
    if r["row"] not in rows:
        rows.append(r["row"])

METRICS = [
    ("metadata_ms", "metadata", "ms", True),
    ("first_2mb_ms", "first 2 MB", "ms", True),
    ("first_frame_ms", "first frame", "ms", True),
    ("seek50_2mb_ms", "seek to 50 %, next 2 MB", "ms", True),
    ("seek90_2mb_ms", "seek to 90 %, next 2 MB", "ms", True),
    ("seek90_play_ms", "seek to 90 %, playing again", "ms", True),
]
PLAY = [
    ("stalls", "stalls while playing", "", True),
    ("stall_total_ms", "time stalled", "ms", True),
    ("stall_longest_ms", "longest stall", "ms", True),
    ("throughput_mibs", "throughput", "MiB/s", False),
    ("peak_mib", "peak memory", "MiB", True),
    ("cpu_percent", "CPU (of one core)", "%", True),
]


def median(row, client, key):
    vals = [r[key] for r in runs if r["row"] == row and r["client"] == client and "error" not in r
            and key in r and r[key] is not None and r[key] >= 0]
    return statistics.median(vals) if vals else None


def cell(v, unit):
    if v is None:
        return "-"
    if unit == "ms":
        return "%.0f ms" % v if v < 10000 else "%.1f s" % (v / 1000)
    if unit == "MiB/s":
        return "%.2f MiB/s" % v
    if unit == "MiB":
        return "%.0f MiB" % v
    if unit == "%":
        return "%.1f %%" % v
    return "%g" % v


print()
print("| row | | tarnview | webtorrent | ratio |")
print("|---|---|---|---|---|")
for row in rows:
    metrics = METRICS + (PLAY if row == "1m" else [])
    for key, label, unit, lower in metrics:
        t, w = median(row, "tarnview", key), median(row, "webtorrent", key)
        ratio = "-"
        if t is not None and w is not None:
            ratio = "%.2f" % (t / w) if w > 0 else ("- (both 0)" if t == 0 else "inf")
            if not lower and t > 0:
                ratio = "%.2f (higher is better)" % (t / w)
        extra = ""
        if row == "1m" and key == "first_frame_ms":
            extra = " (floor %.0f ms: %s)" % (floor, "%.2fx of it" % (t / floor) if t is not None and floor > 0 else "-")
        print("| %s | %s | %s | %s | %s%s |" % ({"256k": "256 KiB", "1m": "1 MiB", "4m": "4 MiB", "16m": "16 MiB",
                                                  "folder": "folder, 1 MiB"}.get(row, row), label, cell(t, unit),
                                                 cell(w, unit), ratio, extra))
# The goals: ahead on every row, the 1 MiB row's first frame within 2x the floor, no stall over 1 s.
ahead = behind = 0
for row in rows:
    for key, _, _, lower in METRICS + (PLAY if row == "1m" else []):
        t, w = median(row, "tarnview", key), median(row, "webtorrent", key)
        if t is None or w is None or (t == 0 and w == 0):
            continue
        if (t < w) if lower else (t > w):
            ahead += 1
        else:
            behind += 1
ff = median("1m", "tarnview", "first_frame_ms")
longest = max([r.get("stall_longest_ms", 0) for r in runs if r["client"] == "tarnview" and "error" not in r] or [0])
print()
print("goals: tarnview ahead on %d of %d figures; 1 MiB first frame %s 2x the floor (%s ms vs %.0f ms); "
      "longest stall %.0f ms (%s 1 s)" % (ahead, ahead + behind, "within" if ff is not None and ff <= 2 * floor else "NOT within",
                                          "%.0f" % ff if ff is not None else "-", 2 * floor, longest,
                                          "within" if longest <= 1000 else "over"))
banned = [r.get("banned") for r in runs if r["client"] == "tarnview" and "banned" in r]
exact = all(r.get("exact", False) for r in runs if "error" not in r)
errors = [r for r in runs if "error" in r]
died = [r for r in runs if r.get("died")]
if died:
    print("CLIENT DIED before the end of its run: %s" % ", ".join("%s %s round %s" % (r["client"], r["row"], r["round"])
                                                              for r in died))
print()
print("runs: %d, failed: %d%s; every byte read was the film's: %s; tarnview's banned count per run (one bad peer: "
      "more than 1 means honest peers banned): %s" % (
    len(runs), len(errors), "".join("\n  %s %s round %s: %s" % (r["client"], r["row"], r["round"], r["error"])
                                   for r in errors), "yes" if exact else "NO", banned))
