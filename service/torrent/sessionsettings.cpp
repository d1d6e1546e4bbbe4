// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrent/session.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/settings_pack.hpp>

namespace tnsvc {

lt::settings_pack SessionSettings(const EngineSettings &s)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::user_agent, "tarnview-service/2.3");
    pack.set_str(lt::settings_pack::listen_interfaces, ListenInterfaces(s));
    // Bound to loopback the session can reach nobody on the network: no local discovery and
    // no router port mapping then, whatever the switches say.
    const bool network = !ListensOnLoopbackOnly(s);
    pack.set_bool(lt::settings_pack::enable_dht, s.dht);
    // Bound to loopback, the DHT's only nodes are on this machine: their addresses are not
    // to be taken for forged ones.
    if (!network) {
        pack.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
        pack.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
        pack.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
    }
    std::string bootstrap;
    for (const std::string &node : s.dhtBootstrap)
        bootstrap += (bootstrap.empty() ? "" : ",") + node;
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, bootstrap);
    // Local peer discovery only where a DHT is wanted too (a lab run without it calls only
    // its own peers).
    pack.set_bool(lt::settings_pack::enable_lsd, s.lsd && s.dht && network);
    // Peers can call the service only through a port its router forwards.
    pack.set_bool(lt::settings_pack::enable_upnp, s.upnp && network);
    pack.set_bool(lt::settings_pack::enable_natpmp, s.natpmp && network);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, s.utp);
    // Every tracker of a torrent is asked at once, not one tier after the other.
    pack.set_bool(lt::settings_pack::announce_to_all_trackers, true);
    pack.set_bool(lt::settings_pack::announce_to_all_tiers, true);
    // Every peer a torrent hears of is called at once: up to a hundred when it starts, and
    // many calls a second after that; a call that gets no answer is given up after a few
    // seconds instead of fifteen.
    pack.set_int(lt::settings_pack::torrent_connect_boost, 100);
    pack.set_int(lt::settings_pack::connection_speed, 200);
    pack.set_int(lt::settings_pack::peer_connect_timeout, 5);
    pack.set_bool(lt::settings_pack::smooth_connects, false);
    // Each peer is kept one second of its measured rate ahead (three by default): a block of
    // the piece a reader waits for, asked of a busy peer, then waits behind at most a second of
    // blocks nobody waits for.
    pack.set_int(lt::settings_pack::request_queue_time, 1);
    // At most 64 blocks (1 MiB) asked of one peer, 500 by default: a queue grows by a block for
    // every block that comes until the peer's rate stops rising, and a peer with hundreds of
    // blocks asked gets no block of a piece a reader waits for until they are in (the swarm
    // benchmark saw 479 at a 2 MiB/s peer). Peers that name their own limit (most clients but
    // aria2c and ctorrent) keep theirs: the library takes it over this one.
    pack.set_int(lt::settings_pack::max_out_request_queue, 64);
    // A peer with nothing else to ask for asks for blocks already asked of slower peers: the
    // last blocks of the piece a reader waits for come from whoever sends them first.
    pack.set_bool(lt::settings_pack::strict_end_game_mode, false);
    pack.set_int(lt::settings_pack::upload_rate_limit, s.uploadKBps * 1024);
    // A reader waits on the swarm: come back to a dropped peer soon, and never give a peer
    // up for good after a few failed calls (it may be back on the same address later).
    pack.set_int(lt::settings_pack::min_reconnect_time, 1);
    pack.set_int(lt::settings_pack::max_failcount, 1000);
    // New connections are made on the session's tick: a short one lets a looked-up torrent's
    // peers be called within a tenth of a second instead of half a second.
    pack.set_int(lt::settings_pack::tick_interval, 100);
    // A torrent's first pieces are otherwise picked at random, whatever their priority: the
    // pieces readers wait for (top priority) go first from the very first request.
    pack.set_int(lt::settings_pack::initial_picker_threshold, 0);
    // A looked-up torrent wants nothing until it is played, which makes seeds "redundant";
    // keeping them connected lets the first piece request go out at once.
    pack.set_bool(lt::settings_pack::close_redundant_connections, false);
    // Several configured peers may share one address (seeders on this machine, or behind
    // one router); without this only the last of them would ever be connected.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status
                                                            | lt::alert_category::storage
                                                            | lt::alert_category::piece_progress)));
    if (s.debug)
        pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::all)));
    pack.set_int(lt::settings_pack::alert_queue_size, 10000);
    return pack;
}

} // namespace tnsvc
