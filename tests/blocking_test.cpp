// SPDX-License-Identifier: MIT
// Writes that must never hold the daemon up: a notification receiver that
// stops reading, a full standard output when a plug-in crashes, and a
// standard output whose reader went away.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace {

// A bound datagram socket that stops reading.
class DeafReceiver {
  public:
    DeafReceiver()
    {
        gchar *dir = g_dir_make_tmp("durudur-deaf-XXXXXX", nullptr);
        dir_ = dir != nullptr ? dir : "";
        g_free(dir);
        path_ = dir_ + "/notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        g_strlcpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
            << g_strerror(errno);
    }
    ~DeafReceiver()
    {
        close(fd_);
        g_unlink(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    DeafReceiver(const DeafReceiver &) = delete;
    DeafReceiver &operator=(const DeafReceiver &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    // Reads until `message` has come, the last read it does: from then on
    // nobody reads.
    bool read_until(const std::string &message)
    {
        char buffer[4096];
        pollfd readable = {fd_, POLLIN, 0};
        while (poll(&readable, 1, wait_timeout_ms()) == 1) {
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0 && std::string(buffer, static_cast<size_t>(n)) == message)
                return true;
        }
        return false;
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
    DeafReceiver deaf;
    Daemon d({"NOTIFY_SOCKET=" + deaf.path()});
    ASSERT_TRUE(deaf.read_until("READY=1"));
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

// A pipe filled to the brim, for the daemon's standard output; the test
// keeps the other end and never reads it.
struct FullPipe {
    int read_end = -1, write_end = -1;
    FullPipe()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = ends[0];
        write_end = ends[1];
        char filler[4096] = {};
        while (write(write_end, filler, sizeof filler) > 0) {
        }
        // The daemon gets an ordinary, blocking descriptor.
        fcntl(write_end, F_SETFL, 0);
    }
    ~FullPipe()
    {
        close(read_end);
    }
    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;
};

// The crash report is dropped when it cannot be written at once: the
// process still ends by its signal, without waiting for a reader.
TEST(Blocking, ACrashWithStandardOutputFullEndsAtOnce)
{
    PluginDir dir;
    dir.copy(CRASH_ON_LOAD_SO, "crash.so"); // it crashes before anything is logged
    FullPipe out;
    Daemon d({}, DAEMON_EXE, DaemonOutput{out.write_end, -1});
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// Started from a script whose reader went away, the daemon loses its log
// lines but goes on: a reload still runs, SIGTERM still stops it cleanly.
TEST(Blocking, AClosedStandardOutputCostsLinesNotTheDaemon)
{
    PluginDir dir;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    Daemon d({}, DAEMON_EXE, DaemonOutput{ends[1], -1});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    d.signal(SIGHUP); // its notice is the first line the daemon writes
    ASSERT_TRUE(d.wait_for_notify("READY=1", 2)) << "the reload pass ran";
    terminate_cleanly(d);
    EXPECT_EQ(d.notifications(),
              (lines{"READY=1", running_status(0), RELOADING, "READY=1", STOPPING}));
}

} // namespace
