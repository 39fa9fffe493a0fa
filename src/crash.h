// A fatal signal while the daemon is inside a plug-in gets one line on
// standard output naming the plug-in and where it was, then ends the process
// by the same signal as before, so its exit status, core dump and the service
// manager's view stay as they were.
#pragma once

namespace durudur {

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, on an
// alternate stack so that a stack overflow is reported too. Log lines get the
// journal's priority prefix when `to_journal`.
void crash_report_install(bool to_journal);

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
void crash_report_restore(crash_context outer);

} // namespace durudur
