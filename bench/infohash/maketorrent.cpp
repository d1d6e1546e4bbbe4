// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a large multi-file torrent for the info-hash benchmark and prints
// where its info dictionary lies: "<offset> <length>".
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Builds a bencoded torrent in memory and writes it in one go. Strings are encoded with their byte
// length and integers between i and e, so "name" becomes 4:name and 5 becomes i5e. The info
// dictionary is kept apart until the end, so its offset is the size of the text before it.
std::string str(const std::string &s) { return std::to_string(s.size()) + ":" + s; }
std::string num(long long v) { return "i" + std::to_string(v) + "e"; }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: maketorrent OUT FILES PIECE_LENGTH\n");
        return 2;
    }
    const long files = std::atol(argv[2]);
    const long long pieceLength = std::atoll(argv[3]);
    // Text that is not a number becomes 0 and stops here, before the division by pieceLength.
    if (files <= 0 || pieceLength <= 0)
        return 2;
    // Bencoding wants dictionary keys sorted, so files, name, piece length and pieces are appended
    // in that order.
    std::string info = "d" + str("files") + "l";
    long long total = 0;
    for (long i = 0; i < files; ++i) {
        // Sizes stay within 1000003 to 1900002; file 114 is the first to wrap, giving 1002769.
        long long length = 1000003 + (i * 7919) % 900000;
        total += length;
        info += "d" + str("length") + num(length) + str("path") + "l" + str("Season " + std::to_string(i / 100)) +
                str("Episode " + std::to_string(i) + " - a somewhat long title.mkv") + "e" + "e";
    }
    info += "e" + str("name") + str("benchmark collection") + str("piece length") + num(pieceLength);
    // One SHA-1 per piece, as a client checks it.
    const long long pieces = (total + pieceLength - 1) / pieceLength;
    std::string digest(size_t(pieces) * 20, '\0');
    // Fixed nonzero seed: equal arguments give identical filler bytes.
    unsigned x = 2463534242u;
    for (char &c : digest) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    info += str("pieces") + str(digest) + "e";
    const std::string head = "d" + str("announce") + str("http://127.0.0.1:6969/announce") + str("comment") +
                             str("generated for the info-hash benchmark") + str("creation date") + num(1700000000) +
                             str("info");
    const std::string file = head + info + str("url-list") + "l" + str("http://127.0.0.1/seed") + "e" + "e";
    FILE *out = std::fopen(argv[1], "wb");
    // Buffered bytes may fail to be written only at fclose, so its result counts too.
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("%zu %zu\n", head.size(), info.size());
    return 0;
}
