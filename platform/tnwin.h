// SPDX-License-Identifier: GPL-3.0-or-later
// tnwin: window handles and the few window messages Tarnview needs, within one
// process and across processes of the same user. Plain C ABI, no Qt.
//
// A handle is pid * 256 + index (index 1..255 within the owning process).
// Every process that registers a control serves a Unix-domain socket in a
// folder private to the user: "tarnview-wm" in $XDG_RUNTIME_DIR, or, when
// that is unset or not a folder of ours closed to others, "tarnview-wm-<uid>"
// in $TMPDIR (else /tmp). Both processes must see the same two variables.
// The owner's event loop calls tnw_dispatch() when tnw_listen_fd() becomes
// readable, so handlers always run on its UI thread.
#ifndef TARNVIEW_TNWIN_H
#define TARNVIEW_TNWIN_H

#include <stdint.h>

#if defined(TNWIN_BUILDING)
#define TNWIN_API __attribute__((visibility("default")))
#else
#define TNWIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tnw_handle;

/* Message numbers (values as the classic window messages). */
enum {
    TNW_SETSEL = 0x00B1,     /* wparam = start, lparam = end; 0 and -1 select all */
    TNW_REPLACESEL = 0x00C2, /* wparam = can-undo flag, text = UTF-8 replacement */
    TNW_CLICK = 0x00F5,      /* press the button (ignored while it is disabled) */
    TNW_SHOW = 0x0018        /* wparam = show command; 5 = make visible, do not restore */
};

enum { TNW_SW_SHOW = 5 };

/* Largest message carried between processes (header and text), in bytes. A
   longer REPLACESEL text to another process fails with TNW_ERROR. */
enum { TNW_MAX_MESSAGE = 65536 };

/* Results of tnw_send / tnw_post / tnw_show. */
enum {
    TNW_OK = 0,
    TNW_NOT_FOUND = -1, /* no such process, no such control, or refused */
    TNW_TIMEOUT = -2,   /* the owner did not answer in time */
    TNW_ERROR = -3      /* bad arguments or a local failure */
};

/* What a registered control does with a message. Any member may be null:
   the message is then accepted and ignored. `ctx` is the register call's ctx. */
typedef struct tnw_handlers {
    void (*set_sel)(void *ctx, int32_t start, int32_t end);
    void (*replace_sel)(void *ctx, int32_t can_undo, const char *utf8_text);
    void (*click)(void *ctx);
    void (*show)(void *ctx, int32_t command);
} tnw_handlers;

/* Registers a control of this process. `class_name` is copied (1..63 bytes);
   `parent` is 0 for a top-level window or a live handle of this process.
   `handlers` is copied; it may be null (every message is then ignored).
   Returns the new handle, or 0 when the arguments are bad or the table is
   full. The first control opens this process's socket; when that fails the
   control still works within the process and tnw_listen_error() says why
   other processes cannot reach it (each later register tries again). */
TNWIN_API tnw_handle tnw_register(const char *class_name, tnw_handle parent,
                                  const tnw_handlers *handlers, void *ctx);

/* Forgets a control of this process; messages to it then find nothing. */
TNWIN_API void tnw_unregister(tnw_handle handle);

/* Delivers a message and waits until the owner's UI thread handled it, for at
   most timeout_ms (a value <= 0 means the default, 2000 ms). To a handle of
   this process the handler runs at once on the calling thread. `text` is used
   by TNW_REPLACESEL only and may be null (empty text). */
TNWIN_API int tnw_send(tnw_handle handle, uint32_t msg, int32_t wparam,
                       int32_t lparam, const char *text, int timeout_ms);

/* Queues a message for the owner and returns at once; the handler runs later
   on the owner's UI thread (also within this process: it travels through the
   own socket and is handled by the next tnw_dispatch()). TNW_OK means the
   message was handed to the owner's socket; a control that is gone by then
   drops it silently. */
TNWIN_API int tnw_post(tnw_handle handle, uint32_t msg, int32_t wparam,
                       int32_t lparam, const char *text);

/* The first direct child of `parent` whose class is `class_name`, or 0. */
TNWIN_API tnw_handle tnw_find_child(tnw_handle parent, const char *class_name);

/* Shorthand for a synchronous TNW_SHOW with the given command. */
TNWIN_API int tnw_show(tnw_handle handle, int32_t command);

/* The descriptor the owner watches for reading, -1 while its socket is not
   served (nothing registered, or tnw_listen_error() says why). When it is
   readable the owner calls tnw_dispatch(). */
TNWIN_API int tnw_listen_fd(void);

/* Does the socket's pending work and returns; it never waits. Requests that
   have fully arrived are handled (their handlers run on the calling
   thread); peers still sending are kept, at most a few dozen and for about
   a second, the oldest dropped first, so idle or slow peers cost next to
   nothing and never hold up a real message. A big burst is served over
   several calls: the descriptor stays readable until all is done. */
TNWIN_API void tnw_dispatch(void);

/* Why other processes cannot reach this process's controls. */
enum {
    TNW_LISTEN_OK = 0,            /* the socket is served, or nothing registered yet */
    TNW_LISTEN_UNSAFE_FOLDER = 1, /* the socket folder is not private to this user:
                                     another user's, a symbolic link or a file in its
                                     place, or in a parent others may write to. Nothing
                                     is done there; it has to be removed by hand. */
    TNW_LISTEN_FAILED = 2         /* the system refused to make the folder or the
                                     socket (read-only, no space, too many files, ...) */
};

/* The state of the last attempt to serve this process's socket, as a
   TNW_LISTEN_ code. When `text` is not null and `size` > 0 it receives a
   one-line English explanation that names the folder and what to do
   (zero-terminated, cut to fit `size` bytes), or an empty text when all is
   well. Meant to be shown to the user once the main window is registered,
   since with an error a second start cannot hand its file to this window:
       char why[512];
       if (tnw_listen_error(why, sizeof why) != TNW_LISTEN_OK)
           ... tell the user `why` ...
   The code tells the kind of fault apart for a caption of the program's
   own. */
TNWIN_API int tnw_listen_error(char *text, int size);

/* Called with the descriptor to watch (tnw_listen_fd) right after the socket
   is opened, and with -1 right before it is closed (when the last control is
   unregistered), so the owner's event loop can watch the right descriptor.
   One callback per process; null removes it. */
typedef void (*tnw_listen_callback)(void *ctx, int fd);
TNWIN_API void tnw_set_listen_callback(tnw_listen_callback callback, void *ctx);

/* Writes the socket path of process `pid` (zero-terminated) into buf.
   Returns 0, or -1 when no private socket folder exists or buf is too
   small. Meant for diagnostics and tests. */
TNWIN_API int tnw_socket_path(int32_t pid, char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
