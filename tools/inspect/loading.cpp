// SPDX-License-Identifier: MIT
#include "loading.h"

#include "audit_link.h"
#include "host.h"
#include "path_walk.h"
#include "plugin_file.h"
#include "printable.h"

#include <glib.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace durudur;

namespace {

uid_t trial_author = static_cast<uid_t>(-1);
std::string trial_daemon_dir;

std::string shown(const std::string &text)
{
    g_autofree gchar *p = printable(text.c_str());
    return p;
}

symbol demangled(const std::string &mangled)
{
    int status = 0;
    char *name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    symbol s{shown(status == 0 && name != nullptr ? name : mangled), shown(mangled), ""};
    free(name);
    return s;
}

// The exports of a module the checks pass: the ones declared for other
// plug-ins are meant; any other besides create_plugin is not.
void read_exports(candidate *c, entry *e)
{
    std::string error;
    if (!read_dynamic_symbols(c->path, &c->symbols, &error))
        return;
    for (const auto &exported : c->symbols.exported) {
        bool declared = std::find(c->symbols.declared.begin(), c->symbols.declared.end(),
                                  exported) != c->symbols.declared.end();
        if (exported == DURUDUR_CREATE_PLUGIN_NAME)
            continue;
        (declared ? e->declared : e->extra).push_back(demangled(exported));
    }
}

// The tool's own pass: the host's scan and checks, with every entry that
// passes them held back from the loader (no plug-in code runs here).
struct collecting {
    report *r;
    std::vector<candidate> *candidates;
};

gboolean hold_back(void *, const gchar *)
{
    return FALSE;
}

// A trial file of the author's that the checks passed as root's: how it
// becomes the daemon's.
std::string install_advice(const gchar *path, const gchar *shown_path)
{
    struct stat st;
    if (trial_author == static_cast<uid_t>(-1) || judged_owner(trial_author) != 0 ||
        stat(path, &st) != 0 || st.st_uid != trial_author)
        return "";
    return std::string("owned by you: install it as root, e.g. install -m 0644 -o root ") +
           shown_path + " " + shown(trial_daemon_dir) + "/";
}

void on_checked(void *data, outcome what, const gchar *path, const gchar *shown_path,
                const gchar *shown_reason, const plugin_internal *)
{
    auto *c = static_cast<collecting *>(data);
    entry e;
    candidate cand;
    cand.path = path;
    e.path = shown_path;
    switch (what) {
    case outcome::passed_over:
        e.reason = shown_reason;
        break;
    case outcome::refused:
        e.what = verdict::refused;
        e.reason = shown_reason;
        break;
    case outcome::held:
        cand.to_loader = true;
        read_exports(&cand, &e);
        e.install_advice = install_advice(path, shown_path);
        break;
    case outcome::load_failed:
    case outcome::no_create_plugin:
    case outcome::loaded:
        return; // never here: every entry is held back
    }
    c->r->entries.push_back(e);
    c->candidates->push_back(cand);
}

void on_dir_refused(void *data, host_failure kind, const gchar *shown_path,
                    const gchar *shown_reason)
{
    if (kind == host_failure::directory_refused)
        static_cast<collecting *>(data)->r->dirs.push_back({shown_path, shown_reason});
}

// Loads one argument, a directory or a file, as the daemon would: the
// host's scan, or one file whose name the scan's rule admits.
void load_argument(const std::string &arg, const host_hooks &hooks)
{
    judge_argument(arg);
    if (g_file_test(arg.c_str(), G_FILE_TEST_IS_DIR)) {
        g_list_free(load_plugins(arg.c_str(), hooks)); // the modules stay open
        return;
    }
    g_autofree gchar *base = g_path_get_basename(arg.c_str());
    if (is_plugin_name(base))
        load_entry(g_strdup(arg.c_str()), hooks);
    else
        pass_over_by_name(arg.c_str(), hooks);
}

// The child's side: the host's scan again, where only the entries from
// `first` on that the tool held go to the loader.
struct loading : child_state {
    const std::vector<candidate> *candidates;
    size_t first;
    size_t index = 0;      // the entry the host is at: how many it has told of
    bool begun = false;    // that entry went to the loader
    size_t not_loaded = 0; // an entry that failed, told once its module is closed
    bool failed = false;   //   (its destructors are still its own)
};

void tell_not_loaded(loading *at)
{
    if (at->failed)
        send_message(*at->channel, {MSG_ENTRY_OVER, std::to_string(at->not_loaded)});
    at->failed = false;
}

unsigned fields_of(const plugin_iface &iface)
{
    const gpointer values[] = {reinterpret_cast<gpointer>(iface.init),
                               reinterpret_cast<gpointer>(iface.start),
                               reinterpret_cast<gpointer>(iface.is_ready),
                               reinterpret_cast<gpointer>(iface.reload),
                               reinterpret_cast<gpointer>(iface.stop),
                               reinterpret_cast<gpointer>(iface.cleanup),
                               iface.user_data};
    unsigned bits = 0;
    for (size_t i = 0; i < G_N_ELEMENTS(values); i++)
        if (values[i] != nullptr)
            bits |= 1u << i;
    return bits;
}

// The undefined symbols of a module the loader refused that neither it
// nor anything loaded so far defines, from its own symbol tables: the
// module is never opened as code, so none of its constructors runs.
void report_unresolved(const report_channel &channel, size_t index, const dynamic_symbols &symbols)
{
    for (const auto &name : symbols.undefined)
        if (dlsym(RTLD_DEFAULT, name.c_str()) == nullptr &&
            std::find(symbols.exported.begin(), symbols.exported.end(), name) ==
                symbols.exported.end())
            send_message(channel, {MSG_UNRESOLVED, std::to_string(index), name});
}

gboolean admit_from_first(void *data, const gchar *path)
{
    auto *at = static_cast<loading *>(static_cast<child_state *>(data));
    tell_not_loaded(at);
    const auto &candidates = *at->candidates;
    if (at->index < at->first || at->index >= candidates.size() ||
        !candidates[at->index].to_loader || candidates[at->index].path != path)
        return FALSE;
    send_message(*at->channel, {MSG_BEGIN, std::to_string(at->index)});
    at->begun = true;
    return TRUE;
}

// Says why the entry begun did not load, by its verdict's key.
void send_problem(const loading &at, verdict v, const gchar *shown_reason)
{
    send_message(*at.channel, {MSG_PROBLEM, words_of(v).key, shown_reason});
}

void on_loading(void *data, outcome what, const gchar *, const gchar *, const gchar *shown_reason,
                const plugin_internal *p)
{
    auto *at = static_cast<loading *>(static_cast<child_state *>(data));
    tell_not_loaded(at);
    size_t i = at->index++;
    const auto &candidates = *at->candidates;
    bool held = i >= at->first && i < candidates.size() && candidates[i].to_loader;
    if (!at->begun && held && (what == outcome::refused || what == outcome::passed_over)) {
        // Changed since the tool checked it: what the checks say now.
        send_message(*at->channel, {MSG_BEGIN, std::to_string(i)});
        at->begun = true;
    }
    if (!at->begun)
        return;
    at->begun = false;
    std::string index = std::to_string(i);
    switch (what) {
    case outcome::loaded:
        send_message(*at->channel, {MSG_LOADED, index, std::to_string(fields_of(p->iface))});
        return;
    case outcome::load_failed:
        send_problem(*at, verdict::load_failed, shown_reason);
        // What is missing is what nothing loaded so far defines: asked now,
        // before the entries after it are loaded.
        report_unresolved(*at->channel, i, candidates[i].symbols);
        break;
    case outcome::no_create_plugin:
        send_problem(*at, verdict::no_create_plugin, shown_reason);
        break;
    case outcome::refused:
        send_problem(*at, verdict::refused, shown_reason);
        break;
    case outcome::passed_over:
    case outcome::held:
        break;
    }
    at->not_loaded = i;
    at->failed = true;
}

// In the child: loads the held entries from first on, as the daemon would.
// The modules stay open, as in the daemon, for the later ones to bind
// against; their destructors are not the question.
void load_from(const report_channel &channel, const std::vector<std::string> &args,
               const std::vector<candidate> &candidates, size_t first)
{
    loading at;
    at.channel = &channel;
    at.candidates = &candidates;
    at.first = first;
    host_hooks hooks = child_hooks(&at);
    hooks.admit = admit_from_first;
    hooks.entry = on_loading;
    for (const auto &arg : args)
        load_argument(arg, hooks);
    tell_not_loaded(&at);
}

// Runs one loading child from first on; gives the index of the entry it
// ended in (a crash or a hang), or the number of entries.
size_t load_in_child(report *r, const std::vector<std::string> &args,
                     const std::vector<candidate> &candidates, size_t first, double timeout)
{
    const size_t none = r->entries.size();
    size_t current = none, begun = none;
    child_observer observer;
    // The verdicts on files are the tool's own (collect): the child, where
    // plug-in code runs and may write messages too, speaks only of entries
    // the tool gave to the loader, and only of the one it has begun.
    observer.on_message = [&](const fields &f) {
        size_t i = f.size() > 1 ? g_ascii_strtoull(f[1].c_str(), nullptr, 10) : none;
        if (i < none && !candidates[i].to_loader)
            i = none;
        verdict failed = verdict::loaded;
        if (f[0] == MSG_BEGIN && i < none) {
            current = begun = i;
        } else if (f[0] == MSG_PROBLEM && f.size() == 3 && current < none &&
                   verdict_of_key(f[1], &failed) && failed != verdict::loaded) {
            r->entries[current].what = failed;
            r->entries[current].reason = f[2];
        } else if (f[0] == MSG_LOADED && f.size() == 3 && i < none && i == current) {
            r->entries[i].what = verdict::loaded;
            r->entries[i].fields =
                static_cast<unsigned>(g_ascii_strtoull(f[2].c_str(), nullptr, 10));
            begun = none;
        } else if (f[0] == MSG_ENTRY_OVER && i < none && i == current) {
            if (r->entries[i].what == verdict::passed_over)
                r->entries[i].reason = "not a regular file";
            begun = none;
        } else if (f[0] == MSG_NO_DOMAIN) {
            note_no_domain(r, f);
        } else if (f[0] == MSG_KEPT_FROM && f.size() == 3 && current < none &&
                   f[1] == r->entries[current].path) {
            r->entries[current].kept_from.push_back(f[2]);
        } else if (f[0] == MSG_UNRESOLVED && f.size() == 3 && i < none) {
            r->entries[i].unresolved.push_back(demangled(f[2]));
        }
    };
    observer.on_output = [&](const output_line &line) {
        if (current < none)
            r->entries[current].output.push_back(line);
    };
    // Two calls (the open, create_plugin) for each entry the loader gets.
    child_bounds bounds;
    bounds.timeout = timeout;
    bounds.phases = {{LOADING_PHASE, timeout, host_stage::loading}};
    bounds.whole = static_cast<double>(2 * (candidates.size() - first) + 1) * timeout;
    for (size_t i = first; i < candidates.size(); i++)
        if (candidates[i].to_loader)
            bounds.plugins.push_back(r->entries[i].path);
    child_end end = run_child(
        [&](const report_channel &channel) { load_from(channel, args, candidates, first); }, bounds,
        observer);
    if (begun < none) {
        entry &e = r->entries[begun];
        e.end = end;
        e.what = end.timed_out ? verdict::hung : verdict::crashed;
    }
    return begun;
}

// A child that loads one entry on its own, for the daemon's account of the
// libraries it kept the loader from: there no plug-in code has run before
// the loader fails (it maps every library before it runs any of their
// code), so the audit module's account is its own. In a loading child the
// code of the entries before could have written it.
void send_load_failure(void *data, outcome what, const gchar *, const gchar *,
                       const gchar *shown_reason, const plugin_internal *)
{
    if (what == outcome::load_failed)
        send_message(*static_cast<child_state *>(data)->channel,
                     {MSG_PROBLEM, words_of(verdict::load_failed).key, shown_reason});
}

// That account, from AUDIT_KEPT_FROM on; empty when alone the entry does
// not fail with one.
std::string account_alone(const candidate &c, const std::string &shown_path, double timeout)
{
    std::string account;
    bool told = false;
    child_observer observer;
    observer.on_message = [&](const fields &f) {
        if (told || f[0] != MSG_PROBLEM || f.size() != 3 ||
            f[1] != words_of(verdict::load_failed).key)
            return;
        told = true; // the first one: after it the module's code may run
        size_t at = f[2].find(AUDIT_KEPT_FROM);
        if (at != std::string::npos)
            account = f[2].substr(at);
    };
    observer.on_output = [](const output_line &) {};
    child_bounds bounds;
    bounds.timeout = timeout;
    bounds.phases = {{LOADING_PHASE, timeout, host_stage::loading}};
    bounds.whole = 2 * timeout + 1;
    bounds.plugins = {shown_path};
    run_child(
        [&](const report_channel &channel) {
            child_state state{&channel};
            host_hooks hooks = child_hooks(&state);
            hooks.entry = send_load_failure;
            load_entry(g_strdup(c.path.c_str()), hooks); // the child ends with it
        },
        bounds, observer);
    return account;
}

// The reason of an entry that failed in its loading child: the loader's
// error as it said it there, and the account of the entry loaded alone.
void tell_account(entry *e, const candidate &c, double timeout)
{
    const std::string joined = std::string("; ") + AUDIT_KEPT_FROM;
    size_t cut = e->reason.find(joined);
    std::string loader_error = e->reason.substr(0, cut);
    std::string account = account_alone(c, e->path, timeout);
    if (!account.empty())
        e->reason = loader_error + "; " + account;
    else if (cut != std::string::npos)
        e->reason = loader_error + "; whether the daemon kept the loader from a library here "
                                   "cannot be told: loaded on its own, the entry does not "
                                   "fail so";
}

} // namespace

void set_trial(uid_t author, const std::string &daemon_dir)
{
    trial_author = author;
    trial_daemon_dir = daemon_dir;
}

bool is_trial(const std::string &arg)
{
    return trial_author != static_cast<uid_t>(-1) && arg != trial_daemon_dir &&
           !g_str_has_prefix(arg.c_str(), (trial_daemon_dir + "/").c_str());
}

void judge_argument(const std::string &arg)
{
    set_owner_aside(is_trial(arg) ? trial_author : static_cast<uid_t>(-1));
}

bool collect(const std::string &arg, report *r, std::vector<candidate> *candidates)
{
    if (!g_file_test(arg.c_str(), G_FILE_TEST_EXISTS))
        return false;
    collecting c{r, candidates};
    host_hooks hooks{};
    hooks.data = &c;
    hooks.admit = hold_back;
    hooks.entry = on_checked;
    hooks.failure = on_dir_refused;
    load_argument(arg, hooks);
    return true;
}

void load_all(report *r, const std::vector<std::string> &args,
              const std::vector<candidate> &candidates, double timeout)
{
    for (size_t first = 0; first < r->entries.size();)
        first = load_in_child(r, args, candidates, first, timeout) + 1;
    for (size_t i = 0; i < r->entries.size(); i++)
        if (r->entries[i].what == verdict::load_failed)
            tell_account(&r->entries[i], candidates[i], timeout);
}

void note_definers(report *r, const std::vector<candidate> &candidates)
{
    for (size_t i = 0; i < r->entries.size(); i++)
        for (auto &s : r->entries[i].unresolved)
            for (size_t j = 0; j < candidates.size() && s.note.empty(); j++) {
                const auto &exported = candidates[j].symbols.exported;
                if (j == i ||
                    std::find(exported.begin(), exported.end(), s.mangled) == exported.end())
                    continue;
                s.note =
                    "defined by " + r->entries[j].path +
                    (j > i ? ", which loads after it" : ", which loads before it but did not load");
            }
}

void find_clashes(report *r)
{
    std::map<std::string, std::vector<size_t>> by_name;
    std::vector<symbol> order;
    for (size_t i = 0; i < r->entries.size(); i++) {
        if (r->entries[i].what != verdict::loaded)
            continue;
        for (const auto &s : r->entries[i].extra) {
            auto &list = by_name[s.mangled];
            if (list.empty())
                order.push_back(s);
            if (list.empty() || list.back() != i)
                list.push_back(i);
        }
    }
    for (const auto &s : order)
        if (by_name[s.mangled].size() > 1)
            r->clashes.push_back({s, by_name[s.mangled]});
}
