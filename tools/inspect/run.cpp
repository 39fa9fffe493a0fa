// SPDX-License-Identifier: MIT
#include "run.h"

#include "host.h"
#include "loading.h"
#include "plugin_file.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <sys/stat.h>

#include <cstdio>

using namespace durudur;

namespace {

// The directories the daemon's unit has systemd make and name in its
// environment: a run gives the plug-ins fresh ones of the tool's where the
// tool's own environment names none, as plug-ins that follow the guide
// look for them, and removes them after.
const char *const STAND_INS[][2] = {
    {"STATE_DIRECTORY", "state"}, {"CACHE_DIRECTORY", "cache"}, {"RUNTIME_DIRECTORY", "runtime"}};
std::string stand_in_root; // empty: none made

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const gchar *name = g_dir_read_name(dir))
                remove_tree(path + "/" + name);
            g_dir_close(dir);
        }
    remove(path.c_str());
}

void remove_stand_ins()
{
    if (!stand_in_root.empty())
        remove_tree(stand_in_root);
    stand_in_root.clear();
}

void make_stand_ins()
{
    g_autofree gchar *root = g_dir_make_tmp("durudur-inspect-XXXXXX", nullptr);
    if (root == nullptr)
        return; // the plug-ins find none, as the tool's environment has it
    stand_in_root = root;
    for (const auto &stand_in : STAND_INS)
        g_mkdir((stand_in_root + "/" + stand_in[1]).c_str(), 0700);
}

// In the child, before any plug-in code runs.
void name_stand_ins()
{
    if (stand_in_root.empty())
        return;
    for (const auto &stand_in : STAND_INS)
        if (const gchar *given = g_getenv(stand_in[0]); given == nullptr || *given == '\0')
            g_setenv(stand_in[0], (stand_in_root + "/" + stand_in[1]).c_str(), TRUE);
}

// The child's side of a run.
struct running : child_state {
    gint64 started;
    gboolean stop = FALSE;
    GList *plugins = nullptr;
    GMainLoop *loop = nullptr;
    host_hooks hooks{};
};

// What kept a directory, or an entry that would go to the loader, from
// the run; entries passed over are not the run's.
void on_failure(void *data, host_failure kind, const gchar *shown_path, const gchar *shown_reason)
{
    if (kind == host_failure::directory_refused)
        send_message(*static_cast<child_state *>(data)->channel,
                     {MSG_NOT_LOADED, shown_path, shown_reason});
}

void on_entry(void *data, outcome what, const gchar *, const gchar *shown_path,
              const gchar *shown_reason, const plugin_internal *)
{
    switch (what) {
    case outcome::refused:
    case outcome::load_failed:
    case outcome::no_create_plugin:
        send_message(*static_cast<child_state *>(data)->channel,
                     {MSG_NOT_LOADED, shown_path, shown_reason});
        break;
    case outcome::passed_over:
    case outcome::held:
    case outcome::loaded:
        break;
    }
}

void on_ready(void *data)
{
    auto *r = static_cast<running *>(static_cast<child_state *>(data));
    send_message(*r->channel, {MSG_READY, std::to_string(g_get_monotonic_time() - r->started)});
}

gboolean on_wait_over(gpointer data)
{
    static_cast<running *>(data)->stop = TRUE;
    return G_SOURCE_REMOVE;
}

gboolean on_reload(gpointer data)
{
    auto *r = static_cast<running *>(data);
    run_reload_pass(r->plugins, r->hooks);
    return G_SOURCE_REMOVE;
}

gboolean on_time_up(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

// Seconds as a GLib timeout's milliseconds.
guint timeout_ms(double seconds)
{
    return static_cast<guint>(MIN(seconds * 1000, G_MAXUINT));
}

// The phases of a run, and the tool's budget for each.
const char WAIT_PHASE[] = "in the readiness wait";
const char RUNNING_PHASE[] = "while running";
const char STOPPING_PHASE[] = "while stopping";

void phase(const running &r, const char *name)
{
    send_message(*r.channel, {MSG_PHASE, name});
}

// In the child: the whole lifecycle, as the daemon drives it.
void lifecycle(const report_channel &channel, const std::vector<std::string> &args,
               const run_options &options)
{
    name_stand_ins();
    running r{{&channel}, g_get_monotonic_time()};
    host_hooks &hooks = r.hooks;
    hooks = child_hooks(&r);
    hooks.entry = on_entry;
    hooks.failure = on_failure;
    hooks.ready = on_ready;

    for (const auto &arg : args) {
        judge_argument(arg);
        GList *more = g_file_test(arg.c_str(), G_FILE_TEST_IS_DIR)
                          ? load_plugins(arg.c_str(), hooks)
                          : g_list_prepend(nullptr, load_entry(g_strdup(arg.c_str()), hooks));
        r.plugins = g_list_concat(r.plugins, g_list_remove_all(more, nullptr));
    }
    // The wait ends itself after the timeout; the tool steps in only if
    // the loop does not come back to notice.
    phase(r, WAIT_PHASE);
    guint wait_over = g_timeout_add(timeout_ms(options.timeout), on_wait_over, &r);
    const plugin_internal *stopped_at = nullptr;
    if (start_plugins(r.plugins, &r.stop, hooks, &stopped_at)) {
        g_source_remove(wait_over);
        phase(r, RUNNING_PHASE);
        // The passes come at even steps over the time, each from a
        // dispatch of its own, with the plug-ins' own sources in between.
        for (int i = 1; i <= options.reloads; i++)
            g_timeout_add(timeout_ms(options.run_for * i / (options.reloads + 1)), on_reload, &r);
        r.loop = g_main_loop_new(nullptr, FALSE);
        g_timeout_add(timeout_ms(options.run_for), on_time_up, r.loop);
        g_main_loop_run(r.loop);
        g_main_loop_unref(r.loop);
    } else {
        send_message(channel, {MSG_NOT_READY, stopped_at != nullptr ? stopped_at->shown_path : ""});
    }
    phase(r, STOPPING_PHASE);
    stop_plugins(r.plugins, hooks);
    unload_plugins(r.plugins, hooks);
}

} // namespace

void run(report *r, const std::vector<std::string> &args, const run_options &options)
{
    r->has_run = true;
    r->run.wait_bound = options.timeout;
    auto &events = r->run.events;
    child_observer observer;
    observer.on_message = [&](const fields &f) {
        run_event ev{};
        if (f[0] == MSG_CALLED && f.size() == 4 && f[2] != "open" &&
            f[2] != "close") { // opening and closing modules is not timed here
            ev.kind = run_event::call;
            ev.plugin = f[1];
            ev.callback = f[2];
            ev.usec = g_ascii_strtoll(f[3].c_str(), nullptr, 10);
        } else if (f[0] == MSG_READY && f.size() == 2) {
            ev.kind = run_event::ready;
            ev.usec = g_ascii_strtoll(f[1].c_str(), nullptr, 10);
        } else if (f[0] == MSG_NOT_READY && f.size() == 2) {
            ev.kind = run_event::not_ready;
            ev.plugin = f[1];
        } else if (f[0] == MSG_NO_DOMAIN) {
            note_no_domain(r, f);
            return;
        } else if (f[0] == MSG_KEPT_FROM && f.size() == 3) {
            ev.kind = run_event::kept_from;
            ev.plugin = f[1];
            ev.reason = f[2];
        } else if (f[0] == MSG_NOT_LOADED && f.size() == 3) {
            ev.kind = run_event::not_loaded;
            ev.plugin = f[1];
            ev.reason = f[2];
        } else {
            return;
        }
        events.push_back(ev);
    };
    observer.on_output = [&](const output_line &line) {
        run_event ev{};
        ev.kind = run_event::output;
        ev.line = line;
        events.push_back(ev);
    };
    // Every call of every plug-in may take the timeout (opening, create,
    // init, is_ready, start, stop, cleanup, and each reload), and the wait and
    // the run their own time: more than that, and the child is ended
    // whatever it reports.
    child_bounds bounds;
    bounds.timeout = options.timeout;
    bounds.phases = {{LOADING_PHASE, options.timeout, host_stage::loading},
                     {WAIT_PHASE, 2 * options.timeout, host_stage::starting},
                     {RUNNING_PHASE, options.run_for + options.timeout, host_stage::running},
                     {STOPPING_PHASE, options.timeout, host_stage::stopping}};
    auto calls = static_cast<double>(r->entries.size() * static_cast<size_t>(8 + options.reloads));
    bounds.whole = options.run_for + (calls + 4) * options.timeout;
    for (const auto &e : r->entries) // those the checks gave to the loader
        if (e.what != verdict::passed_over && e.what != verdict::refused)
            bounds.plugins.push_back(e.path);
    clean_up_before_ending(remove_stand_ins);
    make_stand_ins();
    child_end end =
        run_child([&](const report_channel &channel) { lifecycle(channel, args, options); }, bounds,
                  observer);
    remove_stand_ins();
    clean_up_before_ending(nullptr);
    r->run.end = end;
}
