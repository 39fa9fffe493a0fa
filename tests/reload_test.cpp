// SIGHUP: reload passes while running, the reload held back during start-up,
// and SIGHUP once termination was requested.
#include "harness.h"

#include <csignal>

namespace {

lines start_up(const lines &order, const lines &before_ready = {})
{
    lines out = records(order, "create");
    out += records(order, "init");
    out += before_ready;
    out += records(order, "is_ready 1");
    out += records(order, "start");
    return out;
}

lines shutdown(const lines &order)
{
    lines out = {SIGTERM_LINE};
    out += shutdown_records(order);
    return out;
}

TEST(Reload, EverySighupWhileRunningGivesOnePassInListOrder)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    // The middle plug-in has no reload callback and is passed over.
    Daemon d({recorder_config({order[1] + "=no-reload"})});
    ASSERT_TRUE(d.wait_for_line(order[2] + ": start"));
    for (int pass = 1; pass <= 2; pass++) {
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[2] + ": reload", pass));
    }
    terminate_cleanly(d);

    lines pass = {SIGHUP_LINE, order[0] + ": reload", order[2] + ": reload"};
    lines expected = start_up(order);
    expected += pass;
    expected += pass;
    expected += shutdown(order);
    EXPECT_EQ(d.lines(), expected);
}

TEST(Reload, WithoutPluginsLogsAndRunsAnEmptyPass)
{
    PluginDir dir;
    Daemon d;
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    terminate_cleanly(d);
    EXPECT_EQ(d.lines(), (lines{SIGHUP_LINE, SIGTERM_LINE}));
}

TEST(Reload, SighupsDuringTheReadinessWaitGiveOnePassAfterStart)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=wait-usr1"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0"));
    // Each SIGHUP wakes the wait (the waited-for plug-in is polled again)
    // before the next is sent.
    for (int n = 2; n <= 4; n++) {
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0", n));
    }
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_line(order[1] + ": reload"));
    d.settle(200);
    terminate_cleanly(d);

    lines expected = start_up(order, {order[0] + ": is_ready 0", order[0] + ": usr1"});
    expected += {SIGHUP_LINE, order[0] + ": reload", order[1] + ": reload"};
    expected += shutdown(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
}

TEST(Reload, SighupDuringTheWaitThenSigtermGivesNoPass)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[0] + "=never"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": is_ready 0", 2));
    terminate_cleanly(d);

    lines expected = records(order, "create");
    expected += records(order, "init");
    expected.push_back(order[0] + ": is_ready 0");
    expected += shutdown(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(d.notifications(), lines{});
}

TEST(Reload, SighupDispatchedAfterSigtermIsIgnored)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=slow-reload"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload"));
    // Both arrive while the main thread sleeps in reload; the next iteration
    // dispatches SIGTERM's source first (it was added first), then SIGHUP's.
    d.signal(SIGTERM);
    d.signal(SIGHUP);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));

    lines expected = start_up(order);
    expected += {SIGHUP_LINE, order[0] + ": reload", order[0] + ": reload done"};
    expected += shutdown(order);
    EXPECT_EQ(d.lines(), expected);
}

} // namespace
