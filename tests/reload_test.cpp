// SPDX-License-Identifier: MIT
// SIGHUP: reload passes while running, bursts of SIGHUPs, the reload held
// back during start-up (from the first instruction on), and SIGHUP once
// termination was requested.
#include "harness.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fstream>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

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
    lines timeline = start_up_timeline(order);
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

    lines expected = created_and_initialized(order);
    expected += {order[0] + ": is_ready 0", order[0] + ": sighup", order[0] + ": is_ready 0"};
    expected.push_back(SIGTERM_LINE);
    expected.push_back(stopped_waiting_line(order[0]));
    expected += shutdown_records(order);
    EXPECT_EQ(without_repeated_polls(d.lines()), expected);
    EXPECT_EQ(d.notifications(), (lines{waiting_status(order[0]), STOPPING}));
}

// Both signals arrive while the main thread is held in reload. GLib's
// worker thread marks their sources ready one at a time, so the released
// main thread may come round between the two: most often both are ready
// and SIGTERM's source, added first, is dispatched first; then SIGHUP's
// is ignored. When SIGHUP's comes first it is noticed, but its pass never
// runs. Either way no pass follows SIGTERM; the run is repeated until the
// first order has been seen.
TEST(Reload, SighupDispatchedAfterSigtermIsIgnored)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    lines expected = start_up_records(order);
    expected += {SIGHUP_LINE, order[0] + ": reload", order[0] + ": reload held",
                 order[0] + ": reload released"};
    lines sighup_first = expected;
    sighup_first.push_back(SIGHUP_LINE);
    expected += after_sigterm(order);
    sighup_first += after_sigterm(order);
    bool seen = false;
    for (int run = 0; run < 20 && !seen && !HasFailure(); run++) {
        Daemon d({recorder_config({order[0] + "=hold-reload"})});
        ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
        d.signal(SIGTERM);
        d.signal(SIGHUP);
        d.release();
        int status = -1;
        ASSERT_TRUE(d.wait_for_exit(&status));
        EXPECT_TRUE(ExitedCleanly(status));
        seen = d.lines() == expected;
        if (!seen) {
            EXPECT_EQ(d.lines(), sighup_first);
        }
    }
    EXPECT_TRUE(seen) << "SIGTERM's source never came first in 20 runs";
}

// ---- durudur-reload, the unit's ExecReload= ----

// The command, run for the daemon d; its standard error is kept.
GSubprocess *start_reload_command(const Daemon &d)
{
    return g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_PIPE, nullptr, RELOAD_EXE,
                            std::to_string(d.pid()).c_str(), nullptr);
}

// How the command ended: its exit status and what it wrote to standard
// error.
struct command_end {
    int status;
    std::string err;
    bool operator==(const command_end &o) const
    {
        return status == o.status && err == o.err;
    }
};

std::ostream &operator<<(std::ostream &out, const command_end &e)
{
    return out << "exit " << e.status << ", \"" << e.err << "\"";
}

// Runs the command with one argument to its end.
command_end run_reload_command(const char *arg)
{
    g_autoptr(GSubprocess) command =
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_PIPE, nullptr, RELOAD_EXE, arg, nullptr);
    g_autoptr(GBytes) err = nullptr;
    if (command == nullptr ||
        !g_subprocess_communicate(command, nullptr, nullptr, nullptr, &err, nullptr))
        return {-1, "(not run)"};
    gsize size = 0;
    const auto *text = static_cast<const char *>(g_bytes_get_data(err, &size));
    return {g_subprocess_get_exit_status(command), std::string(text, size)};
}

// It asks for a pass through the daemon's runtime directory and ends only
// once that pass has returned from every plug-in; the daemon says no
// RELOADING=1 for that pass (the service manager is reloading through the
// command already), only READY=1 after it.
TEST(ReloadCommand, EndsOnceThePassItAskedForHasEnded)
{
    PluginDir dir;
    lines order = recorders(dir, 2);
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    Daemon d({recorder_config({order[0] + "=hold-reload"})});
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    g_autoptr(GSubprocess) command = start_reload_command(d);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
    const std::string claimed =
        runtime_dir + "/reload-claimed." + g_subprocess_get_identifier(command);
    EXPECT_TRUE(g_file_test(claimed.c_str(), G_FILE_TEST_EXISTS));
    // Held in the first plug-in's reload: the command still waits.
    EXPECT_EQ(waitpid(std::stoi(g_subprocess_get_identifier(command)), nullptr, WNOHANG), 0);
    d.release();
    ASSERT_TRUE(g_subprocess_wait(command, nullptr, nullptr));
    EXPECT_TRUE(g_subprocess_get_if_exited(command));
    EXPECT_EQ(g_subprocess_get_exit_status(command), 0);
    EXPECT_FALSE(g_file_test(claimed.c_str(), G_FILE_TEST_EXISTS));
    ASSERT_TRUE(d.wait_for_line(order[1] + ": reload"));
    terminate_cleanly(d);
    EXPECT_EQ(d.notifications(), (lines{"READY=1", running_status(2), "READY=1", STOPPING}));
}

// A daemon that ends before the pass does: the command fails, saying so,
// and takes its request away.
TEST(ReloadCommand, FailsWhenTheDaemonEndsFirst)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    Daemon d({recorder_config({order[0] + "=hold-reload"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    g_autoptr(GSubprocess) command = start_reload_command(d);
    ASSERT_NE(command, nullptr);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
    d.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(g_subprocess_wait(command, nullptr, nullptr));
    EXPECT_TRUE(g_subprocess_get_if_exited(command));
    EXPECT_EQ(g_subprocess_get_exit_status(command), 1);
    g_autoptr(GBytes) err = nullptr;
    g_subprocess_communicate(command, nullptr, nullptr, nullptr, &err, nullptr);
    gsize size = 0;
    const auto *text = static_cast<const char *>(g_bytes_get_data(err, &size));
    EXPECT_EQ(std::string(text, size),
              "durudur-reload: the daemon ended before its reload pass did\n");
    // (The daemon, killed outright, leaves its running view.)
    g_autoptr(GDir) left = g_dir_open(runtime_dir.c_str(), 0, nullptr);
    ASSERT_NE(left, nullptr);
    while (const gchar *name = g_dir_read_name(left))
        EXPECT_FALSE(g_str_has_prefix(name, "reload-")) << name << " is left";
}

// What the command takes for a pid: a positive number and nothing else
// (0 would signal its own process group, -1 every process it may).
TEST(ReloadCommand, TakesOnlyAProcessId)
{
    for (const char *arg : {"0", "-1", "", "12x", " 12", "+12", "012", "99999999999"}) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(
            run_reload_command(arg),
            (command_end{2, "usage: durudur-reload PID (ExecReload=durudur-reload $MAINPID)\n"}));
    }
}

// A SIGHUP it may not send (another user's process) fails the command and
// leaves no request behind for a later pass to answer.
TEST(ReloadCommand, ASignalItCannotSendLeavesNoRequest)
{
    if (as_root())
        GTEST_SKIP() << "root may signal any process";
    PluginDir dir;
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    EXPECT_EQ(run_reload_command("1"),
              (command_end{1, std::string("durudur-reload: cannot send SIGHUP to 1: ") +
                                  g_strerror(EPERM) + "\n"}));
    g_autoptr(GDir) left = g_dir_open(runtime_dir.c_str(), 0, nullptr);
    ASSERT_NE(left, nullptr);
    while (const gchar *name = g_dir_read_name(left))
        ADD_FAILURE() << name << " is left";
}

// A pass claims only the requests the command makes, named by a pid;
// whatever else is in the runtime directory stays as it is.
TEST(ReloadCommand, APassClaimsOnlyRequestsNamedByAPid)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    const std::string runtime_dir = PLUGIN_ROOT + "/run";
    ASSERT_EQ(g_mkdir(runtime_dir.c_str(), 0755), 0);
    const lines others = {"reload-request.", "reload-request.12x", "reload-request.abc",
                          "reload-request"};
    for (const auto &name : others)
        ASSERT_TRUE(g_file_set_contents((runtime_dir + "/" + name).c_str(), "", 0, nullptr));
    Daemon d;
    ASSERT_TRUE(d.wait_for_line(order[0] + ": start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload"));
    terminate_cleanly(d);
    // A pass that claimed none said RELOADING=1 itself.
    const lines told = d.notifications();
    EXPECT_EQ(std::count_if(
                  told.begin(), told.end(),
                  [](const std::string &n) { return g_str_has_prefix(n.c_str(), "RELOADING=1"); }),
              1);
    for (const auto &name : others)
        EXPECT_TRUE(g_file_test((runtime_dir + "/" + name).c_str(), G_FILE_TEST_EXISTS)) << name;
}

// ---- SIGHUP bursts ----

// A burst sent while a pass is held inside its first reload: however many
// signals, GLib has one SIGHUP pending when the pass ends, so exactly one more
// pass follows.
TEST(SighupBurst, DuringAPassGivesOneMorePass)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    Daemon d({recorder_config({order[0] + "=hold-reload"})});
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held"));
    for (int i = 0; i < 10; i++)
        d.signal(SIGHUP);
    d.release();
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload held", 2));
    d.release();
    ASSERT_TRUE(d.wait_for_line(order.back() + ": reload", 2));
    terminate_cleanly(d);

    lines one_pass = {SIGHUP_LINE, order[0] + ": reload", order[0] + ": reload held",
                      order[0] + ": reload released"};
    one_pass += {order[1] + ": reload", order[2] + ": reload"};
    lines expected = start_up_records(order);
    expected += one_pass;
    expected += one_pass;
    expected += after_sigterm(order);
    EXPECT_EQ(d.lines(), expected);
}

// A burst while running: the kernel and GLib merge SIGHUPs that arrive while
// one is pending, so fewer may be dispatched than sent, but every dispatch
// gives one whole pass in list order and passes never overlap. A SIGUSR1 sent
// after the burst marks its end: every SIGHUP of the burst has been
// dispatched by the end of the iteration that records "usr1" (maybe after
// it), so by a second "usr1", from a later iteration, every dispatch has
// logged its line; each pass then still comes, from a source of its own.
TEST(SighupBurst, WhileRunningEveryDispatchGivesOneWholePass)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    Daemon d({recorder_config({order[0] + "=mark-usr1"})});
    ASSERT_TRUE(d.wait_for_line(order.back() + ": start"));
    // One SIGHUP and its pass, then a burst that may land in the next pass.
    const int sent = 11;
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": reload"));
    for (int i = 1; i < sent; i++)
        d.signal(SIGHUP);
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": usr1"));
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_line(order[0] + ": usr1", 2));
    const auto dispatched = std::count(d.lines().begin(), d.lines().end(), SIGHUP_LINE);
    ASSERT_TRUE(d.wait_for_line(order.back() + ": reload", static_cast<int>(dispatched)));
    terminate_cleanly(d);
    std::printf("%d SIGHUPs sent, %ld dispatched\n", sent, static_cast<long>(dispatched));
    EXPECT_GE(dispatched, 2);
    EXPECT_LE(dispatched, sent);

    const lines &out = d.lines();
    auto first = std::find(out.begin(), out.end(), order.back() + ": start") + 1;
    auto last = std::find(out.begin(), out.end(), SIGTERM_LINE);
    lines passes, expected;
    long announced = 0, started = 0;
    for (auto line = first; line != last; ++line) {
        if (*line == SIGHUP_LINE) {
            announced++;
            continue;
        }
        if (*line == order[0] + ": usr1")
            continue;
        if (*line == order[0] + ": reload") {
            EXPECT_LE(++started, announced) << "a pass began before its SIGHUP was logged";
        }
        passes.push_back(*line);
    }
    for (long i = 0; i < dispatched; i++)
        expected += records(order, "reload");
    EXPECT_EQ(passes, expected);
}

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
    expected += after_the_scan(order);
    expected.push_back(SIGHUP_LINE);
    expected += records(order, "reload");
    expected.push_back(SIGTERM_LINE);
    expected += shutdown_records(order);
    EXPECT_EQ(d.lines(), expected);
}

// SIGHUP is caught, not blocked, before any library's constructor runs: a
// preloaded library's constructor finds it so.
TEST(AwkwardSignals, SighupIsCaughtBeforeAnyLibraryConstructor)
{
#ifdef DURUDUR_SANITIZE
    GTEST_SKIP() << "AddressSanitizer must be the first library loaded";
#endif
    PluginDir dir;
    std::string probe = PLUGIN_ROOT + "/probe";
    Daemon d({std::string("LD_PRELOAD=") + SIGHUP_PROBE_SO, "SIGHUP_PROBE=" + probe});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    EXPECT_EQ(file_contents(probe), "caught");
}

// Whether the main thread of pid blocks in one of these system calls now.
bool blocked_in(pid_t pid, std::initializer_list<long> numbers)
{
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall_file >> number;
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Whether a SIGHUP waits to be taken by the main thread of pid.
bool sighup_pending(pid_t pid)
{
    std::string id = std::to_string(pid);
    std::ifstream status("/proc/" + id + "/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGHUP - 1))) != 0;
    return false;
}

// A SIGHUP during the scan, before GLib's handler is in place, is recorded
// by a handler that restarts what it interrupts: a plug-in's open() and
// read() in create_plugin go on, and the reload comes once start-up is
// done.
TEST(AwkwardSignals, AnEarlySighupInterruptsNoSystemCall)
{
    PluginDir dir;
    lines order = recorders(dir, 1);
    Daemon d({recorder_config({order[0] + "=read-in-create"})});
    ASSERT_TRUE(d.wait_for_line(order[0] + ": create reading"));
    // Blocked in the read() of the harness's FIFO, which waits for a byte.
    gint64 deadline = g_get_monotonic_time() + gint64{wait_timeout_ms()} * 1000;
    while (!blocked_in(d.pid(), {SYS_read}) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    // To the main thread itself, whose read() it interrupts; the byte
    // comes only once the signal has been taken (none is pending), or the
    // read would find it first and never see the signal.
    ASSERT_EQ(syscall(SYS_tgkill, d.pid(), d.pid(), SIGHUP), 0);
    while (sighup_pending(d.pid()) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    d.release();
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    terminate_cleanly(d);
    const lines &got = d.lines();
    auto reading = std::find(got.begin(), got.end(), order[0] + ": create reading");
    ASSERT_NE(reading, got.end());
    ASSERT_NE(reading + 1, got.end());
    EXPECT_EQ(reading[1], order[0] + ": create read 1 byte");
}

// Programs that plug-in code starts during the scan, from wherever it runs,
// start with no signal blocked, as the service manager starts the daemon.
TEST(AwkwardSignals, ProgramsPluginsStartDuringTheScanBlockNoSignal)
{
    PluginDir dir;
    dir.copy(SPAWNER_SO, "spawner.so");
    std::string out = outside_dir("spawned", 0755);
    Daemon d({"DURUDUR_TEST_SPAWN_DIR=" + out});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    terminate_cleanly(d);
    for (const char *place : {"constructor", "create_plugin", "thread"})
        EXPECT_EQ(file_contents(out + "/" + place), "SigBlk:\t0000000000000000\n") << place;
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

} // namespace
