// SPDX-License-Identifier: GPL-3.0-or-later
// A libcurl transfer that its caller can stop, shared by the program's HTTP
// fetch and the torrent reader.
#pragma once

#include "curlapi.h"

namespace tarnview {

// How long a transfer at most waits on its sockets before it looks at its
// stop request again.
inline constexpr int kStopCheckMs = 50;

// Runs the prepared handle `easy` to its end through `curl`, like
// curl_easy_perform, but asks `stop()` at least every kStopCheckMs; once it
// answers true the transfer ends with CURLE_ABORTED_BY_CALLBACK. (curl's own
// progress callback may go a whole second without being called while a
// server stays silent.) `stop` is called on the calling thread.
template <typename StopFn>
CURLcode PerformUntil(const CurlApi &curl, CURL *easy, StopFn &&stop)
{
    CURLM *multi = curl.multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl.multi_add_handle(multi, easy) != CURLM_OK) {
        curl.multi_cleanup(multi);
        return CURLE_FAILED_INIT;
    }
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl.multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (CURLMsg *message = curl.multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done)
            break;
        if (running == 0) { // ended without a word: cannot happen, but never wait for nothing
            result = CURLE_RECV_ERROR;
            break;
        }
        if (stop()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl.multi_poll(multi, nullptr, 0, kStopCheckMs, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    curl.multi_remove_handle(multi, easy);
    curl.multi_cleanup(multi);
    return result;
}

} // namespace tarnview
