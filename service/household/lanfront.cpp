// SPDX-License-Identifier: GPL-3.0-or-later
#include "household/lanfront.h"

#include "config.h"
#include "log.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tnsvc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Accepts TLS connections from the LAN and relays their bytes to the service's loopback port.
// Accept makes a Tunnel for each connection, which shakes hands, connects to the service and then
// pumps both directions until one side ends. Before connecting, a tunnel enters its loopback port
// in the shared map behind, where ClientBehind finds the LAN client for a request. Listen must
// succeed before Start, and Stop ends the threads that run it all.
constexpr std::size_t kMaxConnections = 256;
// Without a deadline, a client that connects and stays silent would hold one of the 256 places for
// good.
constexpr auto kHandshakeDeadline = std::chrono::seconds(10);

} // namespace

// Shared, because the threads, the accept handler and the tunnels each hold a reference and use it
// independently of the LanFront object.
struct LanFront::Impl : std::enable_shared_from_this<LanFront::Impl> {
    Impl(LanIdentity id, int port) : identity(std::move(id)), servicePort(port), tls(ssl::context::tls_server), acceptor(io)
    {
    }

    LanIdentity identity;
    int servicePort;
    // Must stay declared before acceptor, which is built on it: members are constructed in the
    // order of declaration.
    asio::io_context io;
    ssl::context tls;
    tcp::acceptor acceptor;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> connections{0};
    // Guards behind, which the tunnels write on the io threads and ClientBehind reads from its
    // caller's thread.
    mutable std::mutex mutex;
    std::map<int, std::string> behind; // loopback port -> LAN client
    std::atomic<bool> stopping{false};

    void Accept();
};

namespace {

// One LAN connection and its loopback twin.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    // The loopback socket and the timer take the executor of the accepted socket, so their
    // handlers run on the same strand and the members need no lock. This relies on front_ and tls_
    // being declared before them.
    Tunnel(std::shared_ptr<LanFront::Impl> front, tcp::socket socket)
        : front_(std::move(front)), tls_(std::move(socket), front_->tls), up_(tls_.get_executor()),
          timer_(tls_.get_executor())
    {
        boost::system::error_code ec;
        const tcp::endpoint peer = tls_.next_layer().remote_endpoint(ec);
        client_ = ec ? std::string("?") : HostPort(peer.address().to_string(), peer.port());
        ++front_->connections;
    }
    // Runs once the last pending handler has dropped its reference. A port of 0 means the tunnel
    // never got as far as entering itself in the map.
    ~Tunnel()
    {
        if (loopbackPort_ != 0) {
            std::lock_guard lock(front_->mutex);
            front_->behind.erase(loopbackPort_);
        }
        --front_->connections;
    }

    // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns
    // the object. The handlers' copies of self are what keeps the tunnel alive.
    void Start()
    {
        timer_.expires_after(kHandshakeDeadline);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
            // The timer may have run out just before the handshake handler cancelled it; shaken_
            // keeps this late call from closing a good connection.
            if (!ec && !self->shaken_)
                self->Close();
        });
        tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const boost::system::error_code &ec) {
            self->shaken_ = true;
            self->timer_.cancel();
            if (ec) {
                LogDebug(LogArea::Http, "LAN client " + self->client_ + ": TLS handshake failed: " + ec.message());
                self->Close();
                return;
            }
            self->ConnectUp();
        });
    }

private:
    void ConnectUp()
    {
        const tcp::endpoint service(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(front_->servicePort));
        boost::system::error_code ec;
        up_.open(tcp::v4(), ec);
        if (!ec)
            up_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
        if (ec) {
            Close();
            return;
        }
        // Known before the first byte can reach the service.
        loopbackPort_ = up_.local_endpoint(ec).port();
        {
            std::lock_guard lock(front_->mutex);
            front_->behind[loopbackPort_] = client_;
        }
        up_.async_connect(service, [self = shared_from_this()](const boost::system::error_code &error) {
            if (error) {
                self->Close();
                return;
            }
            self->PumpDown();
            self->PumpUp();
        });
    }

    // LAN -> service.
    void PumpUp()
    {
        // One read, then a write of all its bytes, then the next read: the buffer is never
        // refilled while in use, and a slow receiver holds the sender back with at most 16 KiB
        // waiting here.
        tls_.async_read_some(asio::buffer(fromLan_), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
            if (ec) {
                self->Close();
                return;
            }
            asio::async_write(self->up_, asio::buffer(self->fromLan_.data(), n),
                              [self](const boost::system::error_code &error, std::size_t) {
                                  if (error)
                                      self->Close();
                                  else
                                      self->PumpUp();
                              });
        });
    }

    // Service -> LAN.
    void PumpDown()
    {
        up_.async_read_some(asio::buffer(fromService_), [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) {
            if (ec) {
                // The service closed its side: what it sent is delivered, then the TLS session ends.
                boost::system::error_code ignored;
                // Nothing is left to write at this point, since a read starts only after the
                // previous block was fully sent.
                self->up_.close(ignored);
                self->tls_.async_shutdown([self](const boost::system::error_code &) { self->Close(); });
                return;
            }
            asio::async_write(self->tls_, asio::buffer(self->fromService_.data(), n),
                              [self](const boost::system::error_code &error, std::size_t) {
                                  if (error)
                                      self->Close();
                                  else
                                      self->PumpDown();
                              });
        });
    }

    // Can be reached several times for one tunnel, so errors from closing a closed socket are
    // ignored. Closing makes the pending operations end with an error, their handlers let go of
    // self, and the destructor follows.
    void Close()
    {
        boost::system::error_code ignored;
        timer_.cancel();
        up_.close(ignored);
        tls_.next_layer().close(ignored);
    }

    std::shared_ptr<LanFront::Impl> front_;
    ssl::stream<tcp::socket> tls_;
    tcp::socket up_;
    asio::steady_timer timer_;
    std::string client_;
    int loopbackPort_ = 0;
    bool shaken_ = false;
    std::array<char, 16 * 1024> fromLan_{};
    std::array<char, 16 * 1024> fromService_{};
};

} // namespace

void LanFront::Impl::Accept()
{
    // Each connection on a strand of its own: its two directions share one TLS stream, which
    // must never be used from two threads at once.
    acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](const boost::system::error_code &ec, tcp::socket socket) {
        // Returning without another Accept ends the chain; an ordinary accept error falls through
        // and goes on accepting.
        if (self->stopping)
            return;
        if (!ec) {
            // Only one accept is pending at a time and the Tunnel constructor counts itself, so
            // the number is current here. With 256 open, the next connection is closed before any
            // handshake.
            if (self->connections >= kMaxConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<Tunnel>(self, std::move(socket))->Start();
            }
        }
        self->Accept();
    });
}

LanFront::LanFront(LanIdentity identity, int servicePort) : d(std::make_shared<Impl>(std::move(identity), servicePort))
{
    // Leaves TLS 1.2 and newer.
    d->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
                       | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
}

LanFront::~LanFront() { Stop(); }

// Each step runs only if the one before succeeded, so ec holds the first failure. The host must be
// a numeric address, as no name is looked up. With port 0 the system picks one, and the result is
// the port really bound.
Result<int> LanFront::Listen(const std::string &host, int port)
{
    boost::system::error_code ec;
    d->tls.use_certificate_chain(asio::buffer(d->identity.certificatePem), ec);
    if (!ec)
        d->tls.use_private_key(asio::buffer(d->identity.keyPem), ssl::context::pem, ec);
    if (ec)
        return Fail("the LAN certificate cannot be used: " + ec.message());
    const auto address = asio::ip::make_address(host, ec);
    if (ec)
        return Fail("not an IP address: " + host);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    d->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        d->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        d->acceptor.bind(endpoint, ec);
    if (!ec)
        d->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Fail("cannot listen on " + HostPort(host, port) + ": " + ec.message());
    return static_cast<int>(d->acceptor.local_endpoint().port());
}

void LanFront::Start()
{
    // Queued before the threads start, because run() returns at once when the context has no work.
    d->Accept();
    for (int i = 0; i < 2; ++i)
        d->threads.emplace_back([impl = d] { impl->io.run(); });
}

void LanFront::Stop()
{
    // The destructor calls Stop again after an explicit one; the second call ends here.
    if (d->stopping.exchange(true))
        return;
    boost::system::error_code ignored;
    asio::post(d->io, [impl = d] {
        boost::system::error_code e;
        impl->acceptor.close(e);
    });
    // Makes run() return without waiting for open tunnels, so transfers under way are cut off. The
    // joins below mean Stop must not be called from one of these threads.
    d->io.stop();
    for (std::thread &t : d->threads)
        t.join();
    d->threads.clear();
}

std::optional<std::string> LanFront::ClientBehind(int loopbackPort) const
{
    std::lock_guard lock(d->mutex);
    const auto it = d->behind.find(loopbackPort);
    if (it == d->behind.end())
        return std::nullopt;
    // A copy made under the lock, so it stays valid when the tunnel ends and removes its entry.
    return it->second;
}

} // namespace tnsvc
