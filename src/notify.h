// SPDX-License-Identifier: MIT
// The service manager's notification protocol (sd_notify(3)): each message is
// one datagram of "NAME=value" lines sent to the socket that NOTIFY_SOCKET
// names. Written out here rather than linked from libsystemd, which would
// bring six compression and crypto libraries into the daemon for one call.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace durudur {

// The socket is non-blocking: a receiver that does not read never holds up
// the main loop. What it has no room for waits in `pending`, in order, and
// goes out from a watch on the default main context as soon as it reads
// again; of more than NOTIFIER_MAX_PENDING waiting messages the oldest are
// dropped, so that a reader that catches up learns the latest state.
struct notifier {
    int fd = -1;                   // connected socket; -1: nothing to send to
    bool with_credentials = false; // real and effective ids differ
    GQueue pending = G_QUEUE_INIT; // messages not sent yet, oldest first, owned
    guint watch = 0;               // source that sends them once the socket is writable
};
constexpr guint NOTIFIER_MAX_PENDING = 64;

// Opens a socket connected to the address in notify_socket (the value of
// NOTIFY_SOCKET: a path, or '@' and an abstract name), or leaves n without
// one when it is NULL, malformed or nothing listens there.
void notifier_open(notifier *n, const char *notify_socket);
// Sends one message as one datagram, after every message still pending.
// Failures are ignored: with no service manager listening there is nobody
// to tell.
void notifier_send(notifier *n, const char *message);
// Tries once more, without waiting, to send what is pending, then drops it.
void notifier_close(notifier *n);

// The keep-alive interval the service manager asks of process pid, from the
// values of WATCHDOG_USEC and WATCHDOG_PID (either may be NULL); 0 when it
// asks for none.
guint64 watchdog_usec(const char *usec, const char *watchdog_pid, pid_t pid);

// Decimal digits of value, without the printf family.
void append_decimal(GString *out, guint64 value);

} // namespace durudur
