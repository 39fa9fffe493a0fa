// SPDX-License-Identifier: MIT
// Faults found by trying to break the daemon: plug-ins that iterate the
// main context themselves, signals at awkward moments, names that would
// forge log lines or notifications, lines torn by threads, crashes inside
// plug-ins, and the service manager's watchdog.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

namespace {

// ---- termination requested inside a plug-in's own iteration ----

struct iterating_case {
    const char *name;
    const char *event; // the callback of the first plug-in that iterates
    bool ready;        // with is_ready: what it answers once SIGTERM came
};

class TerminationInsidePlugin : public testing::TestWithParam<iterating_case> {};

TEST_P(TerminationInsidePlugin, StillStopsAndCleansUp)
{
    const std::string event = GetParam().event;
    PluginDir dir;
    lines order = recorders(dir, 2);
    const std::string &first = order[0];
    Daemon d(
        {recorder_config({first + "=iterate-in-" + event + (GetParam().ready ? "" : ",never")})});
    // The callback iterates the main context until it dispatches SIGTERM.
    ASSERT_TRUE(d.wait_for_line(first + ": " + event + " iterating"));
    terminate_cleanly(d);

    lines inside = {first + ": " + event + " iterating", SIGTERM_LINE};
    lines expected = records(order, "create");
    lines notified;
    if (event == "init") {
        expected += {first + ": init"};
        expected += inside;
        expected += {order[1] + ": init"};
    } else if (event == "is_ready") {
        expected += records(order, "init");
        expected += inside;
        // Not ready or ready, nothing more happens: no "waiting" status
        // after STOPPING=1, no further poll.
        expected += {first + (GetParam().ready ? ": is_ready 1" : ": is_ready 0"),
                     stopped_waiting_line(first)};
    } else {
        expected += records(order, "init");
        expected += records(order, "is_ready 1");
        expected += {first + ": start"};
        expected += inside;
        expected += {order[1] + ": start"};
        notified = {"READY=1"};
    }
    expected += shutdown_records(order);
    EXPECT_EQ(d.lines(), expected);
    notified.push_back(STOPPING);
    EXPECT_EQ(d.notifications(), notified);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationInsidePlugin,
                         testing::Values(iterating_case{"InInit", "init", true},
                                         iterating_case{"InIsReady", "is_ready", true},
                                         iterating_case{"InIsReadyNotReady", "is_ready", false},
                                         iterating_case{"InStart", "start", true}),
                         case_name());

// ---- signals at awkward moments ----

TEST(AwkwardSignals, SighupDuringTheScanIsHeldForAfterStart)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=hold-create"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": create held"));
    d.signal(SIGHUP); // inside create_plugin, so inside the scan
    d.release();
    ASSERT_TRUE(d.wait_for_line(order[1] + ": reload"));
    terminate_cleanly(d);

    lines expected = {order[0] + ": create", order[0] + ": create held",
                      order[0] + ": create released", order[1] + ": create"};
    expected += records(order, "init");
    expected += records(order, "is_ready 1");
    expected += records(order, "start");
    expected.push_back(SIGHUP_LINE);
    expected += records(order, "reload");
    expected.push_back(SIGTERM_LINE);
    expected += shutdown_records(order);
    EXPECT_EQ(d.lines(), expected);
}

// SIGHUP is blocked before any library's constructor runs: a preloaded
// library's constructor finds it so.
TEST(AwkwardSignals, SighupIsBlockedBeforeAnyLibraryConstructor)
{
#ifdef DURUDUR_SANITIZE
    GTEST_SKIP() << "AddressSanitizer must be the first library loaded";
#endif
    PluginDir dir;
    std::string probe = PLUGIN_ROOT + "/probe";
    Daemon d({std::string("LD_PRELOAD=") + SIGHUP_PROBE_SO, "SIGHUP_PROBE=" + probe});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(file_contents(probe), "blocked");
}

TEST(AwkwardSignals, ReloadStillScheduledWhenSigtermComesDoesNotRun)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string &p = order[0];
    // The plug-in's own SIGHUP source is dispatched right after the daemon's,
    // which has just scheduled the reload pass; it returns once SIGTERM has
    // come, so the next iteration finds both SIGTERM and the pass ready.
    Daemon d({recorder_config({p + "=sighup-source,sigterm-in-sighup"})});
    ASSERT_TRUE(d.wait_for_line(p + ": start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(p + ": sighup waits for sigterm"));
    terminate_cleanly(d);
    // GLib marks the newest SIGHUP source pending first; the main thread can
    // catch it in between and dispatch the plug-in's source alone, and then
    // SIGTERM comes before the daemon's: no pass was ever scheduled.
    if (std::find(d.lines().begin(), d.lines().end(), SIGHUP_LINE) == d.lines().end())
        GTEST_SKIP() << "GLib dispatched the plug-in's SIGHUP source before the daemon's";

    EXPECT_EQ(d.lines(), (lines{p + ": create", p + ": init", p + ": is_ready 1", p + ": start",
                                SIGHUP_LINE, p + ": sighup", p + ": sighup waits for sigterm",
                                SIGTERM_LINE, p + ": stop", p + ": cleanup", p + ": unloaded"}));
    EXPECT_EQ(d.notifications(), (lines{"READY=1", running_status(1), STOPPING}));
}

// ---- names that would forge lines and notifications ----

TEST(ForgedNames, ControlCharactersInNamesAreShownEscaped)
{
    PluginDir dir;
    const std::string slow = "w\nREADY=1\n.so";
    const std::string junk = "evil.so\n" + SIGTERM_LINE + "\nx.so";
    dir.copy(RECORDER_SO, slow);
    dir.write(junk, "not a shared object\n");
    Daemon d({recorder_config({escaped(slow) + "=wait-usr1"})});
    ASSERT_TRUE(d.wait_for_notify(waiting_status(slow)));
    EXPECT_EQ(d.notifications(), lines{waiting_status(slow)}) << "READY=1 before ready";
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    const std::string shown = escaped(slow);
    EXPECT_EQ(waiting_status(slow), "STATUS=Waiting for " + std::string(TEST_PLUGIN_DIR) +
                                        "/w\\x0aREADY=1\\x0a.so to become ready");
    lines scan = {shown + ": create", load_failed_line(PluginDir::path(junk))};
    if (dir.order().front() == junk)
        std::reverse(scan.begin(), scan.end());
    lines expected = scan;
    expected += {shown + ": init",       shown + ": is_ready 0", shown + ": usr1",
                 shown + ": is_ready 1", shown + ": start",      SIGTERM_LINE};
    expected += shutdown_records({shown});
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), SIGTERM_LINE), 1);
}

// Whether text is valid UTF-8 without a control character: no C0 control,
// DEL, or C1 control (U+0080 to U+009F).
bool plain_text(const std::string &text)
{
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return false;
    for (const gchar *p = text.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
            return false;
    }
    return true;
}

TEST(ForgedNames, InvalidUtf8AndC1ControlsAreShownEscaped)
{
    PluginDir dir;
    const std::string slow = "w\xff\xc2\x9b\x1b[2J\xe2\x82.so"; // bad byte, CSI, ESC, cut
    const std::string junk = "bad\xc2\x85\xfe.so";              // NEL, a bad byte
    dir.copy(RECORDER_SO, slow);
    dir.write(junk, "not a shared object\n");
    Daemon d({recorder_config({escaped(slow) + "=wait-usr1"})});
    ASSERT_TRUE(d.wait_for_notify(waiting_status(slow)));
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    EXPECT_EQ(waiting_status(slow), "STATUS=Waiting for " + std::string(TEST_PLUGIN_DIR) +
                                        "/w\\xff\\xc2\\x9b\\x1b[2J\\xe2\\x82.so to become ready");
    EXPECT_NE(
        std::find(d.lines().begin(), d.lines().end(), load_failed_line(PluginDir::path(junk))),
        d.lines().end());
    for (const auto &line : d.lines())
        EXPECT_TRUE(plain_text(line)) << line;
    for (const auto &message : d.notifications())
        for (const auto &field :
             lines{message.substr(0, message.find('\n')), message.substr(message.find('\n') + 1)})
            EXPECT_TRUE(plain_text(field)) << message;
}

// ---- whole lines from many threads ----

TEST(Threads, LongLinesFromManyThreadsArriveWhole)
{
    PluginDir dir;
    dir.copy(CHATTER_SO, "chatter.so");
    const std::string filler(10000, 'x');
    Daemon d;
    ASSERT_TRUE(d.wait_for_line("chatter 7 0 " + filler));
    d.signal(SIGHUP); // the daemon's own line among theirs
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    terminate_cleanly(d);

    std::map<int, int> next; // thread: the number its next line must have
    long torn = 0;
    for (const auto &line : d.lines()) {
        if (line == SIGHUP_LINE || line == SIGTERM_LINE)
            continue;
        int thread = -1, n = -1, used = 0;
        bool whole = sscanf(line.c_str(), "chatter %d %d %n", &thread, &n, &used) == 2 &&
                     line.compare(static_cast<size_t>(used), std::string::npos, filler) == 0 &&
                     n == next[thread];
        if (!whole && torn++ < 3)
            ADD_FAILURE() << "torn line: " << line.substr(0, 80) << "... (" << line.size()
                          << " bytes)";
        next[thread] = n + 1;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(next.size(), 8u);
    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), SIGHUP_LINE), 1);
}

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
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signo);
#ifndef DURUDUR_SANITIZE // AddressSanitizer turns core dumps off
    // The handler's detour leaves the core dump as it was.
    EXPECT_TRUE(WCOREDUMP(status))
        << "core_pattern: " << file_contents("/proc/sys/kernel/core_pattern");
#endif

    ASSERT_FALSE(d.lines().empty());
    std::string signal_name = c.signo == SIGSEGV   ? "SIGSEGV"
                              : c.signo == SIGTRAP ? "SIGTRAP"
                                                   : "SIGABRT";
    if (c.where != nullptr) {
        EXPECT_EQ(d.lines().back(),
                  "Plugin " + PluginDir::path(entry) + " crashed " + c.where + ": " + signal_name);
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

// ---- a signal from another process is not a crash ----

struct stopped_case {
    const char *name;
    const char *option;
    bool reload; // the hold is in reload: a SIGHUP starts it
    const char *where;
};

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
    d.signal(SIGABRT);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
#ifndef DURUDUR_SANITIZE // AddressSanitizer turns core dumps off
    EXPECT_TRUE(WCOREDUMP(status));
#endif
    EXPECT_EQ(d.lines().back(), "Plugin " + PluginDir::path("p1.so") + " was stopped " + c.where +
                                    " by SIGABRT from process " + std::to_string(getpid()));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedFromOutside,
                         testing::Values(stopped_case{"InReload", "hold-reload", true, "in reload"},
                                         stopped_case{"InItsOwnSource", "hold-source", false,
                                                      "in its own event source"}),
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
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
#ifndef DURUDUR_SANITIZE // AddressSanitizer turns core dumps off
    EXPECT_TRUE(WCOREDUMP(status));
#endif
    EXPECT_EQ(d.lines().back(),
              "Plugin " + PluginDir::path(order[1]) + " crashed in one of its threads: SIGSEGV");
}

// ---- the service manager's watchdog ----

struct watchdog_case {
    const char *name;
    std::vector<std::string> env;
    bool pings;
};

class Watchdog : public testing::TestWithParam<watchdog_case> {};

TEST_P(Watchdog, PingsAtHalfTheIntervalOnlyWhenAskedAndOnlyOnceRunning)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    std::vector<std::string> env = GetParam().env;
    env.push_back(recorder_config({order[0] + "=wait-usr1"}));
    Daemon d(env);
    ASSERT_TRUE(d.wait_for_notify(waiting_status(order[0])));
    d.settle(200); // four intervals of waiting: no ping yet
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify(running_status(1)));
    if (GetParam().pings) {
        ASSERT_TRUE(d.wait_for_notify("WATCHDOG=1", 3));
    } else {
        d.settle(300);
    }
    terminate_cleanly(d);

    lines notified = d.notifications();
    lines up_to_running(notified.begin(),
                        std::find(notified.begin(), notified.end(), running_status(1)));
    EXPECT_EQ(up_to_running, (lines{waiting_status(order[0]), "READY=1"}));
    long pings = std::count(notified.begin(), notified.end(), "WATCHDOG=1");
    if (GetParam().pings)
        EXPECT_GE(pings, 3);
    else
        EXPECT_EQ(pings, 0);
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, Watchdog,
                         testing::Values(watchdog_case{"Asked", {"WATCHDOG_USEC=100000"}, true},
                                         watchdog_case{"AskedOfAnotherProcess",
                                                       {"WATCHDOG_USEC=100000", "WATCHDOG_PID=1"},
                                                       false},
                                         watchdog_case{"Malformed", {"WATCHDOG_USEC=soon"}, false}),
                         case_name());

} // namespace
