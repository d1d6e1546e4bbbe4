// SPDX-License-Identifier: GPL-3.0-or-later
#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>

namespace tnsvc {

namespace {

std::string Env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

constexpr char kUsage[] =
    "Usage: tarnview-service [--listen HOST:PORT] [--data DIR]\n"
    "  --listen HOST:PORT  address to serve on (default $TARNVIEW_SERVICE_LISTEN or 127.0.0.1:47613)\n"
    "  --data DIR          data folder (default $TARNVIEW_SERVICE_DATA or\n"
    "                      $XDG_DATA_HOME/tarnview/service)\n";

} // namespace

bool ParseListen(const std::string &text, std::string &host, int &port)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return false;
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string::npos) {
        return false;
    }
    const std::string p = text.substr(colon + 1);
    int value = -1;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535)
        return false;
    host = h;
    port = value;
    return true;
}

std::string HostPort(const std::string &host, int port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool MakeFolders(const std::string &path)
{
    if (path.empty())
        return false;
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/')
            continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LoadConfig(const std::vector<std::string> &args, ServiceConfig &config, std::string &error,
                bool &helpShown)
{
    helpShown = false;
    std::string listen = Env("TARNVIEW_SERVICE_LISTEN");
    if (listen.empty())
        listen = kDefaultListen;
    std::string data = Env("TARNVIEW_SERVICE_DATA");

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](const std::string &name, std::string &target) {
            if (a == name) {
                if (i + 1 >= args.size()) {
                    error = name + " needs a value";
                    return false;
                }
                target = args[++i];
                return true;
            }
            target = a.substr(name.size() + 1);
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            helpShown = true;
            return true;
        } else if (a == "--listen" || a.rfind("--listen=", 0) == 0) {
            if (!value("--listen", listen))
                return false;
        } else if (a == "--data" || a.rfind("--data=", 0) == 0) {
            if (!value("--data", data))
                return false;
        } else {
            error = "unknown argument: " + a + "\n" + kUsage;
            return false;
        }
    }

    if (!ParseListen(listen, config.host, config.port)) {
        error = "not a HOST:PORT address: " + listen;
        return false;
    }
    if (data.empty()) {
        std::string base = Env("XDG_DATA_HOME");
        if (base.empty() || base.front() != '/') {
            const std::string home = Env("HOME");
            if (home.empty()) {
                error = "no data folder: set --data, TARNVIEW_SERVICE_DATA or HOME";
                return false;
            }
            base = home + "/.local/share";
        }
        data = base + "/tarnview/service";
    }
    while (data.size() > 1 && data.back() == '/')
        data.pop_back();
    config.dataDir = data;
    config.updateFile = Env("TARNVIEW_UPDATE_FILE");
    if (config.updateFile.empty())
        config.updateFile = data + "/update.txt";
    return true;
}

} // namespace tnsvc
