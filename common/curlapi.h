// SPDX-License-Identifier: GPL-3.0-or-later
// The libcurl functions the transfers call, as a table: the program loads
// libcurl when it first needs it (net/curlloader.h), the torrent reader links
// it (LinkedCurlApi).
#pragma once

#include <curl/curl.h>

namespace tarnview {

struct CurlApi {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_pause) easy_pause;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_multi_init) multi_init;
    decltype(&curl_multi_add_handle) multi_add_handle;
    decltype(&curl_multi_remove_handle) multi_remove_handle;
    decltype(&curl_multi_perform) multi_perform;
    decltype(&curl_multi_poll) multi_poll;
    decltype(&curl_multi_info_read) multi_info_read;
    decltype(&curl_multi_cleanup) multi_cleanup;
};

// The table of a binary that links libcurl.
inline const CurlApi &LinkedCurlApi()
{
    static const CurlApi api{&curl_global_init,    &curl_easy_init,        &curl_easy_setopt,
                             &curl_easy_getinfo,   &curl_easy_pause,       &curl_easy_strerror,
                             &curl_easy_cleanup,   &curl_slist_append,     &curl_slist_free_all,
                             &curl_multi_init,     &curl_multi_add_handle, &curl_multi_remove_handle,
                             &curl_multi_perform,  &curl_multi_poll,       &curl_multi_info_read,
                             &curl_multi_cleanup};
    return api;
}

} // namespace tarnview
