/* SPDX-License-Identifier: MIT */
/*
 * The floor: the least program that does durudur's work, to measure the
 * daemon against. It opens every regular "*.so" file of one directory with
 * the daemon's loader flags (immediate binding, global symbols), calls
 * create_plugin and the callbacks in the daemon's order, sends "READY=1"
 * with the daemon's own sender, then waits for signals without a main loop: SIGHUP runs a reload
 * pass, SIGTERM or SIGINT ends it with the stop and cleanup passes.
 *
 * It is built for the benchmark only and never installed. Plug-ins that are
 * not ready at once are polled in a loop: the benchmark's plug-ins always are.
 *
 *   floor <plug-in directory>
 */
#include "bench_notify.h"

#include <durudur/plugin.h>

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

typedef struct {
    plugin_iface iface;
    void *handle;
} plugin;

typedef void (*callback)(gpointer);

static plugin *plugins;
static size_t count;

static void run_pass(size_t offset)
{
    for (size_t i = 0; i < count; i++) {
        callback cb = *(callback *)((char *)&plugins[i].iface + offset);
        if (cb != NULL)
            cb(plugins[i].iface.user_data);
    }
}

static void load(const char *dir_path)
{
    DIR *dir = opendir(dir_path);
    if (dir == NULL)
        return;
    size_t capacity = 0;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        size_t length = strlen(entry->d_name);
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 || length < 3 ||
            strcmp(entry->d_name + length - 3, ".so") != 0)
            continue;
        char path[4096];
        struct stat st;
        snprintf(path, sizeof path, "%s/%s", dir_path, entry->d_name);
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
        if (handle == NULL) {
            fprintf(stderr, "%s\n", dlerror());
            continue;
        }
        create_plugin_func create = (create_plugin_func)dlsym(handle, DURUDUR_CREATE_PLUGIN_NAME);
        if (create == NULL) {
            dlclose(handle);
            continue;
        }
        if (count == capacity) {
            capacity = capacity ? 2 * capacity : 64;
            plugins = realloc(plugins, capacity * sizeof *plugins);
            if (plugins == NULL)
                abort();
        }
        plugins[count] = (plugin){0};
        plugins[count].handle = handle;
        create(&plugins[count].iface);
        count++;
    }
    closedir(dir);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: floor <plug-in directory>\n");
        return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, NULL);

    load(argv[1]);
    run_pass(offsetof(plugin_iface, init));
    for (size_t i = 0; i < count; i++)
        while (plugins[i].iface.is_ready != NULL &&
               !plugins[i].iface.is_ready(plugins[i].iface.user_data))
            ;
    bench_notify("READY=1");
    run_pass(offsetof(plugin_iface, start));

    for (;;) {
        int signo = 0;
        sigwait(&signals, &signo);
        if (signo != SIGHUP)
            break;
        run_pass(offsetof(plugin_iface, reload));
    }
    run_pass(offsetof(plugin_iface, stop));
    run_pass(offsetof(plugin_iface, cleanup));
    for (size_t i = 0; i < count; i++)
        dlclose(plugins[i].handle);
    free(plugins);
    return 0;
}
