// SPDX-License-Identifier: MIT
// Start-up, readiness, termination and release, seen from outside: calls
// recorded by real plug-ins, the daemon's standard output, its notifications
// and its exit status; also termination asked for while a plug-in iterates
// the main context itself.
#include "harness.h"

#include <glib.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>

namespace {

TEST(Lifecycle, ThreePluginsGoThroughEveryPassInListOrder)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), whole_run(order));

    // On the notification socket: "READY=1" after the last plug-in was found
    // ready and before the first start; the modules are closed after cleanup.
    lines timeline = start_up_timeline(order);
    timeline.push_back(STOPPING);
    timeline += shutdown_records(order);
    EXPECT_EQ(d.timeline(), timeline);
}

TEST(Readiness, WaitBlocksAndPollsOnlyThePluginWaitedFor)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    const std::string &first = order[0], &second = order[1];
    Daemon d({recorder_config({first + "=wait-usr1", second + "=wait-usr2"})});

    // One "not ready" answer, then a blocking iteration: no further poll
    // while nothing happens.
    ASSERT_TRUE(d.wait_for_line(first + ": is_ready 0"));
    d.settle(300);
    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), first + ": is_ready 0"), 1);

    // The second plug-in becomes ready on its own, but after that dispatch
    // only the first is polled again.
    d.signal(SIGUSR2);
    ASSERT_TRUE(d.wait_for_line(second + ": usr2"));
    d.settle(100);
    EXPECT_EQ(d.notifications(), lines{waiting_status(first)});

    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    terminate_cleanly(d);

    lines timeline =
        start_up_timeline(order, {first + ": is_ready 0", waiting_status(first), second + ": usr2",
                                  first + ": is_ready 0", first + ": usr1"});
    timeline.push_back(STOPPING);
    timeline += shutdown_records(order);
    EXPECT_EQ(without_repeated_polls(d.timeline()), timeline);
}

// A plug-in that has answered ready is never polled again, however many
// iterations the wait for a later one takes.
TEST(Readiness, AReadyPluginIsNeverPolledAgain)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    const std::string &ready = order[0], &slow = order[1];
    Daemon d({recorder_config({slow + "=wait-usr2,mark-usr1"})});
    ASSERT_TRUE(d.wait_for_line(slow + ": is_ready 0"));
    for (int i = 1; i <= 3; i++) { // each dispatch walks the list again
        d.signal(SIGUSR1);
        ASSERT_TRUE(d.wait_for_line(slow + ": usr1", i));
    }
    d.signal(SIGUSR2);
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), ready + ": is_ready 1"), 1);
    EXPECT_GE(std::count(d.lines().begin(), d.lines().end(), slow + ": is_ready 0"), 4);
}

TEST(Readiness, PluginChangesToItsOwnBlockHoldFromTheNextCall)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=swap-in-init"})});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    const std::string swapped = order[0] + " (swapped)";
    EXPECT_EQ(d.lines(),
              (lines{order[0] + ": create", order[0] + ": init", swapped + ": is_ready 1",
                     swapped + ": start (swapped)", SIGTERM_LINE, swapped + ": stop",
                     swapped + ": cleanup", order[0] + ": unloaded"}));
}

// SIGTERM and SIGINT alike, in each phase: during the readiness wait, while
// running, and during a reload pass (which is finished first).
enum class phase { waiting, running, reloading };

struct termination_case {
    const char *name;
    int signo;
    phase when;
};

class Termination : public testing::TestWithParam<termination_case> {};

TEST_P(Termination, StopsAndCleansUpEveryPlugin)
{
    const termination_case &c = GetParam();
    PluginDir dir;
    lines order = recorders(dir, 2);
    const char *option = c.when == phase::waiting ? "=never" : "=hold-reload";
    Daemon d({recorder_config({order[0] + option})});

    lines expected, notified;
    if (c.when == phase::waiting) {
        ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0"));
        expected = created_and_initialized(order);
        expected.push_back(order[0] + ": is_ready 0");
        notified = {waiting_status(order[0])};
    } else {
        ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
        expected = start_up_records(order);
        notified = {"READY=1", running_status(2)};
    }
    if (c.when == phase::reloading) {
        // The signal comes while the pass is held inside its first reload.
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
        d.signal(c.signo);
        d.release();
        expected += {SIGHUP_LINE, order[0] + ": reload", order[0] + ": reload held",
                     order[0] + ": reload released", order[1] + ": reload"};
        notified += {RELOADING, "READY=1"};
        int status = -1;
        ASSERT_TRUE(d.wait_for_exit(&status));
        EXPECT_TRUE(ExitedCleanly(status));
    } else {
        terminate_cleanly(d, c.signo);
    }

    expected.push_back(SIGTERM_LINE); // the same text for SIGINT
    if (c.when == phase::waiting)
        expected.push_back(stopped_waiting_line(order[0]));
    expected += shutdown_records(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    notified.push_back(STOPPING);
    EXPECT_EQ(d.notifications(), notified);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Termination,
    testing::Values(termination_case{"SigtermDuringWait", SIGTERM, phase::waiting},
                    termination_case{"SigintDuringWait", SIGINT, phase::waiting},
                    termination_case{"SigtermWhileRunning", SIGTERM, phase::running},
                    termination_case{"SigintWhileRunning", SIGINT, phase::running},
                    termination_case{"SigtermDuringReload", SIGTERM, phase::reloading},
                    termination_case{"SigintDuringReload", SIGINT, phase::reloading}),
    case_name());

// A signal that arrives while the stop pass runs. The terminate handlers are
// gone after their first dispatch and nothing iterates the main context any
// more: a second SIGTERM gets its default action and ends the process at
// once (intended); SIGINT and SIGHUP are caught and never acted upon.
struct late_signal_case {
    const char *name;
    int signo;
    bool ends_process;
};

class SignalDuringStop : public testing::TestWithParam<late_signal_case> {};

TEST_P(SignalDuringStop, FollowsTheFirstSigterm)
{
    const late_signal_case &c = GetParam();
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=hold-stop"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": stop held"));
    d.signal(c.signo);
    d.release(); // unread if the signal has ended the process
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));

    lines expected = {order[0] + ": create",   order[0] + ": init", order[0] + ": is_ready 1",
                      order[0] + ": start",    SIGTERM_LINE,        order[0] + ": stop",
                      order[0] + ": stop held"};
    if (c.ends_process) {
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signo);
    } else {
        EXPECT_TRUE(ExitedCleanly(status));
        expected += {order[0] + ": stop released", order[0] + ": cleanup", order[0] + ": unloaded"};
    }
    EXPECT_EQ(d.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringStop,
                         testing::Values(late_signal_case{"SecondSigterm", SIGTERM, true},
                                         late_signal_case{"Sigint", SIGINT, false},
                                         late_signal_case{"Sighup", SIGHUP, false}),
                         case_name());

TEST(Lifecycle, PluginWithEmptyBlockIsLoadedAndDoesNotDelayReadiness)
{
    PluginDir dir;
    dir.copy(EMPTY_SO, "empty.so");
    lines order = recorders(dir, 1);
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);

    lines expected;
    for (const auto &name : dir.order())
        expected.push_back(name == "empty.so" ? "empty: create" : name + ": create");
    const std::string rec = order[0] == "empty.so" ? order[1] : order[0];
    expected += {rec + ": init", rec + ": is_ready 1", rec + ": start",   SIGTERM_LINE,
                 rec + ": stop", rec + ": cleanup",    rec + ": unloaded"};
    EXPECT_EQ(d.lines(), expected);
}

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
        expected = created_and_initialized(order);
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

} // namespace

// A second daemon beside a running one (started by hand beside the
// service, say) runs none of its plug-ins a second time: one line naming
// the first, exit status 1. The lock goes with the first daemon.
TEST(SecondDaemon, RefusesToStartBesideARunningOne)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    Daemon first;
    ASSERT_TRUE(first.wait_for_notify("READY=1"));
    {
        Daemon second;
        int status = 0;
        ASSERT_TRUE(second.wait_for_exit(&status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_EQ(second.lines(),
                  (lines{"Another durudur, pid " + std::to_string(first.pid()) +
                         ", is running with the plug-ins in " + std::string(TEST_PLUGIN_DIR) +
                         ": not starting a second one"}));
        EXPECT_EQ(second.notifications(), (std::vector<std::string>{}));
    }
    terminate_cleanly(first);
    Daemon third;
    ASSERT_TRUE(third.wait_for_notify("READY=1"));
    terminate_cleanly(third);
    EXPECT_EQ(third.lines(), whole_run({"p1.so"}));
}

// Only the daemon's own user can keep a daemon out: another user who locks
// the plug-in directory, and tries the lock file, in every way a process
// can, stops nothing (as root only: it needs another user).
TEST(SecondDaemon, NoOtherUserCanKeepItOut)
{
    if (!as_root())
        GTEST_SKIP() << "needs root, to run as another user";
    if (std::string why = unreachable_reason(other_user(), PLUGIN_ROOT); !why.empty())
        GTEST_SKIP() << why;
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    {
        Daemon once; // the lock file is there from now on
        ASSERT_TRUE(once.wait_for_notify("READY=1"));
        terminate_cleanly(once);
    }
    int opened = 0;
    pid_t locker = hold_locks({TEST_PLUGIN_DIR, TEST_LOCK_FILE}, other_user(), &opened);
    EXPECT_EQ(opened, 1) << "another user could open the lock file";
    Daemon d;
    EXPECT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    end_lease(locker);
    EXPECT_EQ(d.lines(), whole_run({"p1.so"}));
}

// A process a plug-in forked without exec (a helper left behind) holds
// nothing that keeps the next daemon out.
TEST(SecondDaemon, AProcessAPluginForkedDoesNotKeepTheNextOneOut)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    const std::string pid_file = PLUGIN_ROOT + "/left-pid";
    pid_t left = 0;
    {
        Daemon first(
            {recorder_config({"p1.so=setsid-child-in-init"}), "DURUDUR_TEST_MARKER=" + pid_file});
        ASSERT_TRUE(first.wait_for_notify("READY=1"));
        terminate_cleanly(first);
        left = static_cast<pid_t>(std::atoi(file_contents(pid_file).c_str()));
    }
    ASSERT_GT(left, 0);
    EXPECT_EQ(kill(left, 0), 0) << "the forked process is gone: nothing is shown";
    Daemon next;
    EXPECT_TRUE(next.wait_for_notify("READY=1"));
    terminate_cleanly(next);
    kill(left, SIGKILL);
    EXPECT_EQ(next.lines(), whole_run({"p1.so"}));
}

// A stop during the readiness wait names the plug-in it waited for then,
// not one that was already ready.
TEST(Readiness, AStopNamesThePluginWaitedForNotOneAlreadyReady)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=wait-usr1", order[1] + "=never"})});
    ASSERT_TRUE(d.wait_for_notify(waiting_status(order[0])));
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify(waiting_status(order[1])));
    d.signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));
    EXPECT_NE(std::find(d.lines().begin(), d.lines().end(), stopped_waiting_line(order[1])),
              d.lines().end());
    EXPECT_EQ(std::find(d.lines().begin(), d.lines().end(), stopped_waiting_line(order[0])),
              d.lines().end());
}
