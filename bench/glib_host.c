/* SPDX-License-Identifier: MIT */
/*
 * The minimal GLib host: durudur's work done with GLib and GModule and
 * nothing else, to tell what the daemon adds from what its libraries cost.
 * A GMainLoop, unix-signal sources, GDir, g_module_open with the daemon's
 * flags 0, create_plugin and the passes in the daemon's order, and "READY=1"
 * through the daemon's own sender. No checks, no log lines, no status
 * messages: SIGHUP runs a reload pass inside its dispatch, SIGTERM or SIGINT
 * ends the loop, then the stop and cleanup passes run.
 *
 * It is built for the benchmark only and never installed.
 *
 *   glib-host <plug-in directory>
 */
#include "bench_notify.h"

#include <durudur/plugin.h>

#include <glib-unix.h>
#include <gmodule.h>

#include <stddef.h>

typedef struct {
    plugin_iface iface;
    GModule *module;
} plugin;

typedef void (*callback)(gpointer);

static GPtrArray *plugins;

static void run_pass(size_t offset)
{
    for (guint i = 0; i < plugins->len; i++) {
        plugin *p = g_ptr_array_index(plugins, i);
        callback cb = *(callback *)((char *)&p->iface + offset);
        if (cb != NULL)
            cb(p->iface.user_data);
    }
}

static gboolean on_sighup(gpointer user_data)
{
    (void)user_data;
    run_pass(offsetof(plugin_iface, reload));
    return G_SOURCE_CONTINUE;
}

static gboolean on_sigterm(gpointer loop)
{
    g_main_loop_quit(loop);
    return G_SOURCE_REMOVE;
}

static void load(const char *dir_path)
{
    GDir *dir = g_dir_open(dir_path, 0, NULL);
    if (dir == NULL)
        return;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != NULL) {
        if (!g_str_has_suffix(name, ".so"))
            continue;
        gchar *path = g_build_filename(dir_path, name, NULL);
        GModule *module = g_file_test(path, G_FILE_TEST_IS_REGULAR) ? g_module_open(path, 0) : NULL;
        gpointer create = NULL;
        if (module != NULL && g_module_symbol(module, DURUDUR_CREATE_PLUGIN_NAME, &create) &&
            create != NULL) {
            plugin *p = g_new0(plugin, 1);
            p->module = module;
            ((create_plugin_func)create)(&p->iface);
            g_ptr_array_add(plugins, p);
        } else if (module != NULL) {
            g_module_close(module);
        }
        g_free(path);
    }
    g_dir_close(dir);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        g_printerr("usage: glib-host <plug-in directory>\n");
        return 2;
    }
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    g_unix_signal_add(SIGTERM, on_sigterm, loop);
    g_unix_signal_add(SIGINT, on_sigterm, loop);
    plugins = g_ptr_array_new();
    load(argv[1]);
    g_unix_signal_add(SIGHUP, on_sighup, NULL);

    run_pass(offsetof(plugin_iface, init));
    for (guint i = 0; i < plugins->len; i++) {
        plugin *p = g_ptr_array_index(plugins, i);
        while (p->iface.is_ready != NULL && !p->iface.is_ready(p->iface.user_data))
            g_main_context_iteration(NULL, TRUE);
    }
    bench_notify("READY=1");
    run_pass(offsetof(plugin_iface, start));
    g_main_loop_run(loop);
    run_pass(offsetof(plugin_iface, stop));
    run_pass(offsetof(plugin_iface, cleanup));

    for (guint i = 0; i < plugins->len; i++) {
        plugin *p = g_ptr_array_index(plugins, i);
        g_module_close(p->module);
        g_free(p);
    }
    g_ptr_array_free(plugins, TRUE);
    g_main_loop_unref(loop);
    return 0;
}
