#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The .torrent files of run.sh.

    torrentfile.py IN TRACKER OUT NAME   writes IN with TRACKER as its announce URL to OUT
                                         (the info part, and so the info-hash, unchanged) and
                                         prints the index of the file whose name is NAME
    torrentfile.py --info-size IN        prints the size of IN's info part (the metadata a
                                         magnet link's client fetches)
"""
import sys


def decode(data, i=0):
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        return int(data[i + 1:end]), end + 1
    if c == b"l":
        out, i = [], i + 1
        while data[i:i + 1] != b"e":
            v, i = decode(data, i)
            out.append(v)
        return out, i + 1
    if c == b"d":
        out, i = {}, i + 1
        while data[i:i + 1] != b"e":
            k, i = decode(data, i)
            start = i
            v, i = decode(data, i)
            out[k] = v
            if k == b"info":
                out[b"__info_span"] = (start, i)
        return out, i + 1
    colon = data.index(b":", i)
    n = int(data[i:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n


def main():
    if sys.argv[1] == "--info-size":
        data = open(sys.argv[2], "rb").read()
        top, _ = decode(data)
        start, end = top[b"__info_span"]
        print(end - start)
        return
    src, tracker, dst, name = sys.argv[1:5]
    data = open(src, "rb").read()
    top, _ = decode(data)
    start, end = top[b"__info_span"]
    info_raw = data[start:end]
    url = tracker.encode()
    # announce sorts before info; nothing else is kept but the info part itself.
    out = b"d8:announce%d:%s4:info%se" % (len(url), url, info_raw)
    open(dst, "wb").write(out)
    info = top[b"info"]
    if b"files" not in info:
        print(0)
        return
    for index, f in enumerate(info[b"files"]):
        if f[b"path"][-1].decode() == name:
            print(index)
            return
    sys.exit("no file named " + name)


main()
