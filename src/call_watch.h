// SPDX-License-Identifier: MIT
// What the service manager's status says while a call into a plug-in takes
// long: a thread of the daemon's own, which runs no plug-in code and needs
// no main loop, sees a call that has lasted a second and says so ("Plugin
// /usr/lib/ombrel/slow.so has been in start for 3 s"), once a second, until
// it returns; then the status the main thread last set comes back. The main
// thread pays two atomic additions a call; the thread sleeps until a call
// begins, and is put back to sleep when the main loop goes idle, so an
// idle daemon is never woken.
#pragma once

#include "host.h"

namespace durudur {

// Starts the thread, sending to the socket NOTIFY_SOCKET names; without
// one there is nobody to tell, and nothing starts.
void call_watch_start(const char *notify_socket);

// The main thread's status text ("STATUS=..."), to come back to after a
// long call.
void call_watch_status(const char *status);

// The main thread is about to wait in its main loop, having made its calls
// (start-up or a reload pass is over): the thread goes back to sleep now,
// rather than at the end of the second it is timing. One wake-up a pass,
// none a call.
void call_watch_idle();

// The host's calling and called hooks (data unused).
void call_watch_calling(void *data, const plugin_internal *plugin, const call_site &site);
void call_watch_called(void *data, const plugin_internal *plugin, const call_site &site,
                       gint64 usec);

} // namespace durudur
