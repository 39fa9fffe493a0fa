// durudur: loads every plug-in module of one directory and drives them all
// through init, readiness, start, reload, stop and cleanup on one GLib main
// loop, on the main thread.
//
// Everything here has internal linkage: the executable exports no symbol, so a
// plug-in opened with global binding never resolves one of its own names to
// the daemon's.

#include <durudur/plugin.h>

#include "crash.h"
#include "notify.h"
#include "plugin_file.h"
#include "qvlog.h"

#include <glib-unix.h>
#include <glib.h>
#include <gmodule.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>

#ifndef PLUGIN_DIR
#error "the build must define PLUGIN_DIR, the plug-in directory"
#endif

using namespace durudur;

namespace {

static_assert(sizeof(plugin_iface) == 7 * sizeof(gpointer),
              "the plug-in interface block is exactly seven pointers");
static_assert(offsetof(plugin_iface, user_data) == 6 * sizeof(gpointer),
              "user_data is the block's last field");

// The daemon's record of one loaded plug-in.
struct plugin_internal {
    plugin_iface iface; // first: the record's address is the block's address
    GModule *handle;    // open module, owned
    gchar *path;        // full path of the plug-in file, owned
    gchar *shown_path;  // path as log lines and notifications show it, owned
};

static_assert(offsetof(plugin_internal, iface) == 0, "the block starts the record");

// Level of the one message that ends the daemon: the first user-defined level.
constexpr auto LOG_LEVEL_STARTUP_FAILURE = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

// Fatal check of an internal invariant; outside input never reaches one.
// GLib reports the failed expression and aborts (the abort() only tells
// analyzers so).
#define durudur_assert(expr)                                                                       \
    do {                                                                                           \
        if (G_UNLIKELY(!(expr))) {                                                                 \
            g_assertion_message_expr(G_LOG_DOMAIN, "durudur", __LINE__, __func__, #expr);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// Process-wide state, touched only on the main thread: signals arrive as
// GLib sources dispatched there, so no locking is needed.
GMainLoop *main_loop;
gboolean exit_requested;
gboolean starting_up = TRUE;
gboolean reload_pending;
notifier service_manager;

using plugin_callback = void (*)(gpointer user_data);

plugin_internal *record_of(GList *link)
{
    return static_cast<plugin_internal *>(link->data);
}

// One pass over the plug-ins: the callback it calls, and where a crash in it
// is said to have happened.
struct pass {
    plugin_callback plugin_iface::*callback;
    const char *where;
};
constexpr pass INIT_PASS = {&plugin_iface::init, "in init"};
constexpr pass START_PASS = {&plugin_iface::start, "in start"};
constexpr pass RELOAD_PASS = {&plugin_iface::reload, "in reload"};
constexpr pass STOP_PASS = {&plugin_iface::stop, "in stop"};
constexpr pass CLEANUP_PASS = {&plugin_iface::cleanup, "in cleanup"};

// Calls one callback of every plug-in, in list order. The callback and its
// user_data are read from the block at the moment of the call.
void run_pass(GList *plugin_list, const pass &p)
{
    for (GList *l = plugin_list; l != nullptr; l = l->next) {
        plugin_internal *pluginint = record_of(l);
        plugin_iface *iface = &pluginint->iface;
        if (iface->*p.callback == nullptr)
            continue;
        crash_context outer = crash_report_enter(pluginint->shown_path, p.where);
        (iface->*p.callback)(iface->user_data);
        crash_report_restore(outer);
    }
}

// ---- warnings about plug-in files ----
//
// Names and loader messages are made printable first, so that a file name
// cannot forge a log line. Every format starts with a "%s" slot for a prefix
// that is always the empty string: the text begins with the message itself.

#define warn_about(format, name, reason)                                                           \
    do {                                                                                           \
        gchar *shown_name = printable(name);                                                       \
        gchar *shown_reason = printable(reason);                                                   \
        g_log(nullptr, G_LOG_LEVEL_WARNING, format, "", shown_name, shown_reason);                 \
        g_free(shown_reason);                                                                      \
        g_free(shown_name);                                                                        \
    } while (0)

void warn_load_failed(const gchar *path, const gchar *reason)
{
    warn_about("%sFailed to load plugin %s: %s", path, reason);
}

void warn_no_create_plugin(const gchar *path, const gchar *reason)
{
    warn_about("%sFailed to find create_plugin() in plugin %s: %s", path, reason);
}

void warn_unload_failed(const gchar *path, const gchar *reason)
{
    warn_about("%sFailed to unload plugin %s: %s", path, reason);
}

void warn_directory_refused(const gchar *path, const gchar *reason)
{
    warn_about("%sFailed to load plugins from %s: %s", path, reason);
}

// ---- plug-in records and loading ----

// Closes a module (its destructors run now); logs when the loader refuses.
void close_module(const plugin_internal *pluginint, const gchar *path)
{
    crash_context outer = crash_report_enter(pluginint->shown_path, "while closing its module");
    gboolean closed = g_module_close(pluginint->handle);
    crash_report_restore(outer);
    if (!closed)
        warn_unload_failed(path, g_module_error());
}

void free_record(plugin_internal *pluginint)
{
    g_free(pluginint->shown_path);
    g_free(pluginint);
}

void free_plugin(gpointer data)
{
    auto *pluginint = static_cast<plugin_internal *>(data);
    // NOLINTBEGIN(modernize-use-nullptr): NULL is part of the assertions' text
    durudur_assert(pluginint != NULL);
    durudur_assert(pluginint->handle != NULL);
    durudur_assert(pluginint->path != NULL);
    // NOLINTEND(modernize-use-nullptr)

    close_module(pluginint, pluginint->path);
    g_free(pluginint->path);
    free_record(pluginint);
}

// Opens the module file into pluginint->handle; logs why not.
bool open_module(plugin_internal *pluginint, const gchar *file_path)
{
    // Flags 0: resolve every symbol now, and make the module's symbols
    // visible to the modules loaded after it. Its constructors run here.
    crash_context outer = crash_report_enter(pluginint->shown_path, "while opening its module");
    pluginint->handle = g_module_open(file_path, static_cast<GModuleFlags>(0));
    crash_report_restore(outer);
    if (pluginint->handle == nullptr) {
        warn_load_failed(file_path, g_module_error());
        return false;
    }
    return true;
}

// Looks up the module's create_plugin and lets it fill in the block; logs
// why not.
bool create_from_module(plugin_internal *pluginint, const gchar *file_path)
{
    gpointer symbol = nullptr;
    if (!g_module_symbol(pluginint->handle, "create_plugin", &symbol)) {
        warn_no_create_plugin(file_path, g_module_error());
        return false;
    }
    if (symbol == nullptr) {
        warn_no_create_plugin(file_path, "Symbol was NULL");
        return false;
    }
    crash_context outer = crash_report_enter(pluginint->shown_path, "in create_plugin");
    reinterpret_cast<create_plugin_func>(symbol)(&pluginint->iface);
    crash_report_restore(outer);
    return true;
}

// Opens one module and lets it fill in a fresh record. On success the record
// takes ownership of file_path; on failure the caller keeps it.
plugin_internal *setup_plugin(gchar *file_path)
{
    auto *pluginint = static_cast<plugin_internal *>(g_malloc0(sizeof(plugin_internal)));
    durudur_assert(file_path != NULL); // NOLINT(modernize-use-nullptr): the assertion's text
    pluginint->shown_path = printable(file_path);

    if (open_module(pluginint, file_path) && create_from_module(pluginint, file_path)) {
        pluginint->path = file_path;
        return pluginint;
    }
    if (pluginint->handle != nullptr)
        close_module(pluginint, file_path);
    free_record(pluginint);
    return nullptr;
}

// Loads one qualifying directory entry, unless it is not a regular file or
// must not be loaded.
plugin_internal *load_entry(gchar *file_path)
{
    gchar *reason = nullptr;
    switch (check_plugin_file(file_path, &reason)) {
    case file_verdict::load:
        return setup_plugin(file_path);
    case file_verdict::refuse:
        warn_load_failed(file_path, reason);
        g_free(reason);
        return nullptr;
    case file_verdict::skip:
        break;
    }
    return nullptr;
}

// Loads every regular file named "*.so" in PLUGIN_DIR, in the directory's own
// enumeration order. A missing or unreadable directory yields an empty list;
// so does one that others could have put code into, with a warning.
GList *load_plugins()
{
    gchar *problem = check_plugin_dir(PLUGIN_DIR);
    if (problem != nullptr) {
        warn_directory_refused(PLUGIN_DIR, problem);
        g_free(problem);
        return nullptr;
    }
    GDir *dir = g_dir_open(PLUGIN_DIR, 0, nullptr);
    if (dir == nullptr)
        return nullptr;

    GList *plugin_list = nullptr;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr) {
        gchar *file_path = g_strconcat(PLUGIN_DIR, "/", name, nullptr);
        plugin_internal *pluginint =
            g_str_has_suffix(name, ".so") ? load_entry(file_path) : nullptr;
        if (pluginint != nullptr)
            plugin_list = g_list_prepend(plugin_list, pluginint);
        else
            g_free(file_path);
    }
    g_dir_close(dir);
    // Built at the head and turned round once: appending would walk the
    // whole list for every plug-in.
    return g_list_reverse(plugin_list);
}

// ---- service-manager status ----
//
// Besides "READY=1", the daemon tells the service manager what it is doing.
// Messages are built without the printf family, which would otherwise be
// the one user of its machinery on this path.

void notify(const char *message)
{
    notifier_send(&service_manager, message);
}

void notify_waiting_for(const plugin_internal *pluginint)
{
    gchar *message =
        g_strconcat("STATUS=Waiting for ", pluginint->shown_path, " to become ready", nullptr);
    notify(message);
    g_free(message);
}

void notify_running(GList *plugin_list)
{
    guint n = g_list_length(plugin_list);
    GString *message = g_string_new("STATUS=Running with ");
    append_decimal(message, n);
    g_string_append(message, n == 1 ? " plug-in" : " plug-ins");
    notify(message->str);
    g_string_free(message, TRUE);
}

gboolean send_keep_alive(gpointer)
{
    notify("WATCHDOG=1");
    return G_SOURCE_CONTINUE;
}

// Keep-alive pings at half the interval the service manager asks for, if it
// asks: with none asked, no timer wakes the daemon.
void start_watchdog()
{
    guint64 usec = watchdog_usec(g_getenv("WATCHDOG_USEC"), g_getenv("WATCHDOG_PID"), getpid());
    if (usec == 0)
        return;
    guint64 ms = MAX(usec / 2000, 1);
    g_timeout_add(static_cast<guint>(MIN(ms, G_MAXUINT)), send_keep_alive, nullptr);
}

// ---- signals ----

gboolean sigterm_handler(gpointer)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    notify("STOPPING=1");
    exit_requested = TRUE;
    if (g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
    // One dispatch each: a second SIGTERM gets the default action, while a
    // SIGINT after a SIGTERM (or the reverse) is caught by its own source and
    // never dispatched, since nothing iterates the main context any more.
    return G_SOURCE_REMOVE;
}

// One reload pass. The service manager hears of it before and after, also
// when there is no plug-in, so a reload it started through SIGHUP always ends.
// A pass still scheduled when termination was requested does not run.
gboolean reload_plugins(gpointer user_data)
{
    if (exit_requested)
        return G_SOURCE_REMOVE;
    auto *plugin_list = static_cast<GList *>(user_data);
    GString *reloading = g_string_new("RELOADING=1\nMONOTONIC_USEC=");
    append_decimal(reloading, static_cast<guint64>(g_get_monotonic_time()));
    notify(reloading->str);
    g_string_free(reloading, TRUE);
    if (plugin_list != nullptr)
        run_pass(plugin_list, RELOAD_PASS);
    notify("READY=1");
    return G_SOURCE_REMOVE;
}

gboolean sighup_handler(gpointer user_data)
{
    if (starting_up) {
        reload_pending = TRUE; // acted upon once start-up has completed
        return G_SOURCE_CONTINUE;
    }
    if (exit_requested)
        return G_SOURCE_CONTINUE;

    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sighup, reloading..", "");
    // The pass runs from a dispatch of its own, never inside the signal's.
    g_timeout_add(0, reload_plugins, user_data);
    return G_SOURCE_CONTINUE;
}

// SIGHUP is blocked from the start until its handler is installed after the
// scan, which can take seconds: one that arrives meanwhile stays pending
// instead of ending the process, and is then held like any SIGHUP during
// start-up.
void hold_sighup(int how)
{
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(how, &hup, nullptr);
}

// ---- lifecycle ----

// Polls each plug-in in list order until it is ready; every "not ready" costs
// one blocking iteration of the default context, which dispatches whatever
// woke it (a signal, a plug-in's own source). Returns FALSE when termination
// was requested, also from inside a plug-in that iterates the context itself.
gboolean wait_until_ready(GList *plugin_list)
{
    const plugin_internal *waiting_for = nullptr; // last one named to the service manager
    GList *l = plugin_list;
    while (l != nullptr && !exit_requested) {
        plugin_internal *pluginint = record_of(l);
        plugin_iface *iface = &pluginint->iface;
        if (iface->is_ready == nullptr) {
            l = l->next;
            continue;
        }
        crash_context outer = crash_report_enter(pluginint->shown_path, "in is_ready");
        gboolean ready = iface->is_ready(iface->user_data);
        crash_report_restore(outer);
        if (exit_requested)
            break;
        if (ready) {
            iface->is_ready = nullptr; // never polled again
            l = l->next;
            continue;
        }
        if (pluginint != waiting_for) {
            waiting_for = pluginint;
            notify_waiting_for(pluginint);
        }
        g_main_context_iteration(nullptr, TRUE);
        l = plugin_list;
    }
    return !exit_requested;
}

// Ends start-up: from now on SIGHUP reloads, and one that came in during
// start-up is acted upon now.
void finish_start_up(GList *plugin_list)
{
    starting_up = FALSE;
    if (reload_pending)
        sighup_handler(plugin_list);
}

} // namespace

int main()
{
    hold_sighup(SIG_BLOCK);
    qv_log_stdout();
    crash_report_install(g_log_writer_is_journald(STDOUT_FILENO));
    notifier_open(&service_manager, g_getenv("NOTIFY_SOCKET"));

    main_loop = g_main_loop_new(nullptr, FALSE);
    if (main_loop == nullptr) {
        g_log(nullptr, LOG_LEVEL_STARTUP_FAILURE, "%sFailed to create main loop", "");
        return 1;
    }
    exit_requested = FALSE;
    g_unix_signal_add(SIGTERM, sigterm_handler, nullptr);
    g_unix_signal_add(SIGINT, sigterm_handler, nullptr);

    GList *plugin_list = load_plugins();
    g_unix_signal_add(SIGHUP, sighup_handler, plugin_list);
    hold_sighup(SIG_UNBLOCK);

    // With no plug-in loaded the passes below are empty and the readiness
    // wait ends at once: "READY=1", start-up complete, main loop. A plug-in
    // that iterates the main context itself may have SIGTERM dispatched
    // inside its callback, so termination is looked for after each step.
    run_pass(plugin_list, INIT_PASS);
    if (wait_until_ready(plugin_list)) {
        notify("READY=1");
        run_pass(plugin_list, START_PASS);
        if (!exit_requested) {
            notify_running(plugin_list);
            finish_start_up(plugin_list);
            start_watchdog();
            g_main_loop_run(main_loop);
        }
    }
    run_pass(plugin_list, STOP_PASS);
    run_pass(plugin_list, CLEANUP_PASS);

    g_main_loop_unref(main_loop);
    g_list_free_full(plugin_list, free_plugin); // closes the modules in list order
    notifier_close(&service_manager);
    return 0;
}
