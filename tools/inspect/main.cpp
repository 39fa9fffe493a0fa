// SPDX-License-Identifier: MIT
// durudur-inspect: says what the daemon will do with plug-in files and
// directories before it does it, through the daemon's own loading code.
//
//   durudur-inspect [--json] [--as-root|--as-me] [--timeout S]
//                   [--run [--run-for S] [--reloads N]] [FILE|DIR]...
//
// The checks that need no plug-in code run here; plug-in code runs only in
// child processes (child.h), whose crashes and hangs are reported, never
// suffered. What it finds goes into one report (report.h), shown as text
// or as JSON.

#include "loading.h"
#include "running.h"
#include "plugin_file.h"
#include "report.h"
#include "run.h"

#include <glib.h>

#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#ifndef PLUGIN_DIR
#error "the build must define PLUGIN_DIR, the daemon's plug-in directory"
#endif
#ifndef JUDGE_AS_ROOT
#error "the build must define JUDGE_AS_ROOT, 1 where the daemon it goes with runs as root"
#endif
#ifndef RUNTIME_DIR
#error "the build must define RUNTIME_DIR, where the daemon keeps its running view"
#endif

namespace {

struct options {
    gboolean version = FALSE;
    gboolean json = FALSE;
    gboolean as_root = FALSE;
    gboolean as_me = FALSE;
    gboolean run = FALSE;
    gboolean running = FALSE;
    gint reloads = -1;    // -1: not given
    gdouble timeout = 10; // seconds, for each call and each phase
    gdouble run_for = -1; // -1: not given
};

int usage_error(const std::string &message)
{
    fprintf(stderr, "durudur-inspect: %s\n", message.c_str());
    return 2;
}

// The options' own errors; empty when there is none.
std::string option_reason(const options &opt)
{
    if (opt.running &&
        (opt.run || opt.as_root || opt.as_me || opt.reloads >= 0 || opt.run_for >= 0))
        return "--running goes with no other option than --json";
    if (opt.as_root && opt.as_me)
        return "--as-root and --as-me exclude each other";
    if (!opt.run && (opt.reloads >= 0 || opt.run_for >= 0))
        return "--reloads and --run-for go with --run";
    if (opt.reloads < -1 || (opt.run_for < 0 && opt.run_for != -1))
        return "--reloads and --run-for must be 0 or more";
    if (!(opt.timeout > 0))
        return "--timeout must be more than 0";
    return "";
}

std::string user_name(uid_t uid)
{
    const passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// Parses the command line into *opt (argv keeps the files and
// directories); the exit status where the tool ends here, else -1.
int parse_command_line(int *argc, char ***argv, options *opt)
{
    const GOptionEntry option_entries[] = {
        {"version", 0, 0, G_OPTION_ARG_NONE, &opt->version, "Print the version and exit", nullptr},
        {"json", 0, 0, G_OPTION_ARG_NONE, &opt->json, "Write the report as JSON", nullptr},
        {"as-root", 0, 0, G_OPTION_ARG_NONE, &opt->as_root,
         JUDGE_AS_ROOT ? "Judge files as the daemon running as root would (the default)"
                       : "Judge files as the daemon running as root would",
         nullptr},
        {"as-me", 0, 0, G_OPTION_ARG_NONE, &opt->as_me,
         JUDGE_AS_ROOT ? "Judge files as a daemon running as you would (systemd --user)"
                       : "Judge files as a daemon running as you would (the default)",
         nullptr},
        {"timeout", 0, 0, G_OPTION_ARG_DOUBLE, &opt->timeout,
         "Seconds each plug-in call and the readiness wait may take (10)", "S"},
        {"run", 0, 0, G_OPTION_ARG_NONE, &opt->run,
         "Also drive the plug-ins through their whole lifecycle", nullptr},
        {"run-for", 0, 0, G_OPTION_ARG_DOUBLE, &opt->run_for,
         "Seconds the main loop runs between start and stop in --run (0)", "S"},
        {"reloads", 0, 0, G_OPTION_ARG_INT, &opt->reloads,
         "Reload passes in --run, spread over --run-for (1)", "N"},
        {"running", 0, 0, G_OPTION_ARG_NONE, &opt->running,
         "Show what the running daemon loaded, in load order, and what it does", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    GOptionContext *context = g_option_context_new("[FILE|DIR]...");
    g_option_context_set_summary(context,
                                 "Shows what durudur will do with plug-in files and directories "
                                 "(default: " PLUGIN_DIR ").");
    g_option_context_add_main_entries(context, option_entries, nullptr);
    g_autoptr(GError) error = nullptr;
    bool parsed = g_option_context_parse(context, argc, argv, &error);
    g_option_context_free(context);
    if (!parsed)
        return usage_error(error->message);
    if (opt->version) {
        printf("durudur-inspect %s\n", DURUDUR_VERSION);
        return 0;
    }
    std::string reason = option_reason(*opt);
    if (!reason.empty())
        return usage_error(reason);
    if (opt->running && *argc > 1)
        return usage_error("--running takes no file or directory");
    return -1;
}

// The files and directories given, made absolute, as the daemon's paths
// are: a bare name is the one in this directory, never one the loader
// would look for along its search path, and the loader's $ORIGIN of a
// file given by a relative path is then the same as the daemon's.
std::vector<std::string> absolute_paths(const std::vector<std::string> &given)
{
    std::vector<std::string> paths;
    for (const auto &arg : given) {
        g_autofree gchar *absolute = g_canonicalize_filename(arg.c_str(), nullptr);
        paths.emplace_back(absolute);
    }
    return paths;
}

// Judges, loads (and with --run drives) what is given, and reports it;
// the exit status.
int inspect(const options &opt, const std::vector<std::string> &given)
{
    report r;
    if (opt.as_root || (JUDGE_AS_ROOT && !opt.as_me))
        durudur::judge_as_uid(0);
    r.uid = durudur::daemon_uid();
    r.user = user_name(r.uid);
    r.as_other = r.uid != geteuid();
    r.daemon_dir = PLUGIN_DIR;
    // The author's own build, tried before root installs it.
    if (r.as_other && r.uid == 0)
        set_trial(geteuid(), PLUGIN_DIR);

    const std::vector<std::string> args = absolute_paths(given);
    for (const auto &arg : args)
        r.trial = r.trial || is_trial(arg);
    std::vector<candidate> candidates;
    for (size_t i = 0; i < args.size(); i++)
        if (!collect(args[i], &r, &candidates))
            return usage_error(given[i] + ": no such file or directory");

    load_all(&r, args, candidates, opt.timeout);
    note_definers(&r, candidates);
    find_clashes(&r);
    bool ok = !has_problems(r);
    if (opt.run) {
        run_options run_opt;
        run_opt.timeout = opt.timeout;
        run_opt.run_for = opt.run_for >= 0 ? opt.run_for : 0;
        run_opt.reloads = opt.reloads >= 0 ? opt.reloads : 1;
        run(&r, args, run_opt);
        ok = ok && r.run.end.clean;
        for (const auto &ev : r.run.events)
            ok = ok && ev.kind != run_event::not_ready && ev.kind != run_event::not_loaded &&
                 ev.kind != run_event::kept_from;
    }
    if (opt.json)
        print_json(r);
    else
        print_text(r);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // A child that went away costs its answers, not the tool.
    signal(SIGPIPE, SIG_IGN);
    // Processes that plug-in code starts and leaves behind, even in a
    // session of their own, become the tool's children when their parent
    // ends, so that the tool can end them all (child.cpp).
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    end_children_with_the_tool();
    options opt;
    int status = parse_command_line(&argc, &argv, &opt);
    if (status >= 0)
        return status;
    if (opt.running)
        return show_running(RUNTIME_DIR, opt.json);
    std::vector<std::string> given(argv + 1, argv + argc);
    if (given.empty())
        given.emplace_back(PLUGIN_DIR);
    return inspect(opt, given);
}
