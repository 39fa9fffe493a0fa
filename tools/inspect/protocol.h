// SPDX-License-Identifier: MIT
// How a child of durudur-inspect reports to the tool: messages (message.h) on
// a pipe of their own, never on the standard streams, which are the
// plug-ins' and which the tool shows as their output. Plug-in code can
// write to stdout and stderr whatever it likes without forging an event.
//
// Each message but the crash handler's waits for the tool's answer before
// the child goes on: by then the tool has read all the output the child
// wrote before it, so every line is told to the call it came from.
#pragma once

#include <string>
#include <vector>

using fields = std::vector<std::string>;

// The kinds of message, by their first field, and the fields after it.
// Any child, from the host's hooks (child.cpp):
inline constexpr char MSG_CALLING[] = "calling"; // plug-in, where: a call into it begins
inline constexpr char MSG_CALLED[] = "called";   // plug-in, call site, microseconds: it returned
inline constexpr char MSG_KEPT_FROM[] = "kept-from"; // plug-in ("": a thread the host cannot
                                                     // name), what the daemon kept the loader
                                                     // from outside a failed load, and why
inline constexpr char MSG_NO_DOMAIN[] = "no-domain"; // the first line of a message plug-in code
                                                     // logged without a log domain; the tool
                                                     // puts the call it came in before it
// The loading child (loading.cpp), of the entries the tool gave the loader:
inline constexpr char MSG_BEGIN[] = "begin";     // index: the entry goes to the loader now
inline constexpr char MSG_LOADED[] = "loaded";   // index, the block fields it set (bit i: field i)
inline constexpr char MSG_PROBLEM[] = "problem"; // verdict's JSON key, reason: the entry begun
                                                 // did not load
inline constexpr char MSG_UNRESOLVED[] = "unresolved"; // index, a symbol that nothing loaded
                                                       // defines
inline constexpr char MSG_ENTRY_OVER[] = "entry-over"; // index: the entry that did not load is
                                                       // over, its module closed
// The running child (run.cpp):
inline constexpr char MSG_PHASE[] = "phase";           // name: the run enters a phase
inline constexpr char MSG_READY[] = "ready";           // microseconds: every plug-in is ready
inline constexpr char MSG_NOT_READY[] = "not-ready";   // plug-in: the wait ended without it
inline constexpr char MSG_NOT_LOADED[] = "not-loaded"; // path, reason: a directory or an entry
                                                       // kept from the run

// In the child: the descriptors it was given (both close-on-exec).
struct report_channel {
    int messages = -1; // messages to the tool
    int answers = -1;  // one byte back for each message
};

// Sends one message and waits for the answer. Fields are made printable
// first, so none holds a tab or a newline. A tool that is gone costs the
// message, not the child.
void send_message(const report_channel &channel, const fields &message);

// In the tool: bytes from the messages pipe in, whole messages out.
class message_reader {
  public:
    // Takes in what was read; appends every message it completes to out.
    void feed(const char *bytes, size_t n, std::vector<fields> *out);

  private:
    std::string buffer_;
};
