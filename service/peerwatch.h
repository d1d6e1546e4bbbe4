// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "blockledger.h"

#include <libtorrent/fwd.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/peer_id.hpp>
#include <libtorrent/socket.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tnsvc {

// What the session learns about one torrent's peers, shared between the engine and the
// network thread: every address a peer can be called on (from trackers, the DHT, peer
// exchange, magnet links and the configuration; not the passing ports of incoming
// connections), so that peers which went away can be called again for as long as a reader
// waits; the addresses banned for sending bad data, which are never called again; and how
// many peers were dropped for holding requests unanswered.
class PeerBook : public std::enable_shared_from_this<PeerBook> {
public:
    // `ownPort`: the port the service listens on; with an address found to be the service's
    // own it makes the address the service is called on.
    explicit PeerBook(int ownPort = 0) : ownPort_(ownPort) {}

    void Remember(const libtorrent::tcp::endpoint &peer);
    // The remembered addresses that are not banned.
    std::vector<libtorrent::tcp::endpoint> Endpoints() const;
    void Ban(const libtorrent::tcp::endpoint &peer);
    bool IsBanned(const libtorrent::tcp::endpoint &peer) const;
    // Banned addresses: the ports of one address count once.
    int BannedCount() const;
    // A connection that turned out to come from the service itself (a tracker hands every
    // client its own address back): its address and the service's port are never remembered
    // or called again.
    void MarkOwnAddress(const libtorrent::address &address);
    // The service's own addresses that no other remembered peer has: nothing is lost when
    // they are not called at all.
    std::vector<libtorrent::address> OwnAddressesAlone() const;
    // The blocks received and the verdicts on their pieces (see BlockLedger).
    void BlockReceived(int piece, int offset, const libtorrent::tcp::endpoint &from, const libtorrent::sha1_hash &digest);
    void PieceFailed(int piece);
    void PiecePassed(int piece);
    bool IsGuilty(const libtorrent::tcp::endpoint &peer) const;
    // A connection of a peer found guilty: its own endpoint, one that gives the same peer id
    // (the client calling in from a passing port), or any from its address while no other
    // remembered peer has that address.
    bool IsGuiltyConnection(const libtorrent::tcp::endpoint &peer, const libtorrent::peer_id &id) const;
    void RememberGuiltyId(const libtorrent::peer_id &id);
    // The pieces readers wait for right now (set by the engine), and each connection's
    // measured rate: a peer far slower than the fastest one that holds blocks of such a piece
    // is let go, so that its blocks are asked of faster peers.
    void SetAwaitedPieces(std::vector<int> pieces);
    bool IsAwaited(int piece) const;
    void ReportRate(const libtorrent::tcp::endpoint &peer, int bytesPerSecond);
    int FastestRate() const;
    // True at most once in a while for a peer: it may be let go for slowness now.
    bool MayDropForSlowness(const libtorrent::tcp::endpoint &peer);
    void CountStuckPeer();
    int StuckPeers() const;

private:
    mutable std::mutex mutex_;
    std::vector<libtorrent::tcp::endpoint> endpoints_;
    std::vector<libtorrent::tcp::endpoint> banned_;
    bool IsOwn(const libtorrent::tcp::endpoint &peer) const; // mutex held
    int ownPort_ = 0;
    std::vector<libtorrent::address> own_;
    int stuckPeers_ = 0;
    std::vector<int> awaited_;
    std::map<libtorrent::tcp::endpoint, std::pair<int, std::chrono::steady_clock::time_point>> rates_;
    std::map<libtorrent::tcp::endpoint, std::chrono::steady_clock::time_point> droppedForSlowness_;
    BlockLedger ledger_;
    std::vector<libtorrent::peer_id> guiltyIds_;
};

// A peer that holds our block requests and answers none of them (neither data nor a reject)
// for this long is dropped, so its requests go back to the picker and it can be called
// again with a clean slate.
inline constexpr auto kStuckPeerLimit = std::chrono::seconds(4);

// A peer that choked the service after it said "not interested" and still chokes it this
// long after the service is interested again is called afresh.
inline constexpr auto kRenewedInterestLimit = std::chrono::milliseconds(500);

// The session extension that keeps a torrent's PeerBook (passed as the torrent's user data)
// and watches every connection for unanswered requests and for a choke that outlives renewed
// interest.
std::shared_ptr<libtorrent::torrent_plugin> MakePeerWatch(const libtorrent::torrent_handle &, libtorrent::client_data_t);

} // namespace tnsvc
