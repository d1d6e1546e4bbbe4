// SPDX-License-Identifier: GPL-3.0-or-later
#include "tracker.h"

#include <httplib.h>

#include <arpa/inet.h>

#include <algorithm>

namespace {

// Answers announces from memory on the HTTP server's threads while a test reads the tallies from
// its own. The handler set up in the constructor updates both maps under m_mutex, and the two
// query methods take the same lock. announceUrl() is usable only after start() has succeeded,
// since binding picks the port.
std::string Bytes(const std::string &s) { return std::to_string(s.size()) + ":" + s; }

} // namespace

TestTracker::TestTracker() : m_server(std::make_unique<httplib::Server>())
{
    m_server->Get("/announce", [this](const httplib::Request &req, httplib::Response &res) {
        const std::string hash = req.get_param_value("info_hash");
        const int port = std::atoi(req.get_param_value("port").c_str());
        // The hash is 20 raw bytes here, not hex. A missing port becomes 0 through atoi and is
        // refused too.
        if (hash.size() != 20 || port <= 0 || port > 65535) {
            res.set_content("d14:failure reason11:bad requeste", "text/plain");
            return;
        }
        std::string peers;
        {
            std::lock_guard lock(m_mutex);
            ++m_announces[hash];
            std::vector<Client> &clients = m_clients[hash];
            const Client me{req.remote_addr, port};
            const bool stopped = req.get_param_value("event") == "stopped";
            // Dropping the old entry first keeps a repeated announce from listing a client twice.
            clients.erase(std::remove(clients.begin(), clients.end(), me), clients.end());
            if (!stopped)
                clients.push_back(me);
            for (const Client &c : clients) {
                in_addr a{};
                if (::inet_pton(AF_INET, c.ip.c_str(), &a) != 1)
                    continue;
                peers.append(reinterpret_cast<const char *>(&a), 4);
                // High byte first: port 6881 (0x1AE1) goes out as 0x1A, 0xE1.
                peers.push_back(static_cast<char>((c.port >> 8) & 0xff));
                peers.push_back(static_cast<char>(c.port & 0xff));
            }
        }
        // Two peers make 12 bytes, sent as "12:" and the bytes.
        res.set_content("d8:intervali30e12:min intervali5e5:peers" + Bytes(peers) + "e", "text/plain");
    });
}

TestTracker::~TestTracker()
{
    // Stopping ends the listen loop; without it the join would wait forever.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool TestTracker::start()
{
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

QString TestTracker::announceUrl() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(m_port); }

int TestTracker::announces(const QByteArray &infoHash) const
{
    // The maps are keyed by raw bytes, so 40 hex digits become 20 bytes.
    const QByteArray raw = QByteArray::fromHex(infoHash);
    std::lock_guard lock(m_mutex);
    auto it = m_announces.find(raw.toStdString());
    return it == m_announces.end() ? 0 : it->second;
}

int TestTracker::clients(const QByteArray &infoHash) const
{
    const QByteArray raw = QByteArray::fromHex(infoHash);
    std::lock_guard lock(m_mutex);
    auto it = m_clients.find(raw.toStdString());
    return it == m_clients.end() ? 0 : static_cast<int>(it->second.size());
}
