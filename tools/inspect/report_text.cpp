// SPDX-License-Identifier: MIT
// The report as text, for a person.
#include "report.h"

#include <cstdio>
#include <cstring>

namespace {

// Prints a report as lines on stdout: the header with the user the verdicts are for, then refused
// directories, entries, clashes, the run, and plug-ins that log without a domain. print_text sets
// this order and leaves each entry to print_entry and the run to print_run. Those two share
// end_text for how a child ended and output_text for a line of output, so both word them alike.
// The report is only read, and an empty list prints nothing.
std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// A duration as the report shows it.
std::string shown_ms(gint64 usec)
{
    // Three decimals keep every microsecond: 1234 becomes "1.234 ms".
    char out[32];
    snprintf(out, sizeof out, "%.3f ms", static_cast<double>(usec) / 1000.0);
    return out;
}

// %g drops trailing zeros, so 5.0 reads "5 s" and 2.5 reads "2.5 s".
std::string seconds(double s)
{
    char out[32];
    snprintf(out, sizeof out, "%g s", s);
    return out;
}

// With place "init" and stream "stderr" the line starts "  init, stderr: ", with the plug-in's
// name before "init" if with_plugin is set. Without a place the plug-in is left out too, whatever
// with_plugin says.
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
    // The timeout is tested before the crash because both can be set, and then the kill at the
    // bound is what has to be told. Within it the order runs from the overall bound, through a
    // named plug-in, to the cases where less is known.
    if (end.timed_out) {
        if (end.whole_over)
            return "went on past the bound of " + seconds(end.bound) + " for everything; killed";
        if (!end.stuck_plugin.empty())
            return end.stuck_plugin + " did not return" +
                   (end.stuck_place.empty() ? "" : " " + end.stuck_place) + " within " +
                   seconds(end.bound) + "; killed";
        // A crash record rules this wording out, since the next branch can name the plug-in from
        // it.
        if (end.stuck_in_call && !end.crashed)
            return "a call into a plug-in did not return within " + seconds(end.bound) +
                   ", and which one the tool cannot tell; killed";
        // After a timeout the crash record is read as the place where the main loop was held, not
        // as a crash.
        if (end.crashed)
            return end.crash.plugin + " held the main loop " + end.crash.place + " for " +
                   seconds(end.bound) + "; killed";
        return "nothing came back " + end.stuck_phase + " for " + seconds(end.bound) + "; killed";
    }
    std::string core = end.core ? " (core dumped)" : "";
    if (end.crashed) {
        // Any sender but 0 means the signal was sent, so the plug-in "was stopped" and did not
        // crash. A positive sender such as 42 adds "from process 42"; a negative one has no
        // process to name and gives "from outside".
        if (end.crash.sender != 0)
            return end.crash.plugin + " was stopped " + end.crash.place + " by " +
                   end.crash.signal +
                   (end.crash.sender > 0 ? " from process " + std::to_string(end.crash.sender)
                                         : std::string(" from outside")) +
                   core;
        return end.crash.plugin + " crashed " + end.crash.place + ": " + end.crash.signal + core;
    }
    // Without a crash record a signal comes first; the exit code is used only when no signal is
    // named.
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

// Puts the verdict and its cause on one line, then indents the details below it. The branches run
// from specific to general, so a reason is printed as it stands only when no earlier case applies.
void print_entry(const entry &e)
{
    std::string line = e.path + ": " + words_of(e.what).text;
    if (e.what == verdict::loaded) {
        std::vector<std::string> set = set_fields(e.fields);
        line += "; create_plugin sets " + (set.empty() ? "nothing" : joined(set));
    } else if (e.what == verdict::crashed && e.end.crashed) {
        line += " " + e.end.crash.place + ": " + e.end.crash.signal; // as the daemon says it
    } else if (e.what == verdict::crashed || e.what == verdict::hung) {
        // Reached by a hang, or by a crash that left no crash record; only the child's end can
        // explain these.
        line += ": " + end_text(e.end);
    } else if (e.what == verdict::no_create_plugin &&
               g_str_has_suffix(e.reason.c_str(), ": undefined symbol: create_plugin")) {
        line += ": the module does not export it"; // the loader's words say it three times
    } else if (!e.reason.empty()) {
        line += ": " + e.reason;
    }
    printf("%s\n", line.c_str());
    if (!e.install_advice.empty())
        printf("  %s\n", e.install_advice.c_str());
    for (const auto &kept : e.kept_from) // as the daemon's warning says it
        printf("  %s\n", kept.c_str());
    // The plug-in's name is left out because the entry's own line above already gives the path.
    for (const auto &out : e.output)
        printf("%s\n", output_text(out, false).c_str());
    // One name a line: a C++ name may hold ", " itself.
    if (e.what == verdict::loaded && !e.extra.empty())
        print_symbols("exports besides create_plugin", e.extra);
    if (e.what == verdict::loaded && !e.declared.empty())
        print_symbols("exports for other plug-ins (declared)", e.declared);
    // Shown under any verdict, unlike the two export lists, which need a loaded entry.
    if (!e.unresolved.empty())
        print_symbols("undefined, defined by nothing loaded before it", e.unresolved);
}

// Prints the events in the order they happened, so output appears between the calls around it.
void print_run(const run_report &run)
{
    printf("run:\n");
    bool called = false; // a call into a plug-in came before
    for (const auto &ev : run.events) {
        // Updated before the switch, so a ready event knows whether any call came earlier. With
        // none there was nothing to wait for, and the time is not shown.
        called = called || ev.kind == run_event::call;
        switch (ev.kind) {
        case run_event::call:
            printf("%s: %s took %s\n", ev.plugin.c_str(), ev.callback.c_str(),
                   shown_ms(ev.usec).c_str());
            break;
        case run_event::output:
            // Lines of several plug-ins are mixed here, so each is given its plug-in's name.
            printf("%s\n", output_text(ev.line, true).c_str());
            break;
        case run_event::ready:
            if (called)
                printf("ready after %s\n", shown_ms(ev.usec).c_str());
            else
                printf("nothing loaded: no plug-in to wait for\n");
            break;
        case run_event::not_ready:
            // This event carries no time of its own, so the bound of the wait is shown.
            printf("not ready after %s: still waiting for %s\n", seconds(run.wait_bound).c_str(),
                   ev.plugin.c_str());
            break;
        case run_event::not_loaded:
            printf("%s: not loaded: %s\n", ev.plugin.c_str(), ev.reason.c_str());
            break;
        case run_event::kept_from: // as the daemon says it
            if (ev.plugin.empty())
                printf("in a thread the tool cannot name: %s\n", ev.reason.c_str());
            else
                printf("%s: %s\n", ev.plugin.c_str(), ev.reason.c_str());
            break;
        }
    }
    // A clean end adds no line.
    if (!run.end.clean)
        printf("the run: %s\n", end_text(run.end).c_str());
}

} // namespace

void print_text(const report &r)
{
    std::string trial =
        r.trial ? "; files of yours outside " + r.daemon_dir + " as once root installs them there"
                : "";
    // The --as-root hint appears only when the verdicts are for a user other than root. The cast
    // makes uid_t match %u.
    printf("verdicts for durudur running as %s (uid %u)%s%s\n", r.user.c_str(),
           static_cast<unsigned>(r.uid), r.uid != 0 ? "; for the root daemon's: --as-root" : "",
           trial.c_str());
    if (r.as_other)
        printf("this tool cannot ask, as its own user, whether a process holds a file of %s's "
               "open for writing (no lease on another user's file): what loads here loads "
               "unless a process does when the daemon checks it, and only %s can tell\n",
               r.user.c_str(), r.user.c_str());
    for (const auto &d : r.dirs)
        printf("%s: directory refused: %s\n", d.path.c_str(), d.reason.c_str());
    for (const auto &e : r.entries)
        print_entry(e);
    // The names follow load order, which makes names[0] the copy the rest bind to; a clash needs
    // at least one exporter.
    for (const auto &c : r.clashes) {
        std::vector<std::string> names;
        for (size_t i : c.exporters)
            names.push_back(r.entries[i].path);
        printf("symbol %s: exported by %s; all but the first bind to %s's copy\n",
               c.sym.name.c_str(), joined(names).c_str(), names[0].c_str());
    }
    if (r.has_run)
        print_run(r.run);
    // Plug-in and place can each be empty, and each has its own words for that.
    for (const auto &line : r.no_domain)
        printf("%s logs without a log domain, so its lines read as the daemon's own; define "
               "G_LOG_DOMAIN before its first include (the first, %s: %s)\n",
               line.plugin.empty() ? "plug-in code outside any call the tool can name"
                                   : line.plugin.c_str(),
               line.place.empty() ? "outside any call" : line.place.c_str(), line.text.c_str());
}
