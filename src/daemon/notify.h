// SPDX-License-Identifier: MIT
// The service manager's notification protocol (sd_notify(3)): each message is
// one datagram of "NAME=value" lines sent to the socket that NOTIFY_SOCKET
// names. Written out here rather than linked from libsystemd, which would
// bring six compression and crypto libraries into the daemon for one call.
#pragma once

#include <glib.h>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace durudur {

// The socket is non-blocking: a receiver that does not read never holds up
// the main loop. What it has no room for waits in `pending`, in order, and
// goes out from a watch on the default main context as soon as it reads
// again. Nothing that carries state (READY=1, RELOADING=1, STOPPING=1 and
// the like) is ever dropped or sent out of order; a keep-alive ping or a
// bare status text says nothing a later one does not say better, so only
// the latest of each waits, and a reload still waiting to be told whole
// gives way to the next. A receiver at a path that is gone (one that bound
// a new socket there, say) is connected to anew and the message sent
// again, once; an abstract name, which anyone may bind once it is free, is
// never connected to anew.
struct notifier {
    int fd = -1;                   // connected socket; -1: none at the moment
    sockaddr_un address = {};      // where to connect to, anew if need be
    socklen_t address_length = 0;  // 0: nothing to send to
    bool with_credentials = false; // real and effective ids differ
    bool reconnect = false;        // a path: a receiver gone may be connected to anew
    GQueue pending = G_QUEUE_INIT; // messages not sent yet, oldest first, owned
    guint watch = 0;               // source that sends them once the socket is writable
};

// Opens a socket connected to the address in notify_socket (the value of
// NOTIFY_SOCKET: a path, or '@' and an abstract name), or leaves n without
// one when it is NULL or malformed. When nothing listens there yet, every
// message tries to connect again.
void notifier_open(notifier *n, const char *notify_socket);
// Sends one message as one datagram, after every message still pending.
// Failures are ignored: with no service manager listening there is nobody
// to tell.
void notifier_send(notifier *n, const char *message);
// Sends one message now, if the receiver has room, connecting anew to a
// receiver that is gone, as notifier_send does; but never queues it: for a
// status that the next one replaces, sent by a thread with no main loop.
// Nothing may be pending on n.
void notifier_send_latest(notifier *n, const char *message);
// Sends what is pending, waiting two seconds at most for the receiver to
// take it, then drops the rest.
void notifier_close(notifier *n);

// The keep-alive interval the service manager asks of process pid, from the
// values of WATCHDOG_USEC and WATCHDOG_PID (either may be NULL); 0 when it
// asks for none.
guint64 watchdog_usec(const char *usec, const char *watchdog_pid, pid_t pid);

// Decimal digits of value, without the printf family.
void append_decimal(GString *out, guint64 value);

} // namespace durudur
