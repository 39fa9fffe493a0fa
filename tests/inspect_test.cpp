// SPDX-License-Identifier: MIT
// durudur-inspect on real fixture modules: what it says about each entry,
// the symbols two C++ plug-ins both export, a crash while loading, and a
// whole lifecycle run.
#include "harness.h"

#include <glib.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

namespace {

struct tool_result {
    lines out;
    std::string err;
    int status = -1;
};

// Runs durudur-inspect with args and extra environment entries.
tool_result inspect(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    std::vector<std::string> argv_strings = {INSPECT_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<gchar *> argv, envp;
    for (auto &a : argv_strings)
        argv.push_back(const_cast<gchar *>(a.c_str()));
    argv.push_back(nullptr);
    gchar **environment = g_get_environ();
    for (const auto &e : env) {
        std::string name = e.substr(0, e.find('='));
        environment =
            g_environ_setenv(environment, name.c_str(), e.c_str() + name.size() + 1, TRUE);
    }
    tool_result r;
    gchar *out = nullptr, *err = nullptr;
    GError *error = nullptr;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr,
                             &out, &err, &r.status, &error))
        << (error != nullptr ? error->message : "");
    g_strfreev(environment);
    std::istringstream stream(out != nullptr ? out : "");
    for (std::string line; std::getline(stream, line);)
        r.out.push_back(line);
    r.err = err != nullptr ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

int exit_code(const tool_result &r)
{
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

// What nm(1) lists as defined in the module's dynamic symbol table, besides
// create_plugin: an oracle independent of the tool's own ELF reading.
std::set<std::string> nm_exports(const std::string &path)
{
    tool_result r;
    gchar *out = nullptr;
    std::string command = "nm -D --defined-only --format=posix " + path;
    EXPECT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &r.status, nullptr));
    std::set<std::string> names;
    std::istringstream stream(out != nullptr ? out : "");
    for (std::string line; std::getline(stream, line);) {
        std::string name = line.substr(0, line.find(' '));
        if (name != DURUDUR_CREATE_PLUGIN_NAME)
            names.insert(name);
    }
    g_free(out);
    return names;
}

std::set<std::string> split_list(const std::string &list)
{
    std::set<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(", ", start);
        items.insert(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 2;
    }
}

// The reason part of the daemon's "Failed to load plugin <path>: <reason>".
std::string reason_of(const std::string &warning, const std::string &path)
{
    return warning.substr(("Failed to load plugin " + path + ": ").size());
}

const std::string ALL_FIELDS = "init, start, is_ready, reload, stop, cleanup, user_data";

// The daemon's refusals of a leased file and of a link into a directory
// others can write to, as the tool reports them; the modules behind both
// crash in their constructors, so a run of either would show.
TEST(Inspect, NeverRunsCodeTheDaemonWouldRefuse)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string open_dir = outside_dir("open", 0777);
    place_copy(CRASH_ON_LOAD_SO, open_dir + "/crash.so", 0644);
    ASSERT_EQ(symlink((open_dir + "/crash.so").c_str(), PluginDir::path("swappable.so").c_str()),
              0);
    pid_t holder = link_to_leased_crasher("leased.so");
    if (holder < 0)
        GTEST_SKIP() << "file leases are not available here";

    tool_result r = inspect({TEST_PLUGIN_DIR});
    end_lease(holder);
    EXPECT_EQ(exit_code(r), 1);
    lines expected;
    for (const auto &name : dir.order()) {
        std::string path = PluginDir::path(name);
        if (name == "good.so")
            expected.push_back(path + ": loaded; create_plugin sets " + ALL_FIELDS);
        else if (name == "leased.so")
            expected.push_back(path +
                               ": refused: " + reason_of(unopenable_line(path, EWOULDBLOCK), path));
        else
            expected.push_back(
                path + ": refused: " +
                reason_of(reached_through_writable_line(path, open_dir, 0777), path));
    }
    EXPECT_EQ(r.out, expected);
}

TEST(Inspect, SaysItsVersion)
{
    tool_result r = inspect({"--version"});
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_EQ(r.out, lines{std::string("durudur-inspect ") + DURUDUR_VERSION});
    EXPECT_EQ(r.err, "");
}

TEST(Inspect, SaysWhatTheDaemonWillDoWithEachEntry)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    dir.copy(RECORDER_SO, "writable.so");
    ASSERT_EQ(chmod(PluginDir::path("writable.so").c_str(), 0666), 0);
    dir.write("text.so", "not a shared object\n");
    dir.write("README", "not a plug-in\n");
    dir.copy(NOSYMBOL_SO, "nosymbol.so");
    dir.copy(CRASH_ON_LOAD_SO, "crash.so");
    dir.copy(LEAKY1_SO, "leaky1.so");
    dir.copy(LEAKY2_SO, "leaky2.so");

    tool_result r = inspect({TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.err, "");

    std::set<std::string> leaked = nm_exports(PluginDir::path("leaky1.so"));
    ASSERT_FALSE(leaked.empty()) << "the fixture no longer shows the fault";
    lines expected;
    std::string first_leaky;
    for (const auto &name : dir.order()) {
        std::string path = PluginDir::path(name);
        if (name == "good.so")
            expected.push_back(path + ": loaded; create_plugin sets " + ALL_FIELDS);
        else if (name == "writable.so")
            expected.push_back(path + ": refused: " + reason_of(writable_line(path, 0666), path));
        else if (name == "text.so")
            expected.push_back(path + ": fails to load: " + module_open_error(path));
        else if (name == "README")
            expected.push_back(path + ": skipped: the name does not end in \".so\"");
        else if (name == "nosymbol.so")
            expected.push_back(path + ": no create_plugin: " + module_symbol_error(path));
        else if (name == "crash.so")
            expected.push_back(path + ": crashes the daemon while opening its module: SIGSEGV");
        else {
            if (first_leaky.empty())
                first_leaky = path;
            expected.push_back(path + ": loaded; create_plugin sets init");
            expected.push_back("  exports besides create_plugin: (" +
                               std::to_string(leaked.size()) + " names)");
        }
    }
    // Every name both copies export, in the first one's order, binds to it.
    std::string second_leaky = first_leaky == PluginDir::path("leaky1.so")
                                   ? PluginDir::path("leaky2.so")
                                   : PluginDir::path("leaky1.so");
    const std::string clash_tail = ": exported by " + first_leaky + ", " + second_leaky +
                                   "; all but the first bind to " + first_leaky + "'s copy";

    lines got;
    std::set<std::string> clashing;
    for (const auto &line : r.out) {
        const std::string exports = "  exports besides create_plugin: ";
        if (line.rfind(exports, 0) == 0) {
            EXPECT_EQ(split_list(line.substr(exports.size())), leaked);
            got.push_back(exports + "(" + std::to_string(leaked.size()) + " names)");
        } else if (line.rfind("symbol ", 0) == 0) {
            ASSERT_GT(line.size(), clash_tail.size());
            EXPECT_EQ(line.substr(line.size() - clash_tail.size()), clash_tail);
            clashing.insert(line.substr(7, line.size() - clash_tail.size() - 7));
        } else {
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(clashing, leaked);
}

TEST(Inspect, JsonSaysTheSame)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string path = PluginDir::path("good.so");
    tool_result r = inspect({"--json", path});
    EXPECT_EQ(exit_code(r), 0);
    EXPECT_EQ(r.out, (lines{"{\"refused_directories\": [],", " \"entries\": [",
                            "  {\"path\": \"" + path +
                                "\", \"outcome\": \"loaded\", \"sets\": [\"init\", \"start\", "
                                "\"is_ready\", \"reload\", \"stop\", \"cleanup\", \"user_data\"], "
                                "\"extra_exports\": []}],",
                            " \"clashes\": []}"}));

    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    r = inspect({"--json", TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_EQ(r.out.size(), 4u);
    EXPECT_EQ(r.out[2], "  {\"path\": \"" + path + "\", \"outcome\": \"refused\", \"reason\": \"" +
                            reason_of(writable_line(path, 0664), path) + "\"}],");
}

TEST(Inspect, RefusedDirectoryAndUsageErrors)
{
    PluginDir dir;
    recorders(dir, 1);
    ASSERT_EQ(chmod(TEST_PLUGIN_DIR, 0777), 0);
    tool_result r = inspect({TEST_PLUGIN_DIR});
    std::string warning = writable_line(TEST_PLUGIN_DIR, 0777, true);
    EXPECT_EQ(
        r.out,
        lines{std::string(TEST_PLUGIN_DIR) + ": directory refused: " +
              warning.substr(
                  ("Failed to load plugins from " + std::string(TEST_PLUGIN_DIR) + ": ").size())});
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_EQ(chmod(TEST_PLUGIN_DIR, 0755), 0);

    struct usage_case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const auto &c :
         {usage_case{{"--frobnicate"}, "durudur-inspect: Unknown option --frobnicate\n"},
          usage_case{{"/nonexistent.so"},
                     "durudur-inspect: /nonexistent.so: no such file or directory\n"},
          usage_case{{"--timeout", "0", TEST_PLUGIN_DIR},
                     "durudur-inspect: --reloads must be 0 or more and --timeout "
                     "more than 0\n"}}) {
        tool_result u = inspect(c.args);
        EXPECT_EQ(exit_code(u), 2) << c.args[0];
        EXPECT_EQ(u.err, c.error);
        EXPECT_EQ(u.out, lines{});
    }
}

// Durations vary from run to run; everything else is exact. Each
// "<digits>.<3 digits> ms" becomes "<t>".
lines without_durations(const lines &in)
{
    lines out;
    for (std::string line : in) {
        for (size_t ms; (ms = line.find(" ms")) != std::string::npos;) {
            size_t start = ms;
            while (start > 0 && (g_ascii_isdigit(line[start - 1]) || line[start - 1] == '.'))
                start--;
            if (start == ms)
                break;
            line.replace(start, ms + 3 - start, "<t>");
        }
        out.push_back(line);
    }
    return out;
}

TEST(Inspect, RunDrivesTheWholeLifecycle)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    tool_result r = inspect({"--run", "--reloads", "2", TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 0) << r.err;

    lines expected;
    for (const auto &p : order)
        expected.push_back(PluginDir::path(p) + ": loaded; create_plugin sets " + ALL_FIELDS);
    expected.push_back("run:");
    auto call = [&](const std::string &p, const std::string &callback) {
        expected.push_back(p + ": " + (callback == "create_plugin" ? "create" : callback));
        expected.push_back(PluginDir::path(p) + ": " + callback + " took <t>");
    };
    for (const auto &p : order)
        call(p, "create_plugin");
    for (const auto &p : order)
        call(p, "init");
    for (const auto &p : order) {
        expected.push_back(p + ": is_ready 1");
        expected.push_back(PluginDir::path(p) + ": is_ready took <t>");
    }
    expected.push_back("ready after <t>");
    for (const char *callback : {"start", "reload", "reload", "stop", "cleanup"})
        for (const auto &p : order)
            call(p, callback);
    for (const auto &p : order)
        expected.push_back(p + ": unloaded");
    EXPECT_EQ(without_durations(r.out), expected);
}

TEST(Inspect, RunGivesUpOnAPluginThatNeverBecomesReady)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    tool_result r =
        inspect({"--run", "--timeout", "1", TEST_PLUGIN_DIR}, {recorder_config({p + "=never"})});
    EXPECT_EQ(exit_code(r), 1);
    lines tail(r.out.end() - std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(r.out.size()), 8),
               r.out.end());
    EXPECT_EQ(without_durations(tail),
              (lines{p + ": is_ready 0", PluginDir::path(p) + ": is_ready took <t>",
                     "not ready after 1 s: still waiting for " + PluginDir::path(p), p + ": stop",
                     PluginDir::path(p) + ": stop took <t>", p + ": cleanup",
                     PluginDir::path(p) + ": cleanup took <t>", p + ": unloaded"}));
}

TEST(Inspect, RunOnTheExamples)
{
    tool_result r = inspect({"--run", HELLO_SO, UPTIME_SO});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines timings;
    for (const auto &line : without_durations(r.out))
        if (line.find(" took <t>") != std::string::npos || line.rfind("ready after", 0) == 0)
            timings.push_back(line);
    lines expected;
    const std::string hello = HELLO_SO, uptime = UPTIME_SO;
    expected = {hello + ": create_plugin took <t>", uptime + ": create_plugin took <t>",
                hello + ": init took <t>"};
    // hello polls until its warm-up is over; uptime has no is_ready.
    size_t polls = static_cast<size_t>(
        std::count(timings.begin(), timings.end(), hello + ": is_ready took <t>"));
    EXPECT_GE(polls, 2u);
    expected.insert(expected.end(), polls, hello + ": is_ready took <t>");
    expected.push_back("ready after <t>");
    for (const char *callback : {"start", "reload", "stop", "cleanup"})
        for (const auto &p : {hello, uptime})
            expected.push_back(p + ": " + callback + " took <t>");
    EXPECT_EQ(timings, expected);
}

} // namespace
