// SPDX-License-Identifier: MIT
// durudur: loads every plug-in module of one directory and drives them all
// through init, readiness, start, reload, stop and cleanup on one GLib main
// loop, on the main thread.
//
// Everything here has internal linkage: the executable exports no symbol, so a
// plug-in opened with global binding never resolves one of its own names to
// the daemon's.

#include <durudur/plugin.h>

#include "audit_link.h"
#include "call_watch.h"
#include "crash.h"
#include "held_out.h"
#include "host.h"
#include "notify.h"
#include "printable.h"
#include "qvlog.h"
#include "reload_requests.h"
#include "running_view.h"
#include "start_files.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#ifndef PLUGIN_DIR
#error "the build must define PLUGIN_DIR, the plug-in directory"
#endif
#ifndef RUNTIME_DIR
#error "the build must define RUNTIME_DIR, where the running view goes"
#endif
#ifndef LOCK_FILE
#error "the build must define LOCK_FILE, what keeps a second daemon out"
#endif
#ifndef CACHE_DIR
#error "the build must define CACHE_DIR, where the list of start files goes"
#endif

using namespace durudur;

// How many messages our log sink is writing right now, for the crash
// report; the platform's library keeps no such count, and then this is
// null.
extern "C" __attribute__((weak)) volatile int qvlog_writing;

namespace {

// Level of the one message that ends the daemon: the first user-defined level.
constexpr auto LOG_LEVEL_STARTUP_FAILURE = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

// Process-wide state, touched only on the main thread: signals arrive as
// GLib sources dispatched there, so no locking is needed.
GMainLoop *main_loop;
gboolean exit_requested;
gboolean starting_up = TRUE;
gboolean reload_pending;
notifier service_manager;
gchar *last_status;         // the status the daemon last gave, "STATUS=..."
GList *loaded_plugins;      // for the running view, once the scan is done
GPtrArray *refused;         // of not_loaded: what was refused or failed to load
gboolean directory_refused; // the plug-in directory itself, first among them
host_hooks hooks;           // set up in main: what the daemon says about its plug-ins
held_out *held_files;       // what ended the last runs, until the scan is done

// ---- warnings about plug-in files ----
//
// Names and loader messages come printable from the host, so that a file
// name cannot forge a log line.
//
// Every message format of the daemon, here and below, starts with a "%s" slot
// for a prefix, and the prefix passed is always the empty string: the slot is
// kept so that a prefix (a component tag, say) can be put before every
// message in one place without touching a format, and the text begins with
// the message itself.

// Kept for the status and the running view, as the warning said it.
void note_not_loaded(const gchar *path, const gchar *reason)
{
    if (refused == nullptr)
        refused = g_ptr_array_new_with_free_func([](gpointer p) {
            auto *entry = static_cast<not_loaded *>(p);
            g_free(entry->path);
            g_free(entry->reason);
            g_free(entry);
        });
    auto *entry = g_new(not_loaded, 1);
    entry->path = g_strdup(path);
    entry->reason = g_strdup(reason);
    g_ptr_array_add(refused, entry);
}

// The warning for an entry that was refused or failed; the refusal of a
// file and the loader's share one wording. Each format is a literal, so
// that the compiler checks it against its arguments, and the switches name
// every case. The host has made path and reason printable.
void warn_about_entry(void *, outcome what, const gchar *, const gchar *path, const gchar *reason,
                      const plugin_internal *)
{
    if (what == outcome::refused || what == outcome::load_failed ||
        what == outcome::no_create_plugin)
        note_not_loaded(path, reason);
    switch (what) {
    case outcome::refused:
    case outcome::load_failed:
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to load plugin %s: %s", "", path, reason);
        break;
    case outcome::no_create_plugin:
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to find create_plugin() in plugin %s: %s", "",
              path, reason);
        break;
    case outcome::passed_over:
    case outcome::held:
    case outcome::loaded:
        break;
    }
}

void warn_about(void *, host_failure kind, const gchar *path, const gchar *reason)
{
    switch (kind) {
    case host_failure::directory_refused:
        directory_refused = TRUE;
        note_not_loaded(path, reason);
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to load plugins from %s: %s", "", path,
              reason);
        break;
    case host_failure::unload_failed:
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sFailed to unload plugin %s: %s", "", path, reason);
        break;
    }
}

// A message that needs no formatting, handed to our sink's log writer as it
// stands: on the SIGHUP path, printf's machinery would be most of the
// notice's cost. The platform's libqvlog is only promised to take g_log's
// messages, so with it the message goes through g_log. (Where a prefix is
// put before every message, it goes here too.)
void log_as_it_stands(GLogLevelFlags level, const char *message)
{
#ifdef DURUDUR_PLATFORM_QVLOG
    g_log(nullptr, level, "%s", message);
#else
    const GLogField field = {"MESSAGE", message, -1};
    g_log_structured_array(level, &field, 1);
#endif
}

// Before the loader: a file that ended one of the last runs is held out
// (and said so, once, with the line that run ended with and how to let it
// back in); any other is noted for the crash report by its identity.
gboolean admit_entry(void *, const gchar *path)
{
    g_autofree gchar *shown = printable(path);
    g_autofree gchar *why = nullptr;
    g_autofree gchar *identity = held_out_identity(held_files, path, &why);
    if (why != nullptr) {
        g_autofree gchar *reason = g_strconcat(
            "held out: it ended the last run (", why, "); replace the file to try it again, or ",
            "let it back in with: rm ", held_out_path(held_files), nullptr);
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sPlugin %s is %s", "", shown, reason);
        note_not_loaded(shown, reason);
        return FALSE;
    }
    if (identity != nullptr)
        crash_report_identify(g_steal_pointer(&shown), g_steal_pointer(&identity)); // for good
    return TRUE;
}

// exit() in a call into a plug-in ends the daemon as a crash does: it
// says so, and that plug-in is held out at the next start. (Only there:
// the daemon's own return from main comes outside every call.)
void on_exit_inside_a_call()
{
    crash_context at = crash_report_where();
    if (at.shown_path == nullptr || getpid() != gettid())
        return;
    const char *parts[] = {"Plugin ", at.shown_path, " ended the daemon ", at.where, " (exit)"};
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%sPlugin %s ended the daemon %s (exit)", "", at.shown_path,
          at.where);
    crash_report_hold_out(at.shown_path, parts, G_N_ELEMENTS(parts));
}

// A refusal of the loader's audit module outside a failed load: a
// library plug-in code opened later, in a call into plugin (NULL: in a
// thread the daemon cannot name). Said once per plug-in and library a
// run, so that a plug-in that retries does not flood the journal.
void warn_kept_from(void *, const plugin_internal *plugin, const gchar *kept_from)
{
    static GHashTable *told;
    if (told == nullptr)
        told = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    const gchar *who = plugin != nullptr ? plugin->shown_path : "";
    if (!g_hash_table_add(told, g_strconcat(who, "\n", kept_from, nullptr)))
        return;
    if (plugin != nullptr)
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sPlugin %s: %s", "", who, kept_from);
    else
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%sIn a thread the daemon cannot name: %s", "",
              kept_from);
}

// What the starter's environment had the loader map into the daemon before
// it ran (only root sets a service's environment): the audit module judges
// only what the loader opens from the scan on, so this is said, one line
// for each, each start.
void warn_about_preloads()
{
    for (const char *name : {"LD_PRELOAD", "LD_AUDIT"}) {
        const gchar *value = g_getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        g_autofree gchar *shown = printable(value);
        g_log(nullptr, G_LOG_LEVEL_WARNING,
              "%s%s is set (%s): what it names was mapped into the daemon before it ran, "
              "unjudged",
              "", name, shown);
    }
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

// Rewrites the view of what the daemon loaded, refused and does now, for
// durudur-inspect --running.
void write_running_view()
{
    running_view_write(RUNTIME_DIR, getpid(), DURUDUR_VERSION, last_status + strlen("STATUS="),
                       loaded_plugins, refused);
}

// Says what the daemon is doing now, and keeps it for after a long call,
// whose status the watching thread gives meanwhile (call_watch.h).
// `message` may begin with other variables; its status is the last line.
void notify_status(const char *message)
{
    g_free(last_status);
    const char *status = strrchr(message, '\n');
    last_status = g_strdup(status != nullptr ? status + 1 : message);
    // The view first: whoever saw the status finds the view that goes with it.
    write_running_view();
    notify(message);
}

void restore_status()
{
    if (last_status != nullptr)
        notify(last_status);
}

void notify_waiting_for(void *, const plugin_internal *pluginint)
{
    g_autofree gchar *message =
        g_strconcat("STATUS=Waiting for ", pluginint->shown_path, " to become ready", nullptr);
    notify_status(message);
}

void notify_running(GList *plugin_list)
{
    guint n = g_list_length(plugin_list);
    g_autoptr(GString) message = g_string_new("STATUS=Running with ");
    append_decimal(message, n);
    g_string_append(message, n == 1 ? " plug-in" : " plug-ins");
    // What did not load is said too: an administrator who reads "Running"
    // must not take it for all of them (durudur-inspect --running says why).
    if (directory_refused) {
        g_string_append(message, "; the plug-in directory refused");
    } else if (refused != nullptr && refused->len > 0) {
        g_string_append(message, "; ");
        append_decimal(message, refused->len);
        g_string_append(message, " refused");
    }
    notify_status(message->str);
}

void notify_ready(void *)
{
    notify("READY=1");
    notify_status("STATUS=Starting plug-ins");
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
    // The status goes too: the unit's StatusText must not say "Running".
    notify_status("STOPPING=1\nSTATUS=Stopping");
    exit_requested = TRUE;
    if (g_main_loop_is_running(main_loop))
        g_main_loop_quit(main_loop);
    // One dispatch each: a second SIGTERM gets the default action, while a
    // SIGINT after a SIGTERM (or the reverse) is caught by its own source and
    // never dispatched, since nothing iterates the main context any more.
    return G_SOURCE_REMOVE;
}

// One reload pass. The service manager hears of it before and after, also
// when there is no plug-in, so a reload it started through SIGHUP always ends;
// but where durudur-reload waits for this pass (reload_requests.h), the
// manager is in its reloading state already and times it out by ending that
// command: a RELOADING=1 of the daemon's would keep it waiting beyond that.
// A pass still scheduled when termination was requested does not run.
gboolean reload_plugins(gpointer user_data)
{
    if (exit_requested)
        return G_SOURCE_REMOVE;
    auto *plugin_list = static_cast<GList *>(user_data);
    if (reload_requests_claim(RUNTIME_DIR) == 0) {
        g_autoptr(GString) reloading = g_string_new("RELOADING=1\nMONOTONIC_USEC=");
        append_decimal(reloading, static_cast<guint64>(g_get_monotonic_time()));
        notify(reloading->str);
    }
    run_reload_pass(plugin_list, hooks);
    notify("READY=1");
    reload_requests_answer(RUNTIME_DIR);
    return G_SOURCE_REMOVE;
}

// A reload asked for, by a SIGHUP or by one that came while the daemon
// started: held while it starts, dropped once it stops, else one pass from
// a dispatch of its own, never inside the signal's.
void request_reload(GList *plugin_list)
{
    if (starting_up) {
        reload_pending = TRUE; // acted upon once start-up has completed
        return;
    }
    if (exit_requested)
        return;
    log_as_it_stands(G_LOG_LEVEL_INFO, "Received sighup, reloading..");
    g_timeout_add(0, reload_plugins, plugin_list);
}

gboolean sighup_handler(gpointer user_data)
{
    request_reload(static_cast<GList *>(user_data));
    return G_SOURCE_CONTINUE;
}

// A SIGHUP before its GLib source is installed after the scan, which can
// take seconds, must neither end the process nor be lost. Nor may it be
// blocked meanwhile: every process a plug-in starts during the scan would
// inherit the mask, and exec keeps it, so a helper it runs would never see
// SIGHUP. A handler that only records the signal is reset by exec; the
// record is then held like any SIGHUP during start-up.
volatile sig_atomic_t early_sighup;

void record_early_sighup(int)
{
    early_sighup = 1;
}

// The start is as early as a dynamically linked program can have it: the
// loader runs the executable's .preinit_array before the constructor of any
// library (GLib's, a preloaded one's). Only a SIGHUP that comes while the
// loader maps and relocates the daemon's own libraries, before any of its
// code runs (a few milliseconds after fork on a loaded machine), still
// meets the default action.
void catch_sighup_first(int, char **, char **)
{
    struct sigaction action = {};
    action.sa_handler = record_early_sighup;
    action.sa_flags = SA_RESTART; // plug-ins' system calls go on
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}
__attribute__((section(".preinit_array"),
               used)) void (*const catch_sighup_at_start)(int, char **,
                                                          char **) = catch_sighup_first;

// ---- lifecycle ----

// Keeps a second daemon (an administrator's `durudur` by hand, a test run
// beside the service) from running every plug-in a second time: a write
// lock on LOCK_FILE, a file of the daemon's own user in a directory only
// that user may write (/run for the service), held for the life of the
// process. No other user can open it, so none can hold it; a POSIX record
// lock is not inherited across fork, so no process a plug-in forks holds
// it after the daemon has gone; and the kernel tells who holds it.
enum class lock_result { held, taken_by_another, failed };

lock_result hold_daemon_lock(const char *path, pid_t *holder, int *error)
{
    *holder = 0;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        *error = errno;
        if (fd >= 0)
            close(fd);
        return lock_result::failed;
    }
    // Only a file of the daemon's own user that nobody else may open is one
    // that no other user can hold, even with a read lock.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)) {
        close(fd);
        *error = 0; // none of the system's: the file is not ours
        return lock_result::failed;
    }
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // Who holds it, asked again if it went between the two calls.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (fcntl(fd, F_SETLK, &whole) == 0)
            return lock_result::held; // the descriptor stays open, and with it the lock
        if (errno != EAGAIN && errno != EACCES)
            break;
        struct flock asked = whole;
        if (fcntl(fd, F_GETLK, &asked) == 0 && asked.l_type != F_UNLCK) {
            *holder = asked.l_pid; // 0: a process of another pid namespace
            close(fd);
            return lock_result::taken_by_another;
        }
    }
    *error = errno;
    close(fd);
    return lock_result::failed;
}

// Whether this daemon may go on: FALSE, having said why, when another
// holds the lock or none can be had.
gboolean only_daemon()
{
    pid_t holder = 0;
    int error = 0;
    switch (hold_daemon_lock(LOCK_FILE, &holder, &error)) {
    case lock_result::held:
        return TRUE;
    case lock_result::taken_by_another:
        if (holder > 0) {
            g_log(nullptr, LOG_LEVEL_STARTUP_FAILURE,
                  "%sAnother durudur, pid %ld, is running with the plug-ins in %s: not starting "
                  "a second one",
                  "", static_cast<long>(holder), PLUGIN_DIR);
        } else {
            g_log(nullptr, LOG_LEVEL_STARTUP_FAILURE,
                  "%sAnother durudur, in another pid namespace, is running with the plug-ins in "
                  "%s: not starting a second one",
                  "", PLUGIN_DIR);
        }
        return FALSE;
    case lock_result::failed:
        g_log(nullptr, LOG_LEVEL_STARTUP_FAILURE,
              "%sCannot tell whether another durudur is running: cannot lock %s: %s", "", LOCK_FILE,
              error == 0 ? "it is not a file of the daemon's own user; remove it"
                         : g_strerror(error));
        return FALSE;
    }
    return FALSE;
}

// Ends start-up: from now on SIGHUP reloads, and one that came in during
// start-up is acted upon now.
void finish_start_up(GList *plugin_list)
{
    starting_up = FALSE;
    if (reload_pending)
        request_reload(plugin_list);
}

} // namespace

int main()
{
    // As under a service manager (IgnoreSIGPIPE=): a log reader that went
    // away costs log lines, not the daemon and every plug-in with it.
    signal(SIGPIPE, SIG_IGN);
    qv_log_stdout();
    if (!only_daemon())
        return 1;
    crash_report_install(g_log_writer_is_journald(STDOUT_FILENO), &qvlog_writing);
    held_files = held_out_read(g_getenv("STATE_DIRECTORY"));
    if (held_files != nullptr)
        crash_report_hold_out_to(g_strdup(held_out_path(held_files))); // for good
    atexit(on_exit_inside_a_call);
    notifier_open(&service_manager, g_getenv("NOTIFY_SOCKET"));
    call_watch_start(g_getenv("NOTIFY_SOCKET"), restore_status);

    main_loop = g_main_loop_new(nullptr, FALSE);
    if (main_loop == nullptr) {
        g_log(nullptr, LOG_LEVEL_STARTUP_FAILURE, "%sFailed to create main loop", "");
        return 1;
    }
    exit_requested = FALSE;
    g_unix_signal_add(SIGTERM, sigterm_handler, nullptr);
    g_unix_signal_add(SIGINT, sigterm_handler, nullptr);

    hooks.entry = warn_about_entry;
    hooks.failure = warn_about;
    hooks.waiting = notify_waiting_for;
    hooks.ready = notify_ready;
    hooks.calling = call_watch_calling;
    hooks.called = call_watch_called;
    hooks.idle = call_watch_idle;
    hooks.kept_from = warn_kept_from;
    hooks.admit = admit_entry;
    warn_about_preloads();
    notify_status("STATUS=Loading plug-ins from " PLUGIN_DIR);
    start_files *files = start_files_ask(CACHE_DIR);
    hooks.warm = start_files_warm(files);
    hooks.listed = start_files_listed(files);
    GList *plugin_list = load_plugins(PLUGIN_DIR, hooks);
    start_files_stop_asking(files);
    held_out_keep(g_steal_pointer(&held_files));
    crash_report_uncaught_exceptions();
    loaded_plugins = plugin_list;
    g_unix_signal_add(SIGHUP, sighup_handler, plugin_list);
    // GLib's handler has replaced the recorder: one that came before is
    // taken as GLib would have given it.
    if (early_sighup)
        request_reload(plugin_list);

    const plugin_internal *stopped_at = nullptr;
    notify_status("STATUS=Initializing plug-ins");
    gboolean started = start_plugins(plugin_list, &exit_requested, hooks, &stopped_at);
    start_files_keep(files, CACHE_DIR); // READY=1 went out
    audit_start_over();
    if (started) {
        if (!exit_requested) {
            notify_running(plugin_list);
            finish_start_up(plugin_list);
            start_watchdog();
            g_main_loop_run(main_loop);
        }
    } else if (stopped_at != nullptr) {
        // A start that timed out can be told from the journal alone.
        g_log(nullptr, G_LOG_LEVEL_INFO, "%sStopped while waiting for %s to become ready", "",
              stopped_at->shown_path);
    }
    stop_plugins(plugin_list, hooks);

    // The loop first, then the modules in list order: their destructors
    // run last.
    g_main_loop_unref(main_loop);
    loaded_plugins = nullptr;
    running_view_remove(RUNTIME_DIR);
    g_clear_pointer(&refused, g_ptr_array_unref);
    unload_plugins(plugin_list, hooks);
    notifier_close(&service_manager);
    return 0;
}
