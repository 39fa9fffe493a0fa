// SPDX-License-Identifier: MIT
// What the loader opens for plug-ins besides the files the scan hands it:
// the libraries found through searches the loader alone knows (an RPATH a
// library inherits, filtees, tokens in a needed name), and libraries a
// plug-in opens later. Each is judged by the audit module where the loader
// is about to open it; a library refused never runs (its constructor
// leaves a marker), and the control beside each row loads.
#include "harness.h"
#include "reasons.h"

#include <glib.h>

#include <link.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// What needs_lib.c links (testdep.c): tokens_plugin.so finds it nowhere.
const std::string TESTDEP_NAME = "libdurudur_testdep.so.1";

// The marker a library's constructor leaves (tests/plugins/marker.h).
std::string marker_path()
{
    return PLUGIN_ROOT + "/marker";
}

bool marker_left()
{
    return g_file_test(marker_path().c_str(), G_FILE_TEST_EXISTS) != FALSE;
}

// Starts the daemon with the marker set, stops it once running, and gives
// its lines, with the count of further places refused left out.
lines run_daemon(const std::vector<std::string> &env = {}, const std::string &exe = DAEMON_EXE)
{
    std::vector<std::string> all = env;
    all.push_back("DURUDUR_TEST_MARKER=" + marker_path());
    Daemon d(all, exe);
    EXPECT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines got = d.lines();
    for (auto &line : got)
        line = without_more_places(line);
    return got;
}

// A library in a directory of its own below the plug-in root, with the
// directory's and the library's mode (the library as `owner`, when root).
struct placed_library {
    mode_t dir_mode, lib_mode;
    uid_t owner;
};

struct inherited_case {
    const char *name;
    bool needs_root;
    placed_library chain_b; // libdurudur_chain_b.so.1 in lib2, beside chain_a
};

const inherited_case inherited_cases[] = {
    {"LibraryOthersCanWrite", false, {0755, 0666, 0}},
    {"LibraryOfAnotherUser", true, {0755, 0644, UNTRUSTED_OWNER}},
    {"Trusted", false, {0755, 0644, 0}},
};

class InheritedRpath : public testing::TestWithParam<inherited_case> {};

// rpath_plugin.so (RPATH lib2) needs libdurudur_chain_a.so.1, which has no
// search path of its own and needs libdurudur_chain_b.so.1: the loader
// looks for that one in the RPATH of the plug-in that brought chain_a in.
TEST_P(InheritedRpath, ALibraryOfALibraryIsJudgedWhereTheLoaderFindsIt)
{
    const inherited_case &c = GetParam();
    if (c.needs_root && !as_root())
        GTEST_SKIP() << "needs root to give files to another user";
    PluginDir dir;
    dir.copy(RPATH_PLUGIN_SO, "rpath_plugin.so");
    std::string lib2 = outside_dir("lib2", c.chain_b.dir_mode);
    place_copy(CHAIN_A_SO, lib2 + "/libdurudur_chain_a.so.1", 0644);
    std::string chain_b = lib2 + "/libdurudur_chain_b.so.1";
    place_copy(CHAIN_B_SO, chain_b, c.chain_b.lib_mode, c.chain_b.owner);

    lines got = run_daemon();
    if (c.chain_b.lib_mode == 0644 && c.chain_b.owner == 0) {
        EXPECT_EQ(got, (lines{"rpath_plugin: the chain says 43", SIGTERM_LINE}));
        EXPECT_TRUE(marker_left());
        return;
    }
    std::string why = c.chain_b.owner != 0 ? chain_b + ": " + owner_reason(chain_b, c.chain_b.owner)
                                           : chain_b + ": " + writable_reason(chain_b, 0666);
    std::string reason =
        kept_from_reason(not_found_error("libdurudur_chain_b.so.1"), chain_b,
                         "libdurudur_chain_b.so.1", lib2 + "/libdurudur_chain_a.so.1", why);
    EXPECT_EQ(got, (lines{refusal_line(PluginDir::path("rpath_plugin.so"), reason), SIGTERM_LINE}));
    EXPECT_FALSE(marker_left());
}

INSTANTIATE_TEST_SUITE_P(Loader, InheritedRpath, testing::ValuesIn(inherited_cases), case_name());

struct filtee_case {
    const char *name;
    const char *module; // auxiliary_plugin.so (DT_AUXILIARY) or filter_plugin.so (DT_FILTER)
    bool auxiliary;
    mode_t filtee_mode;
};

const filtee_case filtee_cases[] = {
    {"AuxiliaryOthersCanWrite", AUXILIARY_PLUGIN_SO, true, 0666},
    {"AuxiliaryTrusted", AUXILIARY_PLUGIN_SO, true, 0644},
    {"FilterOthersCanWrite", FILTER_PLUGIN_SO, false, 0666},
    {"FilterTrusted", FILTER_PLUGIN_SO, false, 0644},
};

class Filtees : public testing::TestWithParam<filtee_case> {};

// A filtee is named by an absolute path in DT_AUXILIARY or DT_FILTER: the
// loader opens it as it opens a needed library. Without its auxiliary
// library a plug-in still loads; without its filtee it does not.
TEST_P(Filtees, AFilteeIsJudgedLikeAnyLibrary)
{
    const filtee_case &c = GetParam();
    PluginDir dir;
    const std::string plugin = "filtered.so";
    dir.copy(c.module, plugin);
    std::string filtee = outside_dir("filtees", 0755) + "/libdurudur_filtee.so";
    place_copy(FILTEE_SO, filtee, c.filtee_mode);

    lines got = run_daemon();
    bool refused = c.filtee_mode != 0644;
    EXPECT_EQ(marker_left(), !refused);
    std::string kept = "the daemon kept the loader from " + filtee + ": " + filtee + ": " +
                       writable_reason(filtee, 0666);
    if (!refused) {
        EXPECT_EQ(got, (lines{"empty: create", SIGTERM_LINE}));
        return;
    }
    if (c.auxiliary) { // it loads without it: the refusal is said all the same
        EXPECT_EQ(got, (lines{"Plugin " + PluginDir::path(plugin) + ": " + kept, "empty: create",
                              SIGTERM_LINE}));
        return;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("Failed to load plugin " + PluginDir::path(plugin) + ": ", 0), 0u)
        << got[0];
    EXPECT_NE(got[0].find(kept), std::string::npos) << got[0];
}

INSTANTIATE_TEST_SUITE_P(Loader, Filtees, testing::ValuesIn(filtee_cases), case_name());

// dst_plugin.so needs "libdurudur_dst_$LIB.so": the loader makes that
// "libdurudur_dst_lib/<multiarch>.so", a path it opens from the working
// directory. A daemon started in a directory of someone else's must not
// run what lies there.
TEST(Tokens, ANeededNameThatBecomesARelativePathIsRefused)
{
    PluginDir dir;
    dir.copy(DST_PLUGIN_SO, "dst_plugin.so");
    std::string hostile = outside_dir("hostile-cwd", 0777);
    // Every value $LIB can have here: the directories below the root that
    // hold libraries of this machine.
    for (const char *lib : {"lib", "lib64", "lib/x86_64-linux-gnu", "lib/aarch64-linux-gnu"}) {
        std::string at = hostile + "/libdurudur_dst_" + lib;
        g_mkdir_with_parents(parent_directory(at + ".so").c_str(), 0777);
        place_copy(DST_LIB_SO, at + ".so", 0666);
    }
    g_autofree gchar *before = g_get_current_dir();
    ASSERT_EQ(chdir(hostile.c_str()), 0) << g_strerror(errno);
    lines got = run_daemon();
    ASSERT_EQ(chdir(before), 0);
    EXPECT_FALSE(marker_left());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("Failed to load plugin " + PluginDir::path("dst_plugin.so") + ": ", 0),
              0u)
        << got[0];
    EXPECT_NE(got[0].find(": a path the loader would take from the daemon's working directory"),
              std::string::npos)
        << got[0];
}

// dstp_plugin.so needs "libdurudur_dstp_$PLATFORM.so" through its RUNPATH:
// the loader looks for the name with the platform put in, which the module
// judges; a trusted file under the literal name changes nothing.
TEST(Tokens, APlatformTokenIsJudgedAsTheLoaderExpandsIt)
{
    for (mode_t mode : {0666, 0644}) {
        SCOPED_TRACE(mode);
        PluginDir dir;
        dir.copy(DSTP_PLUGIN_SO, "dstp_plugin.so");
        std::string platform = outside_dir("platform", 0755);
        place_copy(DSTP_LIB_SO, platform + "/libdurudur_dstp_$PLATFORM.so", 0644);
        // What x86's loader may name the platform, and other machines'.
        for (const char *name : {"x86_64", "haswell", "xeon_phi", "i686", "aarch64"})
            place_copy(DSTP_LIB_SO, platform + "/libdurudur_dstp_" + name + ".so", mode);
        lines got = run_daemon();
        if (mode == 0644) {
            EXPECT_EQ(got, (lines{"needs_lib: the library says 42", SIGTERM_LINE}));
            EXPECT_TRUE(marker_left());
        } else {
            ASSERT_EQ(got.size(), 2u);
            EXPECT_NE(
                got[0].find("the daemon kept the loader from " + platform + "/libdurudur_dstp_"),
                std::string::npos)
                << got[0];
            EXPECT_NE(got[0].find("writable by its group or others (mode 0666)"), std::string::npos)
                << got[0];
            EXPECT_FALSE(marker_left());
        }
        PluginDir::remove_all();
    }
}

// A RUNPATH of 30 $LIB tokens is one long directory to the loader, which
// expands each token once: the module walks it like any other, and the
// plug-in beside it loads.
TEST(Tokens, ManyTokensInARunpathCostNothingMuch)
{
    PluginDir dir;
    dir.copy(TOKENS_PLUGIN_SO, "tokens.so");
    dir.copy(RECORDER_SO, "rec.so");
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    lines expected;
    for (const auto &name : dir.order())
        expected.push_back(name == "rec.so" ? "rec.so: create"
                                            : refusal_line(PluginDir::path("tokens.so"),
                                                           not_found_error(TESTDEP_NAME)));
    expected += after_the_scan({"rec.so"});
    expected += after_sigterm({"rec.so"});
    EXPECT_EQ(d.lines(), expected);
}

// The loader takes a library from a glibc-hwcaps subdirectory when there
// is one, and that copy's $ORIGIN is the subdirectory: its RUNPATH
// "$ORIGIN/../y" then names another directory than the same file's one
// level up does. The module judges the place the loader looks in.
TEST(Hwcaps, ALibraryIsJudgedFromThePlaceTheLoaderTookItFrom)
{
#if defined(__x86_64__)
    if (!__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("popcnt"))
        GTEST_SKIP() << "this CPU is not x86-64-v2: the loader tries no such subdirectory";
#else
    GTEST_SKIP() << "the glibc-hwcaps subdirectory of this case is x86_64's";
#endif
    for (mode_t y_mode : {0777, 0755}) {
        SCOPED_TRACE(y_mode);
        PluginDir dir;
        dir.copy(HWCAPS_PLUGIN_SO, "hwcaps_plugin.so");
        dir.mkdir("lib");
        std::string lib = PluginDir::path("lib/libdurudur_origin_a.so.1");
        place_copy(ORIGIN_A_SO, lib, 0644);
        std::string v2 = PluginDir::path("lib/glibc-hwcaps/x86-64-v2");
        ASSERT_EQ(g_mkdir_with_parents(v2.c_str(), 0755), 0);
        // One inode, two places.
        ASSERT_EQ(::link(lib.c_str(), (v2 + "/libdurudur_origin_a.so.1").c_str()), 0)
            << g_strerror(errno);
        // Where the copy one level up would look: trusted.
        dir.mkdir("y");
        place_copy(CHAIN_B_SO, PluginDir::path("y/libdurudur_chain_b.so.1"), 0644);
        // Where the loader looks for the copy it took.
        std::string y = PluginDir::path("lib/glibc-hwcaps/y");
        ASSERT_EQ(g_mkdir_with_parents(y.c_str(), 0755), 0);
        ASSERT_EQ(chmod(y.c_str(), y_mode), 0);
        std::string chain_b = y + "/libdurudur_chain_b.so.1";
        place_copy(CHAIN_B_SO, chain_b, 0644);
        lines got = run_daemon();
        if (y_mode == 0755) {
            EXPECT_EQ(got, (lines{"rpath_plugin: the chain says 43", SIGTERM_LINE}));
        } else {
            // The loader's own words for the place: $ORIGIN put in as it is.
            std::string candidate = v2 + "/../y/libdurudur_chain_b.so.1";
            std::string reason =
                kept_from_reason(not_found_error("libdurudur_chain_b.so.1"), candidate,
                                 "libdurudur_chain_b.so.1", v2 + "/libdurudur_origin_a.so.1",
                                 reached_through_writable_reason(candidate, y, 0777));
            EXPECT_EQ(got, (lines{refusal_line(PluginDir::path("hwcaps_plugin.so"), reason),
                                  SIGTERM_LINE}));
            EXPECT_FALSE(marker_left());
        }
        PluginDir::remove_all();
    }
}

// A copy of the module at `from` whose PT_DYNAMIC gives, as its file
// offset, a doctored copy of the dynamic section appended to the file: one
// without the RUNPATH. The loader reads the section the segment maps, by
// address; a reader of the file by offset would see no RUNPATH at all.
void place_doctored_dynamic(const std::string &from, const std::string &to)
{
    std::string bytes = file_contents(from);
    ElfW(Ehdr) h;
    ASSERT_GE(bytes.size(), sizeof h);
    memcpy(&h, bytes.data(), sizeof h);
    for (unsigned i = 0; i < h.e_phnum; i++) {
        ElfW(Phdr) p;
        size_t at = h.e_phoff + i * sizeof p;
        memcpy(&p, bytes.data() + at, sizeof p);
        if (p.p_type != PT_DYNAMIC)
            continue;
        std::string dynamic = bytes.substr(p.p_offset, p.p_filesz);
        for (size_t d = 0; d + sizeof(ElfW(Dyn)) <= dynamic.size(); d += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry;
            memcpy(&entry, dynamic.data() + d, sizeof entry);
            if (entry.d_tag == DT_RUNPATH) {
                entry.d_tag = DT_DEBUG;
                memcpy(&dynamic[d], &entry, sizeof entry);
            }
        }
        bytes.resize((bytes.size() + 7) & ~size_t{7}, '\0');
        p.p_offset = bytes.size();
        bytes += dynamic;
        memcpy(&bytes[at], &p, sizeof p);
        ASSERT_TRUE(g_file_set_contents(to.c_str(), bytes.data(), static_cast<gssize>(bytes.size()),
                                        nullptr));
        ASSERT_EQ(chmod(to.c_str(), 0644), 0);
        return;
    }
    FAIL() << from << " has no PT_DYNAMIC";
}

TEST(OtherBytes, WhatTheLoaderReadsIsWhatIsJudged)
{
    for (mode_t lib_mode : {0777, 0755}) {
        SCOPED_TRACE(lib_mode);
        PluginDir dir;
        place_doctored_dynamic(NEEDS_LIB_SO, PluginDir::path("needs_lib.so"));
        dir.mkdir("lib");
        std::string lib_dir = PluginDir::path("lib");
        ASSERT_EQ(chmod(lib_dir.c_str(), lib_mode), 0);
        std::string lib = lib_dir + "/" + TESTDEP_NAME;
        place_copy(TESTDEP_SO, lib, 0644);
        lines got = run_daemon();
        if (lib_mode == 0755) {
            EXPECT_EQ(got, (lines{"needs_lib: the library says 42", SIGTERM_LINE}));
        } else {
            std::string reason = kept_from_reason(
                not_found_error(TESTDEP_NAME), lib, TESTDEP_NAME, PluginDir::path("needs_lib.so"),
                reached_through_writable_reason(lib, lib_dir, 0777));
            EXPECT_EQ(got,
                      (lines{refusal_line(PluginDir::path("needs_lib.so"), reason), SIGTERM_LINE}));
            EXPECT_FALSE(marker_left());
        }
        PluginDir::remove_all();
    }
}

// Whether the running daemon has a file of this path mapped.
bool maps(pid_t pid, const std::string &path)
{
    std::string text = file_contents("/proc/" + std::to_string(pid) + "/maps");
    return text.find(" " + path + "\n") != std::string::npos;
}

// gio_plugin.so needs GIO, which needs zlib, which the daemon has not
// loaded: the loader looks for it first in the RPATH that GIO's library
// inherits from the plug-in. A copy others may write to there is passed
// over for the system's, and said; a trusted one is taken.
TEST(InheritedRpath, ASystemLibraryIsNotTakenFromAPlaceOthersCanWrite)
{
    const std::string zlib = "/lib/" MULTIARCH "/libz.so.1";
    if (!g_file_test(zlib.c_str(), G_FILE_TEST_EXISTS))
        GTEST_SKIP() << zlib << " is not there";
    for (mode_t mode : {0666, 0644}) {
        SCOPED_TRACE(mode);
        PluginDir dir;
        dir.copy(GIO_PLUGIN_SO, "gio_plugin.so");
        std::string copy = outside_dir("zdir", 0755) + "/libz.so.1";
        place_copy(zlib, copy, mode);
        Daemon d;
        ASSERT_TRUE(d.wait_for_notify("READY=1"));
        EXPECT_EQ(maps(d.pid(), copy), mode == 0644);
        terminate_cleanly(d);
        lines expected = {"gio_plugin: the root", SIGTERM_LINE};
        if (mode == 0666) // the copy passed over is said, with the plug-in it was for
            expected.insert(expected.begin(),
                            "Plugin " + PluginDir::path("gio_plugin.so") +
                                ": the daemon kept the loader from " + copy +
                                ", where it looked for libz.so.1 for /lib/" MULTIARCH
                                "/libgio-2.0.so.0: " +
                                copy + ": " + writable_reason(copy, 0666));
        EXPECT_EQ(d.lines(), expected);
        PluginDir::remove_all();
    }
}

// What the starter's environment has the loader map before the daemon runs
// is mapped unjudged: each start says so, one line for each.
TEST(StartersEnvironment, PreloadsAreSaidToBeUnjudged)
{
#ifdef DURUDUR_SANITIZE
    GTEST_SKIP() << "AddressSanitizer must be the first library loaded";
#endif
    PluginDir dir;
    const std::string audit = IDLE_AUDIT_SO;
    Daemon d({std::string("LD_PRELOAD=") + TESTDEP_SO, "LD_AUDIT=" + audit});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), (lines{std::string("LD_PRELOAD is set (") + TESTDEP_SO +
                                    "): what it names was mapped into the daemon before it "
                                    "ran, unjudged",
                                "LD_AUDIT is set (" + audit +
                                    "): what it names was mapped into the daemon before it "
                                    "ran, unjudged",
                                SIGTERM_LINE}));
}

// A plug-in that opens a library itself, long after the scan, gets NULL
// for one others could have written, and the daemon says so, naming the
// plug-in, once however often it tries; the control loads and runs.
TEST(LaterOpens, ALibraryAPluginOpensLaterIsJudgedToo)
{
    for (mode_t dir_mode : {0777, 0755}) {
        SCOPED_TRACE(dir_mode);
        PluginDir dir;
        dir.copy(OPENER_SO, "opener.so");
        std::string lib = outside_dir("opened", dir_mode) + "/libdurudur_opened.so";
        place_copy(TESTDEP_SO, lib, 0644);
        bool trusted = dir_mode == 0755;
        // It tries again and again: the refusal is said once.
        lines got = run_daemon({"DURUDUR_TEST_DLOPEN=" + lib, "DURUDUR_TEST_DLOPEN_AGAIN=1"});
        lines expected = {std::string("opener: dlopen gave ") + (trusted ? "a handle" : "NULL")};
        if (!trusted)
            expected.push_back("Plugin " + PluginDir::path("opener.so") +
                               ": the daemon kept the loader from " + lib + ": " +
                               reached_through_writable_reason(lib, parent_directory(lib), 0777));
        expected.push_back(SIGTERM_LINE);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(marker_left(), trusted);
        PluginDir::remove_all();
    }
}

// An object a plug-in maps into a new namespace by its path is never put
// to the audit module's search: the loader tells of it only once mapped.
// Then it is judged, before relocation and before any of its code runs;
// the loader gives no veto there, so a refusal ends the daemon, saying
// why, and the crash line names the plug-in, which is held out next time.
TEST(LaterOpens, AnObjectMappedWithoutAskingIsJudgedBeforeItsCodeRuns)
{
#ifdef DURUDUR_SANITIZE
    GTEST_SKIP() << "AddressSanitizer's runtime cannot come first in a new namespace";
#endif
    struct mapped_case {
        mode_t dir_mode;
        bool relative; // named from the daemon's working directory
    };
    for (const mapped_case &c :
         {mapped_case{0755, false}, mapped_case{0777, false}, mapped_case{0755, true}}) {
        SCOPED_TRACE(std::to_string(c.dir_mode) + (c.relative ? " relative" : ""));
        PluginDir dir;
        dir.copy(OPENER_SO, "opener.so");
        std::string lib = outside_dir("opened", c.dir_mode) + "/libdurudur_opened.so";
        place_copy(TESTDEP_SO, lib, 0644);
        bool refused = c.dir_mode == 0777 || c.relative;
        // A daemon that may dump core runs in the harness's directory of its
        // own (below the temporary directory): up to the root from there.
        std::string name = lib;
        if (c.relative) {
            std::string up = "../";
            for (const char *p = g_get_tmp_dir(); *p != '\0'; p++)
                if (*p == '/' && p[1] != '\0')
                    up += "../";
            name = up + lib.substr(1);
        }
        Daemon d({"DURUDUR_TEST_DLOPEN=" + name, "DURUDUR_TEST_DLMOPEN=1",
                  "DURUDUR_TEST_MARKER=" + marker_path()},
                 DAEMON_EXE, {}, refused);
        if (!refused) {
            ASSERT_TRUE(d.wait_for_notify("READY=1"));
            terminate_cleanly(d);
            EXPECT_EQ(d.lines(), (lines{"opener: dlopen gave a handle", SIGTERM_LINE}));
            EXPECT_TRUE(marker_left());
        } else {
            int status = -1;
            ASSERT_TRUE(d.wait_for_exit(&status));
            EXPECT_TRUE(EndedBy(status, SIGABRT, true));
            lines got;
            for (const auto &line : d.lines())
                if (!line.empty())
                    got.push_back(line);
            std::string reason =
                c.relative ? name + ": a path the loader would take from the daemon's working "
                                    "directory"
                           : reached_through_writable_reason(lib, parent_directory(lib), 0777);
            EXPECT_EQ(got,
                      (lines{name +
                                 ": the loader mapped it without asking the daemon first, "
                                 "and the daemon refuses it (" +
                                 reason + "): ending the daemon before any of its code runs",
                             crashed_line(PluginDir::path("opener.so"), "in init", "SIGABRT")}));
            EXPECT_FALSE(marker_left());
        }
        PluginDir::remove_all();
    }
}

// A refusal is told with the entry whose load it came from, and with no
// later one: the next entry that the loader fails for a reason of its own
// gets the loader's words alone.
TEST(Account, ARefusalIsToldOnlyForTheEntryItCameFrom)
{
    PluginDir dir;
    std::string needs = copy_listed(dir, NEEDS_LIB_SO, "needs", true);
    std::string unresolved = copy_listed(dir, UNRESOLVED_SO, "unresolved", false);
    ASSERT_FALSE(needs.empty() || unresolved.empty());
    dir.mkdir("lib");
    std::string lib = PluginDir::path("lib/" + TESTDEP_NAME);
    place_copy(TESTDEP_SO, lib, 0666);
    std::string u = PluginDir::path(unresolved);
    EXPECT_EQ(run_daemon(),
              (lines{refusal_line(PluginDir::path(needs),
                                  kept_from_reason(not_found_error(TESTDEP_NAME), lib, TESTDEP_NAME,
                                                   PluginDir::path(needs),
                                                   lib + ": " + writable_reason(lib, 0666))),
                     "Failed to load plugin " + u + ": " + u +
                         ": undefined symbol: durudur_test_nowhere_defined",
                     SIGTERM_LINE}));
}

// A library that a plug-in's thread opens is refused the same; the daemon
// cannot tell whose thread it was, and says so, when the next call into a
// plug-in ends (here the reload after it).
TEST(LaterOpens, ALibraryAThreadOpensIsRefusedAndSaidNamingNobody)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    std::string lib = outside_dir("opened", 0777) + "/libdurudur_opened.so";
    place_copy(TESTDEP_SO, lib, 0644);
    Daemon d({recorder_config({order[0] + "=dlopen-in-thread"}), "DURUDUR_TEST_DLOPEN=" + lib,
              "DURUDUR_TEST_MARKER=" + marker_path()});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": thread dlopen gave NULL"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload"));
    terminate_cleanly(d);
    const std::string said =
        "In a thread the daemon cannot name: the daemon kept the loader from " + lib + ": " +
        reached_through_writable_reason(lib, parent_directory(lib), 0777);
    const lines &got = d.lines();
    auto start = std::find(got.begin(), got.end(), order[0] + ": start");
    auto reload = std::find(got.begin(), got.end(), order[0] + ": reload");
    auto line = std::find(got.begin(), got.end(), said);
    EXPECT_TRUE(line > start && reload != got.end() && line <= reload + 1)
        << testing::PrintToString(got);
    EXPECT_EQ(std::count(got.begin(), got.end(), said), 1);
    EXPECT_FALSE(marker_left());
}

// Without its audit module, nothing judges what the loader opens for a
// plug-in: the daemon loads no plug-in, says why once, and runs on.
TEST(AuditModule, WithoutItNoPluginIsLoaded)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "a.so");
    dir.copy(EMPTY_SO, "b.so");
    Daemon d({}, UNAUDITED_EXE);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    // The loader says why, before any of the daemon's code runs.
    EXPECT_EQ(d.take_error_text(), std::string("ERROR: ld.so: object '") + UNAUDITED_MODULE +
                                       "' cannot be loaded as audit interface: cannot open "
                                       "shared object file; ignored.\n");
    EXPECT_EQ(d.lines(),
              (lines{"Failed to load plugins from " + std::string(TEST_PLUGIN_DIR) +
                         ": the loader's audit module " + UNAUDITED_MODULE +
                         " is not active in this process (missing or not loadable: the "
                         "loader says why as the program starts), and without it the "
                         "loader would open the libraries of plug-ins unjudged; install it",
                     SIGTERM_LINE}));
}

} // namespace
