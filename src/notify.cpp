#include "notify.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace durudur {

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
    n->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

void notifier_send(const notifier *n, const char *message)
{
    if (n->fd < 0)
        return;
    iovec data = {const_cast<char *>(message), strlen(message)};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_un *>(&n->address);
    msg.msg_namelen = n->address_length;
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
    (void)sendmsg(n->fd, &msg, MSG_NOSIGNAL);
}

void notifier_close(notifier *n)
{
    if (n->fd >= 0)
        close(n->fd);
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
