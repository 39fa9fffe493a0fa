// SPDX-License-Identifier: MIT
// The plug-in host: the records of loaded plug-ins, the scan of the plug-in
// directory, the passes over the callbacks and the readiness wait. The
// daemon and durudur-inspect both drive plug-ins through this code; what
// each says about it (log lines, a report) comes back through host_hooks.
#pragma once

#include <durudur/plugin.h>

#include "crash.h"
#include "plugin_name.h"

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

// A place where the host calls into a plug-in: the name of what it calls
// ("create_plugin", "init", "is_ready"..., or "open" for the module's
// constructors), and where a crash in it is said to have happened ("in
// init", "while opening its module").
struct call_site {
    const char *name;
    const char *where;
};

// The stretches of a plug-in's life, each with the places the host calls
// it from then: loading (opening its module, create_plugin, closing a
// module that failed), starting (init, is_ready, start), running (reload),
// stopping (stop, cleanup, closing).
enum class host_stage { loading, starting, running, stopping };

// Whether where is one of the places the host calls plug-ins from ("in
// init", "while opening its module"...) during that stage.
gboolean is_call_place_of(const gchar *where, host_stage stage);

// What became of one directory entry, or of a file given to load_entry.
enum class outcome {
    passed_over,      // not for the loader: by its name, or not a regular file
    refused,          // the checks refused it
    held,             // it passed the checks, and hooks.admit kept it from the loader
    load_failed,      // the loader refused it
    no_create_plugin, // a module without create_plugin, or with a NULL one
    loaded,           // a plug-in now
};

// What the host could not do besides an entry.
enum class host_failure {
    directory_refused, // the plug-in directory: nothing in it is loaded
    unload_failed,     // the loader refused to close a module
};

// What the host tells its user. Any hook may be NULL.
struct host_hooks {
    void *data;
    // Whether an entry that passed the checks goes to the loader (path as
    // given). NULL: every one does.
    gboolean (*admit)(void *data, const gchar *path);
    // Every entry once the host is done with it, in the directory's order
    // (the daemon's user hears only of refusals and failures): path as
    // given; shown_path and shown_reason printable, as lines show them
    // (the reason as the checks or the loader word it; NULL when loaded or
    // held); plugin, the record when loaded. Called before a module that
    // failed is closed again.
    void (*entry)(void *data, outcome what, const gchar *path, const gchar *shown_path,
                  const gchar *shown_reason, const plugin_internal *plugin);
    // What the host could not do besides an entry: the directory's or the
    // module's path and the reason, printable.
    void (*failure)(void *data, host_failure kind, const gchar *shown_path,
                    const gchar *shown_reason);
    // The readiness wait is now waiting for this plug-in.
    void (*waiting)(void *data, const plugin_internal *plugin);
    // Every plug-in is ready; start comes next.
    void (*ready)(void *data);
    // The host is about to call into a plug-in, and the call has returned
    // after `usec` microseconds (0 unless `timed`): always in pairs, unless
    // the call never returns.
    void (*calling)(void *data, const plugin_internal *plugin, const call_site &site);
    void (*called)(void *data, const plugin_internal *plugin, const call_site &site, gint64 usec);
    // Whether the host reads the clock around each call for `called`.
    gboolean timed;
    // The page cache holds what the scan reads (the last start's list says
    // so): the scan opens nothing ahead, and no thread checks for it.
    gboolean warm;
    // The last start's list was read: the libraries it names are asked for
    // from it, and the scan reads none ahead by their plug-ins' headers.
    gboolean listed;
    // The main thread is about to wait, having made its calls: the
    // readiness wait before it blocks in an iteration of the main context,
    // and the end of the start pass and of each reload pass, after which
    // the main loop waits.
    void (*idle)(void *data);
    // The loader's audit module kept the loader from a file outside a
    // failed load (which its warning tells): one plug-in code asked for in
    // a call into plugin (NULL when a thread of the process asked, which
    // the host cannot name); kept_from printable, as AUDIT_KEPT_FROM
    // begins it. Heard of when a call into a plug-in ends.
    void (*kept_from)(void *data, const plugin_internal *plugin, const gchar *kept_from);
};

// Loads one file, whatever its name, as the scan loads a qualifying entry.
// Takes ownership of path. Tells hooks.entry what became of it; gives the
// record if loaded, else NULL.
plugin_internal *load_entry(gchar *path, const host_hooks &hooks);

// Tells hooks.entry of a file that the scan would pass over by its name.
void pass_over_by_name(const gchar *path, const host_hooks &hooks);

// Loads every regular file named "*.so" in dir, in the directory's own
// enumeration order, and tells hooks.entry of every entry in that order. A
// missing or unreadable directory yields an empty list; so does one that
// others could have put code into (hooks.failure says so).
GList *load_plugins(const gchar *dir, const host_hooks &hooks);

// The lifecycle up to the main loop: init, then the readiness wait, which
// polls each plug-in in list order until it is ready (every "not ready"
// costs one blocking iteration of the default context, which dispatches
// whatever woke it), then hooks.ready and start. FALSE when *stop was set
// during the wait, also from inside a plug-in's own iteration; then start
// has not run, and *stopped_at (when not NULL) is the plug-in the wait was
// for, NULL if it had polled none. The caller looks at *stop again before
// it runs its loop: start may have set it too. Each callback and its
// user_data are read from the block at the moment of the call.
gboolean start_plugins(GList *plugin_list, const gboolean *stop, const host_hooks &hooks,
                       const plugin_internal **stopped_at);

// One reload pass, in list order, then hooks.idle. (The daemon runs it from
// its reload_plugins, the callback of the source a SIGHUP schedules.)
void run_reload_pass(GList *plugin_list, const host_hooks &hooks);

// The lifecycle after the main loop: stop, then cleanup. The modules are
// closed afterwards with unload_plugins, once the loop has been released.
void stop_plugins(GList *plugin_list, const host_hooks &hooks);

// Closes the modules in list order (their destructors run now) and frees the
// records and the list.
void unload_plugins(GList *plugin_list, const host_hooks &hooks);

} // namespace durudur
