// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrent/common.h"

#include "config.h"
#include "hex.h"
#include "log.h"

#include <libtorrent/address.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tnsvc::torrent {

namespace {

// Converts between text and libtorrent's types, works out which bytes of a file are verified, and
// stamps debug lines with elapsed time. Log subtracts logStart from the current steady time, and
// StartLogClock moves that start. It is atomic so that one thread can log while another resets it,
// and its initial value gives lines logged before the reset a valid base.
std::atomic<Clock::rep> logStart{Clock::now().time_since_epoch().count()};

} // namespace

bool ParseEndpoint(const std::string &text, lt::tcp::endpoint &out)
{
    std::string host;
    int port = 0;
    // Port 0 is refused even when ParseListen accepts the text, since it names no port to connect
    // to.
    if (!ParseListen(text, host, port) || port == 0)
        return false;
    lt::error_code ec;
    // make_address takes numeric addresses and looks up no host names. On failure `out` stays
    // untouched.
    const lt::address addr = lt::make_address(host, ec);
    if (ec)
        return false;
    out = lt::tcp::endpoint(addr, static_cast<unsigned short>(port));
    return true;
}

lt::sha1_hash HashFromHex(const std::string &hex)
{
    std::string bytes;
    lt::sha1_hash h;
    // Text that does not decode to exactly the hash's size yields the default hash; the caller
    // gets no other sign of failure.
    if (tarnview::HexDecode(hex, bytes) && bytes.size() == static_cast<std::size_t>(h.size()))
        std::copy(bytes.begin(), bytes.end(), h.begin());
    return h;
}

std::string HexOf(const lt::sha1_hash &h) { return tarnview::HexEncode(h.data(), h.size(), tarnview::HexCase::Upper); }

std::string HashOf(const lt::torrent_handle &h) { return HexOf(h.info_hashes().v1); }

std::vector<std::pair<std::int64_t, std::int64_t>> VerifiedRanges(const lt::file_storage &fs, lt::file_index_t file,
                                                                  const lt::typed_bitfield<lt::piece_index_t> &have)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const std::int64_t start = fs.file_offset(file);
    const std::int64_t size = fs.file_size(file);
    // An empty file has no last byte, so the piece arithmetic below would not hold for it.
    if (size <= 0 || have.empty())
        return out;
    const std::int64_t pieceLength = fs.piece_length();
    const int firstPiece = static_cast<int>(start / pieceLength);
    // The last byte is inclusive, so a file ending on a piece boundary does not claim the next
    // piece.
    const int lastPiece = static_cast<int>((start + size - 1) / pieceLength);
    for (int piece = firstPiece; piece <= lastPiece && piece < have.size(); ++piece) {
        if (!have.get_bit(lt::piece_index_t(piece)))
            continue;
        // Pieces can reach into neighbouring files, so both ends are clipped. With pieces of 100
        // bytes and a 200-byte file at offset 250, piece 2 gives 0 to 50 and piece 4 gives 150 to
        // 200.
        const std::int64_t from = std::max<std::int64_t>(static_cast<std::int64_t>(piece) * pieceLength, start) - start;
        const std::int64_t to = std::min<std::int64_t>((static_cast<std::int64_t>(piece) + 1) * pieceLength, start + size) - start;
        // Pieces come in ascending order, so only the last range can touch the new one.
        if (!out.empty() && out.back().second == from)
            out.back().second = to;
        else
            out.emplace_back(from, to);
    }
    return out;
}

void StartLogClock() { logStart = Clock::now().time_since_epoch().count(); }

void Log(const std::string &line)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Clock::time_point(Clock::duration(logStart.load()))).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%lld.%03lld] ", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    LogDebug(LogArea::Torrents, stamp + line);
}

} // namespace tnsvc::torrent
