// SPDX-License-Identifier: MIT
// How names and loader messages are shown in log lines, notifications and
// records.
#pragma once

#include <glib.h>

namespace durudur {

// A copy of text that shows what it holds and nothing else: every control
// byte (below 0x20, and 0x7f), every byte of invalid UTF-8, the bytes of a
// C1 control (U+0080 to U+009F), of a Unicode format character (category
// Cf: the bidirectional controls such as U+202E, zero-width characters such
// as U+200B) and of a line or paragraph separator (U+2028, U+2029), and the
// backslash itself, are written as "\xNN". So a file name or a loader
// message can neither start a log line of its own, nor a new field of a
// notification, nor drive a terminal, nor display as another name, and two
// different texts are never shown alike; the journal and the service
// manager get the UTF-8 they expect. Other text is copied unchanged. Free
// with g_free.
gchar *printable(const gchar *text);

// Appends one line of a log message (length bytes, no newline in them) to
// out, escaped as printable() escapes, but for the backslash and the tab:
// every stored line is then valid UTF-8 without a control byte, and the
// daemon's own lines, whose names are printable already, stay as they are.
void append_log_text(GString *out, const gchar *text, gsize length);

} // namespace durudur
