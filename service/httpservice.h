// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "codestore.h"
#include "config.h"
#include "torrentengine.h"
#include "torrentstore.h"

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace tnsvc {

// The service's HTTP side: pages below /Nubix_V2, the media endpoint and the update file.
class HttpService {
public:
    HttpService(ServiceConfig config, EngineSettings engineSettings);
    ~HttpService();
    HttpService(const HttpService &) = delete;
    HttpService &operator=(const HttpService &) = delete;

    // Prepares the data folder and binds the listening socket. False with a message on failure.
    bool Start(std::string &error);
    // The port actually bound (differs from the configured one when that was 0).
    int Port() const { return port_; }
    // Serves until Stop() is called.
    void Run();
    // Ends Run(); running transfers are told to stop. Safe from another thread.
    void Stop();

private:
    void Route(const httplib::Request &req, httplib::Response &res);
    void ServeStartPage(const httplib::Request &req, httplib::Response &res);
    void ServePlayerPage(const httplib::Request &req, httplib::Response &res);
    void ServeMedia(const httplib::Request &req, httplib::Response &res);
    void ServeUpdateFile(httplib::Response &res);
    void ServeListing(const httplib::Request &req, httplib::Response &res);
    void RoutePost(const httplib::Request &req, httplib::Response &res);
    void AcceptTorrent(const httplib::Request &req, httplib::Response &res);
    void ServeTorrentPlayer(const std::string &hash, int fileIndex, httplib::Response &res);
    void ServeMagnetPlayer(const std::string &magnet, httplib::Response &res);
    void ServeStream(const httplib::Request &req, httplib::Response &res);
    void ServeStreamStatus(const httplib::Request &req, httplib::Response &res);
    std::string ListenText() const;

    ServiceConfig config_;
    PlayerCodeStore codes_;
    TorrentStore torrents_;
    TorrentEngine engine_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
};

} // namespace tnsvc
