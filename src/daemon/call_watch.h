// SPDX-License-Identifier: MIT
// What the service manager's status says while a call into a plug-in takes
// long. A thread of the daemon's own, which runs no plug-in code and needs
// no main loop, sees a call that has lasted a second and says so ("Plugin
// /usr/lib/ombrel/slow.so has been busy in start for 3 s"), once a second,
// until the call returns; the main thread then puts its own status back.
// The main thread pays two atomic additions and a clock reading a call, and
// sets a timer for the first call after it went idle; the thread sleeps on
// that timer, which the main thread stops when it goes idle again: calls
// that return within a second, and an idle daemon, never wake it.
#pragma once

#include "host.h"

namespace durudur {

// Opens a socket of the thread's own to the one NOTIFY_SOCKET names, and
// its timer; the thread starts with the first call into a plug-in. Without a socket there
// is nobody to tell, and nothing starts. After a
// long call the main thread calls `restore`, which sends the status it
// last set.
void call_watch_start(const char *notify_socket, void (*restore)());

// The host's calling and called hooks (data unused).
void call_watch_calling(void *data, const plugin_internal *plugin, const call_site &site);
void call_watch_called(void *data, const plugin_internal *plugin, const call_site &site,
                       gint64 usec);

// The main thread is about to wait (its main loop, the readiness wait),
// having made its calls: the timer is stopped, so the thread is not woken
// at the end of the second it was set for. No wake-up a pass, none a call.
// Inside a call (a pass that a plug-in's callback dispatched) nothing
// changes: that call is still timed.
void call_watch_idle(void *data = nullptr);

} // namespace durudur
