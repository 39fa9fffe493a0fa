// SPDX-License-Identifier: MIT
// The host's side of the loader's audit module (audit/audit.c): whether it
// is active, the user it judges for, and what it kept the loader from.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace durudur {

// Why no plug-in may be loaded in this process: the audit module that
// judges every file the loader opens is not active (missing, not loadable,
// another build's). NULL when it is.
gchar *audit_reason();

// From now on the module judges what the loader opens: called before the
// first plug-in is loaded. (What the loader opened for the program itself
// at exec, LD_PRELOAD among it, is the starter's choice, as the program is.)
void audit_arm();

// The start is over: from now on the module walks every way from the root
// again, keeping no directory it found during the start.
void audit_start_over();

// The user whose daemon the module judges for (durudur-inspect --as-root).
void audit_judge_as(uid_t uid);

// Between these two calls, on this thread, the module lets the loader open
// path (a file the host judged itself) without judging it again.
// audit_open_begin returns a mark for audit_refusals_since.
guint64 audit_open_begin(const gchar *path);
void audit_open_end();

// What the module kept the loader from on this thread since mark, worded
// to follow the loader's own error (it begins with AUDIT_KEPT_FROM); NULL
// when it kept it from nothing. The host puts it after the loader's error,
// following "; ".
gchar *audit_refusals_since(guint64 mark);
inline constexpr char AUDIT_KEPT_FROM[] = "the daemon kept the loader from ";

// Why the module is ending the process (an object the loader mapped
// without asking it first, which it refuses), worded whole and escaped;
// NULL when it is not. Async-signal-safe: the crash report reads it.
const char *audit_fatal();

// How many refusals the module has made in this process so far.
guint64 audit_refusal_count();
// Refusal n (from 0), worded as audit_refusals_since words one, and whether
// it came on this thread; NULL once the module's ring no longer holds it.
gchar *audit_refusal(guint64 n, bool *this_thread);

} // namespace durudur
