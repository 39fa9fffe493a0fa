// SPDX-License-Identifier: MIT
// durudur-inspect: says what the daemon will do with plug-in files and
// directories before it does it, through the daemon's own loading code.
//
//   durudur-inspect [--json] [--run [--reloads N] [--timeout S]] [FILE|DIR]...
//
// The checks that need no plug-in code (names, file types, ownership and
// modes, ELF headers, the dynamic symbols) run here. Plug-in code runs only
// in child processes: one loads the plug-ins as the daemon would and reports
// each outcome, and --run drives them through the whole lifecycle. A plug-in
// that crashes ends its child, not this tool, and is reported.
//
// A child reports to this process through its standard output: event lines
// start with EVENT (a byte that printable() never lets through from a name);
// every other line is the plug-ins' own log output.

#include "crash.h"
#include "elf_symbols.h"
#include "host.h"
#include "plugin_file.h"
#include "qvlog.h"

#include <glib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifndef PLUGIN_DIR
#error "the build must define PLUGIN_DIR, the daemon's plug-in directory"
#endif

using namespace durudur;

namespace {

constexpr char EVENT = '\x1f';

// What the daemon does, or would do, with one entry.
enum class verdict { skipped, refused, load_failed, no_create_plugin, crashed, loaded };

// How the text and the JSON report name each verdict, in the enum's order.
struct verdict_words {
    const char *text, *key;
};
constexpr verdict_words WORDS[] = {
    {"skipped", "skipped"},
    {"refused", "refused"},
    {"fails to load", "load-failed"},
    {"no create_plugin", "no-create-plugin"},
    {"crashes the daemon", "crashed"},
    {"loaded", "loaded"},
};

const char *verdict_name(verdict v)
{
    return WORDS[static_cast<size_t>(v)].text;
}

const char *verdict_key(verdict v)
{
    return WORDS[static_cast<size_t>(v)].key;
}

// The verdict a key names; skipped for an unknown one.
verdict verdict_from_key(const std::string &key)
{
    for (size_t i = 0; i < G_N_ELEMENTS(WORDS); i++)
        if (key == WORDS[i].key)
            return static_cast<verdict>(i);
    return verdict::skipped;
}

// The six callbacks and user_data, in the block's order.
const char *const FIELDS[] = {"init", "start",   "is_ready", "reload",
                              "stop", "cleanup", "user_data"};

struct entry {
    std::string path;
    verdict what = verdict::skipped;
    std::string reason;             // why skipped, refused, failed or crashed
    unsigned fields = 0;            // bit i: FIELDS[i] is set
    dynamic_symbols symbols;        // read when it goes to the loader
    std::vector<std::string> extra; // exports besides create_plugin
    std::vector<std::string> unresolved;
    bool to_loader = false;
};

// A refused plug-in directory.
struct refused_dir {
    std::string path, reason;
};

struct options {
    gboolean version = FALSE;
    gboolean json = FALSE;
    gboolean run = FALSE;
    gint reloads = 1;
    gint timeout = 10;
};

std::string shown(const std::string &text)
{
    gchar *p = printable(text.c_str());
    std::string s(p);
    g_free(p);
    return s;
}

// ---- what needs no plug-in code ----

void add_entry(std::vector<entry> *entries, const std::string &path, const std::string &name)
{
    entry e;
    e.path = path;
    if (!g_str_has_suffix(name.c_str(), ".so")) {
        e.reason = "the name does not end in \".so\"";
        entries->push_back(e);
        return;
    }
    gchar *reason = nullptr;
    switch (check_plugin_file(path.c_str(), &reason)) {
    case file_verdict::skip:
        e.reason = "not a regular file";
        break;
    case file_verdict::refuse:
        e.what = verdict::refused;
        e.reason = reason;
        g_free(reason);
        break;
    case file_verdict::load: {
        e.to_loader = true;
        std::string error;
        if (read_dynamic_symbols(path, &e.symbols, &error)) {
            for (const auto &name_exported : e.symbols.exported)
                if (name_exported != DURUDUR_CREATE_PLUGIN_NAME)
                    e.extra.push_back(name_exported);
        }
        break;
    }
    }
    entries->push_back(e);
}

// Lists a directory in the daemon's enumeration order, or takes one file.
// False when the argument does not exist.
bool collect(const std::string &arg, std::vector<entry> *entries, std::vector<refused_dir> *refused)
{
    if (g_file_test(arg.c_str(), G_FILE_TEST_IS_DIR)) {
        gchar *problem = check_plugin_dir(arg.c_str());
        if (problem != nullptr) {
            refused->push_back({arg, problem});
            g_free(problem);
            return true;
        }
        GDir *dir = g_dir_open(arg.c_str(), 0, nullptr);
        const gchar *name;
        while (dir != nullptr && (name = g_dir_read_name(dir)) != nullptr)
            add_entry(entries, arg + "/" + name, name);
        if (dir != nullptr)
            g_dir_close(dir);
        return true;
    }
    if (!g_file_test(arg.c_str(), G_FILE_TEST_EXISTS))
        return false;
    gchar *base = g_path_get_basename(arg.c_str());
    add_entry(entries, arg, base);
    g_free(base);
    return true;
}

// ---- children ----

void emit(const std::string &line)
{
    std::string out = EVENT + line + "\n";
    if (write(STDOUT_FILENO, out.data(), out.size()) < 0) {
        // the parent is gone; nothing to report to
    }
}

// Runs body in a child whose standard output comes back line by line to
// on_line; gives the child's wait status.
template <class Body, class OnLine> int in_child(Body body, OnLine on_line)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(devnull, STDERR_FILENO); // GLib's own warnings would only be noise
        body();
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string buffer;
    char chunk[4096];
    ssize_t got;
    while ((got = read(out[0], chunk, sizeof chunk)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            on_line(buffer.substr(0, newline));
            buffer.erase(0, newline + 1);
        }
    }
    if (!buffer.empty())
        on_line(buffer);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A crash line of the daemon's crash report: "Plugin <path> crashed <where>: <SIGNAL>".
bool parse_crash(const std::string &line, std::string *where_and_signal)
{
    size_t at = line.find(" crashed ");
    if (line.rfind("Plugin ", 0) != 0 || at == std::string::npos)
        return false;
    *where_and_signal = line.substr(at + strlen(" crashed "));
    return true;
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

verdict verdict_of(entry_outcome outcome)
{
    switch (outcome) {
    case entry_outcome::loaded:
        return verdict::loaded;
    case entry_outcome::no_create_plugin:
        return verdict::no_create_plugin;
    case entry_outcome::refused:
        return verdict::refused;
    case entry_outcome::load_failed:
        return verdict::load_failed;
    case entry_outcome::not_qualifying:
    case entry_outcome::not_regular:
        break;
    }
    return verdict::skipped;
}

// What the loading child knows of the entry it is at.
struct loading {
    size_t index;
    std::vector<bool> loader_refused; // the checks passed it, the loader refused it
};

// Reports one outcome of the child's loading, for the entry it is at.
void report_loaded(void *data, const entry_report &r)
{
    auto *at = static_cast<loading *>(data);
    if (r.outcome == entry_outcome::load_failed)
        at->loader_refused[at->index] = true;
    unsigned fields = r.plugin != nullptr ? fields_of(r.plugin->iface) : 0;
    emit(std::to_string(at->index) + "\t" + verdict_key(verdict_of(r.outcome)) + "\t" +
         std::to_string(fields) + "\t" + shown(r.reason != nullptr ? r.reason : ""));
}

// The undefined symbols of a module the loader refused that nothing loaded
// so far defines: opened lazily, which resolves functions only when called.
void report_unresolved(size_t index, const entry &e)
{
    void *handle = dlopen(e.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    for (const auto &name : e.symbols.undefined)
        if (dlsym(RTLD_DEFAULT, name.c_str()) == nullptr &&
            (handle == nullptr || dlsym(handle, name.c_str()) == nullptr))
            emit(std::to_string(index) + "\tunresolved\t" + shown(name));
}

// Loads entries[first...] in order, with the daemon's code and flags, in a
// child; fills in their outcomes. Gives the index of a crashed entry, or
// entries.size() when none crashed.
size_t load_in_child(std::vector<entry> *entries, size_t first)
{
    size_t begun = entries->size();
    std::string crash;
    int status = in_child(
        [&] {
            crash_report_install(false);
            loading at{0, std::vector<bool>(entries->size())};
            host_hooks hooks{};
            hooks.data = &at;
            hooks.entry = report_loaded;
            // The modules stay open, as in the daemon, for the later ones to
            // bind against; their destructors are not the question.
            for (at.index = first; at.index < entries->size(); at.index++) {
                if (!(*entries)[at.index].to_loader)
                    continue;
                emit(std::to_string(at.index) + "\tbegin");
                load_entry(g_strdup((*entries)[at.index].path.c_str()), hooks);
            }
            // Only what the checks here passed is opened again: never code
            // that the daemon would refuse, whatever the parent saw earlier.
            for (size_t i = first; i < entries->size(); i++)
                if (at.loader_refused[i] && !(*entries)[i].symbols.undefined.empty())
                    report_unresolved(i, (*entries)[i]);
        },
        [&](const std::string &line) {
            std::string where;
            if (line.empty() || line[0] != EVENT) {
                if (parse_crash(line, &where))
                    crash = where;
                return;
            }
            gchar **f = g_strsplit(line.c_str() + 1, "\t", 4);
            size_t i = g_ascii_strtoull(f[0], nullptr, 10);
            std::string kind = f[1] != nullptr ? f[1] : "";
            entry &e = (*entries)[i];
            if (kind == "begin") {
                begun = i;
            } else if (kind == "unresolved" && f[2] != nullptr) {
                e.unresolved.push_back(f[2]);
            } else if (f[2] != nullptr && f[3] != nullptr) {
                begun = entries->size();
                e.what = verdict_from_key(kind);
                e.fields = static_cast<unsigned>(g_ascii_strtoull(f[2], nullptr, 10));
                e.reason = f[3];
            }
            g_strfreev(f);
        });
    if (begun < entries->size()) {
        entry &e = (*entries)[begun];
        e.what = verdict::crashed;
        if (!crash.empty())
            e.reason = crash;
        else if (WIFSIGNALED(status))
            e.reason = std::string("by signal ") + std::to_string(WTERMSIG(status));
        else
            e.reason = "the process ended";
    }
    return begun;
}

// ---- the report ----

struct clash {
    std::string symbol;
    std::vector<size_t> exporters; // indices, in load order
};

std::vector<clash> find_clashes(const std::vector<entry> &entries)
{
    std::map<std::string, std::vector<size_t>> by_name;
    std::vector<std::string> order;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].what != verdict::loaded)
            continue;
        for (const auto &name : entries[i].extra) {
            auto &list = by_name[name];
            if (list.empty())
                order.push_back(name);
            if (list.empty() || list.back() != i)
                list.push_back(i);
        }
    }
    std::vector<clash> clashes;
    for (const auto &name : order)
        if (by_name[name].size() > 1)
            clashes.push_back({name, by_name[name]});
    return clashes;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ", ") + shown(item);
    return out;
}

std::string callbacks_set(unsigned fields)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < G_N_ELEMENTS(FIELDS); i++)
        if ((fields & (1u << i)) != 0)
            names.push_back(FIELDS[i]);
    return names.empty() ? "nothing" : joined(names);
}

bool is_problem(const entry &e)
{
    return e.what == verdict::refused || e.what == verdict::load_failed ||
           e.what == verdict::no_create_plugin || e.what == verdict::crashed ||
           !e.unresolved.empty() || (e.what == verdict::loaded && !e.extra.empty());
}

void print_text(const std::vector<refused_dir> &dirs, const std::vector<entry> &entries,
                const std::vector<clash> &clashes)
{
    for (const auto &d : dirs)
        printf("%s: directory refused: %s\n", shown(d.path).c_str(), shown(d.reason).c_str());
    for (const auto &e : entries) {
        std::string line = shown(e.path) + ": " + verdict_name(e.what);
        if (e.what == verdict::loaded)
            line += "; create_plugin sets " + callbacks_set(e.fields);
        else if (e.what == verdict::crashed)
            line += " " + e.reason; // "while opening its module: SIGSEGV", as the daemon says it
        else if (!e.reason.empty())
            line += ": " + shown(e.reason);
        printf("%s\n", line.c_str());
        if (e.what == verdict::loaded && !e.extra.empty())
            printf("  exports besides create_plugin: %s\n", joined(e.extra).c_str());
        if (!e.unresolved.empty())
            printf("  undefined, defined nowhere: %s\n", joined(e.unresolved).c_str());
    }
    for (const auto &c : clashes) {
        std::vector<std::string> names;
        for (size_t i : c.exporters)
            names.push_back(entries[i].path);
        printf("symbol %s: exported by %s; all but the first bind to %s's copy\n",
               shown(c.symbol).c_str(), joined(names).c_str(),
               shown(entries[c.exporters[0]].path).c_str());
    }
}

// A JSON string: UTF-8 (invalid bytes replaced), with the escapes JSON needs.
std::string json(const std::string &text)
{
    gchar *valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = "\"";
    for (const char *p = valid; *p != 0; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    g_free(valid);
    return out + "\"";
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); i++)
        out += (i > 0 ? ", " : "") + json(items[i]);
    return out + "]";
}

std::string json_report(const std::vector<refused_dir> &dirs, const std::vector<entry> &entries,
                        const std::vector<clash> &clashes)
{
    std::string out = "{\"refused_directories\": [";
    for (size_t i = 0; i < dirs.size(); i++)
        out += std::string(i > 0 ? ", " : "") + "{\"path\": " + json(dirs[i].path) +
               ", \"reason\": " + json(dirs[i].reason) + "}";
    out += "],\n \"entries\": [";
    for (size_t i = 0; i < entries.size(); i++) {
        const entry &e = entries[i];
        out += std::string(i > 0 ? ",\n  " : "\n  ") + "{\"path\": " + json(e.path) +
               ", \"outcome\": " + json(verdict_key(e.what));
        if (e.what == verdict::loaded) {
            std::vector<std::string> set;
            for (size_t f = 0; f < G_N_ELEMENTS(FIELDS); f++)
                if ((e.fields & (1u << f)) != 0)
                    set.push_back(FIELDS[f]);
            out += ", \"sets\": " + json_list(set) + ", \"extra_exports\": " + json_list(e.extra);
        } else if (!e.reason.empty()) {
            out += ", \"reason\": " + json(e.reason);
        }
        if (!e.unresolved.empty())
            out += ", \"unresolved\": " + json_list(e.unresolved);
        out += "}";
    }
    out += "],\n \"clashes\": [";
    for (size_t i = 0; i < clashes.size(); i++) {
        std::vector<std::string> names;
        for (size_t x : clashes[i].exporters)
            names.push_back(entries[x].path);
        out += std::string(i > 0 ? ", " : "") + "{\"symbol\": " + json(clashes[i].symbol) +
               ", \"exporters\": " + json_list(names) + ", \"binds_to\": " + json(names[0]) + "}";
    }
    return out + "]";
}

// ---- --run ----

struct run_state {
    gboolean timed_out = FALSE;
    const plugin_internal *waiting_for = nullptr;
};

void run_called(void *, const plugin_internal *p, const char *callback, gint64 usec)
{
    emit(std::string("call\t") + p->shown_path + "\t" + callback + "\t" + std::to_string(usec));
}

void run_waiting(void *data, const plugin_internal *p)
{
    static_cast<run_state *>(data)->waiting_for = p;
}

void run_entry(void *, const entry_report &r)
{
    if (r.outcome == entry_outcome::loaded || r.outcome == entry_outcome::not_qualifying ||
        r.outcome == entry_outcome::not_regular)
        return;
    emit(std::string("failed\t") + shown(r.path) + "\t" + shown(r.reason));
}

gboolean on_timeout(gpointer data)
{
    static_cast<run_state *>(data)->timed_out = TRUE;
    return G_SOURCE_REMOVE;
}

// The whole lifecycle, in this (child) process, as the daemon runs it; the
// reload passes follow each other, as from separate SIGHUPs.
void run_lifecycle(const std::vector<std::string> &args, const options &opt)
{
    qv_log_stdout();
    crash_report_install(false);
    run_state state;
    host_hooks hooks{};
    hooks.data = &state;
    hooks.called = run_called;
    hooks.waiting = run_waiting;
    hooks.entry = run_entry;

    gint64 started = g_get_monotonic_time();
    GList *plugins = nullptr;
    for (const auto &arg : args) {
        GList *more = g_file_test(arg.c_str(), G_FILE_TEST_IS_DIR)
                          ? load_plugins(arg.c_str(), hooks)
                          : g_list_prepend(nullptr, load_entry(g_strdup(arg.c_str()), hooks));
        plugins = g_list_concat(plugins, g_list_remove_all(more, nullptr));
    }
    run_pass(plugins, INIT_PASS, hooks);
    g_timeout_add_seconds(static_cast<guint>(opt.timeout), on_timeout, &state);
    if (wait_until_ready(plugins, &state.timed_out, hooks)) {
        emit("ready\t" + std::to_string(g_get_monotonic_time() - started));
        run_pass(plugins, START_PASS, hooks);
        for (int i = 0; i < opt.reloads; i++)
            run_pass(plugins, RELOAD_PASS, hooks);
    } else {
        emit(std::string("not-ready\t") +
             (state.waiting_for != nullptr ? state.waiting_for->shown_path : ""));
    }
    run_pass(plugins, STOP_PASS, hooks);
    run_pass(plugins, CLEANUP_PASS, hooks);
    unload_plugins(plugins, hooks);
}

std::string milliseconds(const std::string &usec)
{
    char out[32];
    snprintf(out, sizeof out, "%.3f ms", g_ascii_strtod(usec.c_str(), nullptr) / 1000.0);
    return out;
}

// Runs the lifecycle in a child; prints (text) or gives (JSON) what happened.
// False when something went wrong.
bool run(const std::vector<std::string> &args, const options &opt, std::string *json_out)
{
    bool ok = true;
    std::string crash;
    std::vector<std::string> calls, logs, failed;
    std::string ready = "null", not_ready;
    int status = in_child(
        [&] { run_lifecycle(args, opt); },
        [&](const std::string &line) {
            std::string where;
            if (line.empty() || line[0] != EVENT) {
                if (parse_crash(line, &where))
                    crash = line;
                if (opt.json)
                    logs.push_back(json(line));
                else
                    printf("%s\n", line.c_str());
                return;
            }
            gchar **f = g_strsplit(line.c_str() + 1, "\t", 4);
            std::string kind = f[0];
            if (kind == "call" && g_strv_length(f) == 4) {
                if (opt.json)
                    calls.push_back("{\"plugin\": " + json(f[1]) + ", \"callback\": " + json(f[2]) +
                                    ", \"usec\": " + f[3] + "}");
                else
                    printf("%s: %s took %s\n", f[1], f[2], milliseconds(f[3]).c_str());
            } else if (kind == "ready" && f[1] != nullptr) {
                ready = f[1];
                if (!opt.json)
                    printf("ready after %s\n", milliseconds(f[1]).c_str());
            } else if (kind == "not-ready" && f[1] != nullptr) {
                not_ready = f[1];
                ok = false;
                if (!opt.json)
                    printf("not ready after %d s: still waiting for %s\n", opt.timeout, f[1]);
            } else if (kind == "failed" && g_strv_length(f) == 3) {
                ok = false;
                if (opt.json)
                    failed.push_back("{\"path\": " + json(f[1]) + ", \"reason\": " + json(f[2]) +
                                     "}");
                else
                    printf("%s: not loaded: %s\n", f[1], f[2]);
            }
            g_strfreev(f);
        });
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) {
        ok = false;
        if (!opt.json && crash.empty())
            printf("the run ended with wait status %d\n", status);
    }
    if (opt.json) {
        std::string out = "{\"calls\": [";
        for (size_t i = 0; i < calls.size(); i++)
            out += (i > 0 ? ",\n   " : "\n   ") + calls[i];
        out += "],\n  \"ready_usec\": " + ready;
        out += ",\n  \"not_ready\": " + (not_ready.empty() ? "null" : json(not_ready));
        out += ",\n  \"not_loaded\": [";
        for (size_t i = 0; i < failed.size(); i++)
            out += (i > 0 ? ", " : "") + failed[i];
        out += "],\n  \"crash\": " + (crash.empty() ? "null" : json(crash));
        out += ",\n  \"log\": [";
        for (size_t i = 0; i < logs.size(); i++)
            out += (i > 0 ? ",\n   " : "\n   ") + logs[i];
        *json_out = out + "]}";
    }
    return ok;
}

int usage_error(const std::string &message)
{
    fprintf(stderr, "durudur-inspect: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    options opt;
    const GOptionEntry option_entries[] = {
        {"version", 0, 0, G_OPTION_ARG_NONE, &opt.version, "Print the version and exit", nullptr},
        {"json", 0, 0, G_OPTION_ARG_NONE, &opt.json, "Write the report as JSON", nullptr},
        {"run", 0, 0, G_OPTION_ARG_NONE, &opt.run,
         "Also drive the plug-ins through their whole lifecycle", nullptr},
        {"reloads", 0, 0, G_OPTION_ARG_INT, &opt.reloads, "Reload passes in --run (1)", "N"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &opt.timeout, "Seconds --run waits for readiness (10)",
         "S"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext *context = g_option_context_new("[FILE|DIR]...");
    g_option_context_set_summary(context,
                                 "Shows what durudur will do with plug-in files and directories "
                                 "(default: " PLUGIN_DIR ").");
    g_option_context_add_main_entries(context, option_entries, nullptr);
    GError *error = nullptr;
    bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        int code = usage_error(error->message);
        g_error_free(error);
        return code;
    }
    if (opt.version) {
        printf("durudur-inspect %s\n", DURUDUR_VERSION);
        return 0;
    }
    if (opt.reloads < 0 || opt.timeout <= 0)
        return usage_error("--reloads must be 0 or more and --timeout more than 0");

    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        args.push_back(PLUGIN_DIR);
    std::vector<entry> entries;
    std::vector<refused_dir> dirs;
    for (const auto &arg : args)
        if (!collect(arg, &entries, &dirs))
            return usage_error(shown(arg) + ": no such file or directory");

    // Loading goes on after a crash, without the module that crashed.
    for (size_t first = 0; first < entries.size();)
        first = load_in_child(&entries, first) + 1;
    std::vector<clash> clashes = find_clashes(entries);

    bool ok = dirs.empty() && clashes.empty();
    for (const auto &e : entries)
        ok = ok && !is_problem(e);
    std::string run_json;
    if (opt.json) {
        std::string report = json_report(dirs, entries, clashes);
        if (opt.run)
            ok = run(args, opt, &run_json) && ok;
        printf("%s%s}\n", report.c_str(), opt.run ? (",\n \"run\": " + run_json).c_str() : "");
    } else {
        print_text(dirs, entries, clashes);
        if (opt.run) {
            printf("run:\n");
            fflush(stdout);
            ok = run(args, opt, &run_json) && ok;
        }
    }
    return ok ? 0 : 1;
}
