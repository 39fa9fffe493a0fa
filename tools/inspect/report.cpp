// SPDX-License-Identifier: MIT
#include "report.h"

#include <json-glib/json-glib.h>

#include <cstdio>
#include <cstring>

const char *const BLOCK_FIELDS[7] = {"init", "start",   "is_ready", "reload",
                                     "stop", "cleanup", "user_data"};

namespace {

// How the text and the JSON name each verdict, in the enum's order.
struct verdict_words {
    const char *text, *key;
};
constexpr verdict_words WORDS[] = {
    {"skipped", "skipped"},
    {"refused", "refused"},
    {"fails to load", "load-failed"},
    {"no create_plugin", "no-create-plugin"},
    {"crashes the daemon", "crashed"},
    {"hangs the daemon", "hung"},
    {"loaded", "loaded"},
};

const verdict_words &words(verdict v)
{
    return WORDS[static_cast<size_t>(v)];
}

std::vector<std::string> set_fields(unsigned fields)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < G_N_ELEMENTS(BLOCK_FIELDS); i++)
        if ((fields & (1u << i)) != 0)
            names.emplace_back(BLOCK_FIELDS[i]);
    return names;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string milliseconds(gint64 usec)
{
    char out[32];
    snprintf(out, sizeof out, "%.3f ms", static_cast<double>(usec) / 1000.0);
    return out;
}

std::string seconds(double s)
{
    char out[32];
    snprintf(out, sizeof out, "%g s", s);
    return out;
}

// ---- text ----

std::string output_text(const output_line &line, bool with_plugin)
{
    std::string where;
    if (!line.place.empty())
        where = (with_plugin ? line.plugin + " " : "") + line.place + ", ";
    return "  " + where + line.stream + ": " + line.text;
}

// What ended a child that did not end as it should, in one line.
std::string end_text(const child_end &end)
{
    if (end.timed_out) {
        if (end.whole_over)
            return "went on past the bound of " + seconds(end.bound) + " for everything; killed";
        if (!end.stuck_plugin.empty())
            return end.stuck_plugin + " did not return " + end.stuck_place + " within " +
                   seconds(end.bound) + "; killed";
        if (end.crashed)
            return end.crash.plugin + " held the main loop " + end.crash.place + " for " +
                   seconds(end.bound) + "; killed";
        return "nothing came back " + end.stuck_phase + " for " + seconds(end.bound) + "; killed";
    }
    std::string core = end.core ? " (core dumped)" : "";
    if (end.crashed) {
        if (end.crash.sender != 0)
            return end.crash.plugin + " was stopped " + end.crash.place + " by " +
                   end.crash.signal +
                   (end.crash.sender > 0 ? " from process " + std::to_string(end.crash.sender)
                                         : std::string(" from outside")) +
                   core;
        return end.crash.plugin + " crashed " + end.crash.place + ": " + end.crash.signal + core;
    }
    if (!end.signal.empty())
        return "ended by " + end.signal + core;
    return "ended with exit code " + std::to_string(end.exit_code);
}

void print_symbols(const char *heading, const std::vector<symbol> &symbols)
{
    printf("  %s:\n", heading);
    for (const auto &s : symbols)
        printf("    %s%s\n", s.name.c_str(), s.note.empty() ? "" : (" (" + s.note + ")").c_str());
}

void print_entry(const entry &e)
{
    std::string line = e.path + ": " + words(e.what).text;
    if (e.what == verdict::loaded) {
        std::vector<std::string> set = set_fields(e.fields);
        line += "; create_plugin sets " + (set.empty() ? "nothing" : joined(set));
    } else if (e.what == verdict::crashed && e.end.crashed) {
        line += " " + e.end.crash.place + ": " + e.end.crash.signal; // as the daemon says it
    } else if (e.what == verdict::crashed || e.what == verdict::hung) {
        line += ": " + end_text(e.end);
    } else if (!e.reason.empty()) {
        line += ": " + e.reason;
    }
    printf("%s\n", line.c_str());
    for (const auto &out : e.output)
        printf("%s\n", output_text(out, false).c_str());
    // One name a line: a C++ name may hold ", " itself.
    if (e.what == verdict::loaded && !e.extra.empty())
        print_symbols("exports besides create_plugin", e.extra);
    if (e.what == verdict::loaded && !e.declared.empty())
        print_symbols("exports for other plug-ins (declared)", e.declared);
    if (!e.unresolved.empty())
        print_symbols("undefined, defined by nothing loaded before it", e.unresolved);
}

void print_run(const run_report &run)
{
    printf("run:\n");
    for (const auto &ev : run.events) {
        switch (ev.kind) {
        case run_event::call:
            printf("%s: %s took %s\n", ev.plugin.c_str(), ev.callback.c_str(),
                   milliseconds(ev.usec).c_str());
            break;
        case run_event::output:
            printf("%s\n", output_text(ev.line, true).c_str());
            break;
        case run_event::ready:
            printf("ready after %s\n", milliseconds(ev.usec).c_str());
            break;
        case run_event::not_ready:
            printf("not ready after %s: still waiting for %s\n", seconds(run.wait_bound).c_str(),
                   ev.plugin.c_str());
            break;
        case run_event::not_loaded:
            printf("%s: not loaded: %s\n", ev.plugin.c_str(), ev.reason.c_str());
            break;
        }
    }
    if (!run.end.clean)
        printf("the run: %s\n", end_text(run.end).c_str());
}

// ---- JSON ----

void add(JsonBuilder *b, const char *name, const std::string &value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value.c_str());
}

void add_or_null(JsonBuilder *b, const char *name, const std::string &value)
{
    json_builder_set_member_name(b, name);
    if (value.empty())
        json_builder_add_null_value(b);
    else
        json_builder_add_string_value(b, value.c_str());
}

void add_strings(JsonBuilder *b, const char *name, const std::vector<std::string> &values)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_array(b);
    for (const auto &v : values)
        json_builder_add_string_value(b, v.c_str());
    json_builder_end_array(b);
}

void add_symbols(JsonBuilder *b, const char *name, const std::vector<symbol> &symbols)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_array(b);
    for (const auto &s : symbols) {
        json_builder_begin_object(b);
        add(b, "symbol", s.name);
        add(b, "mangled", s.mangled);
        if (!s.note.empty())
            add(b, "note", s.note);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
}

void add_output(JsonBuilder *b, const std::vector<const output_line *> &lines)
{
    json_builder_set_member_name(b, "output");
    json_builder_begin_array(b);
    for (const output_line *line : lines) {
        json_builder_begin_object(b);
        add(b, "stream", line->stream);
        add_or_null(b, "plugin", line->plugin);
        add_or_null(b, "place", line->place);
        add(b, "text", line->text);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
}

void add_end(JsonBuilder *b, const child_end &end)
{
    json_builder_set_member_name(b, "end");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "exit_code");
    if (end.exit_code >= 0)
        json_builder_add_int_value(b, end.exit_code);
    else
        json_builder_add_null_value(b);
    add_or_null(b, "signal", end.signal);
    json_builder_set_member_name(b, "core");
    json_builder_add_boolean_value(b, end.core);
    json_builder_set_member_name(b, "crash");
    if (end.crashed) {
        json_builder_begin_object(b);
        add(b, "plugin", end.crash.plugin);
        add(b, "place", end.crash.place);
        add(b, "signal", end.crash.signal);
        json_builder_set_member_name(b, "sent_by");
        if (end.crash.sender > 0)
            json_builder_add_int_value(b, end.crash.sender);
        else
            json_builder_add_null_value(b);
        json_builder_set_member_name(b, "sent");
        json_builder_add_boolean_value(b, end.crash.sender != 0);
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_set_member_name(b, "timed_out");
    if (end.timed_out) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "bound_seconds");
        json_builder_add_double_value(b, end.bound);
        add_or_null(b, "plugin", end.stuck_plugin);
        add_or_null(b, "place", end.stuck_place);
        add_or_null(b, "phase", end.stuck_phase);
        json_builder_set_member_name(b, "whole");
        json_builder_add_boolean_value(b, end.whole_over);
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_end_object(b);
}

void add_entry(JsonBuilder *b, const entry &e)
{
    json_builder_begin_object(b);
    add(b, "path", e.path);
    add(b, "outcome", words(e.what).key);
    if (e.what == verdict::loaded) {
        add_strings(b, "sets", set_fields(e.fields));
        add_symbols(b, "extra_exports", e.extra);
        add_symbols(b, "declared_exports", e.declared);
    } else if (!e.reason.empty()) {
        add(b, "reason", e.reason);
    }
    if (!e.unresolved.empty())
        add_symbols(b, "unresolved", e.unresolved);
    std::vector<const output_line *> lines;
    for (const auto &line : e.output)
        lines.push_back(&line);
    add_output(b, lines);
    if (e.what == verdict::crashed || e.what == verdict::hung)
        add_end(b, e.end);
    json_builder_end_object(b);
}

void add_run(JsonBuilder *b, const run_report &run)
{
    json_builder_set_member_name(b, "run");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "calls");
    json_builder_begin_array(b);
    std::vector<const output_line *> lines;
    std::string ready_usec, not_ready;
    for (const auto &ev : run.events) {
        if (ev.kind == run_event::output)
            lines.push_back(&ev.line);
        if (ev.kind == run_event::ready)
            ready_usec = std::to_string(ev.usec);
        if (ev.kind == run_event::not_ready)
            not_ready = ev.plugin;
        if (ev.kind != run_event::call)
            continue;
        json_builder_begin_object(b);
        add(b, "plugin", ev.plugin);
        add(b, "callback", ev.callback);
        json_builder_set_member_name(b, "usec");
        json_builder_add_int_value(b, ev.usec);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "ready_usec");
    if (ready_usec.empty())
        json_builder_add_null_value(b);
    else
        json_builder_add_int_value(b, g_ascii_strtoll(ready_usec.c_str(), nullptr, 10));
    add_or_null(b, "not_ready", not_ready);
    json_builder_set_member_name(b, "not_loaded");
    json_builder_begin_array(b);
    for (const auto &ev : run.events)
        if (ev.kind == run_event::not_loaded) {
            json_builder_begin_object(b);
            add(b, "path", ev.plugin);
            add(b, "reason", ev.reason);
            json_builder_end_object(b);
        }
    json_builder_end_array(b);
    add_output(b, lines);
    add_end(b, run.end);
    json_builder_end_object(b);
}

} // namespace

bool has_problems(const report &r)
{
    if (!r.dirs.empty() || !r.clashes.empty())
        return true;
    for (const auto &e : r.entries)
        if ((e.what != verdict::skipped && e.what != verdict::loaded) || !e.unresolved.empty() ||
            (e.what == verdict::loaded && !e.extra.empty()))
            return true;
    return false;
}

void print_text(const report &r)
{
    printf("verdicts for durudur running as %s (uid %u)%s\n", r.user.c_str(),
           static_cast<unsigned>(r.uid), r.uid != 0 ? "; for the root daemon's: --as-root" : "");
    for (const auto &d : r.dirs)
        printf("%s: directory refused: %s\n", d.path.c_str(), d.reason.c_str());
    for (const auto &e : r.entries)
        print_entry(e);
    for (const auto &c : r.clashes) {
        std::vector<std::string> names;
        for (size_t i : c.exporters)
            names.push_back(r.entries[i].path);
        printf("symbol %s: exported by %s; all but the first bind to %s's copy\n",
               c.sym.name.c_str(), joined(names).c_str(), names[0].c_str());
    }
    if (r.has_run)
        print_run(r.run);
}

void print_json(const report &r)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    add(b, "daemon_user", r.user);
    json_builder_set_member_name(b, "daemon_uid");
    json_builder_add_int_value(b, r.uid);
    json_builder_set_member_name(b, "refused_directories");
    json_builder_begin_array(b);
    for (const auto &d : r.dirs) {
        json_builder_begin_object(b);
        add(b, "path", d.path);
        add(b, "reason", d.reason);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "entries");
    json_builder_begin_array(b);
    for (const auto &e : r.entries)
        add_entry(b, e);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "clashes");
    json_builder_begin_array(b);
    for (const auto &c : r.clashes) {
        json_builder_begin_object(b);
        add(b, "symbol", c.sym.name);
        add(b, "mangled", c.sym.mangled);
        std::vector<std::string> names;
        for (size_t i : c.exporters)
            names.push_back(r.entries[i].path);
        add_strings(b, "exporters", names);
        add(b, "binds_to", names[0]);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    if (r.has_run)
        add_run(b, r.run);
    json_builder_end_object(b);

    JsonGenerator *generator = json_generator_new();
    JsonNode *root = json_builder_get_root(b);
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    gchar *text = json_generator_to_data(generator, nullptr);
    printf("%s\n", text);
    g_free(text);
    json_node_unref(root);
    g_object_unref(generator);
    g_object_unref(b);
}
