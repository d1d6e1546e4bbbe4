// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace tnsvc {

inline constexpr char kDefaultListen[] = "127.0.0.1:47613";
inline constexpr char kBasePath[] = "/Nubix_V2";
inline constexpr char kVersionLabel[] = "V2.3";

struct ServiceConfig {
    std::string host = "127.0.0.1";
    int port = 47613;
    std::string dataDir;    // holds codes.txt, torrents/, cache/
    std::string updateFile; // served as update.txt
};

// Parses "HOST:PORT" (IPv6 hosts in brackets). False when it is not of that form.
bool ParseListen(const std::string &text, std::string &host, int &port);

// Builds the configuration from the command line and the environment
// (TARNVIEW_SERVICE_LISTEN, TARNVIEW_SERVICE_DATA, TARNVIEW_UPDATE_FILE, XDG_DATA_HOME, HOME).
// Returns false with a message in `error` for a bad command line; `helpShown` is set for --help.
bool LoadConfig(const std::vector<std::string> &args, ServiceConfig &config, std::string &error,
                bool &helpShown);

// Creates a folder and its parents, the new ones readable by the user only.
bool MakeFolders(const std::string &path);

std::string HostPort(const std::string &host, int port);

} // namespace tnsvc
