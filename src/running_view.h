// SPDX-License-Identifier: MIT
// What a running daemon has loaded, for an administrator
// (durudur-inspect --running): a small file in its runtime directory,
// /run/durudur/durudur.running (the unit's RuntimeDirectory= makes the
// directory), rewritten whole whenever the daemon's status changes and
// removed when it ends. Without that directory nothing is written. Lines:
//   pid <the daemon's pid>
//   status <what the daemon does, as its service-manager status says>
//   plugin <path>        one a plug-in, in load order
#pragma once

#include <glib.h>
#include <sys/types.h>

namespace durudur {

// The file's path in the runtime directory dir; the caller frees it.
gchar *running_view_path(const gchar *dir);

// Rewrites the view in dir, if dir exists, at once: no reader sees half
// a file. plugins: the daemon's list (plugin_internal records), in order.
void running_view_write(const gchar *dir, pid_t pid, const gchar *status, GList *plugins);

// Removes the view in dir.
void running_view_remove(const gchar *dir);

} // namespace durudur
