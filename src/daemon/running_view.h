// SPDX-License-Identifier: MIT
// What a running daemon has loaded, for an administrator
// (durudur-inspect --running): a small file in its runtime directory,
// /run/durudur/durudur.running (the unit's RuntimeDirectory= makes the
// directory), rewritten whole whenever the daemon's status changes and
// removed when it ends. Without that directory nothing is written. Lines:
//   pid <the daemon's pid>
//   version <the daemon's version>
//   status <what the daemon does, as its service-manager status says>
//   plugin <path>        one a plug-in, in load order
//   refused <path>\t<reason>   one an entry (or the directory) that was
//                        refused or failed to load, in the order met
// Paths and reasons are shown as the daemon's lines show them: no control
// byte, so neither a tab nor a newline, is ever written as itself.
#pragma once

#include <glib.h>
#include <sys/types.h>

namespace durudur {

// The file's path in the runtime directory dir; the caller frees it.
gchar *running_view_path(const gchar *dir);

// What was not loaded: the shown path and the reason, as the warning said.
struct not_loaded {
    gchar *path;
    gchar *reason;
};

// Rewrites the view in dir, if dir exists, at once: no reader sees half
// a file. plugins: the daemon's list (plugin_internal records), in order;
// refused: of not_loaded, in the order met (may be NULL).
void running_view_write(const gchar *dir, pid_t pid, const gchar *version, const gchar *status,
                        GList *plugins, const GPtrArray *refused);

// Removes the view in dir.
void running_view_remove(const gchar *dir);

} // namespace durudur
