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

struct notifier {
    int fd = -1; // -1: nothing to send to
    sockaddr_un address{};
    socklen_t address_length = 0;
    bool with_credentials = false; // real and effective ids differ
};

// Opens a socket for the address in notify_socket (the value of NOTIFY_SOCKET:
// a path, or '@' and an abstract name), or leaves n without one when it is
// NULL, malformed or no socket can be made.
void notifier_open(notifier *n, const char *notify_socket);
// Sends one message as one datagram. Failures are ignored: with no service
// manager listening there is nobody to tell.
void notifier_send(const notifier *n, const char *message);
void notifier_close(notifier *n);

// The keep-alive interval the service manager asks of process pid, from the
// values of WATCHDOG_USEC and WATCHDOG_PID (either may be NULL); 0 when it
// asks for none.
guint64 watchdog_usec(const char *usec, const char *watchdog_pid, pid_t pid);

// Decimal digits of value, without the printf family.
void append_decimal(GString *out, guint64 value);

} // namespace durudur
