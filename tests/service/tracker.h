// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// A small BitTorrent tracker over HTTP on 127.0.0.1 (compact answers only). As a real
// tracker does, it hands every client that announces a torrent all the clients that
// announced it, the asking one included.
class TestTracker {
public:
    TestTracker();
    ~TestTracker();
    TestTracker(const TestTracker &) = delete;
    TestTracker &operator=(const TestTracker &) = delete;

    bool start();
    QString announceUrl() const;
    // How many announces came for a v1 info-hash (upper-case hex).
    int announces(const QByteArray &infoHash) const;
    // How many clients are in a torrent's swarm now (some clients announce that they stop
    // before they start, so a count of announces alone does not say a seeder is there).
    int clients(const QByteArray &infoHash) const;

private:
    struct Client {
        std::string ip;
        int port;
        bool operator==(const Client &) const = default;
    };
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<Client>> m_clients; // by raw info-hash
    std::map<std::string, int> m_announces;
};
