// SPDX-License-Identifier: MIT
// The plug-ins that ended the daemon's last runs, held out at the next
// start: the crash report (crash.h) appends a line for each to "held-out"
// in the state directory ($STATE_DIRECTORY, as the unit's StateDirectory=
// gives it), keyed by the identity of the file it was loaded from; a start
// loads every other plug-in, and that file again once it has been
// replaced or rebuilt (another identity), or once the line is gone (rm
// the file).
#pragma once

#include <glib.h>

namespace durudur {

struct held_out;

// What the last runs left in state_dir (NULL: no state directory, and
// nothing is held out or kept); a file someone else could have written is
// taken as none.
held_out *held_out_read(const gchar *state_dir);

// The file the crash report appends to; NULL without a state directory.
const gchar *held_out_path(const held_out *h);

// The identity of the file at path ("<dev>:<ino>:<size>:<mtime>"), or NULL
// when it cannot be had; and, when a run this file ended is on record, the
// line that run ended with in *why (both owned by the caller).
gchar *held_out_identity(held_out *h, const gchar *path, gchar **why);

// After the scan: keeps the lines whose file was held out again, and
// drops those of files that are gone or replaced. Frees h.
void held_out_keep(held_out *h);

} // namespace durudur
