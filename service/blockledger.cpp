// SPDX-License-Identifier: GPL-3.0-or-later
#include "blockledger.h"

namespace tnsvc {

void BlockLedger::Received(int piece, int offset, const Peer &from, const libtorrent::sha1_hash &digest)
{
    round_[piece].push_back({offset, from, digest});
}

void BlockLedger::Failed(int piece)
{
    auto it = round_.find(piece);
    if (it == round_.end())
        return;
    std::set<Peer> senders;
    for (const Copy &c : it->second)
        senders.insert(c.from);
    // All of it from one peer: nobody else can have spoilt it.
    if (senders.size() == 1)
        guilty_.insert(*senders.begin());
    std::vector<Copy> &kept = failed_[piece];
    kept.insert(kept.end(), it->second.begin(), it->second.end());
    round_.erase(it);
}

std::vector<BlockLedger::Peer> BlockLedger::Passed(int piece)
{
    std::vector<Peer> found;
    auto failed = failed_.find(piece);
    auto round = round_.find(piece);
    if (failed != failed_.end() && round != round_.end()) {
        // The copy of a block that passed is the first one that came: later copies of the same
        // block are dropped unwritten.
        std::map<int, libtorrent::sha1_hash> good;
        for (const Copy &c : round->second)
            good.emplace(c.offset, c.digest);
        for (const Copy &c : failed->second) {
            auto g = good.find(c.offset);
            if (g != good.end() && g->second != c.digest && guilty_.insert(c.from).second)
                found.push_back(c.from);
        }
    }
    Forget(piece);
    return found;
}

bool BlockLedger::IsGuiltyAddress(const libtorrent::address &address) const
{
    for (const Peer &p : guilty_) {
        if (p.address() == address)
            return true;
    }
    return false;
}

void BlockLedger::Forget(int piece)
{
    round_.erase(piece);
    failed_.erase(piece);
}

} // namespace tnsvc
