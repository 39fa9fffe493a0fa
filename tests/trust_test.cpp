// SPDX-License-Identifier: MIT
// Who may have written the code the daemon runs: plug-in files, the
// directories on the way to them and to the plug-in directory, and files
// that cannot be opened to be checked. Nothing the checks did not pass may
// reach the loader.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>

namespace {

void link(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << g_strerror(errno);
}

// Starts the daemon on the directory, stops it once running, and expects
// the entries named in `refusals` to get their warning, in enumeration
// order, and every other entry (a recorder copy) to run.
void expect_run(const PluginDir &dir, const std::map<std::string, std::string> &refusals)
{
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines scan, loaded;
    for (const auto &name : dir.order()) {
        auto refused = refusals.find(name);
        if (refused != refusals.end()) {
            scan.push_back(refused->second);
        } else {
            scan.push_back(name + ": create");
            loaded.push_back(name);
        }
    }
    lines expected = scan;
    expected += after_the_scan(loaded);
    expected += after_sigterm(loaded);
    EXPECT_EQ(d.lines(), expected);
}

// ---- the file and the way to it ----

struct file_trust_case {
    const char *name;
    bool needs_root; // makes files or directories of another user
    // Makes the entry at `path` ("entry.so"); gives the warning, or "" when
    // it must load.
    std::function<std::string(const std::string &path)> make;
};

const file_trust_case file_trust_cases[] = {
    {"WorldWritable", false,
     [](const std::string &path) {
         place_copy(RECORDER_SO, path, 0666);
         return writable_line(path, 0666);
     }},
    {"GroupWritable", false,
     [](const std::string &path) {
         place_copy(RECORDER_SO, path, 0664);
         return writable_line(path, 0664);
     }},
    {"OwnedByAnotherUser", true,
     [](const std::string &path) {
         place_copy(RECORDER_SO, path, 0644, OTHER_USER);
         return not_root_owned_line(path, OTHER_USER);
     }},
    // Another group that cannot write, and execute bits, are fine.
    {"RootOwnedReadableByOtherGroup", true,
     [](const std::string &path) {
         place_copy(RECORDER_SO, path, 0755);
         EXPECT_EQ(chown(path.c_str(), 0, OTHER_USER), 0);
         return std::string();
     }},
    {"LinkToWritableFile", false,
     [](const std::string &path) {
         std::string target = outside_dir("out", 0755) + "/target.so";
         place_copy(RECORDER_SO, target, 0666);
         link(target, path);
         return writable_line(path, 0666);
     }},
    {"LinkToFileOfAnotherUser", true,
     [](const std::string &path) {
         std::string target = outside_dir("out", 0755) + "/target.so";
         place_copy(RECORDER_SO, target, 0755, OTHER_USER);
         link(target, path);
         return not_root_owned_line(path, OTHER_USER);
     }},
    // Whoever can write the directory a link points into can swap the file
    // between the check and the loader's own open.
    {"LinkIntoDirectoryOthersCanWrite", false,
     [](const std::string &path) {
         std::string dir = outside_dir("out", 0777);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link(dir + "/target.so", path);
         return reached_through_writable_line(path, dir, 0777);
     }},
    {"LinkIntoDirectoryOfAnotherUser", true,
     [](const std::string &path) {
         std::string dir = outside_dir("out", 0755, OTHER_USER);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link(dir + "/target.so", path);
         return reached_through_owned_line(path, dir, OTHER_USER);
     }},
    // Relative links are followed from the directory they lie in.
    {"RelativeLinkIntoDirectoryOthersCanWrite", false,
     [](const std::string &path) {
         std::string dir = outside_dir("out", 0777);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link("../out/./target.so", path);
         return reached_through_writable_line(path, dir, 0777);
     }},
    // The walk follows every link of a chain: the middle one lies in a
    // directory that others can write to, the file itself in a safe one.
    {"ChainThroughDirectoryOthersCanWrite", false,
     [](const std::string &path) {
         std::string safe = outside_dir("safe", 0755);
         std::string middle = outside_dir("middle", 0777);
         place_copy(RECORDER_SO, safe + "/target.so", 0644);
         link(safe + "/target.so", middle + "/hop.so");
         link(middle + "/hop.so", path);
         return reached_through_writable_line(path, middle, 0777);
     }},
    // A sticky directory (like /tmp) protects what root or the daemon's
    // user owns in it, not what others own.
    {"LinkIntoStickyDirectory", false,
     [](const std::string &path) {
         std::string dir = outside_dir("sticky", 01777);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link(dir + "/target.so", path);
         return std::string();
     }},
    {"LinkIntoStickyDirectoryToFileOfAnotherUser", true,
     [](const std::string &path) {
         std::string dir = outside_dir("sticky", 01777);
         place_copy(RECORDER_SO, dir + "/target.so", 0644, OTHER_USER);
         link(dir + "/target.so", path);
         return reached_through_writable_line(path, dir, 01777);
     }},
    {"LinkIntoPlainDirectory", false,
     [](const std::string &path) {
         std::string dir = outside_dir("plain", 0755);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link(dir + "/target.so", path);
         return std::string();
     }},
};

class FileTrust : public testing::TestWithParam<file_trust_case> {};

TEST_P(FileTrust, OnlyCodeThatRootAloneCanChangeIsLoaded)
{
    if (GetParam().needs_root && !as_root())
        GTEST_SKIP() << "needs root to give files to another user";
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string warning = GetParam().make(PluginDir::path("entry.so"));
    std::map<std::string, std::string> refusals;
    if (!warning.empty())
        refusals["entry.so"] = warning;
    expect_run(dir, refusals);
}

INSTANTIATE_TEST_SUITE_P(Files, FileTrust, testing::ValuesIn(file_trust_cases), case_name());

// ---- the plug-in directory and the way to it ----

struct directory_trust_case {
    const char *name;
    bool needs_root;
    bool parent; // the mode and owner are the plug-in directory's parent's
    mode_t mode;
    uid_t uid;
    bool refused;
};

class DirectoryTrust : public testing::TestWithParam<directory_trust_case> {};

TEST_P(DirectoryTrust, NothingIsLoadedFromADirectoryOthersCouldReplaceOrWriteTo)
{
    const directory_trust_case &c = GetParam();
    if (c.needs_root && !as_root())
        GTEST_SKIP() << "needs root to give a directory to another user";
    PluginDir dir;
    lines order = recorders(dir, 2);
    const std::string changed = c.parent ? PLUGIN_ROOT : TEST_PLUGIN_DIR;
    if (c.uid != 0) {
        ASSERT_EQ(chown(changed.c_str(), c.uid, c.uid), 0);
    }
    ASSERT_EQ(chmod(changed.c_str(), c.mode), 0);

    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    ASSERT_EQ(chown(changed.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(changed.c_str(), 0755), 0);

    if (!c.refused) {
        lines expected = start_up_records(order);
        expected += after_sigterm(order);
        EXPECT_EQ(d.lines(), expected);
        return;
    }
    std::string warning;
    if (c.parent)
        warning = c.uid != 0
                      ? reached_through_owned_line(TEST_PLUGIN_DIR, changed, c.uid, true)
                      : reached_through_writable_line(TEST_PLUGIN_DIR, changed, c.mode, true);
    else
        warning = c.uid != 0 ? not_root_owned_line(TEST_PLUGIN_DIR, c.uid, true)
                             : writable_line(TEST_PLUGIN_DIR, c.mode, true);
    EXPECT_EQ(d.lines(), (lines{warning, SIGTERM_LINE}));
    EXPECT_EQ(d.notifications(), (lines{"READY=1", running_status(0), STOPPING}));
}

// The plug-in directory itself must be safe even when sticky: anyone could
// add a plug-in to it. Its parent may be sticky, like /tmp.
INSTANTIATE_TEST_SUITE_P(
    Directories, DirectoryTrust,
    testing::Values(directory_trust_case{"WorldWritable", false, false, 0777, 0, true},
                    directory_trust_case{"WorldWritableSticky", false, false, 01777, 0, true},
                    directory_trust_case{"GroupWritable", false, false, 0775, 0, true},
                    directory_trust_case{"OwnedByAnotherUser", true, false, 0755, OTHER_USER, true},
                    directory_trust_case{"ParentWorldWritable", false, true, 0777, 0, true},
                    directory_trust_case{"ParentGroupWritable", false, true, 0770, 0, true},
                    directory_trust_case{"ParentOwnedByAnotherUser", true, true, 0755, OTHER_USER,
                                         true},
                    directory_trust_case{"ParentStickyLikeTmp", false, true, 01777, 0, false}),
    case_name());

// ---- a file that cannot be opened to be checked ----

// The module behind the link crashes the process in its constructor: had
// the loader been given it, the run would end by SIGSEGV.
TEST(Unopenable, ALeasedFileIsRefusedNotHandedToTheLoader)
{
    if (std::string why = unreachable_reason(other_user(), PLUGIN_ROOT); !why.empty())
        GTEST_SKIP() << why;
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    pid_t holder = link_to_leased_crasher("entry.so");
    if (holder < 0)
        GTEST_SKIP() << "file leases are not available here";

    expect_run(dir, {{"entry.so", unopenable_line(PluginDir::path("entry.so"), EWOULDBLOCK)}});
    end_lease(holder);
}

TEST(Unopenable, AnUnreadableFileIsRefused)
{
    if (as_root())
        GTEST_SKIP() << "root reads every file";
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    dir.copy(RECORDER_SO, "entry.so");
    ASSERT_EQ(chmod(PluginDir::path("entry.so").c_str(), 0200), 0);
    expect_run(dir, {{"entry.so", unopenable_line(PluginDir::path("entry.so"), EACCES)}});
}

} // namespace
