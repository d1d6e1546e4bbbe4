// SPDX-License-Identifier: GPL-3.0-or-later
// tarnview-seed: makes a .torrent for each file or folder and seeds them on one address, for
// trying out and testing torrent playback without the internet.
#include "config.h"
#include "hex.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace lt = libtorrent;

namespace {

// Turns the paths on the command line into torrents and serves them from one libtorrent session
// until SIGINT or SIGTERM. The steps depend on their order: options are parsed, the stop signals
// blocked, the session started and its bound port learned, and only then is each path hashed,
// written as a .torrent, added as a seed and printed. The first failure ends the program, even
// when earlier paths are already seeding. Exit status 2 means a wrong command line, 1 a failure
// while working, and 0 a requested help text or a normal stop.
constexpr char kUsage[] =
    "Usage: tarnview-seed [--port PORT] [--ip IP] [--out DIR] [--upload-kbps N] [--piece-kib K] [--v1] PATH...\n"
    "  Makes NAME.torrent for each file or folder (beside it, or in DIR; a folder becomes a\n"
    "  torrent of every file below it) with pieces of K KiB (a power of two from 16; default:\n"
    "  chosen by the size), prints its info-hash and a magnet link, and seeds them on IP:PORT\n"
    "  (default 127.0.0.1:6882) until stopped, sending at most N KiB/s (default: no cap).\n"
    "  The torrents are v1+v2 (hybrid), or v1 only with --v1, for clients that read no other.\n"
    "  DHT, local peer discovery, UPnP, NAT-PMP and uTP are off.\n";

// A whole decimal number from low to high.
bool ParseNumber(const std::string &text, int low, int high, int &out)
{
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end check refuses trailing text such as "80x"; empty and overflowing texts are refused
    // through ec. `out` keeps its old value on failure.
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

std::string Hex(const lt::sha1_hash &h) { return tarnview::HexEncode(h.data(), h.size(), tarnview::HexCase::Upper); }

// The .torrent of a file, or of every file below a folder (the folder's name is the torrent's).
// `pieceBytes` 0 lets the size choose. Empty with a message when there is nothing to seed or
// hashing fails.
std::vector<char> MakeTorrent(const std::filesystem::path &path, int pieceBytes, bool v1Only, std::string &error)
{
    lt::file_storage storage;
    // The names stored here begin with the last component of the path, which is why hashing below
    // and save_path in main both use the parent folder.
    lt::add_files(storage, path.string());
    if (storage.num_files() == 0) {
        error = "no files in " + path.string();
        return {};
    }
    // No flags means a hybrid torrent. A piece size of 0 makes the library choose one.
    lt::create_torrent maker(storage, pieceBytes, v1Only ? lt::create_torrent::v1_only : lt::create_flags_t{});
    maker.set_creator("tarnview-seed");
    lt::error_code ec;
    // Reads every file in full, so this is the slow step for large inputs.
    lt::set_piece_hashes(maker, path.parent_path().string(), ec);
    if (ec) {
        error = "cannot hash " + path.string() + ": " + ec.message();
        return {};
    }
    std::vector<char> bytes;
    lt::bencode(std::back_inserter(bytes), maker.generate());
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 6882;
    int uploadKBps = 0;
    int pieceKiB = 0;
    bool v1Only = false;
    std::string ip = "127.0.0.1";
    std::string outDir;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value. It advances the loop's own index, so
        // the value is not parsed again as an option or a path; a value may therefore begin with
        // "-".
        auto next = [&](std::string &target) {
            if (i + 1 >= argc) {
                std::cerr << "tarnview-seed: " << a << " needs a value\n";
                return false;
            }
            target = argv[++i];
            return true;
        };
        std::string value;
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--port") {
            if (!next(value))
                return 2;
            // Port 0 is allowed and lets the system pick a free one; the addresses printed later
            // use the port actually bound.
            if (!ParseNumber(value, 0, 65535, port)) {
                std::cerr << "tarnview-seed: not a port: " << value << "\n";
                return 2;
            }
        } else if (a == "--upload-kbps") {
            if (!next(value))
                return 2;
            // The upper limit keeps the later conversion to bytes within an int: 1048576 * 1024 is
            // 2^30.
            if (!ParseNumber(value, 0, 1 << 20, uploadKBps)) {
                std::cerr << "tarnview-seed: not a rate in KiB/s: " << value << "\n";
                return 2;
            }
        } else if (a == "--piece-kib") {
            if (!next(value))
                return 2;
            // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is
            // 0, while 48 & 47 is 32 and is refused. The largest value, 65536 KiB, is 2^26 bytes
            // and fits an int.
            if (!ParseNumber(value, 16, 1 << 16, pieceKiB) || (pieceKiB & (pieceKiB - 1)) != 0) {
                std::cerr << "tarnview-seed: not a piece size in KiB (a power of two from 16): " << value << "\n";
                return 2;
            }
        } else if (a == "--v1") {
            v1Only = true;
        } else if (a == "--ip") {
            if (!next(ip))
                return 2;
        } else if (a == "--out") {
            if (!next(outDir))
                return 2;
        } else if (!a.empty() && a[0] == '-') {
            // A path that begins with "-" ends up here; it can be given as "./-name".
            std::cerr << "tarnview-seed: unknown option " << a << "\n" << kUsage;
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        std::cerr << kUsage;
        return 2;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before the session exists: its threads inherit this mask, and a thread with the
    // signals unblocked would let them end the process at once. sigwait at the end also needs them
    // blocked. A signal that arrives during hashing stays pending until then.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, tnsvc::HostPort(ip, port));
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // Several test clients on one machine share one IP address; without this only one of them
    // could stay connected.
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // The library counts in bytes per second and takes 0 as no limit, which is also the default
    // here.
    pack.set_int(lt::settings_pack::upload_rate_limit, uploadKBps * 1024);
    // The listen alerts awaited below belong to these categories; with them masked out the wait
    // would run to its end and fail.
    pack.set_int(lt::settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::error | lt::alert_category::status)));
    lt::session session{lt::session_params(std::move(pack))};
    // The library leaves peers on a local network (loopback included) out of every rate limit
    // by putting them into a class of their own; the cap is for every peer.
    lt::ip_filter classes;
    // A filter rule holds a bit mask of peer classes, not a class number, hence the shift.
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    session.set_peer_class_filter(classes);

    // Wait until the listen socket is up so the printed address is real.
    int boundPort = -1;
    // At most 100 waits of 100 ms, so about ten seconds. A wait ends early when an alert is there,
    // and unrelated alerts use up a try as well.
    for (int tries = 0; tries < 100 && boundPort < 0; ++tries) {
        session.wait_for_alert(std::chrono::milliseconds(100));
        std::vector<lt::alert *> alerts;
        // The alert pointers belong to the session and stay valid only until the next pop_alerts,
        // so they are used within this round.
        session.pop_alerts(&alerts);
        for (lt::alert *a : alerts) {
            if (auto *ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
                if (ok->socket_type == lt::socket_type_t::tcp)
                    boundPort = ok->port;
            } else if (auto *bad = lt::alert_cast<lt::listen_failed_alert>(a)) {
                std::cerr << "tarnview-seed: cannot listen on " << tnsvc::HostPort(ip, port) << ": "
                          << bad->error.message() << "\n";
                return 1;
            }
        }
    }
    if (boundPort < 0) {
        std::cerr << "tarnview-seed: the listen socket did not come up\n";
        return 1;
    }

    for (const std::string &file : files) {
        namespace fs = std::filesystem;
        std::error_code ec;
        // An absolute path gives even a bare file name a parent folder, which hashing and seeding
        // need.
        fs::path path = fs::absolute(file, ec);
        // "dir/" names the folder itself, so its name becomes the torrent's.
        if (!ec && !path.has_filename())
            path = path.parent_path();
        if (ec || !(fs::is_regular_file(path, ec) || fs::is_directory(path, ec))) {
            std::cerr << "tarnview-seed: not a file or folder: " << file << "\n";
            return 1;
        }
        std::string error;
        // Without --piece-kib this passes 0, which leaves the piece size to the library.
        const std::vector<char> bytes = MakeTorrent(path, pieceKiB * 1024, v1Only, error);
        if (bytes.empty()) {
            std::cerr << "tarnview-seed: " << error << "\n";
            return 1;
        }
        // The extension is added to the full name: /a/film.mkv gives /a/film.mkv.torrent, or
        // film.mkv.torrent in the --out folder. An existing file of that name is overwritten.
        const fs::path torrentPath = (outDir.empty() ? path.parent_path() : fs::path(outDir)) / (path.filename().string() + ".torrent");
        std::ofstream out(torrentPath, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffer, so the one test after it catches a failed open, a failed
        // write and a full disk alike.
        out.close();
        if (!out) {
            std::cerr << "tarnview-seed: cannot write " << torrentPath << "\n";
            return 1;
        }
        lt::error_code lec;
        // The seeded torrent is parsed from the same bytes that were written out, so the info-hash
        // printed matches the .torrent a client will load.
        auto info = std::make_shared<lt::torrent_info>(lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
                                                       lec, lt::from_span);
        if (lec) {
            std::cerr << "tarnview-seed: " << lec.message() << "\n";
            return 1;
        }
        lt::add_torrent_params p;
        p.ti = info;
        p.save_path = path.parent_path().string();
        // The data was hashed a moment ago, so seed mode spares a second full check before the
        // torrent can serve.
        p.flags |= lt::torrent_flags::seed_mode;
        // Both flags are set by default. Clearing only auto_managed would leave the torrent paused
        // with nothing to resume it; clearing only paused would leave it to the library's queue,
        // which may pause it.
        p.flags &= ~lt::torrent_flags::auto_managed;
        p.flags &= ~lt::torrent_flags::paused;
        session.add_torrent(std::move(p), lec);
        if (lec) {
            std::cerr << "tarnview-seed: cannot seed " << file << ": " << lec.message() << "\n";
            return 1;
        }
        // The x.pe part gives the client this seed's address directly. It is needed because the
        // torrent names no tracker and DHT and local discovery are off.
        std::cout << "torrent " << torrentPath.string() << "\n"
                  << "info-hash " << Hex(info->info_hashes().v1) << "\n"
                  << "magnet " << lt::make_magnet_uri(*info) << "&x.pe=" << tnsvc::HostPort(ip, boundPort) << "\n";
    }
    // endl flushes, so a script reading this through a pipe sees the lines before the process goes
    // to sleep below.
    std::cout << "seeding on " << tnsvc::HostPort(ip, boundPort) << std::endl;

    int sig = 0;
    sigwait(&stopSignals, &sig);
    return 0;
}
