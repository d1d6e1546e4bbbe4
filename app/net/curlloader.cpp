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
    bool complete = true;
#define TARNVIEW_CURL_RESOLVE(name) complete = complete && resolve(library, "curl_" #name, api.name);
    TARNVIEW_CURL_FUNCTIONS(TARNVIEW_CURL_RESOLVE)
#undef TARNVIEW_CURL_RESOLVE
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
