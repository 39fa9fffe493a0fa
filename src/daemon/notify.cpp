// SPDX-License-Identifier: MIT
#include "notify.h"

#include <glib-unix.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <cstddef>
#include <cstring>

namespace durudur {

namespace {

// Connects n's socket to its address anew; false when nobody listens there.
bool connect_anew(notifier *n)
{
    if (n->watch != 0) {
        g_source_remove(n->watch); // it watched the old socket
        n->watch = 0;
    }
    if (n->fd >= 0)
        close(n->fd);
    // Connected: each datagram then costs no address lookup, and the
    // socket polls writable exactly when the receiver has room again.
    n->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (n->fd >= 0 &&
        connect(n->fd, reinterpret_cast<sockaddr *>(&n->address), n->address_length) != 0) {
        close(n->fd);
        n->fd = -1;
    }
    return n->fd >= 0;
}

} // namespace

void notifier_open(notifier *n, const char *notify_socket)
{
    *n = notifier{};
    size_t length = notify_socket != nullptr ? strlen(notify_socket) : 0;
    if (length < 2 || length >= sizeof n->address.sun_path ||
        (notify_socket[0] != '/' && notify_socket[0] != '@'))
        return;
    n->address.sun_family = AF_UNIX;
    memcpy(n->address.sun_path, notify_socket, length);
    // A path is counted with its terminating NUL; an abstract name starts
    // with a NUL byte and is counted without one.
    if (notify_socket[0] == '@')
        n->address.sun_path[0] = '\0';
    else
        length++;
    n->address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    n->with_credentials = getuid() != geteuid() || getgid() != getegid();
    // A path lies in a directory that says who may bind there; an abstract
    // name belongs to whoever binds it first, so once its receiver is
    // gone, whoever binds it next must hear nothing.
    n->reconnect = notify_socket[0] == '/';
    connect_anew(n);
}

namespace {

enum class sent { yes, no_room, failed };

sent send_datagram(const notifier *n, const char *message)
{
    iovec data = {const_cast<char *>(message), strlen(message)};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    // With real and effective ids apart, libsystemd attaches the real ones
    // explicitly; so does this sender, so that the service manager is told
    // exactly what sd_notify would tell it.
    union {
        char buffer[CMSG_SPACE(sizeof(ucred))];
        cmsghdr align;
    } control{};
    if (n->with_credentials) {
        msg.msg_control = control.buffer;
        msg.msg_controllen = sizeof control.buffer;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred credentials = {getpid(), getuid(), getgid()};
        memcpy(CMSG_DATA(c), &credentials, sizeof credentials);
    }
    for (;;) {
        if (sendmsg(n->fd, &msg, MSG_NOSIGNAL) >= 0)
            return sent::yes;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return sent::no_room;
        if (errno != EINTR)
            return sent::failed;
    }
}

// Sends one message now; a receiver that is gone is connected to anew and
// the message sent once more. A failure beyond that leaves nobody to tell.
sent send_now(notifier *n, const char *message)
{
    if (n->fd < 0 && !(n->reconnect && connect_anew(n)))
        return sent::failed;
    sent result = send_datagram(n, message);
    if (result == sent::failed && n->reconnect &&
        (errno == ECONNREFUSED || errno == ECONNRESET || errno == ENOTCONN) && connect_anew(n))
        result = send_datagram(n, message);
    return result;
}

// Sends pending messages in order while the receiver has room; gives
// whether any are left.
bool send_pending(notifier *n)
{
    while (!g_queue_is_empty(&n->pending)) {
        auto *message = static_cast<gchar *>(g_queue_peek_head(&n->pending));
        if (send_now(n, message) == sent::no_room)
            return true;
        g_free(g_queue_pop_head(&n->pending));
    }
    return false;
}

gboolean on_writable(gint, GIOCondition, gpointer data)
{
    auto *n = static_cast<notifier *>(data);
    guint self = n->watch;
    bool left = send_pending(n);
    if (n->watch != self) {
        // Connected anew: this source went with the old socket.
        if (left && n->fd >= 0)
            n->watch = g_unix_fd_add(n->fd, G_IO_OUT, on_writable, n);
        return G_SOURCE_REMOVE;
    }
    if (left)
        return G_SOURCE_CONTINUE;
    n->watch = 0;
    return G_SOURCE_REMOVE;
}

// What a later message of the same kind makes stale: a keep-alive ping,
// or a status text on its own. The start of a reload and its end are state.
enum class kind { state, ping, status, reloading, ready };

kind kind_of(const char *message)
{
    if (strcmp(message, "WATCHDOG=1") == 0)
        return kind::ping;
    if (g_str_has_prefix(message, "STATUS=") && strchr(message, '\n') == nullptr)
        return kind::status;
    if (g_str_has_prefix(message, "RELOADING=1"))
        return kind::reloading;
    if (strcmp(message, "READY=1") == 0)
        return kind::ready;
    return kind::state;
}

void drop(notifier *n, GList *l)
{
    g_free(l->data);
    g_queue_delete_link(&n->pending, l);
}

// The last message waiting that is not a ping or a status, and the one
// before it; NULL where there is none.
GList *last_state(GList *from)
{
    for (GList *l = from; l != nullptr; l = l->prev) {
        kind k = kind_of(static_cast<const char *>(l->data));
        if (k != kind::ping && k != kind::status)
            return l;
    }
    return nullptr;
}

// Queues a message behind those waiting, keeping what they mean and no
// more: the stale one of its kind goes (a ping, a status), and a reload
// that begins gives way the whole of one that is still waiting to be
// told, start and end, which the receiver never heard begin. So however
// long the receiver stalls (through a storm of SIGHUPs, say) at most one
// reload waits, and it still learns every state in order.
void enqueue(notifier *n, const char *message)
{
    kind k = kind_of(message);
    if (k == kind::ping || k == kind::status) {
        for (GList *l = n->pending.head; l != nullptr;) {
            GList *next = l->next;
            if (kind_of(static_cast<const char *>(l->data)) == k)
                drop(n, l);
            l = next;
        }
    } else if (k == kind::reloading) {
        GList *end = last_state(n->pending.tail);
        GList *begin = end != nullptr ? last_state(end->prev) : nullptr;
        if (begin != nullptr && kind_of(static_cast<const char *>(end->data)) == kind::ready &&
            kind_of(static_cast<const char *>(begin->data)) == kind::reloading) {
            drop(n, end);
            drop(n, begin);
        }
    }
    g_queue_push_tail(&n->pending, g_strdup(message));
}

// How long the messages still waiting at the end may take to go out.
constexpr gint64 CLOSE_WAIT_MS = 2000;

} // namespace

void notifier_send(notifier *n, const char *message)
{
    if (n->address_length == 0)
        return;
    // Never ahead of what is waiting.
    if (g_queue_is_empty(&n->pending) && send_now(n, message) != sent::no_room)
        return;
    enqueue(n, message);
    if (n->watch == 0 && n->fd >= 0)
        n->watch = g_unix_fd_add(n->fd, G_IO_OUT, on_writable, n);
}

void notifier_send_latest(notifier *n, const char *message)
{
    if (n->address_length != 0)
        send_now(n, message);
}

void notifier_close(notifier *n)
{
    // What waits is the end of the story (STOPPING=1 among it): it is given
    // a little time to go out, so that a receiver that is slow, not gone,
    // still learns it.
    gint64 deadline = g_get_monotonic_time() + CLOSE_WAIT_MS * 1000;
    while (n->fd >= 0 && send_pending(n)) {
        pollfd writable = {n->fd, POLLOUT, 0};
        gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0 || poll(&writable, 1, static_cast<int>(left_ms)) <= 0)
            break;
    }
    if (n->watch != 0)
        g_source_remove(n->watch);
    if (n->fd >= 0)
        close(n->fd);
    g_queue_clear_full(&n->pending, g_free);
    *n = notifier{};
}

namespace {

// A whole decimal number and nothing else; false otherwise.
bool parse_decimal(const char *text, guint64 *value)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    return g_ascii_string_to_unsigned(text, 10, 0, G_MAXUINT64, value, nullptr);
}

} // namespace

guint64 watchdog_usec(const char *usec, const char *watchdog_pid, pid_t pid)
{
    guint64 for_pid = 0;
    if (watchdog_pid != nullptr &&
        (!parse_decimal(watchdog_pid, &for_pid) || for_pid != static_cast<guint64>(pid)))
        return 0; // meant for another process
    guint64 interval = 0;
    return parse_decimal(usec, &interval) ? interval : 0;
}

void append_decimal(GString *out, guint64 value)
{
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        g_string_append_c(out, digits[--n]);
}

} // namespace durudur
