// SPDX-License-Identifier: MIT
#include "host.h"

#include "audit_link.h"
#include "crash.h"
#include "plugin_file.h"
#include "read_ahead.h"
#include "scan_window.h"
#include "printable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace durudur {

static_assert(sizeof(plugin_iface) == 7 * sizeof(gpointer),
              "the plug-in interface block is exactly seven pointers");
static_assert(offsetof(plugin_iface, user_data) == 6 * sizeof(gpointer),
              "user_data is the block's last field");
static_assert(offsetof(plugin_internal, iface) == 0, "the block starts the record");

namespace {

inline plugin_internal *record_of(GList *link)
{
    return static_cast<plugin_internal *>(link->data);
}

// Every place the host calls into a plug-in's code.
const call_site OPEN_SITE = {"open", "while opening its module"};
const call_site CREATE_SITE = {DURUDUR_CREATE_PLUGIN_NAME, "in create_plugin"};
const call_site IS_READY_SITE = {"is_ready", "in is_ready"};
const call_site CLOSE_SITE = {"close", "while closing its module"};

using plugin_callback = void (*)(gpointer user_data);

// One pass over the plug-ins: the callback it calls, and where.
struct pass {
    plugin_callback plugin_iface::*callback;
    call_site site;
};
const pass INIT_PASS = {&plugin_iface::init, {"init", "in init"}};
const pass START_PASS = {&plugin_iface::start, {"start", "in start"}};
const pass RELOAD_PASS = {&plugin_iface::reload, {"reload", "in reload"}};
const pass STOP_PASS = {&plugin_iface::stop, {"stop", "in stop"}};
const pass CLEANUP_PASS = {&plugin_iface::cleanup, {"cleanup", "in cleanup"}};

// The reason given for a create_plugin exported as NULL, and those of the
// entries passed over.
const char SYMBOL_WAS_NULL[] = "Symbol was NULL";
const char NOT_REGULAR[] = "not a regular file";
const char NOT_A_PLUGIN_NAME[] = "the name does not end in \".so\"";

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

// What the host says goes through these two, the one place it makes a
// path or a reason printable.
void report_failure(const host_hooks &hooks, host_failure kind, const gchar *path,
                    const gchar *reason)
{
    if (hooks.failure == nullptr)
        return;
    g_autofree gchar *shown_path = printable(path);
    g_autofree gchar *shown_reason = printable(reason);
    hooks.failure(hooks.data, kind, shown_path, shown_reason);
}

// reason: NULL when loaded or held; plugin: the record when loaded.
void report_entry(const host_hooks &hooks, outcome what, const gchar *path, const gchar *reason,
                  const plugin_internal *plugin = nullptr)
{
    if (hooks.entry == nullptr)
        return;
    // A record has its path shown already.
    g_autofree gchar *shown_path = plugin != nullptr ? nullptr : printable(path);
    g_autofree gchar *shown_reason = reason != nullptr ? printable(reason) : nullptr;
    hooks.entry(hooks.data, what, path, plugin != nullptr ? plugin->shown_path : shown_path,
                shown_reason, plugin);
}

// The refusals of the audit module told so far, or told with a failed
// load: those after it are told by tell_refusals.
guint64 refusals_told;

// Tells hooks.kept_from of the refusals since the last told (one atomic
// load when there are none): those on this thread were plug-in's (in a
// call into it), the others a thread's.
void tell_refusals(const host_hooks &hooks, const plugin_internal *plugin)
{
    guint64 now = audit_refusal_count();
    for (; refusals_told < now; refusals_told++) {
        bool this_thread = false;
        g_autofree gchar *text = audit_refusal(refusals_told, &this_thread);
        if (text == nullptr || hooks.kept_from == nullptr)
            continue; // gone round the ring: the next are told
        g_autofree gchar *shown = printable(text);
        hooks.kept_from(hooks.data, this_thread ? plugin : nullptr, shown);
    }
}

// The one way into a plug-in's code: the crash report knows whose code
// runs and where, and the hooks hear of the call before and after it.
// `call` makes it: also a module's closing, which runs its destructors.
// The clock is read only for a user that times the calls (hooks.timed; the
// daemon does not): two reads per plug-in are most of a reload pass at
// N = 1000.
template <typename Call>
void call_into(const host_hooks &hooks, const plugin_internal *plugin, const call_site &site,
               Call call)
{
    crash_context outer = crash_report_enter(plugin->shown_path, site.where);
    if (hooks.calling != nullptr)
        hooks.calling(hooks.data, plugin, site);
    gint64 started = hooks.timed ? g_get_monotonic_time() : 0;
    call();
    if (hooks.called != nullptr)
        hooks.called(hooks.data, plugin, site, hooks.timed ? g_get_monotonic_time() - started : 0);
    crash_report_restore(outer);
    // A failed open's refusals go with its warning (open_module).
    if (&site != &OPEN_SITE)
        tell_refusals(hooks, plugin);
}

// Closes a module (its destructors run now); reports when the loader refuses.
void close_module(const plugin_internal *pluginint, const gchar *path, const host_hooks &hooks)
{
    gboolean closed = FALSE;
    call_into(hooks, pluginint, CLOSE_SITE, [&] { closed = g_module_close(pluginint->handle); });
    crash_report_forget(pluginint->code);
    if (!closed)
        report_failure(hooks, host_failure::unload_failed, path, g_module_error());
}

void free_record(plugin_internal *pluginint)
{
    g_free(pluginint->shown_path);
    g_free(pluginint);
}

void free_plugin(plugin_internal *pluginint, const host_hooks &hooks)
{
    // NOLINTBEGIN(modernize-use-nullptr): NULL is part of the assertions' text
    durudur_assert(pluginint != NULL);
    durudur_assert(pluginint->handle != NULL);
    durudur_assert(pluginint->path != NULL);
    // NOLINTEND(modernize-use-nullptr)

    close_module(pluginint, pluginint->path, hooks);
    g_free(pluginint->path);
    free_record(pluginint);
}

// Opens the module file into pluginint->handle; reports why not.
bool open_module(plugin_internal *pluginint, const gchar *file_path, const host_hooks &hooks)
{
    // Flags 0: resolve every symbol now, and make the module's symbols
    // visible to the modules loaded after it. Its constructors run here.
    // The audit module judges every library the loader looks for; the
    // plug-in file itself it leaves to the checks that just judged it.
    tell_refusals(hooks, nullptr); // other threads': this one's are told
    guint64 mark = audit_open_begin(file_path);
    call_into(hooks, pluginint, OPEN_SITE,
              [&] { pluginint->handle = g_module_open(file_path, static_cast<GModuleFlags>(0)); });
    audit_open_end();
    if (pluginint->handle != nullptr) {
        // Loaded all the same (an auxiliary filtee refused, say): told
        // as any refusal outside a failed load is.
        tell_refusals(hooks, pluginint);
    } else {
        g_autofree gchar *kept_from = audit_refusals_since(mark);
        refusals_told = audit_refusal_count();
        g_autofree gchar *reason = kept_from != nullptr
                                       ? g_strconcat(g_module_error(), "; ", kept_from, nullptr)
                                       : g_strdup(g_module_error());
        report_entry(hooks, outcome::load_failed, file_path, reason);
        return false;
    }
    return true;
}

// Looks up the module's create_plugin and lets it fill in the block; reports
// why not.
bool create_from_module(plugin_internal *pluginint, const gchar *file_path, const host_hooks &hooks)
{
    gpointer symbol = nullptr;
    if (!g_module_symbol(pluginint->handle, DURUDUR_CREATE_PLUGIN_NAME, &symbol)) {
        report_entry(hooks, outcome::no_create_plugin, file_path, g_module_error());
        return false;
    }
    if (symbol == nullptr) {
        report_entry(hooks, outcome::no_create_plugin, file_path, SYMBOL_WAS_NULL);
        return false;
    }
    // From now on a fault in the module's code, on any thread, names it.
    pluginint->code = crash_report_remember(symbol, pluginint->shown_path);
    call_into(hooks, pluginint, CREATE_SITE,
              [&] { reinterpret_cast<create_plugin_func>(symbol)(&pluginint->iface); });
    return true;
}

// Opens one module and lets it fill in a fresh record, which then owns
// path; NULL, with path freed, when it cannot.
plugin_internal *setup_plugin(gchar *path, const host_hooks &hooks)
{
    g_autofree gchar *file_path = path;
    auto *pluginint = static_cast<plugin_internal *>(g_malloc0(sizeof(plugin_internal)));
    durudur_assert(file_path != NULL); // NOLINT(modernize-use-nullptr): the assertion's text
    pluginint->shown_path = printable(file_path);

    if (open_module(pluginint, file_path, hooks) &&
        create_from_module(pluginint, file_path, hooks)) {
        pluginint->path = g_steal_pointer(&file_path);
        report_entry(hooks, outcome::loaded, pluginint->path, nullptr, pluginint);
        return pluginint;
    }
    if (pluginint->handle != nullptr)
        close_module(pluginint, file_path, hooks);
    free_record(pluginint);
    return nullptr;
}

} // namespace

gboolean is_call_place_of(const gchar *where, host_stage stage)
{
    struct place {
        const call_site *site;
        host_stage stage;
    };
    const place places[] = {
        {&OPEN_SITE, host_stage::loading},          {&CREATE_SITE, host_stage::loading},
        {&CLOSE_SITE, host_stage::loading},         {&INIT_PASS.site, host_stage::starting},
        {&IS_READY_SITE, host_stage::starting},     {&START_PASS.site, host_stage::starting},
        {&RELOAD_PASS.site, host_stage::running},   {&STOP_PASS.site, host_stage::stopping},
        {&CLEANUP_PASS.site, host_stage::stopping}, {&CLOSE_SITE, host_stage::stopping},
    };
    for (const place &p : places)
        if (p.stage == stage && strcmp(where, p.site->where) == 0)
            return TRUE;
    return FALSE;
}

namespace {

// A hint for a cold start: the libraries the file that passed needs are
// asked for before the loader looks for them.
void ask_for_needs(int fd, off_t size)
{
    if (reading_libraries_ahead())
        read_needs_ahead(fd, size);
}

// load_entry, for the entry `name` of the directory open as dir (or a whole
// path with AT_FDCWD) at entry_path, which it takes (name may point into
// it), with what was opened ahead of it (may be NULL).
plugin_internal *check_and_load(int dir, const gchar *name, gchar *entry_path, opened_ahead *ahead,
                                const host_hooks &hooks)
{
    g_autofree gchar *path = entry_path;
    g_autofree gchar *reason = nullptr;
    switch (check_plugin_file({dir, name, path}, ahead, &reason, ask_for_needs)) {
    case file_verdict::load:
        if (hooks.admit == nullptr || hooks.admit(hooks.data, path))
            return setup_plugin(g_steal_pointer(&path), hooks);
        report_entry(hooks, outcome::held, path, nullptr);
        break;
    case file_verdict::refuse:
        report_entry(hooks, outcome::refused, path, reason);
        break;
    case file_verdict::pass_over:
        report_entry(hooks, outcome::passed_over, path, NOT_REGULAR);
        break;
    }
    return nullptr;
}

} // namespace

void pass_over_by_name(const gchar *path, const host_hooks &hooks)
{
    report_entry(hooks, outcome::passed_over, path, NOT_A_PLUGIN_NAME);
}

plugin_internal *load_entry(gchar *path, const host_hooks &hooks)
{
    if (g_autofree gchar *reason = audit_reason()) {
        report_entry(hooks, outcome::refused, path, reason);
        g_free(path);
        return nullptr;
    }
    audit_arm();
    return check_and_load(AT_FDCWD, path, path, nullptr, hooks);
}

GList *load_plugins(const gchar *dir_path, const host_hooks &hooks)
{
    // Without the audit module nothing judges what the loader opens for a
    // plug-in: then no plug-in is loaded at all.
    g_autofree gchar *reason = audit_reason();
    if (reason == nullptr) {
        audit_arm();
        reason = check_plugin_dir(dir_path);
    }
    if (reason != nullptr) {
        report_failure(hooks, host_failure::directory_refused, dir_path, reason);
        return nullptr;
    }
    GDir *dir = g_dir_open(dir_path, 0, nullptr);
    if (dir == nullptr)
        return nullptr;

    GList *plugin_list = nullptr;
    scan_window window;
    scan_window_init(&window, dir, dir_path, !hooks.warm, !hooks.listed);
    while (window_entry *entry = scan_window_next(&window)) {
        plugin_internal *pluginint = nullptr;
        if (entry->qualifies) {
            pluginint =
                check_and_load(window.dir_fd, entry->name, entry->path, &entry->ahead, hooks);
        } else {
            pass_over_by_name(entry->path, hooks);
            g_free(entry->path);
        }
        g_free(entry);
        if (pluginint != nullptr)
            plugin_list = g_list_prepend(plugin_list, pluginint);
    }
    scan_window_clear(&window);
    g_dir_close(dir);
    // Built at the head and turned round once: appending would walk the
    // whole list for every plug-in.
    return g_list_reverse(plugin_list);
}

namespace {

// Calls one callback of every plug-in, in list order. The callback and its
// user_data are read from the block at the moment of the call.
void run_pass(GList *plugin_list, const pass &p, const host_hooks &hooks)
{
    for (GList *l = plugin_list; l != nullptr; l = l->next) {
        // The records lie apart, among the loader's own allocations: the
        // next one is fetched while this plug-in's callback runs.
        if (l->next != nullptr)
            __builtin_prefetch(l->next->data);
        plugin_internal *pluginint = record_of(l);
        plugin_iface *iface = &pluginint->iface;
        if (iface->*p.callback != nullptr)
            call_into(hooks, pluginint, p.site, [&] { (iface->*p.callback)(iface->user_data); });
    }
}

// The readiness wait of start_plugins, as host.h tells it. After each
// iteration the poll starts over from the head of the list, passing over
// the plug-ins found ready (their is_ready is cleared): the one waited for
// is always the first that is not ready yet.
gboolean wait_until_ready(GList *plugin_list, const gboolean *stop, const host_hooks &hooks,
                          const plugin_internal **stopped_at)
{
    const plugin_internal *waiting_for = nullptr; // last one reported
    const plugin_internal *polled = nullptr;      // last one asked
    GList *l = plugin_list;
    while (l != nullptr && !*stop) {
        plugin_internal *pluginint = record_of(l);
        plugin_iface *iface = &pluginint->iface;
        if (iface->is_ready == nullptr) {
            l = l->next;
            continue;
        }
        polled = pluginint;
        gboolean ready = FALSE;
        call_into(hooks, pluginint, IS_READY_SITE,
                  [&] { ready = iface->is_ready(iface->user_data); });
        if (*stop)
            break;
        if (ready) {
            iface->is_ready = nullptr; // never polled again
            l = l->next;
            continue;
        }
        if (pluginint != waiting_for) {
            waiting_for = pluginint;
            if (hooks.waiting != nullptr)
                hooks.waiting(hooks.data, pluginint);
        }
        if (hooks.idle != nullptr)
            hooks.idle(hooks.data);
        g_main_context_iteration(nullptr, TRUE);
        l = plugin_list;
    }
    if (stopped_at != nullptr)
        *stopped_at = *stop ? polled : nullptr;
    return !*stop;
}

} // namespace

void unload_plugins(GList *plugin_list, const host_hooks &hooks)
{
    for (GList *l = plugin_list; l != nullptr; l = l->next)
        free_plugin(record_of(l), hooks);
    g_list_free(plugin_list);
}

gboolean start_plugins(GList *plugin_list, const gboolean *stop, const host_hooks &hooks,
                       const plugin_internal **stopped_at)
{
    // With no plug-in the passes are empty and the wait ends at once. A
    // plug-in that iterates the main context itself may have the stop
    // requested inside its callback; the wait looks after each call.
    run_pass(plugin_list, INIT_PASS, hooks);
    if (!wait_until_ready(plugin_list, stop, hooks, stopped_at))
        return FALSE;
    if (hooks.ready != nullptr)
        hooks.ready(hooks.data);
    run_pass(plugin_list, START_PASS, hooks);
    if (hooks.idle != nullptr)
        hooks.idle(hooks.data);
    return TRUE;
}

void run_reload_pass(GList *plugin_list, const host_hooks &hooks)
{
    run_pass(plugin_list, RELOAD_PASS, hooks);
    if (hooks.idle != nullptr)
        hooks.idle(hooks.data);
}

void stop_plugins(GList *plugin_list, const host_hooks &hooks)
{
    run_pass(plugin_list, STOP_PASS, hooks);
    run_pass(plugin_list, CLEANUP_PASS, hooks);
}

} // namespace durudur
