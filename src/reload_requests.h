// SPDX-License-Identifier: MIT
// Reloads that a process waits for. durudur-reload, the unit's ExecReload=,
// makes "reload-request.<its pid>" in the daemon's runtime directory before
// it sends SIGHUP, and ends once that name is gone. A reload pass claims the
// requests there when it begins (each renamed "reload-claimed.<pid>") and
// removes the claimed ones when it ends: so each waiting process ends once
// a pass that began after its request has returned from every plug-in.
#pragma once

#include <glib.h>

namespace durudur {

// Claims the requests waiting in dir; returns how many it claimed.
guint reload_requests_claim(const gchar *dir);

// Answers the claimed requests in dir: their processes may end.
void reload_requests_answer(const gchar *dir);

} // namespace durudur
