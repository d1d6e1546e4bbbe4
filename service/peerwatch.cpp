// SPDX-License-Identifier: GPL-3.0-or-later
#include "peerwatch.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_connection.hpp>
#include <libtorrent/torrent_peer.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <algorithm>
#include <set>

namespace lt = libtorrent;

namespace tnsvc {

namespace {

constexpr std::size_t kMaxRemembered = 500;

using Clock = std::chrono::steady_clock;

// One connection: the requests it has not answered yet and when it last answered one. Runs
// on the session's network thread only.
class RequestWatch final : public lt::peer_plugin {
public:
    RequestWatch(lt::peer_connection_handle peer, std::shared_ptr<PeerBook> book, lt::torrent_handle torrent)
        : peer_(std::move(peer)), book_(std::move(book)), torrent_(std::move(torrent))
    {
    }

    void sent_request(const lt::peer_request &r) override
    {
        if (outstanding_.empty())
            waitingSince_ = Clock::now();
        outstanding_.insert(Key(r));
    }
    bool on_piece(const lt::peer_request &r, lt::span<char const> data) override
    {
        // A peer found guilty that came back (called in from another port, or called again
        // before the next tick): its blocks are dropped unwritten.
        if (EndIfGuilty())
            return true;
        book_->BlockReceived(static_cast<int>(r.piece), r.start, peer_.remote(), lt::hasher(data).final());
        return Answered(r);
    }

    // This peer sent a block of a piece that failed its check. The library takes two trust
    // points from every sender of it and bans those with none left, the honest ones with the
    // guilty: a peer not found guilty by the blocks it sent gets them back first. (A peer that
    // sent the piece alone is banned by the library whatever its trust.)
    void on_piece_failed(lt::piece_index_t) override
    {
        if (!book_->IsGuiltyConnection(peer_.remote(), peer_.pid()))
            AdjustTrust([](int trust) { return std::clamp(trust + 2, 2, kMaxTrust); });
    }

    // The library adds a trust point for every passed piece into a field that holds no more
    // than 7: at 7 the next pass turns it into -8, and the next failed piece bans the peer. It
    // is kept below.
    void on_piece_pass(lt::piece_index_t) override
    {
        AdjustTrust([](int trust) { return std::min(trust, kMaxTrust); });
    }

    bool on_reject(const lt::peer_request &r) override { return Answered(r); }
    bool on_choke() override
    {
        // Without the fast extension a choke rejects every request; with it the peer still
        // owes an answer, and libtorrent asks again after the unchoke either way.
        outstanding_.clear();
        if (saidNotInterested_)
            chokedForDisinterest_ = true;
        chokedAt_ = Clock::now();
        return false;
    }
    bool on_unchoke() override
    {
        saidNotInterested_ = chokedForDisinterest_ = false;
        return false;
    }
    void sent_not_interested() override { saidNotInterested_ = true; }
    void sent_interested() override { interestedAt_ = Clock::now(); }

    void on_disconnect(const lt::error_code &ec) override
    {
        // The library bans a peer whose data failed the hash check (and ends its connection
        // with one of these); the ban goes with the peer list, which the engine may clear, so
        // the book keeps it.
        if (ec == lt::errors::too_many_corrupt_pieces || ec == lt::errors::peer_banned)
            book_->Ban(peer_.remote());
        else if (ec == lt::errors::self_connection)
            book_->MarkOwnAddress(peer_.remote().address());
    }

    void tick() override
    {
        if (peer_.is_disconnecting())
            return;
        // Its blocks differed from those of the same piece that passed.
        if (EndIfGuilty())
            return;
        if (StillChokedAfterRenewedInterest()) {
            // Some peers choke a peer that said "not interested" (a torrent whose wanted files
            // were all here) and take it back only at their next round, seconds later; a new
            // connection is served at once. So the call is made afresh.
            chokedForDisinterest_ = false;
            peer_.disconnect(lt::errors::timed_out_no_interest, lt::operation_t::bittorrent);
            torrent_.connect_peer(peer_.remote());
            return;
        }
        if (outstanding_.empty())
            return;
        if (TooSlowForAwaitedPiece()) {
            peer_.disconnect(lt::errors::timed_out, lt::operation_t::bittorrent);
            return;
        }
        const auto since = std::max(waitingSince_, lastAnswer_);
        if (Clock::now() - since < kStuckPeerLimit)
            return;
        book_->CountStuckPeer();
        outstanding_.clear();
        peer_.disconnect(lt::errors::timed_out, lt::operation_t::bittorrent);
    }

private:
    using BlockKey = std::pair<int, int>; // piece, offset
    static constexpr int kMaxTrust = 5;

    bool EndIfGuilty()
    {
        const lt::peer_id id = peer_.pid();
        if (!book_->IsGuiltyConnection(peer_.remote(), id))
            return false;
        book_->RememberGuiltyId(id);
        if (!peer_.is_disconnecting())
            peer_.disconnect(lt::errors::peer_banned, lt::operation_t::bittorrent);
        return true;
    }

    // Holds blocks of a piece a reader waits for that it would take more than two seconds to
    // send, while another peer is at least four times faster: its requests go back to the
    // picker, which asks the faster peers (the library cannot move a request by itself).
    bool TooSlowForAwaitedPiece()
    {
        lt::peer_info info;
        peer_.get_peer_info(info);
        const int rate = info.payload_down_speed;
        book_->ReportRate(peer_.remote(), rate);
        int awaitedAhead = 0; // its blocks up to the last one of an awaited piece
        int position = 0;
        for (const BlockKey &b : outstanding_) {
            ++position;
            if (book_->IsAwaited(b.first))
                awaitedAhead = position;
        }
        if (awaitedAhead == 0)
            return false;
        const int fastest = book_->FastestRate();
        const double secondsToSend = awaitedAhead * 16384.0 / std::max(rate, 1024);
        return fastest >= 4 * std::max(rate, 1) && secondsToSend > 2.0 && book_->MayDropForSlowness(peer_.remote());
    }

    template <class F> void AdjustTrust(F change)
    {
        if (const auto connection = peer_.native_handle()) {
            if (lt::torrent_peer *info = connection->peer_info_struct())
                info->trust_points = change(static_cast<int>(info->trust_points));
        }
    }

    bool StillChokedAfterRenewedInterest() const
    {
        return chokedForDisinterest_ && peer_.is_outgoing() && peer_.is_interesting() && peer_.has_peer_choked()
            && Clock::now() - std::max(interestedAt_, chokedAt_) >= kRenewedInterestLimit;
    }

    static BlockKey Key(const lt::peer_request &r) { return {static_cast<int>(r.piece), r.start}; }

    bool Answered(const lt::peer_request &r)
    {
        outstanding_.erase(Key(r));
        lastAnswer_ = Clock::now();
        if (!outstanding_.empty())
            waitingSince_ = lastAnswer_;
        return false;
    }

    lt::peer_connection_handle peer_;
    std::shared_ptr<PeerBook> book_;
    lt::torrent_handle torrent_;
    std::set<BlockKey> outstanding_;
    Clock::time_point waitingSince_{};
    Clock::time_point lastAnswer_{};
    // Interest that went away and came back, and the peer's choke in between.
    bool saidNotInterested_ = false;
    bool chokedForDisinterest_ = false;
    Clock::time_point interestedAt_{};
    Clock::time_point chokedAt_{};
};

class TorrentPeerWatch final : public lt::torrent_plugin {
public:
    TorrentPeerWatch(std::shared_ptr<PeerBook> book, lt::torrent_handle torrent)
        : book_(std::move(book)), torrent_(std::move(torrent))
    {
    }

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &peer) override
    {
        if (peer.type() != lt::connection_type::bittorrent)
            return nullptr;
        return std::make_shared<RequestWatch>(peer, book_, torrent_);
    }

    // Called before the library weighs the piece's senders (see RequestWatch::on_piece_failed).
    void on_piece_failed(lt::piece_index_t piece) override { book_->PieceFailed(static_cast<int>(piece)); }
    void on_piece_pass(lt::piece_index_t piece) override { book_->PiecePassed(static_cast<int>(piece)); }

    void on_add_peer(const lt::tcp::endpoint &peer, lt::peer_source_flags_t source, lt::add_peer_flags_t) override
    {
        // An incoming connection's port is only the peer's passing one.
        if (source != lt::peer_info::incoming)
            book_->Remember(peer);
    }

private:
    std::shared_ptr<PeerBook> book_;
    lt::torrent_handle torrent_;
};

} // namespace

void PeerBook::Remember(const lt::tcp::endpoint &peer)
{
    std::lock_guard lock(mutex_);
    if (endpoints_.size() >= kMaxRemembered || std::find(endpoints_.begin(), endpoints_.end(), peer) != endpoints_.end()
        || IsOwn(peer))
        return;
    endpoints_.push_back(peer);
}

std::vector<lt::tcp::endpoint> PeerBook::Endpoints() const
{
    std::lock_guard lock(mutex_);
    std::vector<lt::tcp::endpoint> out;
    for (const lt::tcp::endpoint &ep : endpoints_) {
        if (std::find(banned_.begin(), banned_.end(), ep) == banned_.end())
            out.push_back(ep);
    }
    return out;
}

void PeerBook::Ban(const lt::tcp::endpoint &peer)
{
    std::lock_guard lock(mutex_);
    if (banned_.size() < kMaxRemembered && std::find(banned_.begin(), banned_.end(), peer) == banned_.end())
        banned_.push_back(peer);
}

bool PeerBook::IsBanned(const lt::tcp::endpoint &peer) const
{
    std::lock_guard lock(mutex_);
    return std::find(banned_.begin(), banned_.end(), peer) != banned_.end();
}

int PeerBook::BannedCount() const
{
    std::lock_guard lock(mutex_);
    std::set<lt::address> addresses;
    for (const lt::tcp::endpoint &ep : banned_)
        addresses.insert(ep.address());
    return static_cast<int>(addresses.size());
}

bool PeerBook::IsOwn(const lt::tcp::endpoint &peer) const
{
    return peer.port() == ownPort_ && std::find(own_.begin(), own_.end(), peer.address()) != own_.end();
}

void PeerBook::MarkOwnAddress(const lt::address &address)
{
    std::lock_guard lock(mutex_);
    if (own_.size() >= kMaxRemembered || std::find(own_.begin(), own_.end(), address) != own_.end())
        return;
    own_.push_back(address);
    endpoints_.erase(std::remove_if(endpoints_.begin(), endpoints_.end(), [this](const lt::tcp::endpoint &ep) { return IsOwn(ep); }),
                     endpoints_.end());
}

std::vector<lt::address> PeerBook::OwnAddressesAlone() const
{
    std::lock_guard lock(mutex_);
    std::vector<lt::address> out;
    for (const lt::address &a : own_) {
        if (std::none_of(endpoints_.begin(), endpoints_.end(), [&](const lt::tcp::endpoint &ep) { return ep.address() == a; }))
            out.push_back(a);
    }
    return out;
}

void PeerBook::BlockReceived(int piece, int offset, const lt::tcp::endpoint &from, const lt::sha1_hash &digest)
{
    std::lock_guard lock(mutex_);
    ledger_.Received(piece, offset, from, digest);
}

void PeerBook::PieceFailed(int piece)
{
    std::lock_guard lock(mutex_);
    ledger_.Failed(piece);
}

void PeerBook::PiecePassed(int piece)
{
    std::lock_guard lock(mutex_);
    ledger_.Passed(piece);
}

bool PeerBook::IsGuilty(const lt::tcp::endpoint &peer) const
{
    std::lock_guard lock(mutex_);
    return ledger_.IsGuilty(peer);
}

bool PeerBook::IsGuiltyConnection(const lt::tcp::endpoint &peer, const lt::peer_id &id) const
{
    std::lock_guard lock(mutex_);
    if (ledger_.IsGuilty(peer) || (!id.is_all_zeros() && std::find(guiltyIds_.begin(), guiltyIds_.end(), id) != guiltyIds_.end()))
        return true;
    // Peers behind one address (one router, or this machine) are told apart by their ports.
    return ledger_.IsGuiltyAddress(peer.address())
        && std::none_of(endpoints_.begin(), endpoints_.end(), [&](const lt::tcp::endpoint &ep) {
               return ep.address() == peer.address() && !ledger_.IsGuilty(ep);
           });
}

void PeerBook::RememberGuiltyId(const lt::peer_id &id)
{
    std::lock_guard lock(mutex_);
    if (!id.is_all_zeros() && guiltyIds_.size() < kMaxRemembered
        && std::find(guiltyIds_.begin(), guiltyIds_.end(), id) == guiltyIds_.end())
        guiltyIds_.push_back(id);
}

void PeerBook::SetAwaitedPieces(std::vector<int> pieces)
{
    std::lock_guard lock(mutex_);
    awaited_ = std::move(pieces);
}

bool PeerBook::IsAwaited(int piece) const
{
    std::lock_guard lock(mutex_);
    return std::find(awaited_.begin(), awaited_.end(), piece) != awaited_.end();
}

void PeerBook::ReportRate(const lt::tcp::endpoint &peer, int bytesPerSecond)
{
    std::lock_guard lock(mutex_);
    rates_[peer] = {bytesPerSecond, Clock::now()};
}

int PeerBook::FastestRate() const
{
    std::lock_guard lock(mutex_);
    int fastest = 0;
    const auto now = Clock::now();
    for (const auto &[peer, rate] : rates_) {
        if (now - rate.second < std::chrono::seconds(3))
            fastest = std::max(fastest, rate.first);
    }
    return fastest;
}

bool PeerBook::MayDropForSlowness(const lt::tcp::endpoint &peer)
{
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto it = droppedForSlowness_.find(peer);
    if (it != droppedForSlowness_.end() && now - it->second < std::chrono::seconds(30))
        return false;
    droppedForSlowness_[peer] = now;
    return true;
}

void PeerBook::CountStuckPeer()
{
    std::lock_guard lock(mutex_);
    ++stuckPeers_;
}

int PeerBook::StuckPeers() const
{
    std::lock_guard lock(mutex_);
    return stuckPeers_;
}

std::shared_ptr<lt::torrent_plugin> MakePeerWatch(const lt::torrent_handle &torrent, lt::client_data_t data)
{
    auto *book = data.get<PeerBook>();
    if (!book)
        return nullptr;
    return std::make_shared<TorrentPeerWatch>(book->shared_from_this(), torrent);
}

} // namespace tnsvc
