// SPDX-License-Identifier: MIT
// The executable itself: hardened as a Debian package is, exporting no
// symbol a plug-in could bind to, keeping no descriptor it was not meant to,
// and the harness that runs it.
#include "harness.h"

#include <glib.h>
#include <gtest/gtest-spi.h>

#include <cstdio>
#include <cstring>

namespace {

// Runs a command and gives what it printed.
std::string output_of(const std::string &command)
{
    FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    EXPECT_TRUE(pipe != nullptr && pclose(pipe) == 0) << command;
    return out;
}

// A sanitizer build is neither hardened nor free of exports: its runtime
// exports symbols of its own.
#ifdef DURUDUR_SANITIZE
#define SKIP_IN_SANITIZER_BUILD() GTEST_SKIP() << "a sanitizer build"
#else
#define SKIP_IN_SANITIZER_BUILD() (void)0
#endif

TEST(Binary, IsHardenedLikeADebianPackage)
{
    SKIP_IN_SANITIZER_BUILD();
    std::string elf = output_of(std::string("readelf -W -h -l -d ") + RELEASE_EXE);
    EXPECT_NE(elf.find("DYN (Position-Independent Executable file)"), std::string::npos);
    EXPECT_NE(elf.find("GNU_RELRO"), std::string::npos);
    EXPECT_NE(elf.find("BIND_NOW"), std::string::npos);
}

// The daemon is C++ written on GLib's C API: the C++ runtime would cost
// every run about a mebibyte of memory and a millisecond of start-up.
TEST(Binary, NeedsNoCxxRuntime)
{
    SKIP_IN_SANITIZER_BUILD();
    std::string needed = output_of(std::string("readelf -W -d ") + RELEASE_EXE);
    EXPECT_EQ(needed.find("libstdc++"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libgcc_s"), std::string::npos) << needed;
}

TEST(Binary, ExportsNoSymbolPluginsCouldBindTo)
{
    SKIP_IN_SANITIZER_BUILD();
    for (const char *exe : {DAEMON_EXE, RELEASE_EXE}) {
        lines exported;
        gchar **rows =
            g_strsplit(output_of(std::string("nm -D --defined-only ") + exe).c_str(), "\n", -1);
        for (gchar **row = rows; *row != nullptr; row++) {
            const char *symbol = strrchr(*row, ' ');
            if (symbol == nullptr)
                continue;
            symbol++;
            // Reserved names the linker and C runtime put in every executable.
            if (strcmp(symbol, "_IO_stdin_used") != 0 && strcmp(symbol, "__bss_start") != 0 &&
                strcmp(symbol, "_edata") != 0 && strcmp(symbol, "_end") != 0)
                exported.push_back(symbol);
        }
        g_strfreev(rows);
        EXPECT_EQ(exported, lines{}) << exe;
    }

    // A plug-in that uses the daemon's own names for its symbols keeps them.
    PluginDir dir;
    dir.copy(CLASH_SO, "clash.so");
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), (lines{"clash: own symbols", SIGTERM_LINE}));
}

// What each of the daemon's descriptors is, in descriptor order; pipes and
// sockets without their inode numbers.
std::vector<std::string> descriptors_of(pid_t pid)
{
    std::vector<std::pair<int, std::string>> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    GDir *fds = g_dir_open(dir.c_str(), 0, nullptr);
    EXPECT_NE(fds, nullptr) << dir;
    for (const gchar *fd; fds != nullptr && (fd = g_dir_read_name(fds)) != nullptr;) {
        gchar *target = g_file_read_link((dir + "/" + fd).c_str(), nullptr);
        std::string what = target != nullptr ? target : "?";
        g_free(target);
        for (const char *kind : {"pipe:[", "socket:["})
            if (what.rfind(kind, 0) == 0)
                what.resize(what.find(':'));
        found.emplace_back(std::atoi(fd), what);
    }
    if (fds != nullptr)
        g_dir_close(fds);
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (const auto &f : found)
        out.push_back(std::to_string(f.first) + " " + f.second);
    return out;
}

// The daemon holds its standard streams, its lock file,
// the notification socket, the watching thread's own socket and timer, and
// GLib's two wake-up eventfds (main context and signal worker): nothing
// inherited from the test runner, and nothing more for more plug-ins.
class Descriptors : public testing::TestWithParam<int> {};

TEST_P(Descriptors, NoneInheritedAndNoneKeptPerPlugin)
{
    PluginDir dir;
    recorders(dir, GetParam());
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify(running_status(GetParam())));
    EXPECT_EQ(descriptors_of(d.pid()),
              (lines{"0 /dev/null", "1 pipe", "2 pipe", std::string("3 ") + TEST_LOCK_FILE,
                     "4 socket", "5 socket", "6 anon_inode:[timerfd]", "7 anon_inode:[eventfd]",
                     "8 anon_inode:[eventfd]"}));
    terminate_cleanly(d);
}

INSTANTIATE_TEST_SUITE_P(Daemon, Descriptors, testing::Values(1, 30));

TEST(Harness, ReportsAFailedExecAsSuch)
{
    EXPECT_NONFATAL_FAILURE({ Daemon d({}, "/nonexistent/durudur"); },
                            "cannot run /nonexistent/durudur: No such file or directory");
}

} // namespace
