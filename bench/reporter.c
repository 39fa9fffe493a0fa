/* SPDX-License-Identifier: MIT */
/*
 * Benchmark plug-in that tells the benchmark when its callbacks run: each
 * call sends "X_BENCH=<callback> <CLOCK_MONOTONIC in ns>" to the notification
 * socket. The benchmark installs it as the last plug-in in load order, so
 * its init, start and reload mark the end of each pass. It sends with
 * sendto(2) and no library, so that it costs every measured program the
 * same, and so that the benchmark can stop its instruction count at the
 * programs' own first sendmsg(2), which is "READY=1".
 *
 * Built twice: reporter.so, the last plug-in, and reporter-first.so
 * (REPORTER_PREFIX "first-"), the first, whose "first-reload" marks the
 * moment a pass reaches its first plug-in.
 */
#include <durudur/plugin.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifndef REPORTER_PREFIX
#define REPORTER_PREFIX ""
#endif

static void report(const char *event)
{
    const char *path = getenv("NOTIFY_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (path == NULL || path[0] != '/' || strlen(path) >= sizeof address.sun_path)
        return;
    g_strlcpy(address.sun_path, path, sizeof address.sun_path);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char message[64];
    int length = snprintf(message, sizeof message, "X_BENCH=%s%s %lld", REPORTER_PREFIX, event,
                          (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    (void)sendto(fd, message, (size_t)length, MSG_NOSIGNAL, (struct sockaddr *)&address,
                 sizeof address);
    close(fd);
}

static void on_init(gpointer user_data)
{
    (void)user_data;
    report("init");
}

static void on_start(gpointer user_data)
{
    (void)user_data;
    report("start");
}

static void on_reload(gpointer user_data)
{
    (void)user_data;
    report("reload");
}

void create_plugin(plugin_iface *iface)
{
    iface->init = on_init;
    iface->start = on_start;
    iface->reload = on_reload;
}
