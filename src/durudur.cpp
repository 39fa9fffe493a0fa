// durudur: loads every plug-in module of one directory and drives them all
// through init, readiness, start, reload, stop and cleanup on one GLib main
// loop, on the main thread.
//
// Everything here has internal linkage: the executable exports no symbol, so a
// plug-in opened with global binding never resolves one of its own names to
// the daemon's.

#include <durudur/plugin.h>

#include "qvlog.h"

#include <glib-unix.h>
#include <glib.h>
#include <gmodule.h>
#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifndef PLUGIN_DIR
#error "the build must define PLUGIN_DIR, the plug-in directory"
#endif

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

using plugin_callback = void (*)(gpointer user_data);

plugin_internal *record_of(GList *link)
{
    return static_cast<plugin_internal *>(link->data);
}

// Calls one callback of every plug-in, in list order. The callback and its
// user_data are read from the block at the moment of the call.
void run_pass(GList *plugin_list, plugin_callback plugin_iface::*callback)
{
    for (GList *l = plugin_list; l != nullptr; l = l->next) {
        plugin_iface *iface = &record_of(l)->iface;
        if (iface->*callback != nullptr)
            (iface->*callback)(iface->user_data);
    }
}

// ---- plug-in records and loading ----

// Closes a module; logs when the loader refuses.
void close_module(GModule *handle, const gchar *path)
{
    if (!g_module_close(handle))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to unload plugin %s: %s", "", path,
              g_module_error());
}

void free_plugin(gpointer data)
{
    auto *pluginint = static_cast<plugin_internal *>(data);
    // NOLINTBEGIN(modernize-use-nullptr): NULL is part of the assertions' text
    durudur_assert(pluginint != NULL);
    durudur_assert(pluginint->handle != NULL);
    durudur_assert(pluginint->path != NULL);
    // NOLINTEND(modernize-use-nullptr)

    close_module(pluginint->handle, pluginint->path);
    g_free(pluginint->path);
    g_free(pluginint);
}

// The loader maps a module's segments straight from the file, so a file cut
// short (an interrupted copy or install) gets pages past its end, and the
// first touch of one kills the process with SIGBUS, inside the loader or
// later in the plug-in's code. A native ELF file whose headers are whole but
// whose loadable segments reach past its end is therefore refused before it
// is opened; anything else that is not a loadable module is left to the
// loader to report. Gives the reason in the loader's style, or NULL.
gchar *truncated_module_error(const gchar *file_path)
{
    int fd = open(file_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // One read takes in the ELF header and, in any object a linker makes,
    // the program headers right after it.
    alignas(ElfW(Ehdr)) char start[4096];
    struct stat st;
    ssize_t got = fstat(fd, &st) == 0 ? pread(fd, start, sizeof start, 0) : -1;
    close(fd);

    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(start);
    if (got < static_cast<ssize_t>(sizeof *header) || memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != (__ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32) ||
        header->e_phentsize != sizeof(ElfW(Phdr)))
        return nullptr; // not a native ELF object: the loader says what it is
    auto size = static_cast<ElfW(Off)>(st.st_size);
    auto read = static_cast<ElfW(Off)>(got);
    ElfW(Off) headers = header->e_phnum * sizeof(ElfW(Phdr));
    if (header->e_phoff > read || headers > read - header->e_phoff)
        return nullptr; // headers cut, or far from the start: left to the loader

    const auto *segments = reinterpret_cast<const ElfW(Phdr) *>(start + header->e_phoff);
    for (unsigned i = 0; i < header->e_phnum; i++) {
        const ElfW(Phdr) &segment = segments[i];
        if (segment.p_type == PT_LOAD &&
            (segment.p_filesz > size || segment.p_offset > size - segment.p_filesz))
            return g_strdup_printf("%s: file is shorter than its loadable segments", file_path);
    }
    return nullptr;
}

// Opens the module file into pluginint->handle; logs why not.
bool open_module(plugin_internal *pluginint, const gchar *file_path)
{
    gchar *truncated = truncated_module_error(file_path);
    if (truncated != nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to load plugin %s: %s", "", file_path,
              truncated);
        g_free(truncated);
        return false;
    }
    // Flags 0: resolve every symbol now, and make the module's symbols
    // visible to the modules loaded after it.
    pluginint->handle = g_module_open(file_path, static_cast<GModuleFlags>(0));
    if (pluginint->handle == nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to load plugin %s: %s", "", file_path,
              g_module_error());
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
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to find create_plugin() in plugin %s: %s", "",
              file_path, g_module_error());
        return false;
    }
    if (symbol == nullptr) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to find create_plugin() in plugin %s: %s", "",
              file_path, "Symbol was NULL");
        return false;
    }
    reinterpret_cast<create_plugin_func>(symbol)(&pluginint->iface);
    return true;
}

// Opens one module and lets it fill in a fresh record. On success the record
// takes ownership of file_path; on failure the caller keeps it.
plugin_internal *setup_plugin(gchar *file_path)
{
    auto *pluginint = static_cast<plugin_internal *>(g_malloc0(sizeof(plugin_internal)));
    durudur_assert(file_path != NULL); // NOLINT(modernize-use-nullptr): the assertion's text

    if (open_module(pluginint, file_path) && create_from_module(pluginint, file_path)) {
        pluginint->path = file_path;
        return pluginint;
    }
    if (pluginint->handle != nullptr)
        close_module(pluginint->handle, file_path);
    g_free(pluginint);
    return nullptr;
}

// Loads every regular file named "*.so" in PLUGIN_DIR, in the directory's own
// enumeration order. A missing or unreadable directory yields an empty list.
GList *load_plugins()
{
    GList *plugin_list = nullptr;
    GDir *dir = g_dir_open(PLUGIN_DIR, 0, nullptr);
    if (dir == nullptr)
        return nullptr;

    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr) {
        gchar *file_path = g_strdup_printf("%s/%s", PLUGIN_DIR, name);
        plugin_internal *pluginint = nullptr;
        if (g_str_has_suffix(name, ".so") && g_file_test(file_path, G_FILE_TEST_IS_REGULAR))
            pluginint = setup_plugin(file_path);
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
// Each message is one sd_notify call whose result is ignored: with no service
// manager it does nothing.

void notify_waiting_for(const plugin_internal *pluginint)
{
    sd_notifyf(0, "STATUS=Waiting for %s to become ready", pluginint->path);
}

void notify_running(GList *plugin_list)
{
    guint n = g_list_length(plugin_list);
    sd_notifyf(0, "STATUS=Running with %u %s", n, n == 1 ? "plug-in" : "plug-ins");
}

// ---- signals ----

gboolean sigterm_handler(gpointer)
{
    g_log(nullptr, G_LOG_LEVEL_INFO, "%sReceived sigterm, exiting..", "");
    sd_notify(0, "STOPPING=1");
    exit_requested = TRUE;
    if (g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
    // One dispatch each: a second SIGTERM (or SIGINT) gets the default action.
    return G_SOURCE_REMOVE;
}

// One reload pass. The service manager hears of it before and after, also
// when there is no plug-in, so a reload it started through SIGHUP always ends.
gboolean reload_plugins(gpointer user_data)
{
    auto *plugin_list = static_cast<GList *>(user_data);
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%" G_GINT64_FORMAT, g_get_monotonic_time());
    if (plugin_list != nullptr)
        run_pass(plugin_list, &plugin_iface::reload);
    sd_notify(0, "READY=1");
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

// ---- lifecycle ----

// Polls each plug-in in list order until it is ready; every "not ready" costs
// one blocking iteration of the default context, which dispatches whatever
// woke it (a signal, a plug-in's own source). Returns FALSE when termination
// was requested before every plug-in was ready.
gboolean wait_until_ready(GList *plugin_list)
{
    const plugin_internal *waiting_for = nullptr; // last one named to the service manager
    GList *l = plugin_list;
    while (l != nullptr) {
        plugin_internal *pluginint = record_of(l);
        plugin_iface *iface = &pluginint->iface;
        if (iface->is_ready == nullptr) {
            l = l->next;
        } else if (iface->is_ready(iface->user_data)) {
            iface->is_ready = nullptr; // never polled again
            l = l->next;
        } else {
            if (pluginint != waiting_for) {
                waiting_for = pluginint;
                notify_waiting_for(pluginint);
            }
            g_main_context_iteration(nullptr, TRUE);
            if (exit_requested)
                return FALSE;
            l = plugin_list;
        }
    }
    return TRUE;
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
    qv_log_stdout();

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

    // With no plug-in loaded the passes below are empty and the readiness
    // wait ends at once: "READY=1", start-up complete, main loop.
    run_pass(plugin_list, &plugin_iface::init);
    if (wait_until_ready(plugin_list)) {
        sd_notify(0, "READY=1");
        run_pass(plugin_list, &plugin_iface::start);
        notify_running(plugin_list);
        finish_start_up(plugin_list);
        g_main_loop_run(main_loop);
    }
    run_pass(plugin_list, &plugin_iface::stop);
    run_pass(plugin_list, &plugin_iface::cleanup);

    g_main_loop_unref(main_loop);
    g_list_free_full(plugin_list, free_plugin); // closes the modules in list order
    return 0;
}
