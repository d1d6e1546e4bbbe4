// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "curlapi.h"

namespace tarnview {

// libcurl, loaded and set up (curl_global_init) the first time a transfer
// needs it, and kept until the program ends; null when it cannot be loaded.
// The program does not link it: with its TLS, SSH, LDAP and Kerberos
// libraries it is a score of libraries that every start would map and
// relocate, and search through for every symbol looked up later, all before
// the first page could load. Its first use at start, the update check, runs
// on a worker thread. Safe to call from any thread.
const CurlApi *LoadedCurl();

} // namespace tarnview
