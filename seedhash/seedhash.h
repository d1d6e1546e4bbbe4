// SPDX-License-Identifier: GPL-3.0-or-later
// The exports of libseedhash.so. ReadBTHash is the library's public face;
// ReadBTHashText and ReadBTTorrent are Tarnview's own ways in, for reads on a
// worker thread.
#ifndef TARNVIEW_SEEDHASH_H
#define TARNVIEW_SEEDHASH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the whole text of the edit control `handle` (of any process of
   this user) with the info-hash of the torrent at `path` (a path, file:// or
   http(s):// address, UTF-8; null is an empty path) in upper-case hex, as
   one undoable edit; an empty text when the torrent cannot be read. Both
   messages are sent: the control holds the text when this returns. The
   result carries no information. Not for overlapping calls. */
int32_t ReadBTHash(int32_t handle, const char *path);

enum {
    SEEDHASH_TEXT_SIZE = 41,    /* 40 hex digits and a NUL */
    SEEDHASH_READ = 0,          /* `hash` holds the hash, or is empty when unreadable */
    SEEDHASH_STOPPED = 1,       /* `stop` ended a download; `hash` is empty */
    SEEDHASH_BAD_ARGUMENTS = -1 /* no buffer, or one under SEEDHASH_TEXT_SIZE bytes */
};

/* Reads the torrent at `path` as ReadBTHash does, but writes the upper-case
   hash (or an empty text) into `hash`, `size` bytes long, instead of into a
   control. `stop`, when not null, is asked with `ctx` several times a second
   while an http(s) download runs; a non-zero answer ends it within a tenth
   of a second. Calls may overlap each other and ReadBTHash. */
int32_t ReadBTHashText(const char *path, char *hash, int32_t size, int32_t (*stop)(void *ctx), void *ctx);

/* ReadBTHashText that also hands back the torrent itself: when the torrent
   could be read (`hash` not empty), `take`, when not null, is called once
   with `takeCtx` and the file's bytes exactly as they were read, before this
   returns. The bytes belong to the library and are valid only during that
   call. The program hands them to its service, which then needs nothing of
   the swarm to list the files. */
int32_t ReadBTTorrent(const char *path, char *hash, int32_t size, void (*take)(void *takeCtx, const char *bytes,
                                                                                 int64_t length),
                      void *takeCtx, int32_t (*stop)(void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif

#endif
