// SPDX-License-Identifier: MIT
// Who may have written the code the daemon runs: plug-in files, the
// directories on the way to them and to the plug-in directory, and files
// that cannot be opened to be checked. Nothing the checks did not pass may
// reach the loader.
#include "harness.h"
#include "reasons.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <csignal>
#include <functional>

namespace {

void link(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << g_strerror(errno);
}

// What a case gives for an entry that must be passed over in silence.
const std::string PASSED_OVER = "(passed over)";

// Starts the daemon on the directory, stops it once running, and expects
// the entries named in `refusals` to get their warning (or none, when it
// is PASSED_OVER), in enumeration order, and every other entry (a recorder
// copy) to run.
void expect_run(const PluginDir &dir, const std::map<std::string, std::string> &refusals)
{
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines scan, loaded;
    for (const auto &name : dir.order()) {
        auto refused = refusals.find(name);
        if (refused != refusals.end()) {
            if (refused->second != PASSED_OVER)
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
         place_copy(RECORDER_SO, path, 0644, UNTRUSTED_OWNER);
         return not_root_owned_line(path, UNTRUSTED_OWNER);
     }},
    // Another group that cannot write, and execute bits, are fine.
    {"RootOwnedReadableByOtherGroup", true,
     [](const std::string &path) {
         place_copy(RECORDER_SO, path, 0755);
         EXPECT_EQ(chown(path.c_str(), 0, UNTRUSTED_OWNER), 0);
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
         place_copy(RECORDER_SO, target, 0755, UNTRUSTED_OWNER);
         link(target, path);
         return not_root_owned_line(path, UNTRUSTED_OWNER);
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
         std::string dir = outside_dir("out", 0755, UNTRUSTED_OWNER);
         place_copy(RECORDER_SO, dir + "/target.so", 0644);
         link(dir + "/target.so", path);
         return reached_through_owned_line(path, dir, UNTRUSTED_OWNER);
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
         place_copy(RECORDER_SO, dir + "/target.so", 0644, UNTRUSTED_OWNER);
         link(dir + "/target.so", path);
         return reached_through_writable_line(path, dir, 01777);
     }},
    // A name missing from a directory that others may change could be there
    // a moment later: the directory is judged before the lookup.
    {"LinkThroughMissingDirectoryOthersCanWrite", false,
     [](const std::string &path) {
         std::string dir = outside_dir("open", 0777);
         link(dir + "/d/target.so", path);
         return reached_through_writable_line(path, dir, 0777);
     }},
    {"LinkThroughMissingDirectoryOfAnotherUser", true,
     [](const std::string &path) {
         std::string dir = outside_dir("theirs", 0755, UNTRUSTED_OWNER);
         link(dir + "/d/target.so", path);
         return reached_through_owned_line(path, dir, UNTRUSTED_OWNER);
     }},
    {"LinkToMissingEntryOfStickyDirectory", false,
     [](const std::string &path) {
         std::string dir = outside_dir("sticky", 01777);
         link(dir + "/target.so", path);
         return reached_through_writable_line(path, dir, 01777);
     }},
    // Missing from directories nobody else can change: a link to nothing.
    {"LinkThroughMissingDirectoryOfPlainDirectory", false,
     [](const std::string &path) {
         link(outside_dir("plain", 0755) + "/d/target.so", path);
         return PASSED_OVER;
     }},
    // The walk follows as many links as the kernel does: the eleventh of a
    // chain leads into a directory others can write to.
    {"LongChainIntoDirectoryOthersCanWrite", false,
     [](const std::string &path) {
         std::string safe = outside_dir("safe", 0755);
         std::string open = outside_dir("open", 0777);
         place_copy(RECORDER_SO, open + "/target.so", 0644);
         std::string next = open + "/target.so";
         for (int i = 10; i >= 1; i--) {
             std::string hop = safe + "/hop" + std::to_string(i) + ".so";
             link(next, hop);
             next = hop;
         }
         link(next, path);
         return reached_through_writable_line(path, open, 0777);
     }},
    {"ChainOfFortyOneLinks", false,
     [](const std::string &path) {
         std::string safe = outside_dir("safe", 0755);
         place_copy(RECORDER_SO, safe + "/target.so", 0644);
         std::string next = safe + "/target.so";
         for (int i = 40; i >= 1; i--) {
             std::string hop = safe + "/hop" + std::to_string(i) + ".so";
             link(next, hop);
             next = hop;
         }
         link(next, path);
         return refusal_line(path, step_failed_reason(path, safe + "/hop40.so", ELOOP));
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

// ---- the libraries a plug-in brings ----

// needs_lib.so needs this library, and its RUNPATH names "$ORIGIN/lib" and
// the plug-in root's "runpath" (tests/CMakeLists.txt).
const std::string NEEDED = "libdurudur_testdep.so.1";

// Processes a case started beside the daemon (a writer holding a library
// open), ended after the run.
std::vector<pid_t> case_helpers;

struct library_case {
    const char *name;
    bool needs_root, not_as_root;
    // Fills the plug-in's "$ORIGIN/lib" (beside) and the plug-in root's
    // "runpath", which the loader searches in this order; gives the line
    // the refusal leaves, or "" when the plug-in must load.
    std::string (*make)(const std::string &beside, const std::string &runpath);
};

// What the loader does with needs_lib.so when the module refused the
// library at `candidate` for `reason`.
std::string library_refused(const std::string &candidate, const std::string &reason)
{
    return kept_from_reason(not_found_error(NEEDED), candidate, NEEDED,
                            PluginDir::path("needs_lib.so"), reason);
}

// The directory at path, of this mode; gives the library's path in it.
std::string lib_dir(const std::string &path, mode_t mode, uid_t uid = 0)
{
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        EXPECT_EQ(g_mkdir(path.c_str(), 0755), 0) << path;
    }
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (uid != 0) {
        EXPECT_EQ(chown(path.c_str(), uid, uid), 0) << path;
    }
    return path + "/" + NEEDED;
}

// The library, found through a chain of `links` symbolic links that begins
// at `at` and ends at the library in a directory nobody else may change.
void chain_to_library(const std::string &at, int links)
{
    std::string safe = outside_dir("safe", 0755);
    std::string next = safe + "/" + NEEDED;
    place_copy(TESTDEP_SO, next, 0644);
    for (int i = links - 1; i >= 1; i--) {
        std::string hop = safe + "/hop" + std::to_string(i);
        link(next, hop);
        next = hop;
    }
    link(next, at);
}

const library_case library_cases[] = {
    {"DirectoryBesideOthersCanWrite", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0777);
         place_copy(TESTDEP_SO, lib, 0644);
         return library_refused(lib, reached_through_writable_reason(lib, beside, 0777));
     }},
    // Build paths that leak into a RUNPATH: a world-writable directory
    // holding a library anyone may change.
    {"AbsoluteDirectoryOthersCanWrite", false, false,
     [](const std::string &, const std::string &runpath) {
         std::string lib = lib_dir(runpath, 0777);
         place_copy(TESTDEP_SO, lib, 0666, as_root() ? UNTRUSTED_OWNER : 0);
         return library_refused(lib, reached_through_writable_reason(lib, runpath, 0777));
     }},
    {"LibraryOthersCanWrite", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         place_copy(TESTDEP_SO, lib, 0666);
         return library_refused(lib, lib + ": " + writable_reason(lib, 0666));
     }},
    {"LibraryItsGroupCanWrite", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         place_copy(TESTDEP_SO, lib, 0664);
         return library_refused(lib, lib + ": " + writable_reason(lib, 0664));
     }},
    {"LibraryOfAnotherUser", true, false,
     [](const std::string &, const std::string &runpath) {
         std::string lib = lib_dir(runpath, 0755);
         place_copy(TESTDEP_SO, lib, 0644, UNTRUSTED_OWNER);
         return library_refused(lib, lib + ": " + owner_reason(lib, UNTRUSTED_OWNER));
     }},
    // In a sticky directory, whoever owns the entry could replace it: the
    // entry's owner is judged, not the directory's.
    {"LibraryOfAnotherUserInStickyDirectory", true, false,
     [](const std::string &, const std::string &runpath) {
         std::string lib = lib_dir(runpath, 01777);
         place_copy(TESTDEP_SO, lib, 0644, UNTRUSTED_OWNER);
         return library_refused(lib, reached_through_writable_reason(lib, runpath, 01777));
     }},
    // A name missing from a directory others may write to could be there a
    // moment later.
    {"MissingFromStickyDirectory", false, false,
     [](const std::string &, const std::string &runpath) {
         std::string lib = lib_dir(runpath, 01777);
         return library_refused(lib, reached_through_writable_reason(lib, runpath, 01777));
     }},
    {"HeldOpenForWriting", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         place_copy(TESTDEP_SO, lib, 0644);
         pid_t writer = hold_for_writing(lib, 0);
         EXPECT_GT(writer, 0);
         case_helpers.push_back(writer);
         return library_refused(lib, held_for_writing_reason(lib));
     }},
    // Mapped, a file shorter than its segments would end the daemon with
    // SIGBUS at the first touch of a page past its end.
    {"ShorterThanItsSegments", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         std::string contents = file_contents(TESTDEP_SO).substr(0, 4096);
         EXPECT_TRUE(g_file_set_contents(lib.c_str(), contents.data(),
                                         static_cast<gssize>(contents.size()), nullptr));
         EXPECT_EQ(chmod(lib.c_str(), 0644), 0);
         return library_refused(lib, lib + ": file is shorter than its loadable segments");
     }},
    // A step that cannot be taken refuses: a directory that is a link to
    // itself.
    {"WayThatLoops", false, false,
     [](const std::string &beside, const std::string &) {
         link(beside, beside);
         std::string lib = beside + "/" + NEEDED;
         return library_refused(lib, step_failed_reason(lib, beside, ELOOP));
     }},
    // A step that cannot be looked up refuses: a directory the daemon may
    // not search (root may search any)...
    {"DirectoryNotSearchable", false, true,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         place_copy(TESTDEP_SO, lib, 0644);
         EXPECT_EQ(chmod(beside.c_str(), 0600), 0);
         return library_refused(lib, step_failed_reason(lib, lib, EACCES));
     }},
    // ...and a name longer than a
    // directory entry can be.
    {"WayWithANameTooLong", false, false,
     [](const std::string &beside, const std::string &) {
         link(PLUGIN_ROOT + "/" + std::string(300, 'x'), beside);
         std::string lib = beside + "/" + NEEDED;
         // The step is named as far as a name can go.
         return library_refused(
             lib, step_failed_reason(lib, PLUGIN_ROOT + "/" + std::string(255, 'x'), ENAMETOOLONG));
     }},
    // As many links as the kernel follows, and no more.
    {"FortyLinks", false, false,
     [](const std::string &beside, const std::string &) {
         lib_dir(beside, 0755);
         chain_to_library(beside + "/" + NEEDED, 40);
         return std::string();
     }},
    {"FortyOneLinks", false, false,
     [](const std::string &beside, const std::string &) {
         std::string lib = lib_dir(beside, 0755);
         chain_to_library(lib, 41);
         return library_refused(
             lib, step_failed_reason(lib, outside_dir("safe", 0755) + "/hop40", ELOOP));
     }},
    // An absolute target is walked from the root, not from the link's
    // directory.
    {"AbsoluteLinkIntoDirectoryOthersCanWrite", false, false,
     [](const std::string &beside, const std::string &) {
         std::string open = outside_dir("open", 0777);
         place_copy(TESTDEP_SO, open + "/" + NEEDED, 0644);
         std::string lib = lib_dir(beside, 0755);
         link(open + "/" + NEEDED, lib);
         return library_refused(lib, reached_through_writable_reason(lib, open, 0777));
     }},
    {"DirectoryBesideThePlugin", false, false,
     [](const std::string &beside, const std::string &) {
         place_copy(TESTDEP_SO, lib_dir(beside, 0755), 0644);
         return std::string();
     }},
    {"AbsoluteDirectory", false, false,
     [](const std::string &, const std::string &runpath) {
         place_copy(TESTDEP_SO, lib_dir(runpath, 0755), 0644);
         return std::string();
     }},
};

class Libraries : public testing::TestWithParam<library_case> {};

// The library's constructor leaves a marker: it must never run for a
// plug-in that is refused.
TEST_P(Libraries, OnlyLibrariesThatRootAloneCanChangeAreLoaded)
{
    const library_case &c = GetParam();
    if (c.needs_root && !as_root())
        GTEST_SKIP() << "needs root to give files to another user";
    if (c.not_as_root && as_root())
        GTEST_SKIP() << "root may search any directory";
    PluginDir dir;
    dir.copy(NEEDS_LIB_SO, "needs_lib.so");
    std::string refusal = c.make(PluginDir::path("lib"), PLUGIN_ROOT + "/runpath");
    std::string marker = PLUGIN_ROOT + "/marker";

    Daemon d({"DURUDUR_TEST_MARKER=" + marker});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    for (pid_t helper : case_helpers)
        end_lease(helper);
    case_helpers.clear();
    if (!refusal.empty()) {
        lines got = d.lines();
        if (!got.empty())
            got[0] = without_more_places(got[0]);
        EXPECT_EQ(got,
                  (lines{refusal_line(PluginDir::path("needs_lib.so"), refusal), SIGTERM_LINE}));
        EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
    } else {
        EXPECT_EQ(d.lines(), (lines{"needs_lib: the library says 42", SIGTERM_LINE}));
        EXPECT_TRUE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
    }
}

INSTANTIATE_TEST_SUITE_P(RunPath, Libraries, testing::ValuesIn(library_cases), case_name());

// ---- the loader's own cache ----

// A case of the loader's cache: fills a directory that the cache names
// (syslib) and the plug-in's "runpath"; gives the refusal's reason for the
// library the loader then finds, which it must not load.
struct cache_case {
    const char *name;
    std::string (*make)(const std::string &syslib, const std::string &runpath);
};

const cache_case cache_cases[] = {
    // As /usr/local/lib is where /etc/staff-group-for-usr-local makes it
    // root:staff 2775: a member of the group replaced the library.
    {"DirectoryAGroupMayWrite",
     [](const std::string &syslib, const std::string &) {
         std::string lib = lib_dir(syslib, 0755);
         place_copy(TESTDEP_SO, lib, 0644);
         EXPECT_EQ(chown(syslib.c_str(), 0, UNTRUSTED_OWNER), 0);
         EXPECT_EQ(chmod(syslib.c_str(), 02775), 0);
         return reached_through_writable_reason(lib, syslib, 02775);
     }},
    // A root-owned directory, and in it a link to a file of another user.
    {"LinkToAFileOfAnotherUser",
     [](const std::string &syslib, const std::string &) {
         std::string lib = lib_dir(syslib, 0755);
         std::string target = outside_dir("theirs", 0755) + "/" + NEEDED;
         place_copy(TESTDEP_SO, target, 0644, UNTRUSTED_OWNER);
         EXPECT_EQ(symlink(target.c_str(), lib.c_str()), 0);
         return lib + ": " + owner_reason(lib, UNTRUSTED_OWNER);
     }},
    // The plug-in's RUNPATH names the directory the cache names too: the
    // loader, kept from it there, finds the same file through the cache.
    {"RunpathAndCacheTheSameDirectory",
     [](const std::string &, const std::string &runpath) {
         std::string lib = lib_dir(runpath, 0755);
         place_copy(TESTDEP_SO, lib, 0644);
         EXPECT_EQ(chown(runpath.c_str(), 0, UNTRUSTED_OWNER), 0);
         EXPECT_EQ(chmod(runpath.c_str(), 02775), 0);
         return reached_through_writable_reason(lib, runpath, 02775);
     }},
};

class Cache : public testing::TestWithParam<cache_case> {};

// The loader reads /etc/ld.so.cache by its fixed name: the daemon runs in
// a mount namespace of its own, with a cache made for the case bound over
// it (the system's directories, and the case's). Every library the cache
// names is judged as every other is: the plug-in is refused, the library's
// constructor never runs, and the line says why.
TEST_P(Cache, ALibraryTheCacheNamesIsJudgedToo)
{
    if (!as_root())
        GTEST_SKIP() << "needs root to bind a cache over /etc/ld.so.cache";
    int can = -1;
    if (!g_spawn_command_line_sync("unshare --mount --propagation private true", nullptr, nullptr,
                                   &can, nullptr) ||
        can != 0)
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    const cache_case &c = GetParam();
    PluginDir dir;
    dir.copy(NEEDS_LIB_SO, "needs_lib.so");
    const std::string syslib = PLUGIN_ROOT + "/syslib", runpath = PLUGIN_ROOT + "/runpath";
    std::string reason = c.make(syslib, runpath);
    const std::string conf = PLUGIN_ROOT + "/ld.so.conf", cache = PLUGIN_ROOT + "/ld.so.cache";
    ASSERT_TRUE(g_file_set_contents(
        conf.c_str(),
        ("include /etc/ld.so.conf.d/*.conf\n" + syslib + "\n" + runpath + "\n").c_str(), -1,
        nullptr));
    // -X: no links made; -i: the system's own record of ldconfig's runs stays.
    std::string ldconfig = "ldconfig -X -i -f " + conf + " -C " + cache;
    int status = -1;
    ASSERT_TRUE(g_spawn_command_line_sync(ldconfig.c_str(), nullptr, nullptr, &status, nullptr));
    ASSERT_EQ(status, 0) << ldconfig;
    const std::string wrapper = PLUGIN_ROOT + "/with-cache";
    ASSERT_TRUE(g_file_set_contents(
        wrapper.c_str(),
        ("#!/bin/sh\nexec unshare --mount --propagation private sh -c 'mount --bind \"$0\" "
         "/etc/ld.so.cache && exec \"$1\"' " +
         cache + " " DAEMON_EXE "\n")
            .c_str(),
        -1, nullptr));
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    std::string marker = PLUGIN_ROOT + "/marker";

    Daemon d({"DURUDUR_TEST_MARKER=" + marker}, wrapper);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines got = d.lines();
    if (!got.empty())
        got[0] = without_more_places(got[0]);
    std::string lib =
        (std::string(c.name) == "RunpathAndCacheTheSameDirectory" ? runpath : syslib) + "/" +
        NEEDED;
    EXPECT_EQ(got,
              (lines{refusal_line(PluginDir::path("needs_lib.so"), library_refused(lib, reason)),
                     SIGTERM_LINE}));
    EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
}

INSTANTIATE_TEST_SUITE_P(SystemLibraries, Cache, testing::ValuesIn(cache_cases), case_name());

// Where the loader looks in several places for one library (a RUNPATH
// directory and its capability subdirectories), every place refused is
// named: the last with its reason, the others after it.
TEST(RunPath, ARefusalOfSeveralPlacesNamesThemAll)
{
    PluginDir dir;
    dir.copy(NEEDS_LIB_SO, "needs_lib.so");
    const std::string runpath = PLUGIN_ROOT + "/runpath";
    std::string lib = lib_dir(runpath, 0777);
    place_copy(TESTDEP_SO, lib, 0644);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines got = d.lines();
    ASSERT_FALSE(got.empty());
    const std::string &line = got[0];
    size_t at = line.rfind(" (and from ");
    if (at == std::string::npos)
        GTEST_SKIP() << "this machine's loader looks in one place only: " << line;
    unsigned more = 0;
    int used = 0;
    ASSERT_EQ(sscanf(line.c_str() + at, " (and from %u more places: %n", &more, &used), 1) << line;
    ASSERT_EQ(line.back(), ')') << line;
    g_auto(GStrv) places =
        g_strsplit(line.substr(at + static_cast<size_t>(used)).c_str(), ", ", -1);
    ASSERT_EQ(g_strv_length(places), more) << line;
    for (gchar **p = places; *p != nullptr; p++) {
        std::string place = *p;
        if (p[1] == nullptr)
            place.pop_back(); // the closing parenthesis
        EXPECT_EQ(place.rfind(runpath + "/", 0), 0u) << place;
        EXPECT_TRUE(g_str_has_suffix(place.c_str(), ("/" + NEEDED).c_str())) << place;
        EXPECT_NE(place, lib); // the one told in full
    }
}

// ---- a way longer than a path can name ----

// A tree below the plug-in root deeper than PATH_MAX: `levels` directories
// of 200-byte names, with a directory "w" of mode w_mode at the bottom
// holding a recorder copy, and a link "hop" at level `hop_level` leading
// down to it. Gives the real path of "w" and sets *hop to the link's path.
std::string deep_tree(int levels, int hop_level, mode_t w_mode, std::string *hop)
{
    const std::string name(200, 'd');
    std::string path = outside_dir("deep", 0755);
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string below; // from the hop's directory down
    for (int level = 1; level <= levels && fd >= 0; level++) {
        EXPECT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << g_strerror(errno);
        int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (level == hop_level)
            *hop = path + "/" + name + "/hop";
        if (level > hop_level)
            below += name + "/";
        close(fd);
        fd = next;
        path += "/" + name;
    }
    EXPECT_GE(fd, 0);
    EXPECT_EQ(mkdirat(fd, "w", w_mode), 0);
    EXPECT_EQ(fchmodat(fd, "w", w_mode, 0), 0);
    int w = openat(fd, "w", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string module = file_contents(RECORDER_SO);
    int out = openat(w, "target.so", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_EQ(write(out, module.data(), module.size()), static_cast<ssize_t>(module.size()));
    close(out);
    close(w);
    // The hop lies hop_level deep; its target leads the rest of the way.
    std::string hop_dir = hop->substr(0, hop->rfind('/'));
    int at = open(hop_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(symlinkat((below + "w/target.so").c_str(), at, "hop"), 0) << g_strerror(errno);
    close(at);
    close(fd);
    EXPECT_GT(path.size(), size_t{PATH_MAX});
    return path + "/w";
}

TEST(LongWay, AWayLongerThanPathMaxIsWalkedToTheEnd)
{
    for (mode_t w_mode : {0755, 0777}) {
        SCOPED_TRACE(octal_mode(w_mode));
        PluginDir dir;
        dir.copy(RECORDER_SO, "good.so");
        std::string hop;
        std::string w = deep_tree(25, 14, w_mode, &hop);
        link(hop, PluginDir::path("entry.so"));
        std::map<std::string, std::string> refusals;
        if (w_mode == 0777)
            refusals["entry.so"] =
                reached_through_writable_line(PluginDir::path("entry.so"), w, 0777);
        expect_run(dir, refusals);
    }
}

// A directory of another user's that is that user's home: the advice is to
// move the plug-ins, never to give a home to root. The user database this
// test process and its daemon see is a file of the test's own, bound over
// /etc/passwd in a private mount namespace.
TEST(LongWay, AHomeOnTheWayIsNotToBeGivenToRoot)
{
    if (!as_root())
        GTEST_SKIP() << "needs root to give a directory to another user";
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string home = outside_dir("home", 0755, UNTRUSTED_OWNER);
    std::string passwd = outside_dir("etc", 0755) + "/passwd";
    std::string entry = "newcomer:x:" + std::to_string(UNTRUSTED_OWNER) + ":" +
                        std::to_string(UNTRUSTED_OWNER) + "::" + home + ":/bin/sh\n";
    ASSERT_TRUE(g_file_set_contents(passwd.c_str(), entry.c_str(), -1, nullptr));
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << g_strerror(errno);
    auto home_reason = [&](const std::string &path) {
        return path + " is reached through " + home + ", the home directory of uid " +
               std::to_string(UNTRUSTED_OWNER) +
               ", but only root may own the directories on the way to code the daemon runs; "
               "move the plug-ins out of it, to a directory that only root can change";
    };
    place_copy(RECORDER_SO, home + "/mine.so", 0644);
    std::string path = PluginDir::path("entry.so");
    link(home + "/mine.so", path);
    expect_run(dir, {{"entry.so", refusal_line(path, home_reason(path))}});
    // A library the loader would take from there gets the same advice.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(unlink(PluginDir::path("good.so").c_str()), 0);
    dir.copy(OPENER_SO, "opener.so");
    std::string lib = home + "/libdurudur_opened.so";
    place_copy(TESTDEP_SO, lib, 0644);
    Daemon d({"DURUDUR_TEST_DLOPEN=" + lib});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(),
              (lines{"opener: dlopen gave NULL",
                     "Plugin " + PluginDir::path("opener.so") +
                         ": the daemon kept the loader from " + lib + ": " + home_reason(lib),
                     SIGTERM_LINE}));
}

// A directory on the way that the daemon may not search is a step it cannot
// judge: the entry is refused, not passed over.
TEST(LongWay, AStepTheDaemonMayNotTakeRefuses)
{
    if (as_root())
        GTEST_SKIP() << "root may search every directory";
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string closed = outside_dir("closed", 0755);
    place_copy(RECORDER_SO, closed + "/target.so", 0644);
    ASSERT_EQ(chmod(closed.c_str(), 0600), 0);
    link(closed + "/target.so", PluginDir::path("entry.so"));
    std::string path = PluginDir::path("entry.so");
    expect_run(dir, {{"entry.so", refusal_line(path, step_failed_reason(path, closed + "/target.so",
                                                                        EACCES))}});
}

// A link into a directory that others may write to, pointing at a name that
// is not there yet, while someone keeps making and removing the directory
// and the module in it: the daemon must refuse the entry every time, never
// run what appears there. The module crashes in its constructor: had the
// loader been given it, the daemon would end by SIGSEGV.
TEST(LongWay, ARaceForAMissingNameIsLostEveryTime)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string open_dir = outside_dir("open", 0777);
    std::string path = PluginDir::path("entry.so");
    link(open_dir + "/d/crash.so", path);
    std::string module = file_contents(CRASH_ON_LOAD_SO);
    pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
        std::string sub = open_dir + "/d";
        for (;;) {
            mkdir(sub.c_str(), 0755);
            int fd = open((sub + "/crash.so").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (write(fd, module.data(), module.size()) < 0)
                    _exit(1);
                close(fd);
            }
            unlink((sub + "/crash.so").c_str());
            rmdir(sub.c_str());
        }
    }
    for (int trial = 0; trial < 50 && !HasFailure(); trial++) {
        SCOPED_TRACE(trial);
        expect_run(dir, {{"entry.so", reached_through_writable_line(path, open_dir, 0777)}});
    }
    kill(racer, SIGKILL);
    waitpid(racer, nullptr, 0);
}

// ---- the plug-in directory and the way to it ----

struct directory_trust_case {
    const char *name;
    bool needs_root;
    bool parent; // the mode and owner are the plug-in directory's parent's
    mode_t mode;
    uid_t uid;
    bool refused;
    // The group, where it is not uid's own: the owner decides, not the group.
    gid_t gid = static_cast<gid_t>(-1);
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
    const gid_t gid = c.gid != static_cast<gid_t>(-1) ? c.gid : c.uid;
    if (c.uid != 0 || gid != 0) {
        ASSERT_EQ(chown(changed.c_str(), c.uid, gid), 0);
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
    EXPECT_EQ(d.notifications(),
              (lines{"READY=1", running_status(0) + "; the plug-in directory refused", STOPPING}));
}

// The plug-in directory itself must be safe even when sticky: anyone could
// add a plug-in to it. Its parent may be sticky, like /tmp.
INSTANTIATE_TEST_SUITE_P(
    Directories, DirectoryTrust,
    testing::Values(
        directory_trust_case{"WorldWritable", false, false, 0777, 0, true},
        directory_trust_case{"WorldWritableSticky", false, false, 01777, 0, true},
        directory_trust_case{"GroupWritable", false, false, 0775, 0, true},
        directory_trust_case{"OwnedByAnotherUser", true, false, 0755, UNTRUSTED_OWNER, true},
        directory_trust_case{"ParentWorldWritable", false, true, 0777, 0, true},
        directory_trust_case{"ParentGroupWritable", false, true, 0770, 0, true},
        directory_trust_case{"ParentOwnedByAnotherUser", true, true, 0755, UNTRUSTED_OWNER, true},
        directory_trust_case{"ParentStickyLikeTmp", false, true, 01777, 0, false},
        directory_trust_case{"OwnedByAnotherUserInRootsGroup", true, false, 0755, UNTRUSTED_OWNER,
                             true, 0},
        directory_trust_case{"RootOwnedInAnotherGroup", true, false, 0755, 0, false,
                             UNTRUSTED_OWNER},
        directory_trust_case{"ParentOwnedByAnotherUserInRootsGroup", true, true, 0755,
                             UNTRUSTED_OWNER, true, 0},
        directory_trust_case{"ParentRootOwnedInAnotherGroup", true, true, 0755, 0, false,
                             UNTRUSTED_OWNER}),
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

// Someone opens a file of theirs for writing and keeps the descriptor; the
// file is then given to the daemon's user, made 0644 and moved into the
// plug-in directory. Every owner and mode check passes, but what the holder
// writes later would run: the file is refused while held, and loads once
// the holder is gone.
TEST(Unopenable, AFileHeldOpenForWritingIsRefused)
{
    if (std::string why = unreachable_reason(other_user(), PLUGIN_ROOT); !why.empty())
        GTEST_SKIP() << why;
    PluginDir dir;
    dir.copy(RECORDER_SO, "good.so");
    std::string staged = outside_dir("stage", 0755) + "/entry.so";
    place_copy(RECORDER_SO, staged, 0644, other_user());
    pid_t holder = hold_for_writing(staged, other_user());
    ASSERT_GT(holder, 0);
    ASSERT_EQ(chown(staged.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(staged.c_str(), 0644), 0);
    std::string path = PluginDir::path("entry.so");
    ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);

    expect_run(dir, {{"entry.so", refusal_line(path, held_for_writing_reason(path))}});
    end_lease(holder);
    expect_run(dir, {});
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
