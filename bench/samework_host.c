/* SPDX-License-Identifier: MIT */
/*
 * The same-work GLib host: everything the daemon must do, done the plain
 * way with GLib and GModule, to tell where the daemon stands against a host
 * that does its job. Beside the minimal host's work (a GMainLoop,
 * unix-signal sources, GDir, g_module_open with flags 0, the passes in the
 * daemon's order) it has
 *   - a notification socket of its own, opened and connected once;
 *   - the notice "Received sighup, reloading.." through g_log, written to
 *     standard output by a log writer of one write(2) a line;
 *   - the reload pass from a zero-delay source of its own, never inside
 *     the signal's dispatch, with "RELOADING=1" and MONOTONIC_USEC before it
 *     and "READY=1" after it;
 *   - a pass still scheduled when SIGTERM came does not run.
 * It checks no file and sends no STATUS=; the daemon's checks are its own
 * cost, which the benchmark shows as such.
 *
 * It is built for the benchmark only and never installed.
 *
 *   samework-host <plug-in directory>
 */
#include <durudur/plugin.h>

#include <glib-unix.h>
#include <gmodule.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

typedef struct {
    plugin_iface iface;
    GModule *module;
} plugin;

typedef void (*callback)(gpointer);

static GPtrArray *plugins;
static int notify_fd = -1;
static gboolean exiting;

static void notify_open(void)
{
    const char *path = getenv("NOTIFY_SOCKET");
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (path == NULL || path[0] != '/' || strlen(path) >= sizeof address.sun_path)
        return;
    g_strlcpy(address.sun_path, path, sizeof address.sun_path);
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd >= 0 && connect(notify_fd, (struct sockaddr *)&address, sizeof address) != 0) {
        close(notify_fd);
        notify_fd = -1;
    }
}

static void notify(const char *message)
{
    struct iovec iov = {(void *)message, strlen(message)};
    struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1};
    if (notify_fd >= 0)
        (void)sendmsg(notify_fd, &msg, MSG_NOSIGNAL);
}

static GLogWriterOutput write_line(GLogLevelFlags level, const GLogField *fields, gsize n,
                                   gpointer user_data)
{
    (void)level;
    (void)user_data;
    for (gsize i = 0; i < n; i++) {
        if (strcmp(fields[i].key, "MESSAGE") != 0)
            continue;
        gchar *line = g_strconcat(fields[i].value, "\n", NULL);
        ssize_t written = write(STDOUT_FILENO, line, strlen(line));
        g_free(line);
        return written < 0 ? G_LOG_WRITER_UNHANDLED : G_LOG_WRITER_HANDLED;
    }
    return G_LOG_WRITER_UNHANDLED;
}

static void run_pass(size_t offset)
{
    for (guint i = 0; i < plugins->len; i++) {
        plugin *p = g_ptr_array_index(plugins, i);
        callback cb = *(callback *)((char *)&p->iface + offset);
        if (cb != NULL)
            cb(p->iface.user_data);
    }
}

static gboolean reload(gpointer user_data)
{
    (void)user_data;
    if (exiting)
        return G_SOURCE_REMOVE;
    char message[64];
    snprintf(message, sizeof message, "RELOADING=1\nMONOTONIC_USEC=%" G_GINT64_FORMAT,
             g_get_monotonic_time());
    notify(message);
    run_pass(offsetof(plugin_iface, reload));
    notify("READY=1");
    return G_SOURCE_REMOVE;
}

static gboolean on_sighup(gpointer user_data)
{
    (void)user_data;
    g_info("Received sighup, reloading..");
    g_timeout_add(0, reload, NULL);
    return G_SOURCE_CONTINUE;
}

static gboolean on_sigterm(gpointer loop)
{
    exiting = TRUE;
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
        g_printerr("usage: samework-host <plug-in directory>\n");
        return 2;
    }
    g_log_set_writer_func(write_line, NULL, NULL);
    notify_open();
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
    notify("READY=1");
    run_pass(offsetof(plugin_iface, start));
    g_main_loop_run(loop);
    notify("STOPPING=1");
    run_pass(offsetof(plugin_iface, stop));
    run_pass(offsetof(plugin_iface, cleanup));

    for (guint i = 0; i < plugins->len; i++) {
        plugin *p = g_ptr_array_index(plugins, i);
        g_module_close(p->module);
        g_free(p);
    }
    g_ptr_array_free(plugins, TRUE);
    g_main_loop_unref(loop);
    if (notify_fd >= 0)
        close(notify_fd);
    return 0;
}
