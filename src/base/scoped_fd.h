// SPDX-License-Identifier: MIT
// A descriptor that closes itself when it goes out of scope, with GLib's
// cleanup attributes:  g_auto(scoped_fd) fd = open(...);
// g_steal_fd(&fd) hands it on, leaving -1 behind.
#pragma once

#include <glib.h>

#include <unistd.h>

typedef int scoped_fd;
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(scoped_fd, close, -1)
