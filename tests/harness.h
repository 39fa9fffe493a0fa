// SPDX-License-Identifier: MIT
// Test harness: runs the real daemon executable as a child process against a
// plug-in directory of real modules, with its standard output and error on
// pipes and NOTIFY_SOCKET pointing at a datagram socket owned by the test.
// Every wait has a deadline, so a missed signal or a hang fails the case
// instead of blocking the suite; the child dies with the test process.
#pragma once

#include "expect.h"

#include <durudur/plugin.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>

#include <functional>
#include <string>
#include <vector>

// How long any single wait may take before the case fails.
int wait_timeout_ms();
// For what no event announces: asks `done` every millisecond until it
// says true or the suite's deadline passes; gives its last answer.
bool poll_until(const std::function<bool()> &done);

std::string parent_directory(const std::string &path);

// The directory that holds the test build's plug-in directory, and that
// cases may put other directories in (links to point into, say).
extern const std::string PLUGIN_ROOT;

// The test build's plug-in directory, emptied by the constructor.
class PluginDir {
  public:
    PluginDir();
    // Removes the directory, and all else below PLUGIN_ROOT, altogether.
    static void remove_all();

    static std::string path(const std::string &name);
    void copy(const std::string &module, const std::string &name) const;
    void symlink(const std::string &target, const std::string &name) const;
    void write(const std::string &name, const std::string &contents) const;
    void mkdir(const std::string &name) const;
    // Entry names in the order the directory enumerates them.
    std::vector<std::string> order() const;
};

// Copies module into dir as "<stem><i>.so" for i = 0, 1, ... until the
// directory lists that entry first (`first`) or not first (!first), since
// the order is the file system's; gives its name, or "" when none of 100
// names is listed so (each copy that is not is removed again).
std::string copy_listed(const PluginDir &dir, const std::string &module, const std::string &stem,
                        bool first);

// Removes path and all below it, without following links (trees may be
// deeper than a path can name, or hold directories no one may search).
void remove_tree(const std::string &path);

// A file's whole contents; fails the case when it cannot be read.
std::string file_contents(const std::string &path);

bool as_root();
// Whether a notification is the status that says a call into a plug-in has
// lasted long ("STATUS=Plugin <path> has been busy in start for 2 s").
bool is_busy_status(const std::string &notification);
// The owner a case gives files and directories that must not be trusted
// (as root only). Not other_user(), who runs code in a case.
constexpr uid_t UNTRUSTED_OWNER = 1000;
// A directory below PLUGIN_ROOT, beside the plug-in directory, for links to
// point into; its owner is set only when the test runs as root.
std::string outside_dir(const std::string &name, mode_t mode, uid_t uid = 0);
// A copy of module at path with this mode (and owner, as root).
void place_copy(const std::string &module, const std::string &path, mode_t mode, uid_t uid = 0);

// The user a case plays someone else with: uid 65534 when the test is root,
// the test's own user when not.
uid_t other_user();
// Why `uid` cannot reach path ("" when it can): a checkout in a directory
// that only its owner may enter (as mktemp -d makes) keeps other users out
// of everything the build made. Cases that run code as other_user() skip
// with this.
std::string unreachable_reason(uid_t uid, const std::string &path);

// Holds a write lease on path from a child process (as `uid` when the test
// is root), so that every non-blocking open of it fails with EWOULDBLOCK
// while a blocking one would wait; gives the holder's pid, or -1 when
// leases are not available. end_lease ends the holder.
pid_t hold_lease(const std::string &path, uid_t uid);
void end_lease(pid_t holder);
// Holds path open for writing from a child process (as `uid` when the test
// is root) until end_lease; gives the holder's pid, or -1 when it could not
// open it.
pid_t hold_for_writing(const std::string &path, uid_t uid);
// Locks each of paths that uid may open, in every way a process can lock
// a file (flock, and a POSIX read lock), from a child process running as
// uid (the test is root); gives its pid for end_lease, and how many of the
// paths it could open in *opened.
pid_t hold_locks(const std::vector<std::string> &paths, uid_t uid, int *opened);
// Links the plug-in directory's entry `name` to a copy of the module that
// crashes in its constructor, owned by other_user(), and holds a lease on
// it (hold_lease). Gives the holder's pid, or -1 when leases are not
// available.
pid_t link_to_leased_crasher(const std::string &name);

// Where the daemon's standard output goes: a pipe unless the test gives both
// ends of a stream of its own (the daemon's end, the test's end), or a
// regular file that the test reads as it grows.
struct DaemonOutput {
    int daemon_end = -1;
    int test_end = -1;
    bool is_file = false;
};
DaemonOutput file_output(const std::string &path);

// The next Daemon started may have n descriptors open at most
// (RLIMIT_NOFILE); only that one.
void limit_next_daemon_descriptors(rlim_t n);

class Daemon {
  public:
    // Starts exe with the given extra environment entries ("NAME=value").
    // DURUDUR_TEST_WRAPPER, when set, is a command line that runs it (valgrind).
    // A crash leaves no core file unless `dumps_core`: then the process may
    // dump one into a directory of its own, removed with it.
    explicit Daemon(const std::vector<std::string> &env = {}, const std::string &exe = DAEMON_EXE,
                    DaemonOutput out = {}, bool dumps_core = false);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    void signal(int signo) const;
    // Lets one callback of the recorder that is held ("hold-<event>") go on.
    void release() const;

    // Waits until `line` has appeared `count` times on standard output.
    testing::AssertionResult wait_for_line(const std::string &line, int count = 1);
    // Waits until `message` has arrived `count` times on the notification socket.
    testing::AssertionResult wait_for_notify(const std::string &message, int count = 1);
    // Waits for the process to end and its output to close; gives the wait status.
    testing::AssertionResult wait_for_exit(int *status);
    // What it wrote to standard error so far, which the case then expects:
    // anything left there at the end fails the case.
    std::string take_error_text();
    // Collects output for a while; used to show that nothing more happens.
    void settle(int ms);

    const std::vector<std::string> &lines() const
    {
        return lines_;
    }
    // Notifications; without the recorder's own X_RECORD messages and the
    // daemon's progress statuses (start-up's steps, a long call) unless
    // asked.
    std::vector<std::string> notifications(bool with_records = false,
                                           bool with_progress = false) const;
    // The MONOTONIC_USEC values of the reload notifications, as sent.
    std::vector<long long> reload_times() const;
    // When each `message` arrived, in µs of the kernel's wall clock.
    std::vector<long long> arrival_times(const std::string &message) const;
    // Notification stream with the recorder's prefix stripped from its records.
    std::vector<std::string> timeline() const;

  private:
    bool pump(int timeout_ms);
    void drain_notifications();
    void read_output(int &fd, bool is_file, std::string &buffer, std::vector<std::string> *lines);

    pid_t pid_ = -1;
    bool exited_ = false;
    int out_fd_ = -1;
    bool out_is_file_ = false;
    int err_fd_ = -1;
    int notify_fd_ = -1;
    int hold_fd_ = -1;
    int pidfd_ = -1; // readable once the process has ended
    int status_ = 0; // its wait status, once exited_
    std::string socket_dir_;
    std::string out_partial_;
    std::string err_text_;
    std::vector<std::string> lines_;
    std::vector<std::string> notifications_;
    std::vector<long long> arrivals_; // of each of notifications_, µs
};

// Exit status 0 from a wait status.
::testing::AssertionResult ExitedCleanly(int status);
// A wait status of a process that signo ended, with a core dump when `core`
// (not asked of sanitizer builds: AddressSanitizer turns core dumps off).
::testing::AssertionResult EndedBy(int status, int signo, bool core);

// Fills the directory with n recorder copies p1.so...pn.so; gives their load order.
lines recorders(const PluginDir &dir, int n);
// The recorder's RECORDER=... environment entry from "<file>=<options>" entries.
std::string recorder_config(const lines &entries);
// Sends signo, waits for the exit and expects status 0.
void terminate_cleanly(Daemon &d, int signo = SIGTERM);

// Names parameterized cases after the `name` field of their parameter.
struct case_name {
    template <class P> std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        return info.param.name;
    }
};
