// Which directory entries become plug-ins, in which order, and what the
// daemon says about the ones that fail.
#include "harness.h"

#include <glib.h>

#include <elf.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

namespace {

enum class kind {
    recorder,    // loaded; a recorder copy (or a link to one)
    empty_block, // loaded; leaves its block NULL
    skipped,     // not a qualifying entry: nothing happens, nothing is said
    load_fails,  // "Failed to load plugin"
    no_symbol,   // "Failed to find create_plugin()" with the loader's error
    null_symbol, // "Failed to find create_plugin()": "Symbol was NULL"
    truncated,   // "Failed to load plugin": shorter than its segments
    aarch64,     // "Failed to load plugin": built for another machine
};

struct entry {
    std::string name;
    kind what;
    std::function<void(const PluginDir &, const std::string &)> make;
};

auto copy_of(const char *module)
{
    return [module](const PluginDir &dir, const std::string &name) { dir.copy(module, name); };
}

auto link_to(const std::string &target)
{
    return [target](const PluginDir &dir, const std::string &name) {
        dir.symlink(PluginDir::path(target), name);
    };
}

auto file_with(const std::string &contents)
{
    return [contents](const PluginDir &dir, const std::string &name) { dir.write(name, contents); };
}

// The first bytes of a module: its headers are whole, its segments are not.
// The loader would map pages past the end of the file and die of SIGBUS.
auto truncated_copy_of(const char *module, size_t bytes)
{
    return [module, bytes](const PluginDir &dir, const std::string &name) {
        std::string contents = file_contents(module);
        ASSERT_GT(contents.size(), bytes);
        dir.write(name, contents.substr(0, bytes));
    };
}

// A module as a build for 64-bit Arm would start: the loader alone would call
// it missing.
auto aarch64_copy_of(const char *module)
{
    return [module](const PluginDir &dir, const std::string &name) {
        std::string contents = file_contents(module);
        reinterpret_cast<ElfW(Ehdr) *>(contents.data())->e_machine = EM_AARCH64;
        dir.write(name, contents);
    };
}

void make_subdir(const PluginDir &dir, const std::string &name)
{
    dir.mkdir(name);
}

// Opening a FIFO for reading blocks until a writer comes, unless asked not to.
void make_fifo(const PluginDir &, const std::string &name)
{
    ASSERT_EQ(mkfifo(PluginDir::path(name).c_str(), 0644), 0) << name;
}

void make_socket(const PluginDir &, const std::string &name)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = PluginDir::path(name);
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    close(fd); // the socket file stays
}

const std::vector<entry> &hostile_directory()
{
    static const std::vector<entry> entries = {
        {"good.so", kind::recorder, copy_of(RECORDER_SO)},
        {"link.so", kind::recorder, link_to("good.so")}, // beside its target: a second record
        {".so", kind::recorder, copy_of(RECORDER_SO)},   // the bare suffix qualifies
        {"empty.so", kind::empty_block, copy_of(EMPTY_SO)},
        {"libfoo.so.2", kind::skipped, copy_of(RECORDER_SO)},
        {"foo.SO", kind::skipped, copy_of(RECORDER_SO)},
        {"sub.so", kind::skipped, make_subdir},
        {"dirlink.so", kind::skipped, link_to("sub.so")},
        {"dangling.so", kind::skipped, link_to("missing-target.so")},
        {"fifo.so", kind::skipped, make_fifo},
        {"socket.so", kind::skipped, make_socket},
        {"README", kind::skipped, file_with("not a plug-in\n")},
        {"text.so", kind::load_fails, file_with("not a shared object\n")},
        {"zero.so", kind::load_fails, file_with("")},
        {"nosymbol.so", kind::no_symbol, copy_of(NOSYMBOL_SO)},
        {"nullsymbol.so", kind::null_symbol, copy_of(NULLSYMBOL_SO)},
        {"truncated.so", kind::truncated, truncated_copy_of(RECORDER_SO, 2048)},
        {"arm64.so", kind::aarch64, aarch64_copy_of(RECORDER_SO)},
    };
    return entries;
}

TEST(Discovery, LoadsQualifyingModulesInDirectoryOrderAndReportsEveryFailure)
{
    PluginDir dir;
    std::map<std::string, kind> kinds;
    for (const auto &e : hostile_directory()) {
        e.make(dir, e.name);
        kinds[e.name] = e.what;
    }

    // Expected output, entry by entry in enumeration order. The good module
    // is loaded twice (target and link), under the path it was first opened
    // with; its second block is "#2".
    lines created, recorder_names, modules;
    std::string good_module;
    for (const auto &name : dir.order()) {
        std::string path = PluginDir::path(name);
        switch (kinds.at(name)) {
        case kind::recorder: {
            bool shared = name == "good.so" || name == "link.so";
            if (shared && good_module.empty())
                good_module = name;
            std::string record_name = shared && name != good_module ? good_module + "#2" : name;
            created.push_back(record_name + ": create");
            recorder_names.push_back(record_name);
            modules.push_back(shared ? good_module : name);
            break;
        }
        case kind::empty_block:
            created.push_back("empty: create");
            break;
        case kind::skipped:
            break;
        case kind::load_fails:
            created.push_back(load_failed_line(path));
            break;
        case kind::no_symbol:
            created.push_back(no_create_plugin_line(path));
            break;
        case kind::null_symbol:
            created.push_back(null_create_plugin_line(path));
            break;
        case kind::truncated:
            created.push_back(cut_short_line(path));
            break;
        case kind::aarch64:
            created.push_back(other_machine_line(path, EM_AARCH64));
            break;
        }
    }

    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    ASSERT_TRUE(d.wait_for_line(recorder_names.back() + ": start"));
    d.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));

    lines expected = created;
    expected += records(recorder_names, "init");
    expected += records(recorder_names, "is_ready 1");
    expected += records(recorder_names, "start");
    expected.push_back(SIGTERM_LINE);
    expected += records(recorder_names, "stop");
    expected += records(recorder_names, "cleanup");
    expected += unload_records(modules);
    EXPECT_EQ(d.lines(), expected);
}

// Directories that yield no plug-in at all: ready at once, silent start-up,
// one message on SIGTERM.
enum class directory { present, missing, regular_file };

struct no_plugin_case {
    const char *name;
    std::vector<entry> entries;
    directory state;
};

class NoPlugins : public testing::TestWithParam<no_plugin_case> {};

TEST_P(NoPlugins, DaemonIsReadyAtOnceAndStopsCleanly)
{
    const no_plugin_case &c = GetParam();
    PluginDir dir;
    for (const auto &e : c.entries)
        e.make(dir, e.name);
    if (c.state != directory::present)
        PluginDir::remove_all();
    if (c.state == directory::regular_file) {
        ASSERT_TRUE(g_file_set_contents(TEST_PLUGIN_DIR, "", 0, nullptr));
    }

    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    d.settle(100);
    EXPECT_EQ(d.lines(), lines{});
    d.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));
    EXPECT_EQ(d.lines(), lines{SIGTERM_LINE});
    EXPECT_EQ(d.notifications(), (lines{"READY=1", running_status(0), STOPPING}));
}

std::vector<entry> non_qualifying_entries()
{
    std::vector<entry> entries;
    for (const auto &e : hostile_directory())
        if (e.what == kind::skipped)
            entries.push_back(e);
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NoPlugins,
    testing::Values(no_plugin_case{"Missing", {}, directory::missing},
                    no_plugin_case{"NotADirectory", {}, directory::regular_file},
                    no_plugin_case{"Empty", {}, directory::present},
                    no_plugin_case{"OnlyNonQualifying", non_qualifying_entries(),
                                   directory::present}),
    case_name());

} // namespace
