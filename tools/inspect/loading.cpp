// SPDX-License-Identifier: MIT
#include "loading.h"

#include "host.h"
#include "plugin_file.h"
#include "printable.h"

#include <glib.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <map>

using namespace durudur;

namespace {

std::string shown(const std::string &text)
{
    gchar *p = printable(text.c_str());
    std::string s(p);
    g_free(p);
    return s;
}

symbol demangled(const std::string &mangled)
{
    int status = 0;
    char *name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    symbol s{shown(status == 0 && name != nullptr ? name : mangled), shown(mangled), ""};
    free(name);
    return s;
}

void add_entry(report *r, std::vector<candidate> *candidates, const std::string &path,
               const std::string &name)
{
    entry e;
    candidate c;
    c.path = path;
    e.path = shown(path);
    if (!is_plugin_name(name.c_str())) {
        e.reason = "the name does not end in \".so\"";
    } else {
        gchar *reason = nullptr;
        switch (check_plugin_file({AT_FDCWD, path.c_str(), path.c_str()}, nullptr, &reason)) {
        case file_verdict::skip:
            e.reason = "not a regular file";
            break;
        case file_verdict::refuse:
            e.what = verdict::refused;
            e.reason = shown(reason);
            g_free(reason);
            break;
        case file_verdict::load: {
            c.to_loader = true;
            std::string error;
            // Exports declared for other plug-ins are meant; any other
            // besides create_plugin is not.
            if (read_dynamic_symbols(path, &c.symbols, &error))
                for (const auto &exported : c.symbols.exported) {
                    bool declared = std::find(c.symbols.declared.begin(), c.symbols.declared.end(),
                                              exported) != c.symbols.declared.end();
                    if (exported == DURUDUR_CREATE_PLUGIN_NAME)
                        continue;
                    (declared ? e.declared : e.extra).push_back(demangled(exported));
                }
            break;
        }
        }
    }
    r->entries.push_back(e);
    candidates->push_back(c);
}

// The child's side: where it is, and what the loader refused.
struct loading : child_state {
    size_t index = 0;
    std::vector<bool> loader_refused;
};

const char *problem_key(problem_kind kind)
{
    switch (kind) {
    case problem_kind::refused:
        return "refused";
    case problem_kind::load_failed:
        return "load-failed";
    case problem_kind::no_create_plugin:
        return "no-create-plugin";
    case problem_kind::directory_refused:
    case problem_kind::unload_failed:
        break;
    }
    return nullptr;
}

void on_problem(void *data, problem_kind kind, const gchar *, const gchar *reason)
{
    auto *at = static_cast<loading *>(static_cast<child_state *>(data));
    if (kind == problem_kind::load_failed)
        at->loader_refused[at->index] = true;
    if (const char *key = problem_key(kind))
        send_record(*at->channel, {"problem", key, reason});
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
            send_record(channel, {"unresolved", std::to_string(index), name});
}

// In the child: loads candidates from first on, as the daemon would.
void load_from(const report_channel &channel, const std::vector<std::string> &paths,
               const std::vector<candidate> &candidates, size_t first)
{
    loading at{{&channel}, first, std::vector<bool>(candidates.size())};
    host_hooks hooks = child_hooks(&at);
    hooks.problem = on_problem;
    // The modules stay open, as in the daemon, for the later ones to bind
    // against; their destructors are not the question.
    for (; at.index < candidates.size(); at.index++) {
        if (!candidates[at.index].to_loader)
            continue;
        std::string index = std::to_string(at.index);
        send_record(channel, {"begin", index});
        plugin_internal *p = load_entry(g_strdup(paths[at.index].c_str()), hooks);
        if (p != nullptr) {
            send_record(channel, {"loaded", index, std::to_string(fields_of(p->iface))});
            continue;
        }
        // What is missing is what nothing loaded so far defines: asked now,
        // before the entries after it are loaded.
        if (at.loader_refused[at.index])
            report_unresolved(channel, at.index, candidates[at.index].symbols);
        send_record(channel, {"not-loaded", index});
    }
}

verdict verdict_of_problem(const std::string &key)
{
    if (key == "refused")
        return verdict::refused;
    if (key == "load-failed")
        return verdict::load_failed;
    return verdict::no_create_plugin;
}

// Runs one loading child from first on; gives the index of the entry it
// ended in (a crash or a hang), or the number of entries.
size_t load_in_child(report *r, const std::vector<std::string> &paths,
                     const std::vector<candidate> &candidates, size_t first, double timeout)
{
    const size_t none = r->entries.size();
    size_t current = none, begun = none;
    child_observer observer;
    // The verdicts on files are the tool's own (collect): the child, where
    // plug-in code runs and may write records too, speaks only of entries
    // the tool gave to the loader, and only of the one it has begun.
    observer.on_record = [&](const fields &f) {
        size_t i = f.size() > 1 ? g_ascii_strtoull(f[1].c_str(), nullptr, 10) : none;
        if (i < none && !candidates[i].to_loader)
            i = none;
        if (f[0] == "begin" && i < none) {
            current = begun = i;
        } else if (f[0] == "problem" && f.size() == 3 && current < none) {
            r->entries[current].what = verdict_of_problem(f[1]);
            r->entries[current].reason = f[2];
        } else if (f[0] == "loaded" && f.size() == 3 && i < none && i == current) {
            r->entries[i].what = verdict::loaded;
            r->entries[i].fields =
                static_cast<unsigned>(g_ascii_strtoull(f[2].c_str(), nullptr, 10));
            begun = none;
        } else if (f[0] == "not-loaded" && i < none && i == current) {
            if (r->entries[i].what == verdict::skipped)
                r->entries[i].reason = "not a regular file";
            begun = none;
        } else if (f[0] == "unresolved" && f.size() == 3 && i < none) {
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
    bounds.phases = {{"while loading", timeout}};
    bounds.whole = static_cast<double>(2 * (candidates.size() - first) + 1) * timeout;
    child_end end = run_child(
        [&](const report_channel &channel) { load_from(channel, paths, candidates, first); },
        bounds, observer);
    if (begun < none) {
        entry &e = r->entries[begun];
        e.end = end;
        e.what = end.timed_out ? verdict::hung : verdict::crashed;
    }
    return begun;
}

} // namespace

bool collect(const std::string &arg, report *r, std::vector<candidate> *candidates)
{
    if (g_file_test(arg.c_str(), G_FILE_TEST_IS_DIR)) {
        gchar *problem = check_plugin_dir(arg.c_str());
        if (problem != nullptr) {
            r->dirs.push_back({shown(arg), shown(problem)});
            g_free(problem);
            return true;
        }
        GDir *dir = g_dir_open(arg.c_str(), 0, nullptr);
        const gchar *name;
        while (dir != nullptr && (name = g_dir_read_name(dir)) != nullptr)
            add_entry(r, candidates, arg + "/" + name, name);
        if (dir != nullptr)
            g_dir_close(dir);
        return true;
    }
    if (!g_file_test(arg.c_str(), G_FILE_TEST_EXISTS))
        return false;
    gchar *base = g_path_get_basename(arg.c_str());
    add_entry(r, candidates, arg, base);
    g_free(base);
    return true;
}

void load_all(report *r, const std::vector<candidate> &candidates, double timeout)
{
    // The loader gets the paths as they were given, not as they are shown.
    std::vector<std::string> paths;
    for (const auto &c : candidates)
        paths.push_back(c.path);
    for (size_t first = 0; first < r->entries.size();)
        first = load_in_child(r, paths, candidates, first, timeout) + 1;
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
