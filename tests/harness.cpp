// SPDX-License-Identifier: MIT
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gmodule.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <link.h>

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

// ---- plug-in directory ----

const std::string PLUGIN_ROOT = parent_directory(TEST_PLUGIN_DIR);

std::string parent_directory(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

namespace {

// Removes name in dir, and all below it, by descriptor: trees may be
// deeper than a path can name, and hold directories without search
// permission.
void remove_at(int dir, const char *name)
{
    if (unlinkat(dir, name, 0) == 0 || errno != EISDIR)
        return;
    if (fchmodat(dir, name, 0700, 0) != 0) {
        // not ours to open up: the removal below says what is left
    }
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (DIR *entries = fd >= 0 ? fdopendir(fd) : nullptr) {
        while (const dirent *e = readdir(entries))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                remove_at(dirfd(entries), e->d_name);
        closedir(entries);
    }
    unlinkat(dir, name, AT_REMOVEDIR);
}

void remove_tree(const std::string &path)
{
    remove_at(AT_FDCWD, path.c_str());
}

} // namespace

PluginDir::PluginDir()
{
    remove_all();
    // The daemon refuses a plug-in directory that others could replace: the
    // root that holds it is made safe again whatever a case did to it.
    if (g_mkdir_with_parents(TEST_PLUGIN_DIR, 0755) != 0 ||
        chown(PLUGIN_ROOT.c_str(), geteuid(), getegid()) != 0 ||
        chmod(PLUGIN_ROOT.c_str(), 0755) != 0)
        ADD_FAILURE() << "cannot create " << TEST_PLUGIN_DIR << ": " << g_strerror(errno);
}

void PluginDir::remove_all()
{
    // Everything below the root: the directory and whatever a case put beside it.
    GDir *dir = g_dir_open(PLUGIN_ROOT.c_str(), 0, nullptr);
    if (dir == nullptr)
        return;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr)
        remove_tree(PLUGIN_ROOT + "/" + name);
    g_dir_close(dir);
}

std::string PluginDir::path(const std::string &name)
{
    return std::string(TEST_PLUGIN_DIR) + "/" + name;
}

std::string copy_listed(const PluginDir &dir, const std::string &module, const std::string &stem,
                        bool first)
{
    for (int i = 0; i < 100; i++) {
        std::string name = stem + std::to_string(i) + ".so";
        dir.copy(module, name);
        if ((dir.order().front() == name) == first)
            return name;
        g_unlink(PluginDir::path(name).c_str());
    }
    return "";
}

std::string file_contents(const std::string &path)
{
    gchar *contents = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &contents, &length, nullptr)) << path;
    std::string result(contents != nullptr ? contents : "", length);
    g_free(contents);
    return result;
}

void PluginDir::copy(const std::string &module, const std::string &name) const
{
    write(name, file_contents(module));
}

void PluginDir::symlink(const std::string &target, const std::string &name) const
{
    ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0)
        << name << ": " << g_strerror(errno);
}

// Written in place, not through a temporary file: names may be as long as
// the file system allows.
void PluginDir::write(const std::string &name, const std::string &contents) const
{
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << name << ": " << g_strerror(errno);
        return;
    }
    ssize_t written = ::write(fd, contents.data(), contents.size());
    close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(contents.size())) << name;
}

void PluginDir::mkdir(const std::string &name) const
{
    ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name;
}

std::vector<std::string> PluginDir::order() const
{
    std::vector<std::string> names;
    GDir *dir = g_dir_open(TEST_PLUGIN_DIR, 0, nullptr);
    if (dir == nullptr)
        return names;
    const gchar *name;
    while ((name = g_dir_read_name(dir)) != nullptr)
        names.emplace_back(name);
    g_dir_close(dir);
    return names;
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

lines recorders(const PluginDir &dir, int n)
{
    for (int i = 1; i <= n; i++)
        dir.copy(RECORDER_SO, "p" + std::to_string(i) + ".so");
    return dir.order();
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

bool as_root()
{
    return geteuid() == 0;
}

// A directory beside the plug-in directory (below PLUGIN_ROOT), for links
// to point into.
std::string outside_dir(const std::string &name, mode_t mode, uid_t uid)
{
    std::string dir = PLUGIN_ROOT + "/" + name;
    g_mkdir_with_parents(dir.c_str(), 0755);
    if (as_root()) {
        EXPECT_EQ(chown(dir.c_str(), uid, uid), 0) << dir;
    }
    EXPECT_EQ(chmod(dir.c_str(), mode), 0) << dir;
    return dir;
}

// A copy of module at path with this owner and mode.
void place_copy(const std::string &module, const std::string &path, mode_t mode, uid_t uid)
{
    std::string contents = file_contents(module);
    ASSERT_TRUE(g_file_set_contents(path.c_str(), contents.data(),
                                    static_cast<gssize>(contents.size()), nullptr))
        << path;
    if (as_root()) {
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0) << path;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

uid_t other_user()
{
    return as_root() ? 65534 : geteuid();
}

std::string unreachable_reason(uid_t uid, const std::string &path)
{
    if (uid == geteuid())
        return "";
    pid_t child = fork();
    if (child == 0)
        _exit(setgid(uid) == 0 && setuid(uid) == 0 && access(path.c_str(), F_OK) == 0 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    if (ExitedCleanly(status))
        return "";
    return "uid " + std::to_string(uid) + " cannot reach " + path +
           ": a directory on the way lets only its owner in";
}

// Holds a write lease on path from a child process (as `uid` when the test
// is root), so that every non-blocking open of it fails with EWOULDBLOCK
// while a blocking one would wait for the holder; the holder ignores the
// break signal. Gives the child's pid, or -1 when leases are not available.
namespace {

// Opens path in a child process (as uid when the test is root) with
// open_flags, takes a write lease on it when `lease`, and keeps it so until
// killed; gives the child's pid, or -1 when that failed.
pid_t hold_in_child(const std::string &path, uid_t uid, int open_flags, bool lease)
{
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    if (child == 0) {
        signal(SIGIO, SIG_IGN);
        char ok = 0;
        if (geteuid() != 0 || (setgid(uid) == 0 && setuid(uid) == 0)) {
            int fd = open(path.c_str(), open_flags);
            ok = fd >= 0 && (!lease || fcntl(fd, F_SETLEASE, F_WRLCK) == 0) ? 1 : 0;
        }
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char ok = 0;
    bool held = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
    if (!held) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

} // namespace

pid_t hold_lease(const std::string &path, uid_t uid)
{
    return hold_in_child(path, uid, O_RDONLY, true);
}

pid_t hold_for_writing(const std::string &path, uid_t uid)
{
    return hold_in_child(path, uid, O_WRONLY, false);
}

pid_t link_to_leased_crasher(const std::string &name)
{
    uid_t attacker = other_user();
    std::string target = outside_dir("out", 0755) + "/leased.so";
    place_copy(CRASH_ON_LOAD_SO, target, 0644, attacker);
    EXPECT_EQ(::symlink(target.c_str(), PluginDir::path(name).c_str()), 0) << g_strerror(errno);
    return hold_lease(target, attacker);
}

void end_lease(pid_t holder)
{
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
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
        lines->push_back(buffer.substr(0, newline));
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

std::vector<std::string> Daemon::notifications(bool with_records) const
{
    std::vector<std::string> result;
    for (const auto &n : notifications_)
        if (with_records || !g_str_has_prefix(n.c_str(), "X_RECORD="))
            result.push_back(normalized(n));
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
    std::vector<std::string> result;
    for (const auto &n : notifications_)
        result.push_back(g_str_has_prefix(n.c_str(), "X_RECORD=") ? n.substr(9) : normalized(n));
    return result;
}
