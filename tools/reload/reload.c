/* SPDX-License-Identifier: MIT */
/*
 * durudur-reload PID: the unit's ExecReload=. Tells the service manager
 * RELOADING=1 itself, waits until the manager has read it (a BARRIER=1
 * whose pipe the manager closes once it has handled every message before
 * it), and only then sends SIGHUP to the daemon, PID. So the manager is in
 * its reloading state before this command ends, and `systemctl reload`
 * returns only once the daemon's READY=1 says that every plug-in's reload
 * has returned. (`kill -HUP` ends at once, and a manager that has not yet
 * read the daemon's own RELOADING=1 ends the reload job with it.)
 *
 * The unit needs NotifyAccess=exec for the manager to take these messages
 * from this process. Without NOTIFY_SOCKET it only sends the signal.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* How long the manager may take to read the messages: far longer than it
 * needs; past it the signal goes anyway, as `kill -HUP` would send it. */
#define BARRIER_TIMEOUT_MS 10000

static int connect_to(const char *socket_path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    size_t length = strlen(socket_path);
    if (length == 0 || length >= sizeof address.sun_path ||
        (socket_path[0] != '/' && socket_path[0] != '@'))
        return -1;
    for (size_t i = 0; i < length; i++)
        address.sun_path[i] = socket_path[i];
    if (socket_path[0] == '@')
        address.sun_path[0] = '\0'; /* an abstract name */
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    socklen_t size = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    if (connect(fd, (struct sockaddr *)&address, size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends text, with the descriptor pass (if not -1) beside it. */
static int send_message(int fd, const char *text, int pass)
{
    struct iovec data = {.iov_base = (void *)text, .iov_len = strlen(text)};
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control = {{0}};
    struct msghdr message = {.msg_iov = &data, .msg_iovlen = 1};
    if (pass >= 0) {
        message.msg_control = control.buffer;
        message.msg_controllen = sizeof control.buffer;
        struct cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        *(int *)(void *)CMSG_DATA(c) = pass; /* CMSG_DATA is aligned for it */
    }
    return sendmsg(fd, &message, MSG_NOSIGNAL) >= 0 ? 0 : -1;
}

/* RELOADING=1, then a barrier the manager has passed when this returns 0. */
static int tell_reloading(const char *socket_path)
{
    int fd = connect_to(socket_path);
    if (fd < 0)
        return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char reloading[64];
    snprintf(reloading, sizeof reloading, "RELOADING=1\nMONOTONIC_USEC=%llu",
             (unsigned long long)now.tv_sec * 1000000ull + (unsigned long long)now.tv_nsec / 1000);
    int pipe_fds[2];
    int result = -1;
    if (send_message(fd, reloading, -1) == 0 && pipe2(pipe_fds, O_CLOEXEC) == 0) {
        if (send_message(fd, "BARRIER=1", pipe_fds[1]) == 0) {
            close(pipe_fds[1]);
            pipe_fds[1] = -1;
            /* The read end reports a hang-up once the manager's copy of
             * the write end is closed too. */
            struct pollfd wait = {.fd = pipe_fds[0], .events = POLLIN};
            int ready;
            do
                ready = poll(&wait, 1, BARRIER_TIMEOUT_MS);
            while (ready < 0 && errno == EINTR);
            result = ready > 0 ? 0 : -1;
        }
        close(pipe_fds[0]);
        if (pipe_fds[1] >= 0)
            close(pipe_fds[1]);
    }
    close(fd);
    return result;
}

int main(int argc, char **argv)
{
    char *end = NULL;
    long pid = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end != '\0' || pid <= 0) {
        fprintf(stderr, "usage: durudur-reload PID (ExecReload=durudur-reload $MAINPID)\n");
        return 2;
    }
    const char *socket_path = getenv("NOTIFY_SOCKET");
    if (socket_path != NULL && tell_reloading(socket_path) != 0)
        fprintf(stderr,
                "durudur-reload: the service manager did not take RELOADING=1 (%s); "
                "sending SIGHUP all the same\n",
                socket_path);
    if (kill((pid_t)pid, SIGHUP) != 0) {
        fprintf(stderr, "durudur-reload: cannot send SIGHUP to %ld: %s\n", pid, strerror(errno));
        return 1;
    }
    return 0;
}
