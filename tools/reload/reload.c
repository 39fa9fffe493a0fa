/* SPDX-License-Identifier: MIT */
/*
 * durudur-reload PID: the unit's ExecReload=. Sends SIGHUP to the daemon,
 * PID, and ends only once a reload pass that began after it has returned
 * from every plug-in's reload, so that `systemctl reload` returns then.
 *
 * The daemon's runtime directory is where the two meet (reload_protocol.h):
 * this command makes its request there before the signal, and the pass
 * that claims it removes it when it ends. While this command runs, the service manager is in its
 * reloading state, and the daemon, which has claimed a request, tells it
 * nothing of its own: so when the pass outlasts the unit's time-out, the
 * manager kills this command and the reload fails, there and then. (Had
 * the daemon said RELOADING=1, systemd 252 would wait on for its READY=1.)
 *
 * Without the runtime directory (a unit without RuntimeDirectory=), it
 * tells the manager RELOADING=1 itself, waits until the manager has read it
 * (a BARRIER=1 whose pipe the manager closes once it has handled every
 * message before it), and then sends SIGHUP and ends: the manager waits
 * for the daemon's READY=1 after the pass. That needs NotifyAccess=exec.
 */
#define _GNU_SOURCE
#include "reload_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

/* The reload without a runtime directory: the manager waits for READY=1. */
static int reload_through_manager(pid_t pid)
{
    const char *socket_path = getenv("NOTIFY_SOCKET");
    if (socket_path != NULL && tell_reloading(socket_path) != 0)
        fprintf(stderr,
                "durudur-reload: the service manager did not take RELOADING=1 (%s); "
                "sending SIGHUP all the same\n",
                socket_path);
    if (kill(pid, SIGHUP) != 0) {
        fprintf(stderr, "durudur-reload: cannot send SIGHUP to %ld: %s\n", (long)pid,
                strerror(errno));
        return 1;
    }
    return 0;
}

/* Whether the request, under either of its names, is still in dir. */
static int request_waits(int dir, const char *requested, const char *claimed)
{
    struct stat st;
    return fstatat(dir, requested, &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           fstatat(dir, claimed, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

/* Waits until the request is answered (0) or the daemon has ended (1). */
static int wait_for_answer(int dir, int changes, int daemon, const char *requested,
                           const char *claimed)
{
    while (request_waits(dir, requested, claimed)) {
        struct pollfd wait[2] = {{.fd = changes, .events = POLLIN},
                                 {.fd = daemon, .events = POLLIN}};
        if (poll(wait, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "durudur-reload: cannot wait: %s\n", strerror(errno));
            return 1;
        }
        if (wait[1].revents != 0) {
            /* No one is left to answer the request, under either name. */
            unlinkat(dir, requested, 0);
            unlinkat(dir, claimed, 0);
            fprintf(stderr, "durudur-reload: the daemon ended before its reload pass did\n");
            return 1;
        }
        char events[4096];
        if (read(changes, events, sizeof events) < 0 && errno != EINTR && errno != EAGAIN) {
            fprintf(stderr, "durudur-reload: cannot wait: %s\n", strerror(errno));
            return 1;
        }
    }
    return 0;
}

/* The reload through a request in the runtime directory; -1 where there
 * is no such directory, before anything was sent. */
static int reload_by_request(pid_t pid)
{
    int dir = open(RUNTIME_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    int daemon = (int)syscall(SYS_pidfd_open, pid, 0);
    int changes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (daemon < 0 || changes < 0 ||
        inotify_add_watch(changes, RUNTIME_DIR, IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF) < 0) {
        fprintf(stderr, "durudur-reload: cannot watch %ld or %s: %s\n", (long)pid, RUNTIME_DIR,
                strerror(errno));
        return 1;
    }
    char requested[64], claimed[64];
    snprintf(requested, sizeof requested, DURUDUR_RELOAD_REQUESTED "%ld", (long)getpid());
    snprintf(claimed, sizeof claimed, DURUDUR_RELOAD_CLAIMED "%ld", (long)getpid());
    int request = openat(dir, requested, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (request < 0) {
        fprintf(stderr, "durudur-reload: cannot make %s/%s: %s\n", RUNTIME_DIR, requested,
                strerror(errno));
        return 1;
    }
    close(request);
    if (syscall(SYS_pidfd_send_signal, daemon, SIGHUP, NULL, 0) != 0) {
        fprintf(stderr, "durudur-reload: cannot send SIGHUP to %ld: %s\n", (long)pid,
                strerror(errno));
        unlinkat(dir, requested, 0);
        return 1;
    }
    return wait_for_answer(dir, changes, daemon, requested, claimed);
}

int main(int argc, char **argv)
{
    /* Digits alone: strtol would also take white space and a sign. */
    long pid = argc == 2 && argv[1][0] >= '1' && argv[1][0] <= '9' ? 0 : -1;
    for (const char *c = argc == 2 ? argv[1] : ""; pid >= 0 && *c != '\0'; c++)
        pid = *c >= '0' && *c <= '9' && pid <= (INT_MAX - (*c - '0')) / 10 ? pid * 10 + (*c - '0')
                                                                           : -1;
    if (pid <= 0) {
        fprintf(stderr, "usage: durudur-reload PID (ExecReload=durudur-reload $MAINPID)\n");
        return 2;
    }
    int result = reload_by_request((pid_t)pid);
    return result >= 0 ? result : reload_through_manager((pid_t)pid);
}
