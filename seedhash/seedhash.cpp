// SPDX-License-Identifier: GPL-3.0-or-later
// libseedhash.so: puts a torrent's info-hash into an edit control named by
// its window handle, which may belong to another process.
#include "tnwin.h"
#include "torrentreader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The hash text of the most recent call; replaced at every call and freed
// when the library is unloaded.
char *g_lastHash = nullptr;

struct LastHashOwner {
    ~LastHashOwner()
    {
        std::free(g_lastHash);
        g_lastHash = nullptr;
    }
} g_lastHashOwner;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t ReadBTHash(int32_t handle, const char *path)
{
    const std::string source = path ? path : "";
    // Empty when the file is missing, unreadable, a folder or no torrent.
    std::string hash = source.empty() ? std::string() : seedhash::InfoHashOfSource(source);
    for (char &c : hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    std::free(g_lastHash);
    g_lastHash = static_cast<char *>(std::malloc(hash.size() + 1));
    if (g_lastHash)
        std::memcpy(g_lastHash, hash.c_str(), hash.size() + 1);

    // Select everything, then type the hash over it as one undoable edit.
    // Both are sent, so the box holds the hash when we return. A handle that
    // names nothing makes both fail quietly.
    tnw_send(handle, TNW_SETSEL, 0, -1, nullptr, 0);
    tnw_send(handle, TNW_REPLACESEL, 1, 0, g_lastHash ? g_lastHash : "", 0);
    return 0;
}
