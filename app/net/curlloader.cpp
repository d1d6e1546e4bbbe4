// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/curlloader.h"

#include "base/logging.h"

#include <dlfcn.h>

namespace tarnview {
namespace {

// The library's file name carries its ABI version; libcurl has kept 4 since 2006.
constexpr char kLibrary[] = "libcurl.so.4";

template <typename Fn>
bool resolve(void *library, const char *name, Fn &slot)
{
    slot = reinterpret_cast<Fn>(::dlsym(library, name));
    return slot != nullptr;
}

const CurlApi *load()
{
    // Local: its names stay out of the program's global symbol scope.
    void *library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        qCWarning(lcNet) << "libcurl could not be loaded:" << ::dlerror();
        return nullptr;
    }
    static CurlApi api{};
    const bool complete = resolve(library, "curl_global_init", api.global_init)
        && resolve(library, "curl_easy_init", api.easy_init) && resolve(library, "curl_easy_setopt", api.easy_setopt)
        && resolve(library, "curl_easy_getinfo", api.easy_getinfo)
        && resolve(library, "curl_easy_pause", api.easy_pause)
        && resolve(library, "curl_easy_strerror", api.easy_strerror)
        && resolve(library, "curl_easy_cleanup", api.easy_cleanup)
        && resolve(library, "curl_slist_append", api.slist_append)
        && resolve(library, "curl_slist_free_all", api.slist_free_all)
        && resolve(library, "curl_multi_init", api.multi_init)
        && resolve(library, "curl_multi_add_handle", api.multi_add_handle)
        && resolve(library, "curl_multi_remove_handle", api.multi_remove_handle)
        && resolve(library, "curl_multi_perform", api.multi_perform)
        && resolve(library, "curl_multi_poll", api.multi_poll)
        && resolve(library, "curl_multi_info_read", api.multi_info_read)
        && resolve(library, "curl_multi_cleanup", api.multi_cleanup);
    if (!complete) {
        qCWarning(lcNet) << kLibrary << "lacks a function the program needs";
        return nullptr;
    }
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        qCWarning(lcNet) << "libcurl could not be set up";
        return nullptr;
    }
    return &api;
}

} // namespace

const CurlApi *LoadedCurl()
{
    // Function-local static: loaded once, the first caller's thread doing it
    // while any other waits.
    static const CurlApi *const api = load();
    return api;
}

} // namespace tarnview
