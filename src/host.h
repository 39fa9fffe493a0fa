// SPDX-License-Identifier: MIT
// The plug-in host: the records of loaded plug-ins, the scan of the plug-in
// directory, the passes over the callbacks and the readiness wait. The
// daemon and durudur-inspect both drive plug-ins through this code; what
// each says about it (log lines, a report) comes back through host_hooks.
#pragma once

#include <durudur/plugin.h>

#include "crash.h"

#include <glib.h>
#include <gmodule.h>

namespace durudur {

// The host's record of one loaded plug-in.
struct plugin_internal {
    plugin_iface iface; // first: the record's address is the block's address
    GModule *handle;    // open module, owned
    gchar *path;        // full path of the plug-in file, owned
    gchar *shown_path;  // path as log lines and notifications show it, owned
    crash_module *code; // where its code lies, for the crash report; may be NULL
};

inline plugin_internal *record_of(GList *link)
{
    return static_cast<plugin_internal *>(link->data);
}

using plugin_callback = void (*)(gpointer user_data);

// One pass over the plug-ins: the callback it calls, its name, and where a
// crash in it is said to have happened.
struct pass {
    plugin_callback plugin_iface::*callback;
    const char *name;
    const char *where;
};
extern const pass INIT_PASS, START_PASS, RELOAD_PASS, STOP_PASS, CLEANUP_PASS;

// What the host could not do.
enum class problem_kind {
    directory_refused, // the plug-in directory: nothing in it is loaded
    refused,           // a qualifying entry the checks refused
    load_failed,       // a qualifying entry the loader refused
    no_create_plugin,  // a module without create_plugin, or with a NULL one
    unload_failed,     // the loader refused to close a module
};

// What the host tells its user. Any hook may be NULL.
struct host_hooks {
    void *data;
    // One problem: path is the directory's or the file's; reason as the
    // checks or the loader word it, unescaped.
    void (*problem)(void *data, problem_kind kind, const gchar *path, const gchar *reason);
    // The readiness wait is now waiting for this plug-in.
    void (*waiting)(void *data, const plugin_internal *plugin);
    // Every plug-in is ready; start comes next.
    void (*ready)(void *data);
    // The host is about to call into a plug-in; `where` says it as the
    // crash report does ("in init", "while opening its module").
    void (*calling)(void *data, const plugin_internal *plugin, const char *where);
    // A callback (or create_plugin) returned after `usec` microseconds.
    void (*called)(void *data, const plugin_internal *plugin, const char *callback, gint64 usec);
};

// Whether the scan loads a directory entry of this name: it ends in ".so".
gboolean is_plugin_name(const gchar *name);

// The entry point's name, and its reason when it is exported as NULL.
extern const char SYMBOL_WAS_NULL[];

// Loads one file, whatever its name, as the scan loads a qualifying entry.
// Takes ownership of path. Reports a problem; gives the record if loaded,
// NULL after a problem or for a file that is not regular (passed over).
plugin_internal *load_entry(gchar *path, const host_hooks &hooks);

// Loads every regular file named "*.so" in dir, in the directory's own
// enumeration order. A missing or unreadable directory yields an empty list;
// so does one that others could have put code into.
GList *load_plugins(const gchar *dir, const host_hooks &hooks);

// Calls one callback of every plug-in, in list order. The callback and its
// user_data are read from the block at the moment of the call.
void run_pass(GList *plugin_list, const pass &p, const host_hooks &hooks);

// Polls each plug-in in list order until it is ready; every "not ready" costs
// one blocking iteration of the default context, which dispatches whatever
// woke it (a signal, a plug-in's own source). Gives up, returning FALSE, as
// soon as *stop is set, also from inside a plug-in's own iteration; then
// *stopped_at (when not NULL) is the plug-in it was waiting for, NULL if it
// had polled none.
gboolean wait_until_ready(GList *plugin_list, const gboolean *stop, const host_hooks &hooks,
                          const plugin_internal **stopped_at = nullptr);

// Closes the modules in list order (their destructors run now) and frees the
// records and the list.
void unload_plugins(GList *plugin_list, const host_hooks &hooks);

// The lifecycle up to the main loop: init, the readiness wait, hooks.ready,
// start. FALSE, with *stopped_at as wait_until_ready gives it, when *stop
// was set during the wait; start has not run then. The caller looks at
// *stop again before it runs its loop: start may have set it too.
gboolean start_plugins(GList *plugin_list, const gboolean *stop, const host_hooks &hooks,
                       const plugin_internal **stopped_at);

// The lifecycle after the main loop: stop, then cleanup. The modules are
// closed afterwards with unload_plugins, once the loop has been released.
void stop_plugins(GList *plugin_list, const host_hooks &hooks);

} // namespace durudur
