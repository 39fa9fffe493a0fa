// SPDX-License-Identifier: MIT
#include "harness.h"

#include <glib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

extern char **environ;

int wait_timeout_ms()
{
    // Slow runners (valgrind, sanitizers) stretch every deadline.
    const char *scale = g_getenv("DURUDUR_TEST_TIMEOUT_SCALE");
    return 10000 * (scale != nullptr ? std::max(1, atoi(scale)) : 1);
}

bool poll_until(const std::function<bool()> &done)
{
    gint64 deadline = g_get_monotonic_time() + gint64{wait_timeout_ms()} * G_TIME_SPAN_MILLISECOND;
    while (!done()) {
        if (g_get_monotonic_time() >= deadline)
            return done();
        g_usleep(1000);
    }
    return true;
}

::testing::AssertionResult ExitedCleanly(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status))
        return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
}

::testing::AssertionResult EndedBy(int status, int signo, bool core)
{
    if (!WIFSIGNALED(status))
        return ::testing::AssertionFailure() << "exit status " << WEXITSTATUS(status);
    if (WTERMSIG(status) != signo)
        return ::testing::AssertionFailure()
               << "killed by signal " << WTERMSIG(status) << ", not " << signo;
#ifndef DURUDUR_SANITIZE
    // The crash handler's detour leaves the core dump as it was.
    if (core && !WCOREDUMP(status))
        return ::testing::AssertionFailure()
               << "no core dump; core_pattern: " << file_contents("/proc/sys/kernel/core_pattern");
#else
    (void)core;
#endif
    return ::testing::AssertionSuccess();
}

std::string recorder_config(const lines &entries)
{
    std::string config = "RECORDER=";
    for (const auto &entry : entries)
        config += entry + ";";
    return config;
}

void terminate_cleanly(Daemon &d, int signo)
{
    d.signal(signo);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    EXPECT_TRUE(ExitedCleanly(status));
}

// ---- the daemon process ----

rlim_t next_daemon_descriptors;

void limit_next_daemon_descriptors(rlim_t n)
{
    next_daemon_descriptors = n;
}

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

// The child starts with default dispositions and nothing blocked, whatever
// the test runner set up.
void reset_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signo : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE})
        ::signal(signo, SIG_DFL);
}

} // namespace

Daemon::Daemon(const std::vector<std::string> &env, const std::string &exe, DaemonOutput out,
               bool dumps_core)
{
    gchar *dir = g_dir_make_tmp("durudur-test-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    socket_dir_ = dir != nullptr ? dir : "";
    g_free(dir);
    std::string socket_path = socket_dir_ + "/notify";
    // The recorder's holds read a byte each from this FIFO. The test keeps
    // it open for reading and writing, so the fixture's open never waits.
    std::string hold_path = socket_dir_ + "/hold";
    EXPECT_EQ(mkfifo(hold_path.c_str(), 0600), 0) << g_strerror(errno);
    hold_fd_ = open(hold_path.c_str(), O_RDWR | O_CLOEXEC);

    notify_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    g_strlcpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path);
    EXPECT_EQ(bind(notify_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0)
        << g_strerror(errno);
    // The kernel's time of arrival of each message, for the gaps between
    // them, whenever the test gets round to reading them.
    int on = 1;
    setsockopt(notify_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

    // The environment is built before fork: the child only execs.
    // A test may name a notification socket of its own.
    bool own_socket = std::any_of(env.begin(), env.end(), [](const std::string &e) {
        return g_str_has_prefix(e.c_str(), "NOTIFY_SOCKET=");
    });
    std::vector<std::string> entries;
    for (char **e = environ; *e != nullptr; e++)
        if (!g_str_has_prefix(*e, "NOTIFY_SOCKET=") && !g_str_has_prefix(*e, "RECORDER") &&
            !g_str_has_prefix(*e, "WATCHDOG_"))
            entries.emplace_back(*e);
    if (!own_socket)
        entries.push_back("NOTIFY_SOCKET=" + socket_path);
    entries.push_back("RECORDER_HOLD=" + hold_path);
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    gchar **wrapper = nullptr;
    if (const char *command = g_getenv("DURUDUR_TEST_WRAPPER")) {
        EXPECT_TRUE(g_shell_parse_argv(command, nullptr, &wrapper, nullptr)) << command;
        for (gchar **w = wrapper; w != nullptr && *w != nullptr; w++)
            args.emplace_back(*w);
        g_strfreev(wrapper);
    }
    args.push_back(exe);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int err[2], exec_check[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    // Closed by a successful exec; a failed one writes its errno first.
    EXPECT_EQ(pipe2(exec_check, O_CLOEXEC), 0);
    if (out.daemon_end < 0) {
        int pipe_ends[2];
        EXPECT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        out = {pipe_ends[1], pipe_ends[0]};
    }
    pid_t parent = getpid();
    rlim_t descriptors_ = next_daemon_descriptors;
    next_daemon_descriptors = 0;

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_fd, STDIN_FILENO);
        dup2(out.daemon_end, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The daemon gets descriptors 0, 1 and 2 and nothing else of the
        // test runner's; 3 reports a failed exec and closes on a good one.
        dup3(exec_check[1], 3, O_CLOEXEC);
        close_range(4, ~0U, 0);
        reset_signals();
        // Crashes are expected of some cases; they leave no core file, or
        // one in the daemon's own directory.
        rlimit core = {0, 0};
        if (dumps_core && chdir(socket_dir_.c_str()) == 0)
            core = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &core);
        if (descriptors_ > 0) {
            rlimit files = {descriptors_, descriptors_};
            setrlimit(RLIMIT_NOFILE, &files);
        }
        execvpe(argv[0], argv.data(), envp.data());
        int error = errno;
        if (write(3, &error, sizeof error) < 0) {
            // the test sees EOF and a missing daemon instead
        }
        _exit(127);
    }
    EXPECT_GT(pid_, 0) << g_strerror(errno);
    close(out.daemon_end);
    close(err[1]);
    close(exec_check[1]);
    int exec_error = 0;
    if (read(exec_check[0], &exec_error, sizeof exec_error) == sizeof exec_error)
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << g_strerror(exec_error);
    close(exec_check[0]);
    // Its end is an event in the same poll as its output.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    EXPECT_GE(pidfd_, 0) << "pidfd_open: " << g_strerror(errno);
    out_fd_ = out.test_end;
    out_is_file_ = out.is_file;
    err_fd_ = err[0];
}

std::string Daemon::take_error_text()
{
    std::string text;
    text.swap(err_text_);
    return text;
}

Daemon::~Daemon()
{
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Whatever the daemon wrote to standard error was not expected.
    EXPECT_EQ(err_text_, "") << "on the daemon's standard error";
    for (int fd : {out_fd_, err_fd_, notify_fd_, hold_fd_, pidfd_})
        if (fd >= 0)
            close(fd);
    if (!socket_dir_.empty())
        remove_tree(socket_dir_); // the socket, the FIFO, a core file
}

void Daemon::signal(int signo) const
{
    ASSERT_EQ(kill(pid_, signo), 0) << g_strerror(errno);
}

void Daemon::release() const
{
    ASSERT_EQ(::write(hold_fd_, "", 1), 1) << g_strerror(errno);
}

// Takes in what the daemon wrote. A pipe or socket ends at end of file; a
// regular file may still grow.
namespace {

// The daemon's line that says a test wrapper (valgrind) preloaded its own
// libraries: the wrapper's doing, not the case's.
bool said_of_the_wrapper(const std::string &line)
{
    return g_getenv("DURUDUR_TEST_WRAPPER") != nullptr &&
           g_str_has_prefix(line.c_str(), "LD_PRELOAD is set (") &&
           line.find("/vgpreload_") != std::string::npos;
}

} // namespace

void Daemon::read_output(int &fd, bool is_file, std::string &buffer,
                         std::vector<std::string> *lines)
{
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        if (!is_file)
            break; // one read per poll: the fd may block now
    }
    if (n == 0 && !is_file) {
        close(fd);
        fd = -1;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        ADD_FAILURE() << "reading the daemon's output: " << g_strerror(errno);
        close(fd);
        fd = -1;
    }
    if (lines == nullptr)
        return;
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        if (!said_of_the_wrapper(line))
            lines->push_back(line);
        buffer.erase(0, newline + 1);
    }
}

DaemonOutput file_output(const std::string &path)
{
    DaemonOutput out;
    out.daemon_end = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    out.test_end = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    out.is_file = true;
    EXPECT_GE(out.test_end, 0) << path << ": " << g_strerror(errno);
    return out;
}

void Daemon::drain_notifications()
{
    char message[4096];
    for (;;) {
        iovec iov = {message, sizeof message};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(notify_fd_, &msg, 0);
        if (n <= 0)
            return;
        long long usec = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                memcpy(&ts, CMSG_DATA(c), sizeof ts);
                usec = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
            }
        notifications_.emplace_back(message, static_cast<size_t>(n));
        arrivals_.push_back(usec);
    }
}

std::vector<long long> Daemon::arrival_times(const std::string &message) const
{
    std::vector<long long> times;
    for (size_t i = 0; i < notifications_.size(); i++)
        if (notifications_[i] == message)
            times.push_back(arrivals_[i]);
    return times;
}

// Waits up to timeout_ms for output and takes in what came; false once
// nothing is left to wait on.
bool Daemon::pump(int timeout_ms)
{
    // A regular file is always "readable": it is read after every poll,
    // which then waits at most 10 ms.
    int out_poll_fd = out_is_file_ ? -1 : out_fd_;
    int exit_poll_fd = exited_ ? -1 : pidfd_;
    if (out_poll_fd < 0 && err_fd_ < 0 && exit_poll_fd < 0)
        return false;
    pollfd fds[4] = {{out_poll_fd, POLLIN, 0},
                     {err_fd_, POLLIN, 0},
                     {notify_fd_, POLLIN, 0},
                     {exit_poll_fd, POLLIN, 0}};
    int ready = poll(fds, 4, out_is_file_ ? std::min(timeout_ms, 10) : timeout_ms);
    if (out_is_file_)
        read_output(out_fd_, true, out_partial_, &lines_);
    if (ready <= 0)
        return true;
    if (fds[3].revents & POLLIN) {
        // The process has ended: collect its status now, once.
        exited_ = waitpid(pid_, &status_, 0) == pid_;
    }
    if (fds[2].revents & POLLIN)
        drain_notifications();
    if (fds[0].revents & (POLLIN | POLLHUP))
        read_output(out_fd_, false, out_partial_, &lines_);
    if (fds[1].revents & (POLLIN | POLLHUP))
        read_output(err_fd_, false, err_text_, nullptr);
    return true;
}

testing::AssertionResult Daemon::wait_for_line(const std::string &line, int count)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_timeout_ms());
    for (;;) {
        if (std::count(lines_.begin(), lines_.end(), line) >= count)
            return testing::AssertionSuccess();
        if (remaining_ms(deadline) == 0 || !pump(remaining_ms(deadline)))
            break;
    }
    auto failure = testing::AssertionFailure()
                   << "\"" << line << "\" did not appear " << count << " time(s); output was:\n";
    for (const auto &l : lines_)
        failure << "  " << l << "\n";
    return failure;
}

testing::AssertionResult Daemon::wait_for_notify(const std::string &message, int count)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_timeout_ms());
    for (;;) {
        if (std::count_if(notifications_.begin(), notifications_.end(),
                          [&](const std::string &n) { return normalized(n) == message; }) >= count)
            return testing::AssertionSuccess();
        if (remaining_ms(deadline) == 0 || !pump(remaining_ms(deadline)))
            break;
    }
    return testing::AssertionFailure()
           << "notification \"" << message << "\" did not arrive " << count << " time(s)";
}

testing::AssertionResult Daemon::wait_for_exit(int *status)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(wait_timeout_ms());
    while (!exited_) {
        if (remaining_ms(deadline) == 0)
            return testing::AssertionFailure() << "the daemon did not exit";
        pump(remaining_ms(deadline));
    }
    *status = status_;
    // Drain what is left; the pipes close with the process.
    while (pump(remaining_ms(deadline)) && remaining_ms(deadline) > 0) {
    }
    if (out_is_file_)
        read_output(out_fd_, true, out_partial_, &lines_);
    drain_notifications();
    if (!out_partial_.empty())
        return testing::AssertionFailure() << "unterminated last line: " << out_partial_;
    return testing::AssertionSuccess();
}

void Daemon::settle(int ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (remaining_ms(deadline) > 0 && pump(remaining_ms(deadline))) {
    }
}

namespace {

// A status that says how far start-up has come, or that a call takes long
// (the watching thread's, which may come or not by the clock).
bool is_progress(const std::string &n)
{
    return g_str_has_prefix(n.c_str(), "STATUS=Loading plug-ins from ") ||
           n == "STATUS=Initializing plug-ins" || n == "STATUS=Starting plug-ins" ||
           is_busy_status(n);
}

} // namespace

bool is_busy_status(const std::string &n)
{
    return g_str_has_prefix(n.c_str(), "STATUS=Plugin ") && n.find(" has been busy ") != n.npos;
}

// The progress statuses are left out, and with them the status the daemon
// puts back after a long call (the one it gave last, again).
std::vector<std::string> Daemon::notifications(bool with_records, bool with_progress) const
{
    std::vector<std::string> result;
    std::string status; // the last status given
    bool after_busy = false;
    for (const auto &n : notifications_) {
        bool record = g_str_has_prefix(n.c_str(), "X_RECORD=");
        bool put_back = !record && after_busy && n == status;
        if (!record)
            after_busy = is_busy_status(n);
        // A message's status is its last line ("STOPPING=1\nSTATUS=...").
        std::string last_line = n.substr(n.rfind('\n') + 1);
        if (!record && !after_busy && g_str_has_prefix(last_line.c_str(), "STATUS="))
            status = last_line;
        if ((record && !with_records) || (!with_progress && (is_progress(n) || put_back)))
            continue;
        result.push_back(normalized(n));
    }
    return result;
}

std::vector<long long> Daemon::reload_times() const
{
    std::vector<long long> times;
    for (const auto &n : notifications_)
        if (g_str_has_prefix(n.c_str(), MONOTONIC_PREFIX))
            times.push_back(std::stoll(n.substr(strlen(MONOTONIC_PREFIX))));
    return times;
}

std::vector<std::string> Daemon::timeline() const
{
    std::vector<std::string> result = notifications(true);
    for (auto &n : result)
        if (g_str_has_prefix(n.c_str(), "X_RECORD="))
            n = n.substr(9);
    return result;
}
