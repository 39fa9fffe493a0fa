// SPDX-License-Identifier: MIT
// durudur-inspect on real fixture modules: what it says about each entry,
// the symbols two C++ plug-ins both export, crashes and hangs while loading,
// what plug-ins write, and whole lifecycle runs.
#include "escaped.h"
#include "harness.h"
#include "reasons.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace {

struct tool_result {
    lines out;
    std::string err;
    int status = -1;
};

struct spawn_setup {
    uid_t uid; // the user to run as; the test's own when it is that already
};

void in_tool_child(gpointer data)
{
    // Crashes are expected of some cases: no core files.
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const auto *setup = static_cast<const spawn_setup *>(data);
    if (setup->uid != geteuid() && (setgid(setup->uid) != 0 || setuid(setup->uid) != 0))
        _exit(126);
}

// Runs durudur-inspect with args and extra environment entries, in cwd when
// given, as uid when the test may switch to it.
tool_result inspect(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    const std::string &cwd = "", uid_t uid = geteuid(),
                    const char *exe = INSPECT_EXE)
{
    std::vector<std::string> argv_strings = {exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<gchar *> argv;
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
    spawn_setup setup{uid};
    EXPECT_TRUE(g_spawn_sync(cwd.empty() ? nullptr : cwd.c_str(), argv.data(), environment,
                             G_SPAWN_DEFAULT, in_tool_child, &setup, &out, &err, &r.status, &error))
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

std::string user_name(uid_t uid)
{
    const passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// The report's first line: whose daemon its verdicts are for.
std::string verdicts_for(uid_t uid = geteuid())
{
    return "verdicts for durudur running as " + user_name(uid) + " (uid " + std::to_string(uid) +
           ")" + (uid != 0 ? "; for the root daemon's: --as-root" : "");
}

// What a recorder's destructor prints, under the entry, as the tool shows it.
std::string closing_output(const std::string &name)
{
    return "  " + PluginDir::path(name) + " while closing its module, stdout: " + name +
           ": unloaded";
}

// The report's second line where the tool judges for another user.
const std::string WRITERS_UNKNOWN =
    "this tool cannot ask, as its own user, whether a process holds a file of root's open for "
    "writing (no lease on another user's file): what loads here loads unless a process does when "
    "the daemon checks it, and only root can tell";

// The lines of a loaded recorder entry: the verdict and what it printed.
lines loaded_recorder(const std::string &path, const std::string &name)
{
    return {path + ": loaded; create_plugin sets init, start, is_ready, reload, stop, cleanup, "
                   "user_data",
            "  in create_plugin, stdout: " + name + ": create"};
}

// The report parsed as JSON; fails the case when it is not JSON.
struct json_report {
    JsonParser *parser = json_parser_new();
    JsonObject *root = nullptr;

    explicit json_report(const lines &out)
    {
        std::string text;
        for (const auto &line : out)
            text += line + "\n";
        GError *error = nullptr;
        EXPECT_TRUE(json_parser_load_from_data(parser, text.c_str(), -1, &error))
            << (error != nullptr ? error->message : "") << "\n"
            << text;
        if (error == nullptr && JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser)))
            root = json_node_get_object(json_parser_get_root(parser));
        g_clear_error(&error);
    }
    ~json_report()
    {
        g_object_unref(parser);
    }
    json_report(const json_report &) = delete;
    json_report &operator=(const json_report &) = delete;
};

// A member's text at a dotted path ("run.end.signal"); "null" for a null,
// "<missing>" when there is none.
std::string at(JsonObject *object, const std::string &path)
{
    gchar **parts = g_strsplit(path.c_str(), ".", -1);
    JsonNode *node = nullptr;
    for (gchar **p = parts; *p != nullptr && object != nullptr; p++) {
        node = json_object_get_member(object, *p);
        object =
            node != nullptr && JSON_NODE_HOLDS_OBJECT(node) ? json_node_get_object(node) : nullptr;
        if (node == nullptr || (object == nullptr && *(p + 1) != nullptr)) {
            node = nullptr;
            break;
        }
    }
    g_strfreev(parts);
    if (node == nullptr)
        return "<missing>";
    if (JSON_NODE_HOLDS_NULL(node))
        return "null";
    if (json_node_get_value_type(node) == G_TYPE_STRING)
        return json_node_get_string(node);
    if (json_node_get_value_type(node) == G_TYPE_BOOLEAN)
        return json_node_get_boolean(node) ? "true" : "false";
    if (json_node_get_value_type(node) == G_TYPE_INT64)
        return std::to_string(json_node_get_int(node));
    return "<other>";
}

// The objects of an array member at a dotted path.
std::vector<JsonObject *> objects(JsonObject *root, const std::string &path)
{
    std::vector<JsonObject *> out;
    size_t dot = path.rfind('.');
    JsonObject *parent = root;
    if (dot != std::string::npos) {
        gchar **parts = g_strsplit(path.substr(0, dot).c_str(), ".", -1);
        for (gchar **p = parts; *p != nullptr && parent != nullptr; p++)
            parent = json_object_has_member(parent, *p) ? json_object_get_object_member(parent, *p)
                                                        : nullptr;
        g_strfreev(parts);
    }
    std::string name = dot == std::string::npos ? path : path.substr(dot + 1);
    if (parent == nullptr || !json_object_has_member(parent, name.c_str()))
        return out;
    JsonArray *array = json_object_get_array_member(parent, name.c_str());
    for (guint i = 0; array != nullptr && i < json_array_get_length(array); i++)
        out.push_back(json_array_get_object_element(array, i));
    return out;
}

// What nm(1) lists as defined in the module's dynamic symbol table, besides
// create_plugin, mangled or demangled (-C): an oracle independent of the
// tool's own ELF reading.
std::set<std::string> nm_exports(const std::string &path, bool demangle)
{
    int status = 0;
    gchar *out = nullptr;
    std::string command = std::string("nm -D --defined-only ") + (demangle ? "-C " : "") + path;
    EXPECT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr));
    std::set<std::string> names;
    std::istringstream stream(out != nullptr ? out : "");
    // "<address> <type> <name>": the name may hold spaces.
    for (std::string line; std::getline(stream, line);) {
        size_t second = line.find(' ', line.find(' ') + 1);
        std::string name = line.substr(second + 1);
        if (name != DURUDUR_CREATE_PLUGIN_NAME)
            names.insert(name);
    }
    g_free(out);
    return names;
}

// The daemon's refusals of a leased file and of a link into a directory
// others can write to, as the tool reports them; the modules behind both
// crash in their constructors, so a run of either would show.
TEST(Inspect, NeverRunsCodeTheDaemonWouldRefuse)
{
    if (std::string why = unreachable_reason(other_user(), PLUGIN_ROOT); !why.empty())
        GTEST_SKIP() << why;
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
    lines expected = {verdicts_for()};
    for (const auto &name : dir.order()) {
        std::string path = PluginDir::path(name);
        if (name == "good.so")
            expected += loaded_recorder(path, name);
        else if (name == "leased.so")
            expected.push_back(path + ": refused: " + unopenable_reason(path, EWOULDBLOCK));
        else
            expected.push_back(
                path + ": refused: " + reached_through_writable_reason(path, open_dir, 0777));
    }
    EXPECT_EQ(r.out, expected);
}

// The tool's loading children carry the daemon's audit module: a library
// the loader would find where others can write never runs, and the entry
// is never "loaded".
TEST(Inspect, JudgesWhatTheLoaderOpensAsTheDaemonDoes)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    dir.copy(RPATH_PLUGIN_SO, "rpath_plugin.so");
    dir.copy(FILTER_PLUGIN_SO, "filtered.so");
    std::string lib2 = outside_dir("lib2", 0755);
    place_copy(CHAIN_A_SO, lib2 + "/libdurudur_chain_a.so.1", 0644);
    place_copy(CHAIN_B_SO, lib2 + "/libdurudur_chain_b.so.1", 0666);
    place_copy(FILTEE_SO, outside_dir("filtees", 0777) + "/libdurudur_filtee.so", 0644);
    std::string marker = PLUGIN_ROOT + "/marker";

    tool_result r = inspect({TEST_PLUGIN_DIR}, {"DURUDUR_TEST_MARKER=" + marker});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
    for (const auto &name : {"rpath_plugin.so", "filtered.so"}) {
        std::string start = PluginDir::path(name) + ": fails to load: ";
        auto line = std::find_if(r.out.begin(), r.out.end(),
                                 [&](const std::string &l) { return l.rfind(start, 0) == 0; });
        ASSERT_NE(line, r.out.end()) << name;
        EXPECT_NE(line->find("; the daemon kept the loader from "), std::string::npos) << *line;
    }
    EXPECT_NE(std::find(r.out.begin(), r.out.end(),
                        loaded_recorder(PluginDir::path("good.so"), "good.so")[0]),
              r.out.end());
}

// The code of an entry loaded before cannot hide from the tool what the
// audit module kept the loader from: the tool asks a child of its own.
TEST(Inspect, TakesTheLibrariesVerdictsFromNoPluginsCode)
{
    PluginDir dir;
    dir.copy(ACCOUNT_FORGER_SO, "forger.so");
    dir.copy(RPATH_PLUGIN_SO, "rpath_plugin.so");
    std::string lib2 = outside_dir("lib2", 0755);
    place_copy(CHAIN_A_SO, lib2 + "/libdurudur_chain_a.so.1", 0644);
    place_copy(CHAIN_B_SO, lib2 + "/libdurudur_chain_b.so.1", 0666);

    tool_result r = inspect({PluginDir::path("forger.so"), PluginDir::path("rpath_plugin.so")});
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_NE(std::find_if(r.out.begin(), r.out.end(),
                           [](const std::string &l) {
                               return l.find("account_forger: the slot now points at a copy") !=
                                      std::string::npos;
                           }),
              r.out.end())
        << "the fixture no longer shows the fault";
    std::string start = PluginDir::path("rpath_plugin.so") +
                        ": fails to load: libdurudur_chain_b.so.1: cannot open shared object "
                        "file: No such file or directory; the daemon kept the loader from " +
                        lib2 +
                        "/libdurudur_chain_b.so.1, where it looked for "
                        "libdurudur_chain_b.so.1 for " +
                        lib2 + "/libdurudur_chain_a.so.1: ";
    auto line = std::find_if(r.out.begin(), r.out.end(),
                             [&](const std::string &l) { return l.rfind(start, 0) == 0; });
    EXPECT_NE(line, r.out.end()) << testing::PrintToString(r.out);
}

// Without its audit module the tool gives no "loaded" verdict.
TEST(Inspect, WithoutItsAuditModuleNothingLoads)
{
    PluginDir dir;
    recorders(dir, 1);
    tool_result r = inspect({TEST_PLUGIN_DIR}, {}, "", geteuid(), UNAUDITED_INSPECT_EXE);
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, (lines{verdicts_for(), std::string(TEST_PLUGIN_DIR) +
                                                ": directory refused: the loader's audit module " +
                                                UNAUDITED_MODULE +
                                                " is not active in this process (missing or not "
                                                "loadable: the loader says why as the program "
                                                "starts), and without it the loader would open "
                                                "the libraries of plug-ins unjudged; install it"}));
    EXPECT_NE(r.err.find("cannot be loaded as audit interface"), std::string::npos) << r.err;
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

    // C++ names are shown demangled, one a line.
    std::set<std::string> leaked = nm_exports(PluginDir::path("leaky1.so"), true);
    ASSERT_FALSE(leaked.empty()) << "the fixture no longer shows the fault";
    lines expected = {verdicts_for()};
    std::string first_leaky;
    for (const auto &name : dir.order()) {
        std::string path = PluginDir::path(name);
        if (name == "good.so") {
            expected += loaded_recorder(path, name);
        } else if (name == "writable.so") {
            expected.push_back(path + ": refused: " + writable_reason(path, 0666));
        } else if (name == "text.so") {
            expected.push_back(path + ": fails to load: " + module_open_error(path));
        } else if (name == "README") {
            expected.push_back(path + ": skipped: the name does not end in \".so\"");
        } else if (name == "nosymbol.so") {
            expected.push_back(path + ": no create_plugin: the module does not export it");
        } else if (name == "crash.so") {
            expected.push_back(path + ": crashes the daemon while opening its module: SIGSEGV");
            expected.push_back("  while opening its module, stdout: Plugin " + path +
                               " crashed while opening its module: SIGSEGV");
        } else {
            if (first_leaky.empty())
                first_leaky = path;
            expected.push_back(path + ": loaded; create_plugin sets init");
            expected.push_back("  exports besides create_plugin:");
            expected.push_back("    (" + std::to_string(leaked.size()) + " names)");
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
    for (size_t i = 0; i < r.out.size(); i++) {
        const std::string &line = r.out[i];
        if (line.rfind("symbol ", 0) == 0) {
            ASSERT_GT(line.size(), clash_tail.size());
            EXPECT_EQ(line.substr(line.size() - clash_tail.size()), clash_tail);
            clashing.insert(line.substr(7, line.size() - clash_tail.size() - 7));
            continue;
        }
        got.push_back(line);
        if (line == "  exports besides create_plugin:") {
            std::set<std::string> listed;
            while (i + 1 < r.out.size() && r.out[i + 1].rfind("    ", 0) == 0)
                listed.insert(r.out[++i].substr(4));
            EXPECT_EQ(listed, leaked);
            got.push_back("    (" + std::to_string(listed.size()) + " names)");
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(clashing, leaked);
}

TEST(Inspect, JsonSaysTheSameWithMangledNamesBeside)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    dir.copy(LEAKY1_SO, "leaky1.so");
    ASSERT_EQ(chmod(PluginDir::path("good.so").c_str(), 0664), 0);
    tool_result r = inspect({"--json", TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 1);
    json_report json(r.out);
    ASSERT_NE(json.root, nullptr);
    EXPECT_EQ(at(json.root, "daemon_user"), user_name(geteuid()));
    EXPECT_EQ(at(json.root, "daemon_uid"), std::to_string(geteuid()));
    std::set<std::string> mangled, demangled;
    for (JsonObject *e : objects(json.root, "entries")) {
        std::string path = at(e, "path");
        if (path == PluginDir::path("good.so")) {
            EXPECT_EQ(at(e, "outcome"), "refused");
            EXPECT_EQ(at(e, "reason"), writable_reason(path, 0664));
            continue;
        }
        EXPECT_EQ(path, PluginDir::path("leaky1.so"));
        EXPECT_EQ(at(e, "outcome"), "loaded");
        for (JsonObject *s : objects(e, "extra_exports")) {
            mangled.insert(at(s, "mangled"));
            demangled.insert(at(s, "symbol"));
        }
    }
    EXPECT_EQ(mangled, nm_exports(PluginDir::path("leaky1.so"), false));
    EXPECT_EQ(demangled, nm_exports(PluginDir::path("leaky1.so"), true));
}

TEST(Inspect, RefusedDirectoryAndUsageErrors)
{
    PluginDir dir;
    recorders(dir, 1);
    ASSERT_EQ(chmod(TEST_PLUGIN_DIR, 0777), 0);
    tool_result r = inspect({TEST_PLUGIN_DIR});
    std::string warning = writable_line(TEST_PLUGIN_DIR, 0777, true);
    EXPECT_EQ(r.out, (lines{verdicts_for(), std::string(TEST_PLUGIN_DIR) + ": directory refused: " +
                                                warning.substr(("Failed to load plugins from " +
                                                                std::string(TEST_PLUGIN_DIR) + ": ")
                                                                   .size())}));
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_EQ(chmod(TEST_PLUGIN_DIR, 0755), 0);

    struct usage_case {
        std::vector<std::string> args;
        std::string error;
    };
    // A bare name is a file here, never one along the loader's search path.
    gchar *base = g_path_get_basename(RECORDER_SO);
    const std::string bare = base;
    g_free(base);
    for (const auto &c :
         {usage_case{{"--frobnicate"}, "durudur-inspect: Unknown option --frobnicate\n"},
          usage_case{{"/nonexistent.so"},
                     "durudur-inspect: /nonexistent.so: no such file or directory\n"},
          usage_case{{bare}, "durudur-inspect: " + bare + ": no such file or directory\n"},
          usage_case{{"--timeout", "0", TEST_PLUGIN_DIR},
                     "durudur-inspect: --timeout must be more than 0\n"},
          usage_case{{"--reloads", "2", TEST_PLUGIN_DIR},
                     "durudur-inspect: --reloads and --run-for go with --run\n"},
          usage_case{{"--run-for", "1", TEST_PLUGIN_DIR},
                     "durudur-inspect: --reloads and --run-for go with --run\n"},
          usage_case{{"--run", "--run-for", "-1.5", TEST_PLUGIN_DIR},
                     "durudur-inspect: --reloads and --run-for must be 0 or more\n"},
          usage_case{{"--as-root", "--as-me", TEST_PLUGIN_DIR},
                     "durudur-inspect: --as-root and --as-me exclude each other\n"}}) {
        tool_result u = inspect(c.args, {"LD_LIBRARY_PATH=" + parent_directory(RECORDER_SO)},
                                parent_directory(TEST_PLUGIN_DIR));
        EXPECT_EQ(exit_code(u), 2) << c.args[0];
        EXPECT_EQ(u.err, c.error);
        EXPECT_EQ(u.out, lines{});
    }
    // Seconds may have fractions (and a loaded machine needs a few).
    EXPECT_EQ(exit_code(inspect({"--run", "--timeout", "2.5", TEST_PLUGIN_DIR})), 0);
}

// The guide's command, in the directory where the plug-in was built.
TEST(Inspect, TakesABareNameAsTheFileHere)
{
    PluginDir dir;
    std::string scratch = outside_dir("build", 0755);
    place_copy(RECORDER_SO, scratch + "/my-plugin.so", 0644);
    std::string path = scratch + "/my-plugin.so";
    tool_result r = inspect({"my-plugin.so"}, {}, scratch);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines expected = {verdicts_for()};
    expected += loaded_recorder(path, "my-plugin.so");
    EXPECT_EQ(r.out, expected);

    r = inspect({"--run", "my-plugin.so"}, {}, scratch);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_NE(std::find(r.out.begin(), r.out.end(),
                        "  " + path + " in start, stdout: my-plugin.so: start"),
              r.out.end());
}

// Every form of an argument is made absolute first, as the daemon's paths
// are: a relative one gives the very report its absolute form gives, also
// for a plug-in whose RUNPATH is $ORIGIN (a USES consumer), which the
// loader expands from the path it was given.
TEST(Inspect, RelativeArgumentsGiveTheVerdictsOfAbsoluteOnes)
{
    PluginDir dir;
    std::string scratch = outside_dir("work", 0755);
    std::string plugins = scratch + "/plugins";
    ASSERT_EQ(g_mkdir_with_parents(plugins.c_str(), 0755), 0);
    place_copy(API_PROVIDER_SO, plugins + "/api_provider.so", 0644);
    place_copy(API_CONSUMER_SO, plugins + "/api_consumer.so", 0644);
    struct form {
        std::vector<std::string> relative;
        std::string cwd;
        std::vector<std::string> absolute;
    };
    const form forms[] = {
        {{"."}, plugins, {plugins}},
        {{"plugins"}, scratch, {plugins}},
        {{"plugins/api_provider.so", "plugins/api_consumer.so"},
         scratch,
         {plugins + "/api_provider.so", plugins + "/api_consumer.so"}},
        {{"api_provider.so", "api_consumer.so"},
         plugins,
         {plugins + "/api_provider.so", plugins + "/api_consumer.so"}},
        {{"../plugins/./api_provider.so", "api_consumer.so"},
         plugins,
         {plugins + "/api_provider.so", plugins + "/api_consumer.so"}},
    };
    for (const auto &f : forms) {
        SCOPED_TRACE(f.relative[0] + " in " + f.cwd);
        tool_result relative = inspect(f.relative, {}, f.cwd);
        tool_result absolute = inspect(f.absolute);
        EXPECT_EQ(exit_code(relative), 0) << relative.err;
        EXPECT_EQ(relative.out, absolute.out);
        EXPECT_EQ(exit_code(relative), exit_code(absolute));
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

// The lines of the run, after "run:".
lines run_lines(const tool_result &r)
{
    auto run = std::find(r.out.begin(), r.out.end(), "run:");
    return without_durations(lines(run == r.out.end() ? run : run + 1, r.out.end()));
}

// A recorder's call in a run: what it printed, told to the call, and the
// call's timing.
lines recorder_call(const std::string &p, const std::string &callback,
                    const std::string &record = "")
{
    std::string event = !record.empty()               ? record
                        : callback == "create_plugin" ? "create"
                                                      : callback;
    std::string path = PluginDir::path(p);
    return {"  " + path + " in " + callback + ", stdout: " + p + ": " + event,
            path + ": " + callback + " took <t>"};
}

TEST(Inspect, RunDrivesTheWholeLifecycle)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    tool_result r = inspect({"--run", "--reloads", "2", TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 0) << r.err;

    lines expected;
    for (const char *callback : {"create_plugin", "init"})
        for (const auto &p : order)
            expected += recorder_call(p, callback);
    for (const auto &p : order)
        expected += recorder_call(p, "is_ready", "is_ready 1");
    expected.push_back("ready after <t>");
    for (const char *callback : {"start", "reload", "reload", "stop", "cleanup"})
        for (const auto &p : order)
            expected += recorder_call(p, callback);
    // Module destructors run as the modules are closed.
    for (const auto &p : order)
        expected.push_back(closing_output(p));
    EXPECT_EQ(run_lines(r), expected);
}

// A library that plug-in code opens while it loads (in create_plugin),
// which the daemon keeps the loader from, is said under its entry as the
// daemon's warning says it, and fails the verdict.
TEST(Inspect, SaysWhatTheDaemonKeptTheLoaderFromWhileLoading)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    std::string lib = outside_dir("open", 0777) + "/libdurudur_opened.so";
    place_copy(TESTDEP_SO, lib, 0644);
    tool_result r = inspect({TEST_PLUGIN_DIR}, {recorder_config({p + "=dlopen-in-create"}),
                                                "DURUDUR_TEST_DLOPEN=" + lib});
    EXPECT_EQ(exit_code(r), 1);
    const std::string kept = "the daemon kept the loader from " + lib + ": " +
                             reached_through_writable_reason(lib, parent_directory(lib), 0777);
    ASSERT_GE(r.out.size(), 3u) << testing::PrintToString(r.out);
    EXPECT_EQ(lines(r.out.begin() + 1, r.out.begin() + 3),
              (lines{loaded_recorder(PluginDir::path(p), p)[0], "  " + kept}));
    json_report json(
        inspect({"--json", TEST_PLUGIN_DIR},
                {recorder_config({p + "=dlopen-in-create"}), "DURUDUR_TEST_DLOPEN=" + lib})
            .out);
    std::vector<JsonObject *> entries = objects(json.root, "entries");
    ASSERT_EQ(entries.size(), 1u);
    JsonArray *kept_from = json_object_get_array_member(entries[0], "kept_from");
    ASSERT_NE(kept_from, nullptr);
    ASSERT_EQ(json_array_get_length(kept_from), 1u);
    EXPECT_EQ(json_array_get_string_element(kept_from, 0), kept);
}

// A run gives the plug-ins the directories the daemon's unit has systemd
// make, fresh ones of the tool's, and removes them after; one the tool's
// own environment names is the plug-ins'.
TEST(Inspect, RunStandsInForTheUnitsDirectories)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    const std::string prefix = "  " + PluginDir::path(p) + " in init, stdout: " + p + ": init ";
    std::string own = outside_dir("own-state", 0700);
    tool_result r = inspect({"--run", TEST_PLUGIN_DIR},
                            {recorder_config({p + "=directories-in-init"}),
                             "STATE_DIRECTORY=" + own, "CACHE_DIRECTORY=", "RUNTIME_DIRECTORY="});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    std::vector<std::string> said;
    for (const auto &line : r.out)
        if (line.rfind(prefix, 0) == 0)
            said.push_back(line.substr(prefix.size()));
    ASSERT_EQ(said.size(), 3u) << testing::PrintToString(r.out);
    EXPECT_EQ(said[0], "STATE_DIRECTORY=" + own + " written");
    EXPECT_TRUE(g_file_test((own + "/written").c_str(), G_FILE_TEST_EXISTS));
    for (size_t i = 1; i < said.size(); i++) {
        const std::string name = i == 1 ? "CACHE_DIRECTORY=" : "RUNTIME_DIRECTORY=";
        ASSERT_EQ(said[i].rfind(name + "/", 0), 0u) << said[i];
        ASSERT_TRUE(g_str_has_suffix(said[i].c_str(), " written")) << said[i];
        std::string stand_in = said[i].substr(name.size(), said[i].size() - name.size() - 8);
        EXPECT_NE(stand_in.rfind(own, 0), 0u);
        EXPECT_FALSE(g_file_test(stand_in.c_str(), G_FILE_TEST_EXISTS)) << stand_in;
        g_autofree gchar *root = g_path_get_dirname(stand_in.c_str());
        EXPECT_FALSE(g_file_test(root, G_FILE_TEST_EXISTS)) << root;
    }
}

TEST(Inspect, RunGivesUpOnAPluginThatNeverBecomesReady)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    tool_result r =
        inspect({"--run", "--timeout", "1.5", TEST_PLUGIN_DIR}, {recorder_config({p + "=never"})});
    EXPECT_EQ(exit_code(r), 1);
    lines run = run_lines(r);
    lines expected = recorder_call(p, "is_ready", "is_ready 0");
    expected.push_back("not ready after 1.5 s: still waiting for " + PluginDir::path(p));
    expected += recorder_call(p, "stop");
    expected += recorder_call(p, "cleanup");
    expected.push_back(closing_output(p));
    ASSERT_GE(run.size(), expected.size());
    EXPECT_EQ(lines(run.end() - static_cast<std::ptrdiff_t>(expected.size()), run.end()), expected);
}

TEST(Inspect, RunOnTheExamples)
{
    tool_result r = inspect({"--run", HELLO_SO, UPTIME_SO});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines timings;
    for (const auto &line : run_lines(r))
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
    // Both log with a domain of their own, as the guide asks.
    for (const auto &line : r.out)
        EXPECT_EQ(line.find("without a log domain"), std::string::npos) << line;
}

// Lines on stdout and stderr that look like the tool's own records and like
// JSON are the plug-in's output, shown as such, and forge nothing.
TEST(Inspect, PluginOutputCannotForgeTheReport)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    std::vector<std::string> env = {recorder_config({p + "=forge-in-init"})};
    tool_result r = inspect({"--run", TEST_PLUGIN_DIR}, env);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    std::string path = PluginDir::path(p);
    lines run = run_lines(r);
    lines expected = {"  " + path + " in init, stdout: " + p + ": init",
                      "  " + path + " in init, stdout: \\x1fcall\\x09forged.so\\x09init\\x091",
                      "  " + path + " in init, stdout: \\x1fready\\x091",
                      "  " + path + " in init, stdout: {\"forged\": \"]}\"}",
                      "  " + path + " in init, stderr: \\x1fready\\x091",
                      path + ": init took <t>"};
    auto init = std::find(run.begin(), run.end(), expected[0]);
    ASSERT_NE(init, run.end());
    EXPECT_EQ(lines(init, init + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(std::count_if(run.begin(), run.end(),
                            [](const std::string &l) { return l.rfind("ready after", 0) == 0; }),
              1);
    // The unfinished last line comes at the end, whole.
    EXPECT_EQ(run.back(), "  stderr: \"unclosed");

    tool_result j = inspect({"--json", "--run", TEST_PLUGIN_DIR}, env);
    EXPECT_EQ(exit_code(j), 0);
    json_report json(j.out);
    ASSERT_NE(json.root, nullptr);
    for (JsonObject *call : objects(json.root, "run.calls"))
        EXPECT_EQ(at(call, "plugin"), path);
    std::vector<JsonObject *> output = objects(json.root, "run.output");
    ASSERT_GE(output.size(), 6u);
    EXPECT_EQ(at(output[4], "text"), "{\"forged\": \"]}\"}");
    EXPECT_EQ(at(output[4], "place"), "in init");
    EXPECT_EQ(at(output.back(), "stream"), "stderr");
    EXPECT_EQ(at(output.back(), "place"), "null");
}

// Each wait is bounded by --timeout; the child and its processes are
// killed, and the report names the plug-in and what it did not return from.
TEST(Inspect, EveryWaitIsBounded)
{
    struct hang_case {
        const char *option;
        const char *verdict; // in the loading report, or
        const char *run_end; // at the end of the run
    };
    const hang_case cases[] = {
        {"hang-in-create",
         ": hangs the daemon: <p> did not return in create_plugin within 1.5 s; "
         "killed",
         "the run: <p> did not return in create_plugin within 1.5 s; killed"},
        {"hang-in-is_ready", nullptr,
         "the run: <p> did not return in is_ready within 1.5 s; killed"},
        {"hang-in-reload", nullptr, "the run: <p> did not return in reload within 1.5 s; killed"},
        {"hang-in-source", nullptr,
         "the run: <p> held the main loop in its own event source for 1.5 s; killed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        PluginDir dir;
        lines order = recorders(dir, 1);
        std::string path = PluginDir::path(order[0]);
        auto named = [&](std::string text) { return text.replace(text.find("<p>"), 3, path); };
        tool_result r = inspect({"--run", "--timeout", "1.5", TEST_PLUGIN_DIR},
                                {recorder_config({order[0] + "=" + c.option})});
        EXPECT_EQ(exit_code(r), 1);
        ASSERT_GE(r.out.size(), 2u);
        if (c.verdict != nullptr) {
            EXPECT_EQ(r.out[1], path + named(c.verdict));
        }
        EXPECT_EQ(r.out.back(), named(c.run_end));
        // The tool's own SIGABRT is not shown as the plug-in's output.
        for (const auto &line : r.out)
            EXPECT_EQ(line.find("by SIGABRT from process"), std::string::npos) << line;
    }
}

// A run with nothing loaded says so, instead of the time of a wait that
// waited for nobody.
TEST(Inspect, RunWithNothingLoadedSaysSo)
{
    PluginDir dir;
    tool_result r = inspect({"--run", TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(run_lines(r), lines{"nothing loaded: no plug-in to wait for"});
}

// A process a plug-in starts and that keeps the standard output open holds
// up neither the loading nor the run: it goes with the child.
TEST(Inspect, AProcessAPluginLeftBehindHoldsNothingUp)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    tool_result r = inspect({"--run", "--timeout", "30", TEST_PLUGIN_DIR},
                            {recorder_config({order[0] + "=fork-holding-stdout"})});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_EQ(r.out.back(), closing_output(order[0]));
}

// A process plug-in code starts in a session of its own, out of every
// process group the tool ends, is ended with the tool's child all the
// same: none outlives the tool.
TEST(Inspect, NoProcessAPluginStartedOutlivesTheTool)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    std::string pid_file = PLUGIN_ROOT + "/left-pid";
    tool_result r =
        inspect({"--run", TEST_PLUGIN_DIR}, {recorder_config({order[0] + "=setsid-child-in-init"}),
                                             "DURUDUR_TEST_MARKER=" + pid_file});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    auto pid = static_cast<pid_t>(std::atoi(file_contents(pid_file).c_str()));
    ASSERT_GT(pid, 0);
    bool alive = kill(pid, 0) == 0;
    if (alive)
        kill(pid, SIGKILL);
    EXPECT_FALSE(alive) << "process " << pid << " outlived the tool";
}

// What a plug-in wrote before it ended the run is shown with the end: an
// uncaught exception's what(), told to the callback it escaped from.
TEST(Inspect, ShowsWhatAPluginSaidBeforeItEnded)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    std::string path = PluginDir::path(p);
    tool_result r =
        inspect({"--run", TEST_PLUGIN_DIR}, {recorder_config({p + "=throw-in-reload"})});
    EXPECT_EQ(exit_code(r), 1);
    lines run = run_lines(r);
    auto reload =
        std::find(run.begin(), run.end(), "  " + path + " in reload, stdout: " + p + ": reload");
    ASSERT_NE(reload, run.end());
    // Each stream's lines in order; the two streams' order to each other
    // after the crash is not known.
    lines after(reload + 1, run.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "the run: " + path + " crashed in reload: SIGABRT");
    after.pop_back();
    std::stable_partition(after.begin(), after.end(), [&](const std::string &line) {
        return line.rfind("  " + path + " in reload, stderr: ", 0) == 0;
    });
    EXPECT_EQ(after,
              (lines{"  " + path +
                         " in reload, stderr: terminate called after throwing an instance of "
                         "'std::runtime_error'",
                     "  " + path + " in reload, stderr:   what():  " + p + ": thrown in reload",
                     "  " + path + " in reload, stdout: Plugin " + path +
                         " crashed in reload: SIGABRT"}));
}

// The JSON says what ended the run in fields: the signal, the core flag,
// the plug-in and where it was.
TEST(Inspect, JsonGivesHowTheRunEnded)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    std::string path = PluginDir::path(order[0]);
    tool_result r = inspect({"--json", "--run", TEST_PLUGIN_DIR},
                            {recorder_config({order[0] + "=error-in-reload"})});
    EXPECT_EQ(exit_code(r), 1);
    json_report json(r.out);
    ASSERT_NE(json.root, nullptr);
    EXPECT_EQ(at(json.root, "run.end.exit_code"), "null");
    EXPECT_EQ(at(json.root, "run.end.signal"), "SIGTRAP");
    EXPECT_EQ(at(json.root, "run.end.core"), "false"); // no core under a zero limit
    EXPECT_EQ(at(json.root, "run.end.crash.plugin"), path);
    EXPECT_EQ(at(json.root, "run.end.crash.place"), "in reload");
    EXPECT_EQ(at(json.root, "run.end.crash.signal"), "SIGTRAP");
    EXPECT_EQ(at(json.root, "run.end.crash.sent_by"), "null");
    EXPECT_EQ(at(json.root, "run.end.timed_out"), "null");
}

// --run-for runs the main loop between start and stop, the reloads spread
// over it: a plug-in's own timer fires.
TEST(Inspect, RunForRunsTheMainLoop)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    tool_result r = inspect({"--run", "--run-for", "0.3", "--reloads", "2", TEST_PLUGIN_DIR},
                            {recorder_config({p + "=tick"})});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines events;
    for (const auto &line : run_lines(r)) {
        std::string tail = line.substr(line.rfind(": ") + 2);
        if (tail == "tick" && (events.empty() || events.back() != "tick"))
            events.push_back("tick");
        else if (tail == "start" || tail == "reload" || tail == "stop")
            events.push_back(tail);
    }
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front(), "start");
    EXPECT_EQ(std::count(events.begin(), events.end(), "reload"), 2);
    EXPECT_EQ(events[events.size() - 2], "tick");
    EXPECT_EQ(events.back(), "stop");
}

// --running shows what the running daemon loaded, in load order, and what
// it does, from the view it keeps in its runtime directory (where that
// exists, as the unit's RuntimeDirectory= makes it); with no daemon there,
// or one that ended without removing its view, it says that none runs.
TEST(Inspect, RunningShowsWhatTheDaemonLoadedAndDoes)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    tool_result r = inspect({"--running"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.err,
              "durudur-inspect: no running durudur: " + runtime_dir +
                  "/durudur.running is not there (the daemon keeps it while it runs, where its "
                  "runtime directory is)\n");

    lines paths;
    for (const auto &name : order)
        paths.push_back(PluginDir::path(name));
    Daemon d({recorder_config({order[1] + "=wait-usr1"})});
    ASSERT_TRUE(d.wait_for_notify(waiting_status(order[1])));
    const std::string pid = std::to_string(d.pid());
    r = inspect({"--running"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines expected = {"durudur " DURUDUR_VERSION ", pid " + pid + ": Waiting for " + paths[1] +
                      " to become ready"};
    expected += paths;
    EXPECT_EQ(r.out, expected);

    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify(running_status(3)));
    r = inspect({"--running"});
    expected[0] = "durudur " DURUDUR_VERSION ", pid " + pid + ": Running with 3 plug-ins";
    EXPECT_EQ(r.out, expected);
    json_report json(inspect({"--running", "--json"}).out);
    EXPECT_EQ(json_object_get_int_member(json.root, "pid"), d.pid());
    EXPECT_STREQ(json_object_get_string_member(json.root, "version"), DURUDUR_VERSION);
    JsonArray *plugins = json_object_get_array_member(json.root, "plugins");
    ASSERT_EQ(json_array_get_length(plugins), 3u);
    EXPECT_EQ(json_array_get_string_element(plugins, 2), paths[2]);
    EXPECT_EQ(exit_code(inspect({"--running", "--run"})), 2);

    terminate_cleanly(d);
    EXPECT_FALSE(g_file_test((runtime_dir + "/durudur.running").c_str(), G_FILE_TEST_EXISTS));

    // A daemon killed outright leaves its view: the tool says it ended.
    Daemon killed;
    ASSERT_TRUE(killed.wait_for_notify(running_status(3)));
    killed.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(killed.wait_for_exit(&status));
    r = inspect({"--running"});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.err, "durudur-inspect: no running durudur: " + runtime_dir +
                         "/durudur.running was left by pid " + std::to_string(killed.pid()) +
                         ", which has ended\n");
}

// What was refused is counted in the status and listed, with the reason
// the warning gave, in the running view and by --running: "Running with 2
// plug-ins" alone would pass for all of them.
TEST(Inspect, RunningCountsAndListsWhatWasRefused)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    dir.copy(RECORDER_SO, "writable.so");
    ASSERT_EQ(chmod(PluginDir::path("writable.so").c_str(), 0666), 0);
    dir.write("text.so", "not a module\n");
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify(running_status(2) + "; 2 refused"));
    tool_result r = inspect({"--running"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines expected = {"durudur " DURUDUR_VERSION ", pid " + std::to_string(d.pid()) +
                      ": Running with 2 plug-ins; 2 refused"};
    for (const auto &name : dir.order())
        if (name != "writable.so" && name != "text.so")
            expected.push_back(PluginDir::path(name));
    // The warnings, in the order met, each as "refused: <path>: <reason>".
    const std::string warning = "Failed to load plugin ";
    for (const auto &line : d.lines())
        if (line.rfind(warning, 0) == 0)
            expected.push_back("refused: " + line.substr(warning.size()));
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(r.out, expected);
    json_report json(inspect({"--running", "--json"}).out);
    JsonArray *refused = json_object_get_array_member(json.root, "refused");
    ASSERT_EQ(json_array_get_length(refused), 2u);
    JsonObject *first = json_array_get_object_element(refused, 0);
    EXPECT_EQ("refused: " + std::string(json_object_get_string_member(first, "path")) + ": " +
                  json_object_get_string_member(first, "reason"),
              expected[3]);
    terminate_cleanly(d);
}

// The view holds one line a plug-in, whatever its name: a newline in a
// file name is shown escaped, as in the daemon's lines, and forges none.
TEST(Inspect, RunningViewLinesCannotBeForgedByAName)
{
    PluginDir dir;
    const std::string name = "p.so\nplugin forged.so";
    dir.copy(RECORDER_SO, name);
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify(running_status(1)));
    const std::string pid = std::to_string(d.pid());
    EXPECT_EQ(file_contents(runtime_dir + "/durudur.running"),
              "pid " + pid +
                  "\nversion " DURUDUR_VERSION "\nstatus Running with 1 plug-in\nplugin " +
                  escaped(PluginDir::path(name)) + "\n");
    terminate_cleanly(d);
}

// The verdicts are for the daemon of the user who runs the tool (the
// tests' daemon runs as whoever runs them), and say so; --as-root gives the
// root daemon's, the installed tool's default. For it, the author's own
// build outside the plug-in directory is judged as it will be once root
// installs it, and says how; the same file in the plug-in directory, still
// the author's, is refused as the daemon refuses it.
TEST(Inspect, SaysWhoseDaemonItJudgesFor)
{
    uid_t user = other_user();
    if (std::string why = unreachable_reason(user, INSPECT_EXE); !why.empty())
        GTEST_SKIP() << why;
    PluginDir dir;
    std::string own = outside_dir("own", 0755, user);
    place_copy(RECORDER_SO, own + "/mine.so", 0644, user);
    std::string path = own + "/mine.so";

    tool_result r = inspect({path}, {}, "", user);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines expected = {verdicts_for(user)};
    expected += loaded_recorder(path, "mine.so");
    EXPECT_EQ(r.out, expected);

    const std::string trial = verdicts_for(0) + "; files of yours outside " TEST_PLUGIN_DIR
                                                " as once root installs them there";
    lines as_root_lines = user != 0 ? lines{trial, WRITERS_UNKNOWN} : lines{verdicts_for(0)};
    lines loaded = loaded_recorder(path, "mine.so");
    if (user != 0)
        loaded.insert(loaded.begin() + 1, "  owned by you: install it as root, e.g. install -m "
                                          "0644 -o root " +
                                              path + " " TEST_PLUGIN_DIR "/");
    r = inspect({"--as-root", path}, {}, "", user);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    as_root_lines += loaded;
    EXPECT_EQ(r.out, as_root_lines);
    json_report json(inspect({"--json", "--as-root", path}, {}, "", user).out);
    EXPECT_EQ(json_object_get_boolean_member(json.root, "trial"), user != 0);

    std::string installed = PluginDir::path("mine.so");
    place_copy(RECORDER_SO, installed, 0644, user);
    r = inspect({"--as-root", installed}, {}, "", user);
    if (user == 0) {
        EXPECT_EQ(exit_code(r), 0); // root's own file
        return;
    }
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out, (lines{verdicts_for(0), WRITERS_UNKNOWN,
                            installed + ": refused: " + owner_reason(installed, user)}));
}

// A trial loads what the daemon would: a system library that a plug-in
// opens at run time by its absolute path is judged for the root daemon,
// which may lease root's files, and loads. Judged for the tool's own user,
// who may not, the run says what the daemon kept the loader from, as the
// daemon does, and fails.
TEST(Inspect, ATrialLoadsTheSystemLibrariesTheRootDaemonWould)
{
    uid_t user = other_user();
    if (user == 0)
        GTEST_SKIP() << "needs a user who may not lease root's files";
    if (std::string why = unreachable_reason(user, INSPECT_EXE); !why.empty())
        GTEST_SKIP() << why;
    // A library of the C library's package that nothing here has loaded.
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&printf), &libc), 0);
    g_autofree gchar *libc_dir = g_path_get_dirname(libc.dli_fname);
    g_autofree gchar *system_lib = g_build_filename(libc_dir, "libutil.so.1", nullptr);
    if (!g_file_test(system_lib, G_FILE_TEST_EXISTS))
        GTEST_SKIP() << system_lib << " is not here";
    PluginDir dir;
    std::string own = outside_dir("own", 0755, user);
    std::string path = own + "/opener.so";
    place_copy(OPENER_SO, path, 0644, user);
    const std::vector<std::string> env = {std::string("DURUDUR_TEST_DLOPEN=") + system_lib};

    auto has = [](const lines &out, const std::string &line) {
        return std::find(out.begin(), out.end(), line) != out.end();
    };
    tool_result r = inspect({"--as-root", "--run", path}, env, "", user);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    EXPECT_TRUE(has(r.out, "  " + path + " in init, stdout: opener: dlopen gave a handle"))
        << testing::PrintToString(r.out);
    // Its line, logged without a domain, would read as the daemon's own.
    EXPECT_EQ(r.out.back(), path + " logs without a log domain, so its lines read as the "
                                   "daemon's own; define G_LOG_DOMAIN before its first include "
                                   "(the first, in init: opener: dlopen gave a handle)");

    r = inspect({"--as-me", "--run", path}, env, "", user);
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_TRUE(has(r.out, "  " + path + " in init, stdout: opener: dlopen gave NULL"))
        << testing::PrintToString(r.out);
    std::string lib = system_lib;
    EXPECT_TRUE(has(r.out, path + ": the daemon kept the loader from " + lib + ": " + lib +
                               ": cannot tell whether a process holds it open for writing (no "
                               "read lease: Permission denied); a daemon that is not root needs "
                               "the right to lease files it does not own: give it "
                               "AmbientCapabilities=CAP_LEASE in its unit"))
        << testing::PrintToString(r.out);
    // The JSON says both, by plug-in.
    json_report json(inspect({"--json", "--as-me", "--run", path}, env, "", user).out);
    std::vector<JsonObject *> kept = objects(json.root, "run.kept_from");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(at(kept[0], "plugin"), path);
    EXPECT_EQ(at(kept[0], "reason").rfind("the daemon kept the loader from " + lib + ": ", 0), 0u);
    std::vector<JsonObject *> no_domain = objects(json.root, "without_log_domain");
    ASSERT_EQ(no_domain.size(), 1u);
    EXPECT_EQ(at(no_domain[0], "plugin"), path);
    EXPECT_EQ(at(no_domain[0], "place"), "in init");
    EXPECT_EQ(at(no_domain[0], "text"), "opener: dlopen gave NULL");
}

// Run by a user, --as-root cannot take a lease on root's file to ask for
// writers: that is no refusal, the report says it once, and the verdicts
// and the exit status are those it can give. Root can tell, and does.
TEST(Inspect, AsRootWithoutRootSaysWhatOnlyRootCanTell)
{
    if (!as_root())
        GTEST_SKIP() << "needs root to own a plug-in and the tool to run as another user";
    uid_t user = other_user();
    if (std::string why = unreachable_reason(user, INSPECT_EXE); !why.empty())
        GTEST_SKIP() << why;
    PluginDir dir;
    std::string path = PluginDir::path("roots.so");
    place_copy(RECORDER_SO, path, 0644);

    tool_result r = inspect({"--as-root", path}, {}, "", user);
    EXPECT_EQ(exit_code(r), 0) << r.err;
    lines expected = {verdicts_for(0), WRITERS_UNKNOWN};
    expected += loaded_recorder(path, "roots.so");
    EXPECT_EQ(r.out, expected);
    json_report json(inspect({"--json", "--as-root", path}, {}, "", user).out);
    EXPECT_TRUE(json_object_get_boolean_member(json.root, "writers_unknown"));

    // A writer the user's tool cannot see, root's does.
    pid_t writer = hold_for_writing(path, 0);
    ASSERT_GT(writer, 0);
    r = inspect({"--as-root", path});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_EQ(r.out,
              (lines{verdicts_for(0), path + ": refused: " + held_for_writing_reason(path)}));
    r = inspect({"--as-root", path}, {}, "", user);
    EXPECT_EQ(exit_code(r), 0);
    end_lease(writer);
}

} // namespace

namespace {

// ---- what plug-in code can and cannot do to the tool ----

// A module the loader refuses for an undefined symbol: the tool lists what
// is missing from its symbol tables, and never runs its constructor.
TEST(Inspect, ListsWhatIsMissingWithoutRunningTheModule)
{
    PluginDir dir;
    dir.copy(UNRESOLVED_SO, "unresolved.so");
    std::string marker = PLUGIN_ROOT + "/marker";
    tool_result r = inspect({TEST_PLUGIN_DIR}, {"DURUDUR_TEST_MARKER=" + marker});
    EXPECT_EQ(exit_code(r), 1);
    std::string path = PluginDir::path("unresolved.so");
    EXPECT_EQ(r.out, (lines{verdicts_for(), path + ": fails to load: " + module_open_error(path),
                            "  undefined, defined by nothing loaded before it:",
                            "    durudur_test_nowhere_defined"}));
    EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
}

// A plug-in that writes framed records into the tool's own pipe, claiming
// every entry loaded, a phase of 100,000 s and a call into another plug-in:
// the files the checks refused stay refused, --timeout still bounds a main
// loop it then holds, and the end names the plug-in the tool knows.
TEST(Inspect, RecordsAPluginForgesChangeNoVerdictAndNoBound)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    dir.copy(RECORDER_SO, "writable.so");
    ASSERT_EQ(chmod(PluginDir::path("writable.so").c_str(), 0666), 0);
    std::string forger = PluginDir::path(order[0]);
    std::string writable = PluginDir::path("writable.so");

    tool_result r =
        inspect({TEST_PLUGIN_DIR}, {recorder_config({order[0] + "=records-in-create"})});
    EXPECT_EQ(exit_code(r), 1);
    EXPECT_NE(std::find(r.out.begin(), r.out.end(),
                        writable + ": refused: " + writable_reason(writable, 0666)),
              r.out.end());

    g_unlink(writable.c_str());
    tool_result run = inspect({"--run", "--timeout", "1.5", TEST_PLUGIN_DIR},
                              {recorder_config({order[0] + "=records-in-source,hang-in-source"})});
    EXPECT_EQ(exit_code(run), 1);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), "the run: " + forger +
                                  " held the main loop in its own event source for 1.5 s; killed");
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::istringstream words(file_contents("/proc/" + std::to_string(pid) + "/task/" +
                                           std::to_string(pid) + "/children"));
    for (pid_t child; words >> child;)
        out.push_back(child);
    return out;
}

// A tool that a signal ends (Ctrl-C, a hang-up, a stop) ends as it does
// normally: the child running plug-in code, and what that left running in
// a session of its own, go first; then the tool ends by that signal.
TEST(Inspect, EndedByASignalItLeavesNoPluginCodeRunning)
{
    for (int signo : {SIGINT, SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signo);
        PluginDir dir;
        lines order = recorders(dir, 1);
        const std::string pid_file = PLUGIN_ROOT + "/left-pid";
        std::string config = recorder_config({order[0] + "=setsid-child-in-init,hang-in-init"});
        std::string marker = "DURUDUR_TEST_MARKER=" + pid_file;
        gchar *argv[] = {const_cast<gchar *>(INSPECT_EXE), const_cast<gchar *>("--run"),
                         const_cast<gchar *>(TEST_PLUGIN_DIR), nullptr};
        gchar **env = g_get_environ();
        env = g_environ_setenv(env, "RECORDER", config.c_str() + strlen("RECORDER="), TRUE);
        env = g_environ_setenv(env, "DURUDUR_TEST_MARKER", pid_file.c_str(), TRUE);
        GPid tool = 0;
        spawn_setup setup{geteuid()};
        ASSERT_TRUE(g_spawn_async(
            nullptr, argv, env,
            static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
            in_tool_child, &setup, &tool, nullptr));
        g_strfreev(env);
        // The helper has written its pid once the plug-in hangs in init.
        ASSERT_TRUE(poll_until([&] { return g_file_test(pid_file.c_str(), G_FILE_TEST_EXISTS); }));
        ASSERT_TRUE(poll_until([&] { return !file_contents(pid_file).empty(); }));
        std::vector<pid_t> running = children_of(tool);
        running.push_back(static_cast<pid_t>(std::atoi(file_contents(pid_file).c_str())));
        ASSERT_EQ(kill(tool, signo), 0);
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
        for (pid_t pid : running) {
            bool gone = kill(pid, 0) != 0;
            if (!gone)
                kill(pid, SIGKILL);
            EXPECT_TRUE(gone) << "process " << pid << " outlived the tool";
        }
    }
}

// A call record is believed only for a call the tool's host makes then:
// one written from create_plugin that names another loaded plug-in in init
// (the load pass calls no init) blames nobody else for the hang.
TEST(Inspect, BelievesNoCallRecordTheHostCannotBeMaking)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    tool_result r =
        inspect({"--run", "--timeout", "1", TEST_PLUGIN_DIR},
                {recorder_config({order[0] + "=forge-init-call-in-create,hang-in-create"}),
                 "RECORDER_FORGE=" + PluginDir::path(order[1])});
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), "the run: " + PluginDir::path(order[0]) +
                                " did not return in create_plugin within 1 s; killed");
}

// A record longer than one read of the pipe: a plug-in whose shown path is
// over 4 KiB (each byte of the directories' names shown as "\xNN").
TEST(Inspect, TakesRecordsLongerThanOneRead)
{
    PluginDir dir;
    std::string path = outside_dir("long", 0755);
    for (int level = 0; level < 5; level++) {
        path += "/" + std::string(200, '\xff');
        ASSERT_EQ(g_mkdir(path.c_str(), 0755), 0);
    }
    place_copy(RECORDER_SO, path + "/p.so", 0644);
    tool_result r = inspect({path + "/p.so"});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[1], loaded_recorder(escaped(path + "/p.so"), "p.so")[0]);
}

// Exports besides create_plugin are a problem of their own: exit status 1.
TEST(Inspect, ExtraExportsFailTheVerdict)
{
    PluginDir dir;
    dir.copy(LEAKY1_SO, "leaky1.so");
    tool_result r = inspect({TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 1);
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out[2], "  exports besides create_plugin:");
}

// A provider's exports declared with the kit's EXPORTS are meant: it loads
// without a problem, and says what it offers. A consumer that does not
// link its provider and comes first in the directory fails; the tool says
// which plug-in defines what it lacks, and that it loads after it.
TEST(Inspect, DeclaredExportsPassAndAMissingNameIsTracedToItsPlugin)
{
    PluginDir dir;
    dir.copy(API_PROVIDER_SO, "api_provider.so");
    dir.copy(API_CONSUMER_SO, "api_consumer.so");
    tool_result r = inspect({TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(r), 0) << r.err;
    std::string provider = PluginDir::path("api_provider.so");
    EXPECT_NE(std::find(r.out.begin(), r.out.end(), "  exports for other plug-ins (declared):"),
              r.out.end());
    EXPECT_NE(std::find(r.out.begin(), r.out.end(), "    durudur_test_api_value"), r.out.end());
    EXPECT_EQ(std::find(r.out.begin(), r.out.end(), "  exports besides create_plugin:"),
              r.out.end());

    // The old way: a consumer that only hopes the provider loads first.
    PluginDir again;
    again.copy(PROVIDER_SO, "provider.so");
    ASSERT_FALSE(copy_listed(again, CONSUMER_SO, "consumer", true).empty());
    tool_result old = inspect({TEST_PLUGIN_DIR});
    EXPECT_EQ(exit_code(old), 1);
    EXPECT_NE(std::find(old.out.begin(), old.out.end(),
                        "    durudur_test_provided_value (defined by " +
                            PluginDir::path("provider.so") + ", which loads after it)"),
              old.out.end())
        << testing::PrintToString(old.out);
}

} // namespace
