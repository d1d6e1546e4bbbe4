// SPDX-License-Identifier: GPL-3.0-or-later
// The libcurl functions the transfers call, as a table: the program loads
// libcurl when it first needs it (net/curlloader.h), the torrent reader links
// it (LinkedCurlApi).
#pragma once

#include <curl/curl.h>

// Each function once, by its name without the "curl_" prefix.
#define TARNVIEW_CURL_FUNCTIONS(X)                                                                            \
    X(global_init) X(easy_init) X(easy_setopt) X(easy_getinfo) X(easy_pause) X(easy_strerror) X(easy_cleanup) \
    X(slist_append) X(slist_free_all) X(multi_init) X(multi_add_handle) X(multi_remove_handle)               \
    X(multi_perform) X(multi_poll) X(multi_info_read) X(multi_cleanup)

namespace tarnview {

struct CurlApi {
#define TARNVIEW_CURL_SLOT(name) decltype(&curl_##name) name;
    TARNVIEW_CURL_FUNCTIONS(TARNVIEW_CURL_SLOT)
#undef TARNVIEW_CURL_SLOT
};

// The table of a binary that links libcurl.
inline const CurlApi &LinkedCurlApi()
{
#define TARNVIEW_CURL_LINKED(name) &curl_##name,
    static const CurlApi api{TARNVIEW_CURL_FUNCTIONS(TARNVIEW_CURL_LINKED)};
#undef TARNVIEW_CURL_LINKED
    return api;
}

} // namespace tarnview
