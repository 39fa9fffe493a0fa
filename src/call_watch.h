// SPDX-License-Identifier: MIT
// What the service manager's status says while a call into a plug-in takes
// long. A thread of the daemon's own, which runs no plug-in code and needs
// no main loop, sees a call that has lasted a second and says so ("Plugin
// /usr/lib/ombrel/slow.so has been busy in start for 3 s"), once a second,
// until the call returns; the main thread then puts its own status back.
// The main thread pays two atomic additions a call; the thread sleeps until
// a call begins, and is put back to sleep when the main thread goes idle,
// so an idle daemon is never woken.
#pragma once

#include "host.h"

namespace durudur {

// Opens a socket of the thread's own to the one NOTIFY_SOCKET names; the
// thread starts with the first call into a plug-in. Without a socket there
// is nobody to tell, and nothing starts. After a
// long call the main thread calls `restore`, which sends the status it
// last set.
void call_watch_start(const char *notify_socket, void (*restore)());

// The host's calling and called hooks (data unused).
void call_watch_calling(void *data, const plugin_internal *plugin, const call_site &site);
void call_watch_called(void *data, const plugin_internal *plugin, const call_site &site,
                       gint64 usec);

// The main thread is about to wait (its main loop, the readiness wait),
// having made its calls: the thread goes back to sleep now, rather than at
// the end of the second it is timing. One wake-up a pass, none a call.
void call_watch_idle(void *data = nullptr);

} // namespace durudur
