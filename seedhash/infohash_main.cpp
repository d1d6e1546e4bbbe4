// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-infohash FILE...: prints "<info-hash>  <FILE>" for each torrent,
// the hash in lower case. FILE may also be a file:// or http(s):// address.
#include "torrentreader.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: tarnview-infohash FILE...\n"
                     "Prints the BitTorrent info-hash of each torrent as \"<hash>  <FILE>\".\n"
                     "FILE may be a path, a file:// address or an http(s):// address.\n");
        return argc < 2 ? 2 : 0;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        std::string error;
        std::string hash = seedhash::InfoHashOfSource(argv[i], &error);
        if (hash.empty()) {
            std::fprintf(stderr, "tarnview-infohash: %s: %s\n", argv[i], error.empty() ? "cannot read" : error.c_str());
            status = 1;
            continue;
        }
        std::printf("%s  %s\n", hash.c_str(), argv[i]);
    }
    if (std::fflush(stdout) != 0)
        return 1;
    return status;
}
