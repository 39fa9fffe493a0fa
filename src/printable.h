// SPDX-License-Identifier: MIT
// How names and loader messages are shown in log lines, notifications and
// records.
#pragma once

#include <glib.h>

namespace durudur {

// A copy of text that is valid UTF-8 without control characters: every
// control byte (below 0x20, and 0x7f), every byte of invalid UTF-8 and both
// bytes of a C1 control (U+0080 to U+009F) are written as "\xNN". So a file
// name or a loader message can neither start a log line of its own, nor a new
// field of a notification, nor drive a terminal, and the journal and the
// service manager get the UTF-8 they expect. Other text is copied unchanged.
// Free with g_free.
gchar *printable(const gchar *text);

} // namespace durudur
