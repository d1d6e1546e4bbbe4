// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "codestore.h"
#include "config.h"
#include "http/routetable.h"
#include "mediasessions.h"
#include "result.h"
#include "resumestore.h"
#include "servicecontext.h"
#include "torrentengine.h"
#include "torrentstore.h"

#include <memory>

namespace tnsvc {

namespace http {
class Server;
}
class Household;

// Every route of the service, each behind the cross-site guard unless it is a page.
http::RouteTable ServiceRoutes(ServiceContext &ctx, MediaSessions &media, ResumeStore &resume,
                               Household *household = nullptr);

// The whole service: its state, the route units and the HTTP server in front of them.
class HttpService {
public:
    HttpService(ServiceConfig config, EngineSettings engineSettings);
    ~HttpService();
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Prepares the data folder, starts the torrent session (the service goes on without it
    // when it cannot start) and binds the listening socket.
    Result<void> Start();
    // The port actually bound (differs from the configured one when that was 0).
    int Port() const { return context_.port; }
    // Serves until Stop() is called.
    void Run();
    // Ends Run(); running transfers are told to stop. Safe from another thread.
    void Stop();

private:
    // Makes the folders for torrents and downloads and starts the torrent session.
    Result<void> StartTorrents();

    ServiceConfig config_;
    ServiceSecret secret_;
    PlayerCodeStore codes_;
    TorrentStore torrents_;
    TorrentEngine engine_;
    FolderWriteCheck dataWrites_;
    ServiceContext context_;
    std::string mediaError_; // a media setting that makes no sense
    std::unique_ptr<MediaSessions> media_;
    ResumeStore resume_;
    std::unique_ptr<Household> household_; // null unless the LAN is served
    std::unique_ptr<http::Server> server_;
};

} // namespace tnsvc
