// SPDX-License-Identifier: MIT
// The scan: which directory entries become plug-ins, in which order, what
// the daemon says about the ones that fail, and names that would forge a
// log line or a notification.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/mman.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <set>

namespace {

struct entry {
    std::string name;
    Content content; // what the path holds
    std::function<void(const PluginDir &, const std::string &)> make;
};

// Entries the daemon passes over in silence: by their name or their type.
bool skipped(const entry &e)
{
    return !g_str_has_suffix(e.name.c_str(), ".so") || e.content == Content::NotRegular;
}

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
        {"good.so", Content::Recorder, copy_of(RECORDER_SO)},
        {"link.so", Content::Recorder, link_to("good.so")}, // beside its target: a second record
        {".so", Content::Recorder, copy_of(RECORDER_SO)},   // the bare suffix qualifies
        {"empty.so", Content::EmptyBlock, copy_of(EMPTY_SO)},
        {"libfoo.so.2", Content::Recorder, copy_of(RECORDER_SO)},
        {"foo.SO", Content::Recorder, copy_of(RECORDER_SO)},
        {"sub.so", Content::NotRegular, make_subdir},
        {"dirlink.so", Content::NotRegular, link_to("sub.so")},
        {"dangling.so", Content::NotRegular, link_to("missing-target.so")},
        {"fifo.so", Content::NotRegular, make_fifo},
        {"socket.so", Content::NotRegular, make_socket},
        {"README", Content::LoadFails, file_with("not a plug-in\n")},
        {"text.so", Content::LoadFails, file_with("not a shared object\n")},
        {"zero.so", Content::LoadFails, file_with("")},
        {"nosymbol.so", Content::NoSymbol, copy_of(NOSYMBOL_SO)},
        {"nullsymbol.so", Content::NullSymbol, copy_of(NULLSYMBOL_SO)},
        {"truncated.so", Content::CutShort, truncated_copy_of(RECORDER_SO, 2048)},
        {"arm64.so", Content::AArch64, aarch64_copy_of(RECORDER_SO)},
    };
    return entries;
}

TEST(Discovery, LoadsQualifyingModulesInDirectoryOrderAndReportsEveryFailure)
{
    PluginDir dir;
    std::map<std::string, Content> contents;
    for (const auto &e : hostile_directory()) {
        e.make(dir, e.name);
        contents[e.name] = e.content;
    }
    // The good module is loaded twice (target and link), under the path it
    // was first opened with; its second block is "#2".
    ExpectedRun expected;
    for (const auto &name : dir.order())
        expected.add(name, contents.at(name));

    ASSERT_FALSE(expected.record_names().empty()) << "the fixture loads nothing";
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    ASSERT_TRUE(d.wait_for_line(expected.record_names().back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), expected.until_sigterm());
}

// Modules are opened with global binding: a plug-in may use a function that
// one loaded before it exports. Names are tried until the directory lists
// the provider first.
TEST(Discovery, APluginMayUseWhatAnEarlierOneExports)
{
    PluginDir dir;
    std::string provider, consumer;
    for (int i = 0; i < 100 && provider.empty(); i++) {
        std::string p = "provider" + std::to_string(i) + ".so";
        std::string c = "consumer" + std::to_string(i) + ".so";
        dir.copy(PROVIDER_SO, p);
        dir.copy(CONSUMER_SO, c);
        if (dir.order() == lines{p, c}) {
            provider = p;
            consumer = c;
        } else {
            g_unlink(PluginDir::path(p).c_str());
            g_unlink(PluginDir::path(c).c_str());
        }
    }
    ASSERT_FALSE(provider.empty()) << "no names the directory lists in that order";
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), (lines{"consumer: the provider says 42", SIGTERM_LINE}));
}

// A consumer built with the kit's USES links the provider it calls: the
// loader brings the provider in from beside it first, whichever of the two
// the directory lists first.
TEST(Discovery, PluginsThatShareAnApiLoadInEitherOrder)
{
    for (bool provider_first : {true, false}) {
        SCOPED_TRACE(provider_first ? "provider first" : "consumer first");
        PluginDir dir;
        dir.copy(API_PROVIDER_SO, "api_provider.so");
        // With two entries, the provider is first exactly when the consumer is not.
        ASSERT_FALSE(copy_listed(dir, API_CONSUMER_SO, "consumer", !provider_first).empty())
            << "no name the directory lists in that order";
        Daemon d;
        ASSERT_TRUE(d.wait_for_notify("READY=1"));
        terminate_cleanly(d);
        EXPECT_EQ(d.lines(), (lines{"api_consumer: the provider says 42", SIGTERM_LINE}));
    }
}

// Directories that yield no plug-in at all: ready at once, silent start-up,
// one message on SIGTERM.
// (unsearchable: the way to it is a directory the daemon's user may not
// search, which the loader could not get through either.)
enum class directory { present, missing, regular_file, unsearchable };

struct no_plugin_case {
    const char *name;
    std::vector<entry> entries;
    directory state;
};

class NoPlugins : public testing::TestWithParam<no_plugin_case> {};

TEST_P(NoPlugins, DaemonIsReadyAtOnceAndStopsCleanly)
{
    const no_plugin_case &c = GetParam();
    if (c.state == directory::unsearchable && as_root())
        GTEST_SKIP() << "root may search every directory";
    PluginDir dir;
    for (const auto &e : c.entries)
        e.make(dir, e.name);
    if (c.state == directory::missing || c.state == directory::regular_file)
        PluginDir::remove_all();
    if (c.state == directory::unsearchable) {
        ASSERT_EQ(chmod(PLUGIN_ROOT.c_str(), 0600), 0);
    }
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
    ASSERT_EQ(chmod(PLUGIN_ROOT.c_str(), 0755), 0);
}

std::vector<entry> non_qualifying_entries()
{
    std::vector<entry> entries;
    for (const auto &e : hostile_directory())
        if (skipped(e))
            entries.push_back(e);
    return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, NoPlugins,
    testing::Values(no_plugin_case{"Missing", {}, directory::missing},
                    no_plugin_case{"NotADirectory", {}, directory::regular_file},
                    no_plugin_case{"Empty", {}, directory::present},
                    no_plugin_case{"Unsearchable",
                                   {{"p.so", Content::Recorder, copy_of(RECORDER_SO)}},
                                   directory::unsearchable},
                    no_plugin_case{"OnlyNonQualifying", non_qualifying_entries(),
                                   directory::present}),
    case_name());

// ---- too few descriptors ----

// With so few descriptors that the plug-in directory cannot even be
// reached, the daemon says so rather than run as if it were empty.
TEST(Descriptors, TooFewToReachTheDirectoryIsSaid)
{
    PluginDir dir;
    recorders(dir, 2);
    // 0-2, the plug-in directory's lock, the notification socket and the
    // watching thread's socket and timer, GLib's wakeup
    limit_next_daemon_descriptors(9);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    ASSERT_EQ(d.lines().size(), 2u);
    const std::string &warning = d.lines()[0];
    EXPECT_EQ(
        warning.rfind("Failed to load plugins from " + std::string(TEST_PLUGIN_DIR) + ": ", 0), 0u)
        << warning;
    EXPECT_TRUE(g_str_has_suffix(warning.c_str(), g_strerror(EMFILE))) << warning;
    EXPECT_EQ(d.lines()[1], SIGTERM_LINE);
}

// Entries are opened ahead of their check, but never so many that a
// plug-in or the loader goes without: with a limit that a window as wide
// as with plenty would exhaust, every plug-in still loads.
TEST(Descriptors, OpeningAheadLeavesEnoughForEveryPlugin)
{
    PluginDir dir;
    lines order = recorders(dir, 60);
    limit_next_daemon_descriptors(17); // 0-8 taken before the scan (see above)
    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), whole_run(order));
}

// whole_run, with the first plug-in held in create_plugin.
lines whole_run_held_in_create(const lines &order)
{
    lines expected = whole_run(order);
    expected.insert(expected.begin() + 1,
                    {order[0] + ": create held", order[0] + ": create released"});
    return expected;
}

// What the daemon's descriptors are open on right now.
lines files_open(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    g_autoptr(GDir) dir = g_dir_open(fds.c_str(), 0, nullptr);
    lines targets;
    while (const gchar *name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
        g_autofree gchar *target = g_file_read_link((fds + "/" + name).c_str(), nullptr);
        if (target != nullptr)
            targets.emplace_back(target);
    }
    return targets;
}

// The plug-in files the daemon holds open right now.
int plugin_files_open(pid_t pid)
{
    lines open = files_open(pid);
    return static_cast<int>(std::count_if(open.begin(), open.end(), [](const std::string &t) {
        return g_str_has_prefix(t.c_str(), TEST_PLUGIN_DIR "/");
    }));
}

// How many entries are held open ahead, at most: 32, and an eighth of the
// descriptor limit where that is less, so that plug-ins keep the rest.
// While the first entry's create_plugin is held, the checking thread opens
// the window's entries in its own time, woken for half a window at once:
// no event says it has, so the count is watched until half the window is
// open (what is sure to come), and it must never pass the window (with the
// first entry's own descriptor beside it).
TEST(Descriptors, TheWindowAheadIsBoundedByAnEighthOfTheLimit)
{
    PluginDir dir;
    lines order = recorders(dir, 200);
    for (rlim_t limit : {rlim_t{0}, rlim_t{160}}) {
        const int window = limit != 0 ? 20 : 32;
        if (limit != 0)
            limit_next_daemon_descriptors(limit);
        Daemon d({recorder_config({order[0] + "=hold-create"})});
        ASSERT_TRUE(d.wait_for_line(order[0] + ": create held"));
        int most = 0;
        EXPECT_TRUE(poll_until([&] {
            most = std::max(most, plugin_files_open(d.pid()));
            return most >= window / 2;
        })) << "nothing opened ahead: "
            << most << " open, with limit " << limit;
        for (int i = 0; i < 50; i++)
            most = std::max(most, plugin_files_open(d.pid()));
        d.release();
        ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
        terminate_cleanly(d);
        EXPECT_EQ(d.lines(), whole_run_held_in_create(order));
        EXPECT_LE(most, window + 1) << "with limit " << limit;
    }
}

// The entries that are opened ahead are the ones the check would open:
// nothing the scan passes over, by its name or its type, is opened at all
// (a FIFO's writer would be woken, a device could act on an open). The
// kernel reports every open in the directory (O_PATH lookups excepted).
TEST(Descriptors, NothingPassedOverIsOpened)
{
    PluginDir dir;
    lines order = recorders(dir, 40);
    std::vector<entry> passed_over = {
        {"fifo.so", Content::NotRegular, make_fifo},
        {"socket.so", Content::NotRegular, make_socket},
        {"notes.txt", Content::Recorder, file_with("not a plug-in\n")},
        {"p.so.disabled", Content::Recorder, copy_of(RECORDER_SO)},
    };
    for (const auto &e : passed_over)
        e.make(dir, e.name);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, TEST_PLUGIN_DIR, IN_OPEN), 0);

    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);

    std::set<std::string> opened;
    alignas(struct inotify_event) char buffer[65536];
    ssize_t got;
    while ((got = read(watch, buffer, sizeof buffer)) > 0)
        for (char *p = buffer; p < buffer + got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(p);
            if (event->len > 0)
                opened.insert(event->name);
            p += sizeof *event + event->len;
        }
    close(watch);
    for (const auto &name : order) // the watch sees what the daemon opens
        EXPECT_EQ(opened.count(name), 1u) << name;
    for (const auto &e : passed_over)
        EXPECT_EQ(opened.count(e.name), 0u) << e.name << " was opened";
}

// Whether the daemon holds path open (the checking thread's descriptor of
// an entry opened ahead).
bool holds_open(pid_t pid, const std::string &path)
{
    lines open = files_open(pid);
    return std::find(open.begin(), open.end(), path) != open.end();
}

// An entry opened ahead and then changed before its turn is judged anew at
// its turn: the early descriptor is taken only for the very file the entry
// names then (its device and its inode), and its owner and mode are asked
// again. A replacement of the same size built for another machine is
// refused, never handed to the loader on the first file's headers; the
// same file made group-writable is refused for that.
struct changed_ahead_case {
    const char *name;
    // Changes the entry at path; gives the line its refusal leaves.
    std::function<std::string(const std::string &path)> change;
};

class ChangedAhead : public testing::TestWithParam<changed_ahead_case> {};

TEST_P(ChangedAhead, AnEntryChangedAfterItWasOpenedAheadIsJudgedAnew)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=hold-create"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": create held"));
    const std::string path = PluginDir::path(order[1]);
    // The checking thread opens the second entry in its own time.
    ASSERT_TRUE(poll_until([&] { return holds_open(d.pid(), path); })) << "not opened ahead";
    std::string refusal = GetParam().change(path);
    d.release();
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    terminate_cleanly(d);
    lines expected = whole_run_held_in_create({order[0]});
    expected.insert(expected.begin() + 3, refusal);
    EXPECT_EQ(d.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ChangedAhead,
    testing::Values(
        changed_ahead_case{
            "Replaced",
            [](const std::string &path) {
                // Another file, on the same file system, takes its name.
                const std::string replacement = outside_dir("new", 0755) + "/replacement.so";
                std::string contents = file_contents(RECORDER_SO);
                reinterpret_cast<ElfW(Ehdr) *>(contents.data())->e_machine = EM_AARCH64;
                EXPECT_TRUE(g_file_set_contents(replacement.c_str(), contents.data(),
                                                static_cast<gssize>(contents.size()), nullptr));
                EXPECT_EQ(chmod(replacement.c_str(), 0644), 0);
                EXPECT_EQ(rename(replacement.c_str(), path.c_str()), 0);
                return other_machine_line(path, EM_AARCH64);
            }},
        changed_ahead_case{"MadeGroupWritable",
                           [](const std::string &path) {
                               EXPECT_EQ(chmod(path.c_str(), 0664), 0);
                               return writable_line(path, 0664);
                           }}),
    case_name());

// ---- a cold start ----

// Whether the page at offset of the file open on fd is in the page cache:
// mincore asks without reading, as a read of the page would.
bool page_resident(int fd, off_t offset = 0)
{
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, offset);
    if (map == MAP_FAILED)
        return true; // cannot tell: taken as cached, which no case wants
    unsigned char resident = 1;
    bool in = mincore(map, page, &resident) != 0 || (resident & 1) != 0;
    munmap(map, page);
    return in;
}

// Drops path's pages from the page cache; false where the kernel keeps its
// first page all the same.
bool drop_from_page_cache(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    bool dropped = !page_resident(fd);
    close(fd);
    return dropped;
}

// Plug-ins whose pages are not in the page cache: the scan asks for them
// ahead, and for the libraries they need, and every plug-in loads as ever.
TEST(ColdCache, EveryPluginLoadsFromFilesOutOfThePageCache)
{
    PluginDir dir;
    lines order = recorders(dir, 40);
    for (const auto &name : order)
        if (!drop_from_page_cache(PluginDir::path(name)))
            GTEST_SKIP() << "the kernel keeps the plug-ins' pages cached here (a tmpfs?)";
    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), whole_run(order));
}

// ---- the files of the last start ----

const std::string START_FILES = std::string(TEST_CACHE_DIR) + "/start-files";

std::string real_path(const std::string &path)
{
    g_autofree gchar *real = realpath(path.c_str(), nullptr);
    return real != nullptr ? real : path;
}

// Watches paths for being opened: what anyone opened them since.
class OpenWatch {
  public:
    explicit OpenWatch(const lines &paths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const auto &path : paths)
            watched_[inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW)] = path;
    }
    ~OpenWatch()
    {
        close(fd_);
    }
    std::set<std::string> opened()
    {
        std::set<std::string> got;
        alignas(struct inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;)
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<struct inotify_event *>(p);
                got.insert(watched_[event->wd]);
                p += sizeof *event + event->len;
            }
        return got;
    }

  private:
    int fd_;
    std::map<int, std::string> watched_;
};

// A cold start reads ahead the libraries the plug-ins need, looked for
// along the daemon's search list: only where the daemon's rule lets the
// loader open them. A library in a directory that anyone may write to is
// never opened, by the read-ahead as by the loader.
TEST(ColdCache, TheReadAheadOpensNoLibraryTheRuleRefuses)
{
    PluginDir dir;
    // Enough for the checking thread to open some ahead, cold.
    lines names;
    for (int i = 0; i < 40; i++)
        names.push_back("n" + std::to_string(i) + ".so");
    for (const auto &name : names)
        dir.copy(NEEDS_LIB_SO, name);
    std::string open_dir = outside_dir("open", 0777);
    std::string lib = open_dir + "/libdurudur_testdep.so.1";
    place_copy(TESTDEP_SO, lib, 0644);
    for (const auto &name : names)
        if (!drop_from_page_cache(PluginDir::path(name)))
            GTEST_SKIP() << "the kernel keeps the plug-ins' pages cached here (a tmpfs?)";
    OpenWatch watch({lib});
    Daemon d({"LD_LIBRARY_PATH=" + open_dir});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(watch.opened(), std::set<std::string>{});
}

// A start keeps in the cache directory the files the loader opened for
// plug-ins (and not the program's own), by the loader's name and as the
// files they are; the next start asks for a file of that list that is out
// of the page cache, before its scan.
TEST(StartFiles, AStartKeepsWhatItLoadedAndTheNextAsksForIt)
{
    PluginDir dir;
    dir.copy(NEEDS_LIB_SO, "needs_lib.so");
    dir.mkdir("lib");
    dir.copy(TESTDEP_SO, "lib/libdurudur_testdep.so.1");
    ASSERT_EQ(mkdir(TEST_CACHE_DIR, 0755), 0);
    {
        Daemon d;
        ASSERT_TRUE(d.wait_for_notify("READY=1"));
        terminate_cleanly(d);
    }
    std::string plugin = PluginDir::path("needs_lib.so");
    std::string lib = PluginDir::path("lib/libdurudur_testdep.so.1");
    EXPECT_EQ(file_contents(START_FILES),
              plugin + "\t" + real_path(plugin) + "\n" + lib + "\t" + real_path(lib) + "\n");
    struct stat st;
    ASSERT_EQ(stat(START_FILES.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The next start, with a file in the list that nothing loads, larger
    // than the kernel reads ahead of a read on its own.
    std::string other = PLUGIN_ROOT + "/other.bin";
    const std::string contents(8 << 20, 'x');
    ASSERT_TRUE(g_file_set_contents(other.c_str(), contents.c_str(),
                                    static_cast<gssize>(contents.size()), nullptr));
    std::string list = "other.bin\t" + real_path(other) + "\n" + file_contents(START_FILES);
    ASSERT_TRUE(g_file_set_contents(START_FILES.c_str(), list.c_str(), -1, nullptr));
    ASSERT_EQ(chmod(START_FILES.c_str(), 0644), 0);
    if (!drop_from_page_cache(other))
        GTEST_SKIP() << "the kernel keeps the files' pages cached here (a tmpfs?)";
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), lines({"needs_lib: the library says 42", "Received sigterm, exiting.."}))
        << "the start, as ever";
    // The kernel reads it all in after being asked, in its own time: its
    // last page is waited for (no event says it has come).
    int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t last = static_cast<off_t>(contents.size()) - sysconf(_SC_PAGESIZE);
    gint64 deadline = g_get_monotonic_time() + wait_timeout_ms() * G_TIME_SPAN_MILLISECOND;
    while (!page_resident(fd, last) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    EXPECT_TRUE(page_resident(fd, last)) << "the file in the list was not asked for";
    close(fd);

    // A list that goes on past what the start loaded is written anew.
    const std::string loaded = file_contents(START_FILES);
    list = loaded + "other.bin\t" + real_path(other) + "\n";
    ASSERT_TRUE(g_file_set_contents(START_FILES.c_str(), list.c_str(), -1, nullptr));
    ASSERT_EQ(chmod(START_FILES.c_str(), 0644), 0);
    Daemon again;
    ASSERT_TRUE(again.wait_for_notify("READY=1"));
    terminate_cleanly(again);
    EXPECT_EQ(file_contents(START_FILES), loaded);
}

// A start whose list says the page cache holds what it reads (its first
// file is there) opens nothing ahead and starts no thread for it: the scan
// checks each entry in its turn, and loads what it ever did. (A cold start,
// without a list, opens ahead: TheWindowAheadIsBoundedByAnEighthOfTheLimit.)
TEST(StartFiles, AWarmStartOpensNothingAhead)
{
    PluginDir dir;
    lines order = recorders(dir, 40);
    ASSERT_EQ(mkdir(TEST_CACHE_DIR, 0755), 0);
    {
        Daemon d;
        ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
        terminate_cleanly(d);
    }
    ASSERT_TRUE(g_file_test(START_FILES.c_str(), G_FILE_TEST_EXISTS));
    Daemon d({recorder_config({order[0] + "=hold-create"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": create held"));
    int most = 0;
    for (int i = 0; i < 50; i++)
        most = std::max(most, plugin_files_open(d.pid()));
    d.release();
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), whole_run_held_in_create(order));
    EXPECT_LE(most, 1) << "entries were opened ahead on a warm start";
}

// A list is only ever a hint: what it names that is not a regular file, or
// by a relative path, is never opened, nor a list that someone else could
// have written; with a list far over its bounds the start is the same as
// without one.
TEST(StartFiles, AListOfAnythingChangesNothingButTime)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    ASSERT_EQ(mkdir(TEST_CACHE_DIR, 0755), 0);
    std::string fifo = PLUGIN_ROOT + "/fifo", link = PLUGIN_ROOT + "/link";
    std::string target = PLUGIN_ROOT + "/target", device = PLUGIN_ROOT + "/device";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_TRUE(g_file_set_contents(target.c_str(), "x", 1, nullptr));
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    lines watched = {fifo, target};
    if (as_root()) {
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); // as /dev/null
        watched.push_back(device);
    }
    // A relative path, which would be taken from the daemon's working
    // directory (the test's own).
    g_autofree gchar *cwd = g_get_current_dir();
    std::string relative = target.substr(1);
    for (const char *c = cwd; *c != '\0'; c++)
        relative = *c == '/' ? "../" + relative : relative;
    std::string list = "x\t" + relative + "\n";
    for (const auto &path : {fifo, device, link, PLUGIN_ROOT + "/missing"})
        list += "x\t" + path + "\n";
    for (int i = 0; i < 100000; i++)
        list += "x\t" + PLUGIN_ROOT + "/missing" + std::to_string(i) + "\n";
    ASSERT_TRUE(g_file_set_contents(START_FILES.c_str(), list.c_str(), -1, nullptr));
    ASSERT_EQ(chmod(START_FILES.c_str(), 0644), 0);

    OpenWatch watch(watched);
    {
        Daemon d;
        ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
        terminate_cleanly(d);
        EXPECT_EQ(d.lines(), whole_run(order));
    }
    EXPECT_EQ(watch.opened(), std::set<std::string>{});

    // Someone else's list, naming a regular file: not read at all.
    if (!as_root())
        return;
    std::string foreign = "x\t" + target + "\n";
    ASSERT_TRUE(g_file_set_contents(START_FILES.c_str(), foreign.c_str(), -1, nullptr));
    ASSERT_EQ(chown(START_FILES.c_str(), other_user(), 0), 0);
    ASSERT_EQ(chmod(START_FILES.c_str(), 0644), 0);
    OpenWatch again({target});
    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(again.opened(), std::set<std::string>{});
}

// ---- names that would forge lines and notifications ----

// Whether text is valid UTF-8 without a character that is not shown as
// itself: no C0 control, DEL, C1 control (U+0080 to U+009F), format
// character or line or paragraph separator.
bool plain_text(const std::string &text)
{
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    for (const gchar *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        GUnicodeType type = g_unichar_type(c);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || type == G_UNICODE_FORMAT ||
            type == G_UNICODE_LINE_SEPARATOR || type == G_UNICODE_PARAGRAPH_SEPARATOR)
            return false;
    }
    return true;
}

// Names that would display as others: a literal "\x0a" beside a real
// newline, a right-to-left override, a zero-width space, a line separator.
// Each is shown apart from every other, with nothing invisible in it.
TEST(ForgedNames, LookalikeNamesAreShownApart)
{
    PluginDir dir;
    const lines names = {"lit\\x0a.so", "lit\n.so", "rl\xe2\x80\xaeos.so", "zw\xe2\x80\x8b.so",
                         "ls\xe2\x80\xa8.so"};
    for (const auto &name : names)
        dir.copy(RECORDER_SO, name);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    lines order;
    for (const auto &name : dir.order())
        order.push_back(escaped(name));
    lines expected = start_up_records(order);
    expected += after_sigterm(order);
    EXPECT_EQ(d.lines(), expected);
    for (const auto &line : d.lines())
        EXPECT_TRUE(plain_text(line)) << line;
}

// Names that would end a line, pass for another line or a notification,
// or carry terminal controls and bytes that are no UTF-8: a plug-in that
// waits to be ready, and a file that is no shared object. Every line and
// notification shows them escaped, and the run is as ever.
struct escaped_names_case {
    const char *name;
    std::string waiting; // the plug-in, ready after SIGUSR1
    std::string junk;    // not a shared object
};

const escaped_names_case escaped_names_cases[] = {
    {"ControlCharacters", "w\nREADY=1\n.so", "evil.so\n" + SIGTERM_LINE + "\nx.so"},
    // a bad byte, CSI, ESC, a cut sequence; NEL and a bad byte
    {"InvalidUtf8AndC1Controls", "w\xff\xc2\x9b\x1b[2J\xe2\x82.so", "bad\xc2\x85\xfe.so"},
};

class EscapedNames : public testing::TestWithParam<escaped_names_case> {};

TEST_P(EscapedNames, AreShownEscapedInEveryLineAndNotification)
{
    const escaped_names_case &c = GetParam();
    PluginDir dir;
    dir.copy(RECORDER_SO, c.waiting);
    dir.write(c.junk, "not a shared object\n");
    const std::string shown = escaped(c.waiting);
    Daemon d({recorder_config({shown + "=wait-usr1"})});
    ASSERT_TRUE(d.wait_for_notify(waiting_status(c.waiting)));
    EXPECT_EQ(d.notifications(), lines{waiting_status(c.waiting)}) << "READY=1 before ready";
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    lines scan = {shown + ": create", load_failed_line(PluginDir::path(c.junk))};
    if (dir.order().front() == c.junk)
        std::reverse(scan.begin(), scan.end());
    lines expected = scan;
    expected += {shown + ": init",       shown + ": is_ready 0", shown + ": usr1",
                 shown + ": is_ready 1", shown + ": start",      SIGTERM_LINE};
    expected += shutdown_records({shown});
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), SIGTERM_LINE), 1);
    for (const auto &line : d.lines())
        EXPECT_TRUE(plain_text(line)) << line;
    for (const auto &message : d.notifications())
        for (const auto &field :
             lines{message.substr(0, message.find('\n')), message.substr(message.find('\n') + 1)})
            EXPECT_TRUE(plain_text(field)) << message;
}

INSTANTIATE_TEST_SUITE_P(Names, EscapedNames, testing::ValuesIn(escaped_names_cases), case_name());

} // namespace
