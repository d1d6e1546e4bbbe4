// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "torrent/common.h"

#include <cstddef>
#include <vector>

namespace tnsvc::torrent {

// The verified pieces of a torrent, kept from the piece alerts so that readers need not ask
// the network thread: taken from the library once when not known (a reader's start, after a
// check of the files); `generation` tells a copy in flight that a check made it stale.
// Guarded by the engine's mutex.
struct PieceSnapshot {
    std::vector<bool> have;
    bool known = false;
    int generation = 0;

    bool Has(int piece) const
    {
        return known && piece >= 0 && static_cast<std::size_t>(piece) < have.size()
            && have[static_cast<std::size_t>(piece)];
    }
    void Verified(int piece)
    {
        const auto at = static_cast<std::size_t>(piece);
        if (have.size() <= at)
            have.resize(at + 1, false);
        have[at] = true;
    }
    // The files are checked (again): what was verified may be gone.
    void Forget()
    {
        have.clear();
        known = false;
        ++generation;
    }
    // The library's own bitfield, asked for under `generation`; pieces whose alert came
    // meanwhile stay. False when a check made it stale.
    bool Learn(const lt::typed_bitfield<lt::piece_index_t> &pieces, int askedAt)
    {
        if (askedAt != generation)
            return false;
        if (have.size() < static_cast<std::size_t>(pieces.size()))
            have.resize(static_cast<std::size_t>(pieces.size()), false);
        for (int p = 0; p < pieces.size(); ++p) {
            if (pieces.get_bit(lt::piece_index_t(p)))
                have[static_cast<std::size_t>(p)] = true;
        }
        known = true;
        return true;
    }
};

// What the state updates of the library say of a torrent's swarm (once a second).
struct SwarmSnapshot {
    int numPeers = 0;
    std::int64_t payload = 0; // payload bytes downloaded so far
};

} // namespace tnsvc::torrent
