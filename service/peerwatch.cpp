// SPDX-License-Identifier: GPL-3.0-or-later
#include "peerwatch.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/peer_request.hpp>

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
    RequestWatch(lt::peer_connection_handle peer, std::shared_ptr<PeerBook> book)
        : peer_(std::move(peer)), book_(std::move(book))
    {
    }

    void sent_request(const lt::peer_request &r) override
    {
        if (outstanding_.empty())
            waitingSince_ = Clock::now();
        outstanding_.insert(Key(r));
    }
    bool on_piece(const lt::peer_request &r, lt::span<char const>) override { return Answered(r); }
    bool on_reject(const lt::peer_request &r) override { return Answered(r); }
    bool on_choke() override
    {
        // Without the fast extension a choke rejects every request; with it the peer still
        // owes an answer, and libtorrent asks again after the unchoke either way.
        outstanding_.clear();
        return false;
    }

    void tick() override
    {
        if (outstanding_.empty() || peer_.is_disconnecting())
            return;
        const auto since = std::max(waitingSince_, lastAnswer_);
        if (Clock::now() - since < kStuckPeerLimit)
            return;
        book_->CountStuckPeer();
        outstanding_.clear();
        peer_.disconnect(lt::errors::timed_out, lt::operation_t::bittorrent);
    }

private:
    using BlockKey = std::pair<int, int>; // piece, offset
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
    std::set<BlockKey> outstanding_;
    Clock::time_point waitingSince_{};
    Clock::time_point lastAnswer_{};
};

class TorrentPeerWatch final : public lt::torrent_plugin {
public:
    explicit TorrentPeerWatch(std::shared_ptr<PeerBook> book) : book_(std::move(book)) {}

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle &peer) override
    {
        if (peer.type() != lt::connection_type::bittorrent)
            return nullptr;
        return std::make_shared<RequestWatch>(peer, book_);
    }

    void on_add_peer(const lt::tcp::endpoint &peer, lt::peer_source_flags_t source, lt::add_peer_flags_t) override
    {
        // An incoming connection's port is only the peer's passing one.
        if (source != lt::peer_info::incoming)
            book_->Remember(peer);
    }

private:
    std::shared_ptr<PeerBook> book_;
};

} // namespace

void PeerBook::Remember(const lt::tcp::endpoint &peer)
{
    std::lock_guard lock(mutex_);
    if (endpoints_.size() >= kMaxRemembered || std::find(endpoints_.begin(), endpoints_.end(), peer) != endpoints_.end())
        return;
    endpoints_.push_back(peer);
}

std::vector<lt::tcp::endpoint> PeerBook::Endpoints() const
{
    std::lock_guard lock(mutex_);
    return endpoints_;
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

std::shared_ptr<lt::torrent_plugin> MakePeerWatch(const lt::torrent_handle &, lt::client_data_t data)
{
    auto *book = data.get<PeerBook>();
    if (!book)
        return nullptr;
    return std::make_shared<TorrentPeerWatch>(book->shared_from_this());
}

} // namespace tnsvc
