// SPDX-License-Identifier: MIT
// A crash names the plug-in and where its code ran, and ends the daemon by
// the same signal; a signal another process sent is said to have stopped
// it, not to be a crash.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <csignal>

namespace {

// ---- a crash names the plug-in ----

enum class trigger { none, sighup, sigterm, sigsegv };

struct crash_case {
    const char *name;
    const char *option; // for the recorder p1.so; NULL: the module that crashes on load
    trigger after_start;
    int signo;
    const char *where; // NULL: no line, the crash is outside every plug-in
};

class Crash : public testing::TestWithParam<crash_case> {};

TEST_P(Crash, NamesThePluginAndEndsByTheSameSignal)
{
    const crash_case &c = GetParam();
    PluginDir dir;
    std::string entry = c.option != nullptr ? "p1.so" : "crash.so";
    dir.copy(c.option != nullptr ? RECORDER_SO : CRASH_ON_LOAD_SO, entry);
    Daemon d({recorder_config({entry + "=" + (c.option != nullptr ? c.option : "")})}, DAEMON_EXE,
             {}, true);
    if (c.after_start != trigger::none) {
        // Sent once the start pass has returned: the daemon is in its loop.
        ASSERT_TRUE(d.wait_for_notify(running_status(1)));
        d.signal(c.after_start == trigger::sighup    ? SIGHUP
                 : c.after_start == trigger::sigterm ? SIGTERM
                                                     : SIGSEGV);
    }
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, c.signo, true));

    ASSERT_FALSE(d.lines().empty());
    std::string signal_name = c.signo == SIGSEGV   ? "SIGSEGV"
                              : c.signo == SIGTRAP ? "SIGTRAP"
                                                   : "SIGABRT";
    if (c.where != nullptr) {
        EXPECT_EQ(d.lines().back(), crashed_line(PluginDir::path(entry), c.where, signal_name));
    } else {
        EXPECT_EQ(d.lines().back(), "p1.so: start");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, Crash,
    testing::Values(
        crash_case{"WhileOpeningTheModule", nullptr, trigger::none, SIGSEGV,
                   "while opening its module"},
        crash_case{"InCreatePlugin", "crash-in-create", trigger::none, SIGSEGV, "in create_plugin"},
        crash_case{"StackOverflowInInit", "overflow-in-init", trigger::none, SIGSEGV, "in init"},
        crash_case{"InIsReady", "crash-in-is_ready", trigger::none, SIGSEGV, "in is_ready"},
        crash_case{"AbortInStart", "abort-in-start", trigger::none, SIGABRT, "in start"},
        crash_case{"InReload", "crash-in-reload", trigger::sighup, SIGSEGV, "in reload"},
        crash_case{"InCleanup", "crash-in-cleanup", trigger::sigterm, SIGSEGV, "in cleanup"},
        // Where plug-ins do most of their work: found by the code's address.
        crash_case{"InItsOwnSource", "crash-in-source", trigger::none, SIGSEGV,
                   "in its own event source"},
        crash_case{"InItsThread", "crash-in-thread", trigger::none, SIGSEGV,
                   "in one of its threads"},
        crash_case{"GErrorInStart", "error-in-start", trigger::none, SIGTRAP, "in start"},
        crash_case{"GErrorInItsSource", "error-in-source", trigger::none, SIGTRAP,
                   "in its own event source"},
        crash_case{"OutsideEveryPlugin", "", trigger::sigsegv, SIGSEGV, nullptr}),
    case_name());

// An exception that escapes a plug-in's code is told, type and what(), in
// a line of the crash line's priority just before it: journalctl -p
// warning shows the cause with the crash (the C++ runtime's own lines go
// to standard error, at the journal's default priority).
TEST(Crash, AnUncaughtExceptionIsToldBeforeTheCrash)
{
    for (const char *event : {"init", "thread"}) {
        SCOPED_TRACE(event);
        PluginDir dir;
        dir.copy(RECORDER_SO, "p1.so");
        Daemon d({recorder_config({std::string("p1.so=throw-in-") + event})}, DAEMON_EXE, {}, true);
        int status = -1;
        ASSERT_TRUE(d.wait_for_exit(&status));
        ASSERT_TRUE(EndedBy(status, SIGABRT, true));
        // Both lines start lines of their own (an empty one between).
        lines got;
        std::copy_if(d.lines().begin(), d.lines().end(), std::back_inserter(got),
                     [](const std::string &line) { return !line.empty(); });
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(d.take_error_text(),
                  "terminate called after throwing an instance of 'std::runtime_error'\n"
                  "  what():  p1.so: thrown in " +
                      std::string(event) + "\n");
        const std::string where =
            std::string(event) == "init" ? "in init" : "in one of its threads";
        EXPECT_EQ(
            lines(got.end() - 2, got.end()),
            (lines{"Uncaught exception std::runtime_error: p1.so: thrown in " + std::string(event),
                   crashed_line(PluginDir::path("p1.so"), where, "SIGABRT")}));
    }
}

// ---- a signal from another process is not a crash ----

// How the signal is sent: kill() and tgkill(), whose sender the kernel
// fills in, and sigqueue's rt_sigqueueinfo(), whose sender the sender
// writes itself, here a forged process 1.
enum class sent_by { kill, tgkill, forged };

struct stopped_case {
    const char *name;
    const char *option;
    bool reload; // the hold is in reload: a SIGHUP starts it
    const char *where;
    sent_by how;
};

void send_abort(pid_t pid, sent_by how)
{
    switch (how) {
    case sent_by::kill:
        ASSERT_EQ(kill(pid, SIGABRT), 0);
        break;
    case sent_by::tgkill:
        ASSERT_EQ(syscall(SYS_tgkill, pid, pid, SIGABRT), 0);
        break;
    case sent_by::forged: {
        siginfo_t info = {};
        info.si_signo = SIGABRT;
        info.si_code = SI_QUEUE;
        info.si_pid = 1;
        info.si_uid = 0;
        ASSERT_EQ(syscall(SYS_rt_sigqueueinfo, pid, SIGABRT, &info), 0) << g_strerror(errno);
        break;
    }
    }
}

class StoppedFromOutside : public testing::TestWithParam<stopped_case> {};

// As the service manager's watchdog does to a daemon whose main loop a
// plug-in holds up: SIGABRT from another process.
TEST_P(StoppedFromOutside, NamesThePluginTheMainThreadWasInAndTheSender)
{
    const stopped_case &c = GetParam();
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    Daemon d({recorder_config({std::string("p1.so=") + c.option})}, DAEMON_EXE, {}, true);
    if (c.reload) {
        ASSERT_TRUE(d.wait_for_notify(running_status(1)));
        d.signal(SIGHUP);
    }
    ASSERT_TRUE(
        d.wait_for_line(std::string("p1.so: ") + (c.reload ? "reload" : "source") + " held"));
    send_abort(d.pid(), c.how);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, SIGABRT, true));
    std::string sender =
        c.how == sent_by::forged ? " from outside" : " from process " + std::to_string(getpid());
    EXPECT_EQ(d.lines().back(), stopped_line(PluginDir::path("p1.so"), c.where, "SIGABRT", sender));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StoppedFromOutside,
    testing::Values(stopped_case{"InReload", "hold-reload", true, "in reload", sent_by::kill},
                    stopped_case{"InItsOwnSource", "hold-source", false, "in its own event source",
                                 sent_by::kill},
                    stopped_case{"ByTgkill", "hold-reload", true, "in reload", sent_by::tgkill},
                    stopped_case{"WithAForgedSender", "hold-reload", true, "in reload",
                                 sent_by::forged}),
    case_name());

// A process a plug-in forks faults: the plug-in did not crash in the
// daemon, which runs on and stops cleanly; the line names the process.
TEST(Crash, InAProcessAPluginForkedIsNotTheDaemons)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=fork-crash-in-start"})});
    ASSERT_TRUE(d.wait_for_notify(running_status(1)));
    terminate_cleanly(d);
    std::string forked;
    for (const auto &line : d.lines())
        if (line.rfind(order[0] + ": start forked ", 0) == 0)
            forked = line.substr(line.rfind(' ') + 1);
    ASSERT_FALSE(forked.empty());
    lines expected = start_up_records(order);
    expected.push_back(""); // a pipe: the line starts with a newline
    expected.push_back("Process " + forked + ", forked by plugin " + PluginDir::path(order[0]) +
                       ", ended by SIGSEGV");
    expected.push_back(order[0] + ": start forked " + forked);
    expected += after_sigterm(order);
    EXPECT_EQ(d.lines(), expected);
}

// Two recorders, the first and the second in load order with options of
// their own (RECORDER_CALL names the second, for call-other-in-...); a
// SIGHUP starts the reload pass, in which the second one's code faults:
// the daemon must end by SIGSEGV, its line naming the second one.
void expect_reload_crash_names_the_second(const std::string &first, const std::string &second)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=" + first, order[1] + "=" + second}),
              "RECORDER_CALL=" + PluginDir::path(order[1])},
             DAEMON_EXE, {}, true);
    ASSERT_TRUE(d.wait_for_notify(running_status(2)));
    d.signal(SIGHUP);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, SIGSEGV, false));
    EXPECT_EQ(d.lines().back(),
              crashed_line(PluginDir::path(order[1]), "in its own event source", "SIGSEGV"));
}

// The main thread is in a call into A (its reload), and A calls into B's
// code, which faults: the interrupted instruction is B's, so the line names
// B, not the plug-in the daemon called.
TEST(Crash, InAnotherPluginsCodeDuringACallNamesThatPlugin)
{
    expect_reload_crash_names_the_second("call-other-in-reload", "crash-in-second-create");
}

// B's own event source crashes inside libc after A's reload left A's code
// addresses in the stack that libc then uses: the line must name B, found
// from the real frames, never A from a stale word.
TEST(Crash, StaleStackWordsNameNoOtherPlugin)
{
    for (int run = 0; run < 10 && !HasFailure(); run++) {
        SCOPED_TRACE(run);
        expect_reload_crash_names_the_second("stale-words-in-reload", "printf-crash-after-reload");
    }
}

// The crash line starts a line of its own, whatever a plug-in wrote straight
// to standard output before: to a pipe it always starts with a newline,
// which costs an empty line when nothing was pending; a regular file shows
// whether something was.
struct line_start_case {
    const char *name;
    bool to_file, partial;
    lines before;           // what comes between the start record and the crash line
    bool to_socket = false; // a stream socket, as the journal's is
};

class CrashLine : public testing::TestWithParam<line_start_case> {};

TEST_P(CrashLine, StartsALineOfItsOwn)
{
    const line_start_case &c = GetParam();
    PluginDir dir;
    lines order = recorders(dir, 1);
    std::string file = std::string(TEST_PLUGIN_DIR) + ".out";
    DaemonOutput out = c.to_file ? file_output(file) : DaemonOutput{};
    if (c.to_socket) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        out = DaemonOutput{ends[1], ends[0]};
    }
    std::string options = c.partial ? "partial-in-reload,crash-in-reload" : "crash-in-reload";
    Daemon d({recorder_config({order[0] + "=" + options})}, DAEMON_EXE, out, true);
    ASSERT_TRUE(d.wait_for_notify(running_status(1)));
    d.signal(SIGHUP);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, SIGSEGV, false));
    lines expected = start_up_records(order);
    expected += {SIGHUP_LINE, order[0] + ": reload"};
    expected += c.before;
    expected.push_back(crashed_line(PluginDir::path(order[0]), "in reload", "SIGSEGV"));
    EXPECT_EQ(d.lines(), expected);
    g_unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Output, CrashLine,
    testing::Values(line_start_case{"PipeAfterAPartialLine", false, true, {"partial"}},
                    line_start_case{"PipeAfterAWholeLine", false, false, {""}},
                    line_start_case{"FileAfterAPartialLine", true, true, {"partial"}},
                    line_start_case{"FileAfterAWholeLine", true, false, {}},
                    line_start_case{"SocketAfterAPartialLine", false, true, {"partial"}, true}),
    case_name());

// A thread of one plug-in crashes while the main thread is inside another
// plug-in's callback: the report names the thread's plug-in, not the
// callback.
TEST(Crash, InAThreadWhileTheMainThreadIsInAnotherPlugin)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    std::string go = PLUGIN_ROOT + "/go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    Daemon d({recorder_config({order[0] + "=hold-reload", order[1] + "=crash-in-thread"}),
              "RECORDER_GO=" + go},
             DAEMON_EXE, {}, true);
    ASSERT_TRUE(d.wait_for_notify(running_status(2)));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
    int fd = open(go.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(write(fd, "", 1), 1);
    close(fd);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, SIGSEGV, true));
    EXPECT_EQ(d.lines().back(),
              crashed_line(PluginDir::path(order[1]), "in one of its threads", "SIGSEGV"));
}

// One module under two entries (a link and its target) has two records:
// a crash in its code names the entry that loaded it first, which the
// loader and every later lookup know it by.
TEST(Crash, AModuleUnderTwoEntriesIsNamedByTheFirst)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "x.so");
    dir.symlink(PluginDir::path("x.so"), "y.so");
    Daemon d({recorder_config({"x.so=crash-in-thread", "y.so=crash-in-thread"})}, DAEMON_EXE, {},
             true);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(EndedBy(status, SIGSEGV, true));
    // The main thread may still write a line of the second block's start
    // while the thread's crash ends the process.
    lines crashes;
    for (const auto &line : d.lines())
        if (line.rfind("Plugin ", 0) == 0)
            crashes.push_back(line);
    EXPECT_EQ(crashes, lines{crashed_line(PluginDir::path(dir.order()[0]), "in one of its threads",
                                          "SIGSEGV")});
}

// ---- calls to nowhere, and walks that fault ----

struct bad_jump_case {
    const char *name;
    const char *option;
    int signo;
    const char *where; // NULL: "Crashed in an unknown place"
};

class BadJump : public testing::TestWithParam<bad_jump_case> {};

// A call through a NULL or wild pointer faults where no module is: the
// return address the call left names the plug-in that made it. Code in no
// module (a JIT's page) and a stack pointer gone wild, which the frame walk
// cannot follow, still leave a line, also when the walk itself faults on
// that stack (the C library's frame points into it). Ten runs each: a line
// every time.
TEST_P(BadJump, EveryFatalSignalLeavesALine)
{
    const bad_jump_case &c = GetParam();
#if !defined(__x86_64__)
    if (std::string(c.option).find("-sp-") != std::string::npos)
        GTEST_SKIP() << "the fixture's wild stack pointer is x86_64's";
#endif
    for (int run = 0; run < 10; run++) {
        SCOPED_TRACE(run);
        PluginDir dir;
        dir.copy(RECORDER_SO, "p1.so");
        Daemon d({recorder_config({std::string("p1.so=") + c.option})}, DAEMON_EXE, {}, true);
        int status = -1;
        ASSERT_TRUE(d.wait_for_exit(&status));
        ASSERT_TRUE(EndedBy(status, c.signo, true));
        ASSERT_FALSE(d.lines().empty());
        std::string signal_name = c.signo == SIGSEGV ? "SIGSEGV" : "SIGILL";
        EXPECT_EQ(d.lines().back(),
                  c.where != nullptr ? crashed_line(PluginDir::path("p1.so"), c.where, signal_name)
                                     : "Crashed in an unknown place: " + signal_name);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, BadJump,
    testing::Values(
        bad_jump_case{"NullCallInAThread", "null-call-in-thread", SIGSEGV, "in one of its threads"},
        bad_jump_case{"NullCallInItsSource", "null-call-in-source", SIGSEGV,
                      "in its own event source"},
        bad_jump_case{"WildCallInAThread", "wild-call-in-thread", SIGSEGV, "in one of its threads"},
        bad_jump_case{"JitPageInAThread", "jit-in-thread", SIGILL, nullptr},
        // A data fault is no bad jump: the word at the stack pointer, the
        // plug-in's return address, names nobody here.
        bad_jump_case{"JitPageFaultInAThread", "jit-fault-in-thread", SIGSEGV, nullptr},
        bad_jump_case{"WildStackInItsSource", "bad-sp-in-source", SIGSEGV, nullptr},
        bad_jump_case{"WildStackInTheCLibrary", "wild-sp-libc-in-source", SIGSEGV, nullptr}),
    case_name());

// ---- a plug-in that ended the daemon is held out at the next start ----

struct held_case {
    const char *name;
    const char *option; // for p1.so
    bool reload;        // the run ends in a reload pass, which a SIGHUP starts
    // The last line of the run it ended, which the next start repeats.
    std::string (*ended)(const std::string &path);
};

class HeldOut : public testing::TestWithParam<held_case> {};

// A plug-in that ends the daemon, in any callback and by a crash or by
// exit(), is recorded in the state directory by its file's identity: the
// next start says so in one warning (the line that ended the last run, and
// how to let it back in), counts it in the status, and runs every other
// plug-in. The same file replaced is tried again, and the record goes.
TEST_P(HeldOut, APluginThatEndedTheDaemonIsHeldOutUntilReplaced)
{
    const held_case &c = GetParam();
    PluginDir dir;
    lines order = recorders(dir, 2);
    const std::string state = PLUGIN_ROOT + "/state";
    ASSERT_EQ(g_mkdir(state.c_str(), 0755), 0);
    const std::string state_env = "STATE_DIRECTORY=" + state;
    const std::string path = PluginDir::path("p1.so");
    {
        Daemon d({recorder_config({std::string("p1.so=") + c.option}), state_env}, DAEMON_EXE, {},
                 true);
        if (c.reload) {
            ASSERT_TRUE(d.wait_for_notify(running_status(2)));
            d.signal(SIGHUP);
        }
        int status = 0;
        ASSERT_TRUE(d.wait_for_exit(&status));
        ASSERT_FALSE(d.lines().empty());
        EXPECT_EQ(d.lines().back(), c.ended(path));
    }
    const std::string record = state + "/held-out";
    const std::string held =
        "Plugin " + path + " is held out: it ended the last run (" + c.ended(path) +
        "); replace the file to try it again, or let it back in with: rm " + record;
    for (int start = 0; start < 2; start++) { // held out, and again
        SCOPED_TRACE(start);
        Daemon d({recorder_config({std::string("p1.so=") + c.option}), state_env});
        ASSERT_TRUE(d.wait_for_notify(running_status(1) + "; 1 refused"));
        terminate_cleanly(d);
        lines expected;
        for (const auto &name : order)
            expected.push_back(name == "p1.so" ? held : name + ": create");
        expected += after_the_scan({"p2.so"});
        expected += after_sigterm({"p2.so"});
        EXPECT_EQ(d.lines(), expected);
    }
    // A new file at that path is tried again.
    dir.copy(RECORDER_SO, "p1.so");
    Daemon d({state_env});
    ASSERT_TRUE(d.wait_for_notify(running_status(2)));
    terminate_cleanly(d);
    EXPECT_FALSE(g_file_test(record.c_str(), G_FILE_TEST_EXISTS)) << "the record stayed";
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, HeldOut,
    testing::Values(held_case{"CrashInInit", "crash-in-init", false,
                              [](const std::string &path) {
                                  return crashed_line(path, "in init", "SIGSEGV");
                              }},
                    held_case{"CrashInReload", "crash-in-reload", true,
                              [](const std::string &path) {
                                  return crashed_line(path, "in reload", "SIGSEGV");
                              }},
                    held_case{"ExitInStart", "exit-in-start", false,
                              [](const std::string &path) {
                                  return "Plugin " + path + " ended the daemon in start (exit)";
                              }}),
    case_name());

} // namespace
