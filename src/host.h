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

// What became of one entry of the plug-in directory.
enum class entry_outcome {
    not_qualifying,   // its name does not end in ".so": passed over silently
    not_regular,      // not a regular file (or a link to one): passed over silently
    refused,          // the checks refused it; reason says why
    load_failed,      // the loader refused it; reason is its error
    no_create_plugin, // no create_plugin, or a NULL one; reason says which
    loaded,           // plugin is its record
};

struct entry_report {
    entry_outcome outcome;
    const gchar *path;             // the entry's full path
    const gchar *reason;           // as the checks or the loader word it, unescaped
    const plugin_internal *plugin; // when loaded
};

// What the host tells its user. Any hook may be NULL.
struct host_hooks {
    void *data;
    // The plug-in directory is refused as a whole; nothing in it is loaded.
    void (*directory_refused)(void *data, const gchar *path, const gchar *reason);
    // Each entry of the scan, right after it was handled.
    void (*entry)(void *data, const entry_report &report);
    // The readiness wait is now waiting for this plug-in.
    void (*waiting)(void *data, const plugin_internal *plugin);
    // A callback (or create_plugin) returned after `usec` microseconds.
    void (*called)(void *data, const plugin_internal *plugin, const char *callback, gint64 usec);
    // The loader refused to close a module.
    void (*unload_failed)(void *data, const gchar *path, const gchar *reason);
};

// The entry point's name, and its reason when it is exported as NULL.
extern const char SYMBOL_WAS_NULL[];

// Loads one file, whatever its name, as the scan loads a qualifying entry.
// Takes ownership of path. Reports the outcome; gives the record if loaded.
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

} // namespace durudur
