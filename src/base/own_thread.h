// SPDX-License-Identifier: MIT
// The daemon's own threads (the call watch, the scan window's checker, the
// start files' asking), which run no plug-in code.
#pragma once

#include <glib.h>

namespace durudur {

// Starts a thread that takes no signal: signals are the main thread's, so
// none is handled, or reported as a crash, on one of these.
GThread *own_thread_new(const gchar *name, GThreadFunc func, gpointer data);

} // namespace durudur
