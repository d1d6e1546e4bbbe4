// SPDX-License-Identifier: GPL-3.0-or-later
// Comparison peer for the info-hash benchmark: libtorrent parses the whole
// torrent (as a BitTorrent client would) and prints the v1 info-hash.
#include <libtorrent/torrent_info.hpp>

#include <cstdio>
#include <exception>
#include <limits>
#include <sstream>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: lt_infohash FILE\n");
        return 2;
    }
    try {
        lt::load_torrent_limits limits;
        limits.max_buffer_size = 512 * 1024 * 1024;
        limits.max_pieces = std::numeric_limits<int>::max();
        limits.max_decode_tokens = std::numeric_limits<int>::max();
        lt::torrent_info info{std::string(argv[1]), limits};
        std::ostringstream hex;
        hex << info.info_hashes().v1;
        std::printf("%s  %s\n", hex.str().c_str(), argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "lt_infohash: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
