// SPDX-License-Identifier: GPL-3.0-or-later
// Placeholder so the tree configures; the real layer replaces this file.
#include "tnwin.h"
extern "C" {
tnw_handle tnw_register(const char *, tnw_handle, const tnw_handlers *, void *) { return 0; }
void tnw_unregister(tnw_handle) {}
int tnw_send(tnw_handle, uint32_t, int32_t, int32_t, const char *, int) { return TNW_NOT_FOUND; }
int tnw_post(tnw_handle, uint32_t, int32_t, int32_t, const char *) { return TNW_NOT_FOUND; }
tnw_handle tnw_find_child(tnw_handle, const char *) { return 0; }
int tnw_show(tnw_handle, int32_t) { return TNW_NOT_FOUND; }
int tnw_listen_fd(void) { return -1; }
void tnw_dispatch(void) {}
}
