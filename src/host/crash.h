// SPDX-License-Identifier: MIT
// A fatal signal in plug-in code gets one line on standard output naming the
// plug-in and where its code was running, then ends the process by the same
// signal as before, so its exit status, core dump and the service manager's
// view stay as they were.
//
// While the main thread is in a call into a plug-in, the crash is that
// plug-in's, in that callback, unless the interrupted instruction lies in
// another plug-in's code. Elsewhere the plug-in is found from the
// interrupted instruction, or failing that from the first frame in a
// plug-in's code when the thread's frames are walked (by their call-frame
// information, never by words that merely look like code addresses), on
// any thread; where it was is then "in its own event source" (the main
// thread, outside the daemon's calls into that plug-in) or "in one of its
// threads". A signal that another process sent (the service manager's
// watchdog abort, say) is said to have stopped the daemon there, not to be
// a crash. A crash outside every plug-in gets no line; one whose frames
// cannot be walked is said to be in an unknown place, naming nobody. A
// process that a plug-in forked says it is one.
#pragma once

#include <cstddef>

namespace durudur {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP (g_error), on an alternate stack so that a stack overflow is
// reported too. Log lines get the journal's priority prefix when
// `to_journal`. log_writing_count, where the log sink keeps one (else
// nullptr), counts the messages it is writing right now: a crash line
// that comes meanwhile starts a line of its own.
void crash_report_install(bool to_journal, const volatile int *log_writing_count);

// The handler also writes each line as a message (message.h) to fd, for a
// process that reports what ended it to another: the fields CRASH_MESSAGE,
// the plug-in's shown path, where it was, the signal's name, and the
// sending process's id when another process sent it (else empty; -1 when
// it was sent but the sender cannot be known).
void crash_report_copy_to(int fd);
extern const char CRASH_MESSAGE[];

// A message's fields read back; the strings point into fields. False when
// fields are no crash message.
struct crash_message {
    const char *plugin, *where, *signal;
    long sender; // 0 when the process's own fault; -1 when sent by a process it cannot name
};
bool crash_message_parse(const char *const *fields, size_t n, crash_message *out);

// Where the main thread is: inside the plug-in at `shown_path` (already
// printable), doing `where` ("in reload", "while opening its module"...); or
// outside every plug-in when both are NULL.
struct crash_context {
    const char *shown_path;
    const char *where;
};

// The main thread enters a plug-in; gives the context to restore when it
// returns (a plug-in that iterates the main loop may call back into another).
// Both strings must live until then.
crash_context crash_report_enter(const char *shown_path, const char *where);
// Where the main thread is now.
crash_context crash_report_where();
void crash_report_restore(crash_context outer);

// The code of one loaded module, as the handler finds it.
struct crash_module;

// Records where the module that holds the address `code` (its entry point,
// say) has its code, so that a fault there is traced to `shown_path`, which
// must live until crash_report_forget. NULL when the loader knows of no
// such module.
crash_module *crash_report_remember(const void *code, const char *shown_path);
// The module is closed: its addresses may be reused. Takes NULL too.
void crash_report_forget(crash_module *module);

// Once a plug-in has brought the C++ runtime: an exception that escapes
// (std::terminate) first gets a line of the crash line's priority with its
// type and what(), "Uncaught exception std::runtime_error: <what>", then
// the runtime's own handler runs (its lines, abort(), the crash line). The
// runtime is looked up in the process, never linked: the daemon has none.
void crash_report_uncaught_exceptions();

// Where the handler keeps the plug-ins that ended the daemon: a crash, or
// a stop by another process, that names a plug-in on the daemon's own
// process appends one line "<identity>\t<shown path>\t<the line it
// wrote>" to the file at path (which must live for good), for the next
// start to hold that file out (held_out.h). NULL: nothing is kept.
void crash_report_hold_out_to(const char *path);
// The identity of the file a plug-in was loaded from, for that line
// (shown_path as the handler names it); both strings must live for good.
void crash_report_identify(const char *shown_path, const char *identity);
// Appends the line for the plug-in at shown_path: for a way out that is
// no signal (exit() in a call into it). Async-signal-safe.
void crash_report_hold_out(const char *shown_path, const char *const *line_parts, size_t n);

} // namespace durudur
