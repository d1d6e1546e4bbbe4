// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "codestore.h"
#include "config.h"
#include "datafolder.h"
#include "servicesecret.h"
#include "torrentengine.h"
#include "torrentstore.h"

#include <string>

namespace tnsvc {

// What the route units share: the settings and the service's state.
struct ServiceContext {
    const ServiceConfig &config;
    PlayerCodeStore &codes;
    TorrentStore &torrents;
    TorrentEngine &engine;
    FolderWriteCheck &dataWrites; // pages that write to the data folder say when they cannot
    const ServiceSecret &secret;  // what the service's requests to itself carry
    int port = 0; // the port actually bound
    // Why the torrent side did not start (no room for torrents or downloads); empty when it runs.
    std::string torrentsUnavailable{};

    // "host:port" as the service is reached, for addresses it hands out.
    std::string ListenText() const { return HostPort(config.host, port); }
};

} // namespace tnsvc
