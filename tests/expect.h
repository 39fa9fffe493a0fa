// SPDX-License-Identifier: MIT
// Expectations: what the daemon must say, notify and do for what a test put
// in its plug-in directory. The harness runs the process and fills the
// directory; this module words the expected lines, once for every test.
#pragma once

#include "escaped.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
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

// A reload notification as the daemon sent it, with a well-formed
// MONOTONIC_USEC value shown as "<usec>"; any other message as it is.
extern const char MONOTONIC_PREFIX[];
std::string normalized(const std::string &message);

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
// may write to, as a daemon that runs as root words it (the cases that give
// files to another user run as root).
std::string not_root_owned_line(const std::string &path, unsigned uid, bool directory = false);
std::string writable_line(const std::string &path, unsigned mode, bool directory = false);

// The refusal of `path` (a file, or with `directory` the plug-in directory)
// because the way to it runs through `dir`, which its group or others may
// write to, or which another user (uid) owns; the daemon runs as root. And
// of a file that could not be opened to be checked (errno `error`).
std::string reached_through_writable_line(const std::string &path, const std::string &dir,
                                          unsigned mode, bool directory = false);
std::string reached_through_owned_line(const std::string &path, const std::string &dir,
                                       unsigned uid, bool directory = false);
std::string unopenable_line(const std::string &path, int error);
// The refusal of path for any reason the test words itself (reasons.h).
std::string refusal_line(const std::string &path, const std::string &reason);
// The refusal of an entry whose chain of links (within the plug-in
// directory, relative) is longer than the kernel follows.
std::string link_loop_line(const std::string &path);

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

// The recorder's records of the stop pass, the cleanup pass and the unloading.
lines shutdown_records(const lines &order);
// The recorder copies' records of a start-up that ends running: create,
// init, `before_ready` (polls and the like), is_ready 1, start.
lines start_up_records(const lines &order, const lines &before_ready = {});
// The same without create: what follows the scan.
lines after_the_scan(const lines &order, const lines &before_ready = {});
// create and init: where a start-up that waits, or stops waiting, begins.
lines created_and_initialized(const lines &order);
// start_up_records with the notifications on the way (Daemon::timeline):
// "READY=1" after the last is_ready and before the first start, and the
// running status after the last start.
lines start_up_timeline(const lines &order, const lines &before_ready = {});
// The daemon's line when a stop ends the readiness wait while it waits for
// the entry of that name.
std::string stopped_waiting_line(const std::string &entry_name);
// SIGTERM's message and the recorder copies' records of the shutdown.
lines after_sigterm(const lines &order);
// The crash report's line for the plug-in at path that a fault ended
// `where` ("in reload", "in its own event source") with signal ("SIGSEGV"),
// and for one that a signal from outside stopped there; `from` is
// " from process N" or " from outside".
std::string crashed_line(const std::string &path, const std::string &where,
                         const std::string &signal);
std::string stopped_line(const std::string &path, const std::string &where,
                         const std::string &signal, const std::string &from);

// A whole run without events: start-up, then SIGTERM.
lines whole_run(const lines &order);

// What a file in the plug-in directory holds, as far as the daemon's
// verdict goes.
enum class Content {
    Recorder,   // a good module: the recorder fixture
    EmptyBlock, // a module whose create_plugin fills in nothing
    NoSymbol,   // a module without create_plugin
    NullSymbol, // create_plugin is NULL
    LoadFails,  // anything the loader rejects (text, empty, bad header)
    CutShort,   // headers whole, segments cut: refused before loading
    Arm,        // a module built for 32-bit Arm
    AArch64,    // a module built for 64-bit Arm
    NotRegular, // a directory, FIFO, socket, dangling link or loop (refused)
};

// The expected output of a daemon run on the test plug-in directory that
// starts, is sent SIGTERM once running and stops cleanly. Entries are added
// in the directory's enumeration order with what their path holds; whether
// an entry qualifies, and whether it is refused for its owner or mode, comes
// from its name and from the file behind it.
class ExpectedRun {
  public:
    void add(const std::string &name, Content content);

    // Names of the recorder records, in list order.
    const lines &record_names() const
    {
        return names_;
    }
    const lines &scan() const
    {
        return scan_;
    }
    lines until_sigterm() const;

  private:
    lines scan_, names_, modules_;
    std::map<ino_t, std::pair<std::string, int>> loaded_; // inode: first name, blocks
};
