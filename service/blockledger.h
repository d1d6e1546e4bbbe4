// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <libtorrent/address.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/socket.hpp>

#include <map>
#include <set>
#include <vector>

namespace tnsvc {

// Who sent which block of the pieces being downloaded, by a digest of its bytes, so that a
// piece that fails its check does not cost every sender its trust: when the piece passes at
// last, the senders of an earlier failed round whose blocks differ from the ones that passed
// are the guilty ones; a peer that sent a failed piece alone is guilty at once. Not
// thread-safe.
class BlockLedger {
public:
    using Peer = libtorrent::tcp::endpoint;

    void Received(int piece, int offset, const Peer &from, const libtorrent::sha1_hash &digest);
    // The piece failed its check: what this round's senders sent is kept for the comparison.
    void Failed(int piece);
    // The piece passed its check; returns the peers found guilty by it.
    std::vector<Peer> Passed(int piece);
    bool IsGuilty(const Peer &peer) const { return guilty_.count(peer) != 0; }
    bool IsGuiltyAddress(const libtorrent::address &address) const;
    // Forgets a piece that will not be finished (its torrent went, say).
    void Forget(int piece);

private:
    struct Copy {
        int offset;
        Peer from;
        libtorrent::sha1_hash digest;
    };
    std::map<int, std::vector<Copy>> round_;  // blocks received since the piece last failed
    std::map<int, std::vector<Copy>> failed_; // blocks of the piece's failed rounds
    std::set<Peer> guilty_;
};

} // namespace tnsvc
