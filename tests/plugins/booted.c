/* SPDX-License-Identifier: MIT */
/*
 * The booted test's plug-ins, built in the booted root against the
 * installed durudur-dev, one per behaviour (-D<BEHAVIOUR>, -DNAME="name"):
 *   SLOW_RELOAD  reload takes 2 s
 *   HANG_START   start never returns
 *   FAIL_INIT    init ends the daemon (exit status 1)
 *   WRITER       init writes a file into $STATE_DIRECTORY and one into /etc
 * Each says what it does on standard output, "<name>: <what>".
 */
#include <durudur/plugin.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef NAME
#define NAME "booted" /* the test names each build */
#endif

static void say(const char *what, const char *path)
{
    printf("%s: %s%s%s\n", NAME, what, path ? " " : "", path ? path : "");
    fflush(stdout);
}

#ifdef WRITER
static void write_file(const char *dir, const char *name)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir ? dir : "(no directory)", name);
    FILE *f = fopen(path, "w");
    if (f == NULL || fputs("written\n", f) < 0 || fclose(f) != 0) {
        char why[4200];
        snprintf(why, sizeof why, "%s: %s", path, strerror(errno));
        say("cannot write", why);
        return;
    }
    say("wrote", path);
}
#endif

static void on_init(gpointer data)
{
    (void)data;
    say("init", NULL);
#ifdef FAIL_INIT
    exit(1);
#endif
#ifdef WRITER
    write_file(getenv("STATE_DIRECTORY"), "writer");
    write_file("/etc", "durudur-writer");
#endif
}

static void on_start(gpointer data)
{
    (void)data;
    say("start", NULL);
#ifdef HANG_START
    for (;;)
        pause(); /* signals end pause(), not the hang */
#endif
}

static void on_reload(gpointer data)
{
    (void)data;
    say("reload", NULL);
#ifdef SLOW_RELOAD
    g_usleep(2 * G_USEC_PER_SEC);
#endif
    say("reloaded", NULL);
}

void create_plugin(plugin_iface *iface)
{
    iface->init = on_init;
    iface->start = on_start;
    iface->reload = on_reload;
}
