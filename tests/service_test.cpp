// SPDX-License-Identifier: MIT
// The daemon and its service manager: the watchdog's keep-alive pings, a
// notification receiver that stops reading, what the status says, and no
// wake-up while idle.
#include "harness.h"
#include "waits.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// ---- the service manager's watchdog ----

// Long enough that a ping at the whole interval cannot pass for one at half
// on a loaded machine.
constexpr long long WATCHDOG_INTERVAL_USEC = 400000;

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
    d.settle(250); // more than half an interval of waiting: no ping yet
    d.signal(SIGUSR1);
    ASSERT_TRUE(d.wait_for_notify(running_status(1)));
    if (GetParam().pings) {
        ASSERT_TRUE(d.wait_for_notify("WATCHDOG=1", 5));
    } else {
        d.settle(500); // more than the interval asked for
    }
    terminate_cleanly(d);

    lines notified = d.notifications();
    lines up_to_running(notified.begin(),
                        std::find(notified.begin(), notified.end(), running_status(1)));
    EXPECT_EQ(up_to_running, (lines{waiting_status(order[0]), "READY=1"}));
    long pings = std::count(notified.begin(), notified.end(), "WATCHDOG=1");
    if (!GetParam().pings) {
        EXPECT_EQ(pings, 0);
        return;
    }
    EXPECT_GE(pings, 5);
    // At half the interval asked for: the median gap between pings, by the
    // kernel's clock, lies well below the whole interval (a late timer
    // only lengthens a gap, and the median of four is not moved by one).
    std::vector<long long> at = d.arrival_times("WATCHDOG=1");
    std::vector<long long> gaps;
    for (size_t i = 1; i < at.size(); i++)
        gaps.push_back(at[i] - at[i - 1]);
    ASSERT_GE(gaps.size(), 4u);
    std::sort(gaps.begin(), gaps.end());
    long long median = gaps[gaps.size() / 2];
    EXPECT_GE(median, WATCHDOG_INTERVAL_USEC / 2 - 20000);
    EXPECT_LT(median, WATCHDOG_INTERVAL_USEC * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, Watchdog,
                         testing::Values(watchdog_case{"Asked", {"WATCHDOG_USEC=400000"}, true},
                                         watchdog_case{"AskedOfAnotherProcess",
                                                       {"WATCHDOG_USEC=400000", "WATCHDOG_PID=1"},
                                                       false},
                                         watchdog_case{"Malformed", {"WATCHDOG_USEC=soon"}, false}),
                         case_name());

// ---- a notification receiver that stops reading ----

// A bound datagram socket that reads only when told to.
class Receiver {
  public:
    Receiver()
    {
        gchar *dir = g_dir_make_tmp("durudur-deaf-XXXXXX", nullptr);
        dir_ = dir != nullptr ? dir : "";
        g_free(dir);
        path_ = dir_ + "/notify";
        bind_anew();
    }
    ~Receiver()
    {
        close(fd_);
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    // Closes the socket and binds a new one at the same path, as a service
    // manager that restarted would.
    void bind_anew()
    {
        if (fd_ >= 0)
            close(fd_);
        g_unlink(path_.c_str());
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        g_strlcpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << g_strerror(errno);
    }
    // Fills its queue with datagrams of another sender, so that whatever
    // the daemon sends next finds no room.
    void fill()
    {
        int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        g_strlcpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path);
        while (sendto(other, "FILLER=1", 8, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr) >
               0) {
        }
        EXPECT_EQ(errno, EAGAIN);
        close(other);
    }
    // Reads, waiting for each datagram, until `message` has come `count`
    // times; gives what came, the filler left out.
    std::vector<std::string> read_until(const std::string &message, int count = 1)
    {
        std::vector<std::string> got;
        char buffer[4096];
        pollfd readable = {fd_, POLLIN, 0};
        gint64 deadline = g_get_monotonic_time() + gint64{wait_timeout_ms()} * 1000;
        while (count > 0 && g_get_monotonic_time() < deadline &&
               poll(&readable, 1, wait_timeout_ms()) == 1) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            std::string m(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (m == message)
                count--;
            if (m != "FILLER=1")
                got.push_back(normalized(m));
        }
        EXPECT_EQ(count, 0) << message << " did not come";
        return got;
    }
    // Whether a datagram waits in its queue.
    bool has_queued() const
    {
        char buffer[4096];
        return recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) > 0;
    }

  private:
    std::string dir_, path_;
    int fd_ = -1;
};

// User and system CPU time of a process so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// Each SIGHUP makes two notifications (RELOADING=1, READY=1); a receiver's
// queue holds ten. It reads until the daemon runs, then no more. With its
// queue full the daemon goes on: every SIGHUP is still
// handled, it spends no CPU time waiting for room, and SIGTERM stops it.
TEST(Blocking, AReceiverThatStopsReadingHoldsNothingUp)
{
    PluginDir dir;
    Receiver deaf;
    Daemon d({"NOTIFY_SOCKET=" + deaf.path()});
    deaf.read_until("READY=1");
    const int sighups = 8;
    for (int i = 1; i <= sighups; i++) {
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE, i));
    }
    EXPECT_TRUE(deaf.has_queued()) << "the daemon did notify";
    long before = cpu_ticks(d.pid());
    d.settle(500);
    EXPECT_LT(cpu_ticks(d.pid()) - before, 10) << "CPU time while waiting for the receiver";
    terminate_cleanly(d);
    EXPECT_EQ(d.lines().size(), static_cast<size_t>(sighups + 1));
}

// The daemon's resident memory, in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// A receiver that is full from before the start, while the daemon starts
// (pinging every millisecond) and runs 10,000 reload passes, then reads
// again: it learns every state in order, READY=1 of the start-up first,
// then the last reload, begun and ended (those it never heard begin gave
// way), and no status older than the last. Meanwhile the daemon's memory
// stays as it was.
TEST(Blocking, AReceiverThatCatchesUpLearnsEveryState)
{
    // A plug-in that does not notify on its own (the recorder does).
    PluginDir dir;
    dir.copy(EMPTY_SO, "empty.so");
    Receiver stalled;
    stalled.fill();
    Daemon d({"NOTIFY_SOCKET=" + stalled.path(), "WATCHDOG_USEC=2000"});
    ASSERT_TRUE(d.wait_for_line("empty: create"));
    // The notice comes once start-up is complete; each is a pass of its own.
    // Under valgrind or AddressSanitizer freed blocks are held back (a free
    // list, a quarantine), so the process grows whatever it keeps: there
    // the passes are fewer and the memory is not judged.
    bool held_back = g_getenv("DURUDUR_TEST_WRAPPER") != nullptr;
#ifdef DURUDUR_SANITIZE
    held_back = true;
#endif
    const int reloads = held_back ? 200 : 10000, settled = 100;
    long rss_settled = 0;
    for (int i = 1; i <= reloads; i++) {
        d.signal(SIGHUP);
        ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE, i));
        if (i == settled)
            rss_settled = rss_kib(d.pid());
    }
    if (!held_back) {
        EXPECT_LT(rss_kib(d.pid()) - rss_settled, 256)
            << "KiB more after " << reloads << " reloads";
    }
    // The SIGHUP line comes before its pass, so the last pass or two may
    // still be under way when the receiver reads again: what it learns is
    // READY=1, then a few reloads each begun and ended (at most one waits
    // at a time), in order, then the stop.
    lines got = stalled.read_until("READY=1", 2);
    terminate_cleanly(d);
    got += stalled.read_until(STOPPING);
    lines state, statuses;
    for (const auto &m : got) {
        if (m.rfind("STATUS=", 0) == 0)
            statuses.push_back(m);
        else if (m != "WATCHDOG=1")
            state.push_back(m);
    }
    ASSERT_GE(state.size(), 4u);
    EXPECT_EQ(state.front(), "READY=1");
    EXPECT_EQ(state.back(), STOPPING);
    lines reloads_told(state.begin() + 1, state.end() - 1);
    EXPECT_LE(reloads_told.size(), 6u) << "more than three reloads waited";
    for (size_t i = 0; i + 1 < reloads_told.size(); i += 2)
        EXPECT_EQ(lines(reloads_told.begin() + static_cast<long>(i),
                        reloads_told.begin() + static_cast<long>(i) + 2),
                  (lines{RELOADING, "READY=1"}));
    EXPECT_EQ(reloads_told.size() % 2, 0u);
    EXPECT_EQ(statuses, lines{running_status(1)});
}

// A receiver that is full when the stop begins reads again only once the
// daemon, its stop done, waits for room for what is left: it still learns
// of the stop.
TEST(Blocking, AReceiverFullAtTheEndStillLearnsOfTheStop)
{
    PluginDir dir;
    dir.copy(EMPTY_SO, "empty.so");
    Receiver slow;
    Daemon d({"NOTIFY_SOCKET=" + slow.path()});
    slow.read_until(running_status(1));
    slow.fill();
    d.signal(SIGTERM);
    // Past the SIGTERM line the main loop polls no more: the next poll()
    // is the wait for the receiver.
    ASSERT_TRUE(d.wait_for_line(SIGTERM_LINE));
    gint64 deadline = g_get_monotonic_time() + gint64{wait_timeout_ms()} * 1000;
    while (!waits_in_poll("/proc/" + std::to_string(d.pid())) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    EXPECT_EQ(slow.read_until(STOPPING), lines{STOPPING});
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));
}

// An abstract name has no owner: once its receiver is gone, whoever binds
// it next must hear nothing, not the reload and not the stop.
TEST(Blocking, AnAbstractNameBoundAnewHearsNothing)
{
    PluginDir dir;
    dir.copy(EMPTY_SO, "empty.so");
    std::string name = "durudur-test-" + std::to_string(getpid());
    auto bind_abstract = [&] {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, name.data(), name.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), length), 0) << g_strerror(errno);
        return fd;
    };
    int first = bind_abstract();
    Daemon d({"NOTIFY_SOCKET=@" + name});
    char buffer[4096];
    std::string message;
    while (message != running_status(1)) {
        ssize_t n = recv(first, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        message.assign(buffer, static_cast<size_t>(n));
    }
    close(first);
    int second = bind_abstract();
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    terminate_cleanly(d);
    EXPECT_LT(recv(second, buffer, sizeof buffer, MSG_DONTWAIT), 0) << "the new receiver heard";
    close(second);
}

// A receiver that binds a new socket at the same path after READY=1 (a
// restarted service manager) hears the reload and the stop.
TEST(Blocking, AReceiverThatBindsAnewHearsWhatFollows)
{
    PluginDir dir;
    dir.copy(EMPTY_SO, "empty.so");
    Receiver receiver;
    Daemon d({"NOTIFY_SOCKET=" + receiver.path()});
    // The last message of the start-up: READY=1, then the running status.
    receiver.read_until(running_status(1));
    receiver.bind_anew();
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    EXPECT_EQ(receiver.read_until("READY=1"), (lines{RELOADING, "READY=1"}));
    terminate_cleanly(d);
    EXPECT_EQ(receiver.read_until(STOPPING), lines{STOPPING});
}

// ---- what the status says ----

struct status_case {
    const char *name;
    const char *event;   // the recorder's callback held
    bool reload;         // held in a reload pass, sent once running
    const char *resumed; // the status given again once it returns
};

class Status : public testing::TestWithParam<status_case> {};

// The status says what the daemon is doing at every step of start-up. A
// call that lasts more than a second is shown, from a thread of the
// daemon's own (the main thread is in the call), with its plug-in, its
// callback and how long it has taken, once a second; once it returns, the
// status before it comes back.
TEST_P(Status, SaysWhatTheDaemonDoesAndWhichCallTakesLong)
{
    const status_case &c = GetParam();
    PluginDir dir;
    lines order = recorders(dir, 2);
    Daemon d({recorder_config({order[1] + "=hold-" + c.event})});
    if (c.reload) {
        ASSERT_TRUE(d.wait_for_notify(running_status(2)));
        d.signal(SIGHUP);
    }
    ASSERT_TRUE(d.wait_for_line(order[1] + ": " + c.event + " held"));
    const std::string busy =
        "STATUS=Plugin " + PluginDir::path(order[1]) + " has been busy in " + c.event + " for ";
    ASSERT_TRUE(d.wait_for_notify(busy + "2 s"));
    d.release();
    if (c.reload)
        ASSERT_TRUE(d.wait_for_notify("READY=1", 2));
    else
        ASSERT_TRUE(d.wait_for_notify(running_status(2)));
    terminate_cleanly(d);

    // The busy statuses count the seconds, one each, up to the call's end.
    lines notified = d.notifications(false, true);
    auto first = std::find(notified.begin(), notified.end(), busy + "1 s");
    ASSERT_NE(first, notified.end()) << testing::PrintToString(notified);
    auto after = first;
    for (int seconds = 1;
         after != notified.end() && *after == busy + std::to_string(seconds) + " s"; seconds++)
        ++after;
    EXPECT_GE(after - first, 2);
    ASSERT_NE(after, notified.end());
    EXPECT_EQ(*after, c.resumed) << "the status before the call, given again";
    notified.erase(first, after + 1);

    lines expected = {"STATUS=Loading plug-ins from " + std::string(TEST_PLUGIN_DIR),
                      "STATUS=Initializing plug-ins", "READY=1", "STATUS=Starting plug-ins",
                      running_status(2)};
    if (c.reload)
        expected += {RELOADING, "READY=1"};
    expected.push_back(STOPPING);
    EXPECT_EQ(notified, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, Status,
    testing::Values(status_case{"InInit", "init", false, "STATUS=Initializing plug-ins"},
                    status_case{"InStart", "start", false, "STATUS=Starting plug-ins"},
                    status_case{"InReload", "reload", true, "STATUS=Running with 2 plug-ins"}),
    case_name());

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
