// SPDX-License-Identifier: MIT
// The report as JSON (json-glib), for a program.
#include "report.h"

#include <json-glib/json-glib.h>

#include <cstdio>

namespace {

// Renders a report as one JSON object by driving a JsonBuilder in document order. print_json opens
// the root object, the helpers write members (or, in add_entry, an array element) into whatever is
// open at that moment, and print_built_json turns the finished tree into text. The builder carries
// the state between them, so a member name must be followed by one value, and a begin matched by
// its end, before the next member starts. Some empty values are written as null and others are
// left out, a difference that programs reading the output can see.
void add(JsonBuilder *b, const char *name, const std::string &value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value.c_str());
}

// Keeps the member present when the value is empty, so a reader gets null and can tell "none" from
// a text.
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
        // An empty note is left out altogether, not written as null.
        if (!s.note.empty())
            add(b, "note", s.note);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
}

// Takes pointers so that add_run can pass lines picked out of its events without copying them; the
// lines must outlive the call. No lines still gives an empty array.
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

// Writes the same five members however the child ended. "crash" and "timed_out" are tested
// independently, so both can be objects at once, as when a child with a crash record also ran out
// of time.
void add_end(JsonBuilder *b, const child_end &end)
{
    json_builder_set_member_name(b, "end");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "exit_code");
    // Zero is a real exit code and is written as such; a negative one stands for none and becomes
    // null.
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
        // The sender decides two members: 1234 gives sent_by 1234 and sent true, a negative value
        // gives null and true, and 0 gives null and false. "sent" is thus what separates an
        // unknown sender from no sender.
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
        // True when the bound that ran out was the one for everything, not for a single call or
        // phase.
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
    add(b, "outcome", words_of(e.what).key);
    // A loaded entry has these three members even when the lists are empty, and its reason is not
    // written; another verdict has at most a reason.
    if (e.what == verdict::loaded) {
        add_strings(b, "sets", set_fields(e.fields));
        add_symbols(b, "extra_exports", e.extra);
        add_symbols(b, "declared_exports", e.declared);
    } else if (!e.reason.empty()) {
        add(b, "reason", e.reason);
    }
    if (!e.install_advice.empty())
        add(b, "install_advice", e.install_advice);
    if (!e.kept_from.empty())
        add_strings(b, "kept_from", e.kept_from);
    if (!e.unresolved.empty())
        add_symbols(b, "unresolved", e.unresolved);
    // The pointers refer into e.output, which stays unchanged until add_output has used them.
    std::vector<const output_line *> lines;
    for (const auto &line : e.output)
        lines.push_back(&line);
    add_output(b, lines);
    // "end" is left out for the other verdicts, so a reader must not expect it on each entry.
    if (e.what == verdict::crashed || e.what == verdict::hung)
        add_end(b, e.end);
    json_builder_end_object(b);
}

// Sorts the run's single event list into members by kind. Order is kept within a kind, but how
// calls and output were interleaved does not show in the JSON.
void add_run(JsonBuilder *b, const run_report &run)
{
    json_builder_set_member_name(b, "run");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "calls");
    json_builder_begin_array(b);
    // Output, readiness and the plug-in waited for are set aside during this pass, because the
    // "calls" array is open and their members can only be written once it is closed.
    std::vector<const output_line *> lines;
    // Kept as text so that empty can mean no ready event: a wait of 0 microseconds is "0" and
    // comes out as the number 0, not null. If such an event occurred twice, the last would win.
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
    // What the daemon kept the loader from outside a failed load; plugin
    // null for a thread the tool cannot name.
    json_builder_set_member_name(b, "kept_from");
    json_builder_begin_array(b);
    // A second pass over the events, since this array could not be filled while "calls" was open.
    for (const auto &ev : run.events)
        if (ev.kind == run_event::kept_from) {
            json_builder_begin_object(b);
            add_or_null(b, "plugin", ev.plugin);
            add(b, "reason", ev.reason);
            json_builder_end_object(b);
        }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "not_loaded");
    json_builder_begin_array(b);
    for (const auto &ev : run.events)
        if (ev.kind == run_event::not_loaded) {
            json_builder_begin_object(b);
            // For this kind of event the plugin field holds the path of the directory or entry.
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

// Opens the root object and closes it before print_built_json is called, as the builder has a
// complete tree only then. The lists are written even when empty; only "run" depends on a
// condition.
void print_json(const report &r)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    add(b, "daemon_user", r.user);
    json_builder_set_member_name(b, "daemon_uid");
    json_builder_add_int_value(b, r.uid);
    // true: whether a process holds a file open for writing was not asked
    // (the tool runs as another user), every verdict holds unless one does
    json_builder_set_member_name(b, "writers_unknown");
    json_builder_add_boolean_value(b, r.as_other);
    // true: files of the tool's user outside the daemon's plug-in
    // directory were judged as they will be once root installs them
    json_builder_set_member_name(b, "trial");
    json_builder_add_boolean_value(b, r.trial);
    add(b, "plugin_directory", r.daemon_dir);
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
        // Exporters are indices into r.entries, so entries must not be reordered or removed once
        // the clashes are found.
        for (size_t i : c.exporters)
            names.push_back(r.entries[i].path);
        add_strings(b, "exporters", names);
        // The exporters are in load order, so the first name is the copy the others bind to. A
        // clash must have at least one exporter for names[0] to exist.
        add(b, "binds_to", names[0]);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    if (r.has_run)
        add_run(b, r.run);
    // The first line each plug-in logged without a log domain.
    json_builder_set_member_name(b, "without_log_domain");
    json_builder_begin_array(b);
    for (const auto &line : r.no_domain) {
        json_builder_begin_object(b);
        add_or_null(b, "plugin", line.plugin);
        add_or_null(b, "place", line.place);
        add(b, "text", line.text);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    print_built_json(b);
}

// Takes over the caller's reference to b, which must not be used afterwards. The generator, the
// root node and the text are released on return by their g_auto declarations, while b is a plain
// pointer and needs its own unref.
void print_built_json(JsonBuilder *b)
{
    g_autoptr(JsonGenerator) generator = json_generator_new();
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    g_autofree gchar *text = json_generator_to_data(generator, nullptr);
    printf("%s\n", text);
    g_object_unref(b);
}
