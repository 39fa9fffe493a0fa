// SPDX-License-Identifier: MIT
// SIGHUP: reload passes while running, the reload held back during start-up,
// and SIGHUP once termination was requested.
#include "harness.h"

#include <glib.h>

#include <csignal>

namespace {

TEST(Reload, EverySighupWhileRunningGivesOnePassInListOrder)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    // The middle plug-in has no reload callback and is passed over.
    Daemon d({recorder_config({order[1] + "=no-reload"})});
    ASSERT_TRUE(d.wait_for_line(order[2] + ": start"));
    std::vector<long long> sent;
    for (int pass = 1; pass <= 2; pass++) {
        sent.push_back(g_get_monotonic_time());
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[2] + ": reload", pass));
    }
    terminate_cleanly(d);

    lines pass = {SIGHUP_LINE, order[0] + ": reload", order[2] + ": reload"};
    lines expected = start_up_records(order);
    expected += pass;
    expected += pass;
    expected += after_sigterm(order);
    EXPECT_EQ(d.lines(), expected);

    // The service manager hears of each pass before its first reload and
    // after its last, with the time the pass began.
    lines notified_pass = {RELOADING, order[0] + ": reload", order[2] + ": reload", "READY=1"};
    lines timeline = start_up_records(order);
    timeline.insert(timeline.end() - 3, "READY=1");
    timeline.push_back(running_status(3));
    timeline += notified_pass;
    timeline += notified_pass;
    timeline.push_back(STOPPING);
    timeline += shutdown_records(order);
    EXPECT_EQ(d.timeline(), timeline);
    std::vector<long long> began = d.reload_times();
    ASSERT_EQ(began.size(), 2u);
    EXPECT_GE(began[0], sent[0]);
    EXPECT_LT(began[0], sent[1]);
    EXPECT_GE(began[1], sent[1]);
}

TEST(Reload, WithoutPluginsLogsAndRunsAnEmptyPass)
{
    PluginDir dir;
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_notify(RELOADING));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), (lines{SIGHUP_LINE, SIGTERM_LINE}));
    EXPECT_EQ(d.notifications(),
              (lines{"READY=1", running_status(0), RELOADING, "READY=1", STOPPING}));
}

TEST(Reload, SighupsDuringTheReadinessWaitGiveOnePassAfterStart)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=wait-usr1,sighup-source"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0"));
    // The plug-in's own SIGHUP source shows when GLib has taken each SIGHUP
    // in: it marks every source of the signal, the daemon's too, before it
    // takes in the next signal. A poll of the waited-for plug-in alone would
    // not do: the signal's interruption of the wait polls it again before
    // the daemon's source has been dispatched, and the SIGUSR1 sent next
    // could then end the wait first.
    for (int n = 1; n <= 3; n++) {
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[0] + ": sighup", n));
    }
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_line(order[1] + ": reload"));
    d.settle(200);
    terminate_cleanly(d);

    // Each SIGHUP wakes the wait, which polls the waited-for plug-in again.
    lines waiting = {order[0] + ": is_ready 0"};
    for (int n = 1; n <= 3; n++)
        waiting += {order[0] + ": sighup", order[0] + ": is_ready 0"};
    waiting.push_back(order[0] + ": usr1");
    lines expected = start_up_records(order, waiting);
    expected += {SIGHUP_LINE, order[0] + ": reload", order[1] + ": reload"};
    expected += after_sigterm(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(d.notifications(), (lines{waiting_status(order[0]), "READY=1", running_status(2),
                                        RELOADING, "READY=1", STOPPING}));
}

TEST(Reload, SighupDuringTheWaitThenSigtermGivesNoPass)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=never,sighup-source"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": sighup"));
    terminate_cleanly(d);

    lines expected = records(order, "create");
    expected += records(order, "init");
    expected += {order[0] + ": is_ready 0", order[0] + ": sighup", order[0] + ": is_ready 0"};
    expected.push_back(SIGTERM_LINE);
    expected.push_back(stopped_waiting_line(order[0]));
    expected += shutdown_records(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(d.notifications(), (lines{waiting_status(order[0]), STOPPING}));
}

TEST(Reload, SighupDispatchedAfterSigtermIsIgnored)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=hold-reload"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
    // Both arrive while the main thread is held in reload; the next
    // iteration dispatches SIGTERM's source first (it was added first), then
    // SIGHUP's.
    d.signal(SIGTERM);
    d.signal(SIGHUP);
    d.release();
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));

    lines expected = start_up_records(order);
    expected += {SIGHUP_LINE, order[0] + ": reload", order[0] + ": reload held",
                 order[0] + ": reload released"};
    expected += after_sigterm(order);
    EXPECT_EQ(d.lines(), expected);
}

} // namespace
