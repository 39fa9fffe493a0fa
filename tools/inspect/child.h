// SPDX-License-Identifier: MIT
// Plug-in code runs only in child processes of durudur-inspect, each in a
// process group of its own, so that a crash or a hang ends the child, never
// the tool. The child's standard output and error come back as the
// plug-ins' output, line by line, each told to the call it came from; its
// messages come back on a channel of their own (protocol.h).
//
// Every wait is bounded, and every bound is the tool's own: a call into a
// plug-in (the messages "calling" and "called") must return within the
// timeout; between messages the child must go on within its phase's budget
// (the message "phase" names one of the tool's phases, never its budget);
// and the whole child must end within `whole`, which no message moves, so
// that plug-in code that forges messages cannot hold the tool. When a bound
// passes the child's main thread is sent SIGABRT, so that the crash report
// names the plug-in it is in; then the child and its process group are
// killed.
#pragma once

#include "host.h"
#include "protocol.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct output_line {
    std::string stream;        // "stdout" or "stderr"
    std::string plugin, place; // the call it came from ("in init"); empty outside any
    std::string text;          // printable
};

struct crash_info {
    std::string plugin, place, signal;
    long sender = 0; // the process that sent the signal; 0 for a fault
};

// How a child ended.
struct child_end {
    int status = 0;             // the wait status; -1 when it could not be started
    bool clean = true;          // exited with 0, nothing named, no bound passed
    int exit_code = -1;         // when it exited
    std::string signal;         // the signal that ended it, if one did ("SIGSEGV")
    bool core = false;          // and it dumped core
    bool crashed = false;       // the crash report named a plug-in: crash holds it
    crash_info crash;           // the plug-in, where, the signal and its sender
    bool timed_out = false;     // a bound passed and the child was killed
    bool whole_over = false;    // then: the bound on everything
    double bound = 0;           // then: the bound, in seconds
    std::string stuck_plugin;   // then: the call that did not return, if one
    std::string stuck_place;    //       was open (names the tool knows, or "")
    bool stuck_in_call = false; //     a call was open
    std::string stuck_phase;    //       else the phase it was in
};

// What the tool does with a child's messages and output as they come.
struct child_observer {
    std::function<void(const fields &)> on_message;
    std::function<void(const output_line &)> on_output;
};

// The bounds of one child, in seconds.
// The phase every child starts in, which the host's loading is.
inline constexpr char LOADING_PHASE[] = "while loading";

// A phase of the child's: its name, the tool's budget for it, and the
// stage of the host's whose calls it makes (no other call is believed).
struct child_phase {
    std::string name;
    double budget;
    durudur::host_stage stage;
};

struct child_bounds {
    double timeout = 10;             // each call
    std::vector<child_phase> phases; // it starts in the first
    double whole = 10;               // everything
    // The entries the tool gave to the loader in this child, as shown: the
    // only plug-ins a time-out may name (a "calling" message is plug-in
    // code's to write).
    std::vector<std::string> plugins;
};

// From now on SIGINT, SIGTERM and SIGHUP end the tool as a normal end
// does: the child that runs plug-in code, and every process below the
// tool, are ended first; then the tool ends by that signal.
void end_children_with_the_tool();

// Has cleanup run before an ending signal ends the tool (once the child
// has gone); nullptr again when there is nothing left to clean up, and a
// signal that came meanwhile takes its effect then.
void clean_up_before_ending(void (*cleanup)());

// Runs body in a child, bounded as above, set up as the daemon sets itself
// up (its log sink, its crash report); gives how it ended once it has and
// its output has been read.
child_end run_child(const std::function<void(const report_channel &)> &body,
                    const child_bounds &bounds, const child_observer &observer);

// In a child, what its state starts with: the channel to the tool.
struct child_state {
    const report_channel *channel;
};

// The hooks that put every call into a plug-in on the channel, as a
// "calling" message before it and a "called" message after it. The hooks'
// data is state: the child's own hooks cast it back to the state it starts.
durudur::host_hooks child_hooks(child_state *state);
