// SPDX-License-Identifier: MIT
// The sink's wording of a journal priority, shared with its unit tests.
#pragma once

#include <glib.h>

namespace qvlog {

// The syslog priority prefix ("<4>" and so on) of a GLib log level: the
// priorities GLib itself gives these levels in the journal; the user-defined
// levels (the daemon's fatal start-up failure) are errors.
const char *priority_prefix(GLogLevelFlags log_level);

} // namespace qvlog
