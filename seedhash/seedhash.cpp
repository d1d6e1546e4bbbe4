// SPDX-License-Identifier: GPL-3.0-or-later
// libseedhash.so: puts a torrent's info-hash into an edit control named by
// its window handle, which may belong to another process.
#include "seedhash.h"
#include "tnwin.h"
#include "torrentreader.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The hash text of the most recent ReadBTHash call; replaced at every call
// and freed when the library is unloaded.
char *g_lastHash = nullptr;

struct LastHashOwner {
    ~LastHashOwner()
    {
        std::free(g_lastHash);
        g_lastHash = nullptr;
    }
} g_lastHashOwner;

// The info-hash of the torrent at `path` in upper case; empty when the file
// is missing, unreadable, a folder, no torrent, or its download was stopped.
// `bytes`, when given, receives the torrent as it was read.
std::string upperHashOf(const char *path, const seedhash::StopRequest &stop, std::string *bytes = nullptr)
{
    const std::string source = path ? path : "";
    std::string read;
    std::string hash;
    if (!source.empty() && seedhash::ReadSource(source, read, nullptr, stop))
        hash = seedhash::InfoHashOf(read);
    for (char &c : hash)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (bytes && !hash.empty())
        *bytes = std::move(read);
    return hash;
}

// The reads on a worker thread: the hash into `hash`, the bytes to `take`.
int32_t readInto(const char *path, char *hash, int32_t size, void (*take)(void *, const char *, int64_t),
                 void *takeCtx, int32_t (*stop)(void *), void *ctx)
{
    if (!hash || size < SEEDHASH_TEXT_SIZE)
        return SEEDHASH_BAD_ARGUMENTS;
    // A true answer always ends the download it was asked for.
    bool stopped = false;
    std::string bytes;
    const std::string text = upperHashOf(
        path, [stop, ctx, &stopped] { return stopped = stop && stop(ctx) != 0; }, take ? &bytes : nullptr);
    std::memcpy(hash, text.c_str(), text.size() + 1);
    if (take && !text.empty())
        take(takeCtx, bytes.data(), static_cast<int64_t>(bytes.size()));
    return stopped ? SEEDHASH_STOPPED : SEEDHASH_READ;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t ReadBTHash(int32_t handle, const char *path)
{
    const std::string hash = upperHashOf(path, {});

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

extern "C" __attribute__((visibility("default"))) int32_t ReadBTHashText(const char *path, char *hash, int32_t size,
                                                                        int32_t (*stop)(void *ctx), void *ctx)
{
    return readInto(path, hash, size, nullptr, nullptr, stop, ctx);
}

extern "C" __attribute__((visibility("default"))) int32_t ReadBTTorrent(const char *path, char *hash, int32_t size,
                                                                       void (*take)(void *, const char *, int64_t),
                                                                       void *takeCtx, int32_t (*stop)(void *ctx),
                                                                       void *ctx)
{
    return readInto(path, hash, size, take, takeCtx, stop, ctx);
}
