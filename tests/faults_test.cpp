// SPDX-License-Identifier: MIT
// Promises that hold under faults: no log line lost to a SIGKILL, reload
// passes that never overlap under SIGHUP bursts, and no wakeup while idle.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// ---- no lost log line ----

struct output_case {
    const char *name;
    bool to_file;
};

class KilledRightAfterLogging : public testing::TestWithParam<output_case> {};

TEST_P(KilledRightAfterLogging, LosesNoLine)
{
    PluginDir dir;
    dir.write("text.so", "not a shared object\n");
    dir.copy(RECORDER_SO, "p1.so");
    std::string file = std::string(TEST_PLUGIN_DIR) + ".out";
    DaemonOutput out = GetParam().to_file ? file_output(file) : DaemonOutput{};

    // The load failure is logged during the scan, the plug-in's own warning
    // in init; SIGKILL follows straight away.
    Daemon d({recorder_config({"p1.so=kill-in-init"})}, DAEMON_EXE, out);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    std::string path = PluginDir::path("text.so");
    lines scan = {load_failed_line(path), "p1.so: create"};
    if (dir.order().front() == "p1.so")
        std::reverse(scan.begin(), scan.end());
    lines expected = scan;
    expected += {"p1.so: init", "p1.so: last words before SIGKILL"};
    EXPECT_EQ(d.lines(), expected);
    g_unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Output, KilledRightAfterLogging,
                         testing::Values(output_case{"Pipe", false}, output_case{"File", true}),
                         case_name());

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
// dispatched by the iteration that records "usr1".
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

// ---- no busy wait, no idle wakeups ----

// Context switches and CPU time of all threads of a process, from /proc.
struct activity {
    long threads = 0;
    long context_switches = 0;
    long cpu_ticks = 0;
};

long status_field(const std::string &status, const std::string &field)
{
    size_t at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

activity activity_of(pid_t pid)
{
    activity a;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    GDir *dir = g_dir_open(tasks.c_str(), 0, nullptr);
    EXPECT_NE(dir, nullptr) << tasks;
    if (dir == nullptr)
        return a;
    for (const gchar *tid; (tid = g_dir_read_name(dir)) != nullptr;) {
        std::stringstream status, stat;
        status << std::ifstream(tasks + "/" + tid + "/status").rdbuf();
        stat << std::ifstream(tasks + "/" + tid + "/stat").rdbuf();
        a.threads++;
        a.context_switches += status_field(status.str(), "voluntary_ctxt_switches") +
                              status_field(status.str(), "nonvoluntary_ctxt_switches");
        // utime and stime are fields 14 and 15; the command name before
        // them is in parentheses and may hold spaces.
        std::string fields = stat.str().substr(stat.str().rfind(')') + 2);
        long utime = 0, stime = 0;
        std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                    &stime);
        a.cpu_ticks += utime + stime;
    }
    g_dir_close(dir);
    return a;
}

struct idle_case {
    const char *name;
    bool waiting; // never-ready plug-in: idle in the readiness wait
};

class Idle : public testing::TestWithParam<idle_case> {};

TEST_P(Idle, MakesNoWakeupAndUsesNoCpu)
{
    PluginDir dir;
    lines order = recorders(dir, 3);
    Daemon d({recorder_config({GetParam().waiting ? order[0] + "=never" : ""})});
    ASSERT_TRUE(GetParam().waiting ? d.wait_for_notify(waiting_status(order[0]))
                                   : d.wait_for_notify(running_status(3)));
    d.settle(200); // let start-up settle

    const int seconds = 3;
    activity before = activity_of(d.pid());
    d.settle(seconds * 1000);
    activity after = activity_of(d.pid());
    long switches = after.context_switches - before.context_switches;
    long ticks = after.cpu_ticks - before.cpu_ticks;
    std::printf("idle %s for %d s: %ld threads, %ld context switches, %ld CPU ticks\n",
                GetParam().name, seconds, after.threads, switches, ticks);
    EXPECT_EQ(switches, 0) << "the daemon woke up while idle";
    EXPECT_EQ(ticks, 0);
    if (GetParam().waiting) {
        EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), order[0] + ": is_ready 0"), 1);
    }
    terminate_cleanly(d);
}

INSTANTIATE_TEST_SUITE_P(Daemon, Idle,
                         testing::Values(idle_case{"WaitingForReadiness", true},
                                         idle_case{"Running", false}),
                         case_name());

} // namespace
