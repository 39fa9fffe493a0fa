// SPDX-License-Identifier: MIT
// The daemon's side of the reloads that a process waits for
// (reload_protocol.h says how the two meet).
#pragma once

#include <glib.h>

namespace durudur {

// Claims the requests waiting in dir; returns how many it claimed.
guint reload_requests_claim(const gchar *dir);

// Answers the claimed requests in dir: their processes may end.
void reload_requests_answer(const gchar *dir);

} // namespace durudur
