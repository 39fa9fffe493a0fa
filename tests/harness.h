// Test harness: runs the real daemon executable as a child process against a
// plug-in directory of real modules, with its standard output and error on
// pipes and NOTIFY_SOCKET pointing at a datagram socket owned by the test.
// Every wait has a deadline, so a missed signal or a hang fails the case
// instead of blocking the suite; the child dies with the test process.
#pragma once

#include "escaped.h"

#include <durudur/plugin.h>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <csignal>

#include <string>
#include <vector>

using lines = std::vector<std::string>;

// The daemon's signal notices.
extern const std::string SIGTERM_LINE;
extern const std::string SIGHUP_LINE;

// Notifications besides "READY=1". The value of MONOTONIC_USEC is shown as
// "<usec>" by Daemon::notifications() and Daemon::timeline().
extern const std::string RELOADING;
extern const std::string STOPPING;
std::string running_status(int plugins);
std::string waiting_status(const std::string &entry_name);

// How long any single wait may take before the case fails.
int wait_timeout_ms();

// The test build's plug-in directory, emptied by the constructor.
class PluginDir {
  public:
    PluginDir();
    // Removes the directory altogether.
    static void remove_all();

    static std::string path(const std::string &name);
    void copy(const std::string &module, const std::string &name) const;
    void symlink(const std::string &target, const std::string &name) const;
    void write(const std::string &name, const std::string &contents) const;
    void mkdir(const std::string &name) const;
    // Entry names in the order the directory enumerates them.
    std::vector<std::string> order() const;
};

// A file's whole contents; fails the case when it cannot be read.
std::string file_contents(const std::string &path);

// What the loader says about a file, computed in the test process with the
// same GLib: the text after "<path>: " in the daemon's warnings.
std::string module_open_error(const std::string &path);
std::string module_symbol_error(const std::string &path);

// The daemon's warning for a plug-in file that fails, as it words it: the
// loader refuses it, it is cut short or built for another machine, it has no
// create_plugin, or a NULL one; names shown escaped.
std::string load_failed_line(const std::string &path);
std::string cut_short_line(const std::string &path);
std::string other_machine_line(const std::string &path, unsigned machine);
std::string no_create_plugin_line(const std::string &path);
std::string null_create_plugin_line(const std::string &path);

// The daemon's refusal of a file (or, with `directory`, of the whole plug-in
// directory) that a user other than root owns, or that its group or others
// may write to. The daemon runs as root in these tests.
std::string not_root_owned_line(const std::string &path, unsigned uid, bool directory = false);
std::string writable_line(const std::string &path, unsigned mode, bool directory = false);

// The recorder's "unloaded" records, given the module of each record in
// list order: a module is unloaded when its last record is released.
std::vector<std::string> unload_records(const std::vector<std::string> &module_of_record);

// "<name>: <event>" lines as the recorder plug-in writes them.
std::vector<std::string> records(const std::vector<std::string> &names, const std::string &event);
// Drops a "not ready" record that repeats the one before it (a STATUS=
// notification between them aside). A signal that
// interrupts the daemon's poll can cost one extra iteration before its source
// is dispatched, so the number of polls per signal is not fixed; the order
// of everything else is.
lines without_repeated_polls(const lines &input);
// Appends b to a.
std::vector<std::string> &operator+=(std::vector<std::string> &a,
                                     const std::vector<std::string> &b);

// Where the daemon's standard output goes: a pipe unless the test gives both
// ends of a stream of its own (the daemon's end, the test's end), or a
// regular file that the test reads as it grows.
struct daemon_output {
    int daemon_end = -1;
    int test_end = -1;
    bool is_file = false;
};
daemon_output file_output(const std::string &path);

class Daemon {
  public:
    // Starts exe with the given extra environment entries ("NAME=value").
    // DURUDUR_TEST_WRAPPER, when set, is a command line that runs it (valgrind).
    explicit Daemon(const std::vector<std::string> &env = {}, const std::string &exe = DAEMON_EXE,
                    daemon_output out = {});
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
    // Collects output for a while; used to show that nothing more happens.
    void settle(int ms);

    const std::vector<std::string> &lines() const
    {
        return lines_;
    }
    // Notifications; without the recorder's own X_RECORD messages unless asked.
    std::vector<std::string> notifications(bool with_records = false) const;
    // The MONOTONIC_USEC values of the reload notifications, as sent.
    std::vector<long long> reload_times() const;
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
};

// Exit status 0 from a wait status.
::testing::AssertionResult ExitedCleanly(int status);

// Fills the directory with n recorder copies p1.so...pn.so; gives their load order.
lines recorders(const PluginDir &dir, int n);
// The recorder's RECORDER=... environment entry from "<file>=<options>" entries.
std::string recorder_config(const lines &entries);
// The recorder's records of the stop pass, the cleanup pass and the unloading.
lines shutdown_records(const lines &order);
// Sends signo, waits for the exit and expects status 0.
void terminate_cleanly(Daemon &d, int signo = SIGTERM);

// Names parameterized cases after the `name` field of their parameter.
struct case_name {
    template <class P> std::string operator()(const testing::TestParamInfo<P> &info) const
    {
        return info.param.name;
    }
};
