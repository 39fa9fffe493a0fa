#include "crash.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace durudur {

namespace {

// Written on the main thread and read by the handler on the same thread.
const char *volatile current_path;
const char *volatile current_where;
pid_t main_thread;
const char *line_prefix = "";
// The handler's own stack, for the process's whole life. Far more than the
// signal frame needs even with the widest vector registers (sysconf's
// _SC_SIGSTKSZ), and untouched pages of it cost no memory.
alignas(64) char alternate_stack[64 * 1024];

struct fatal_signal {
    int signo;
    const char *name;
};
constexpr fatal_signal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"},
};

// Writes the line to standard output if that can be done at once; drops it
// otherwise. A dying process must not wait for a reader: with the fatal
// signal blocked it would hang for good (under a service manager, until
// SIGKILL, without a core). A socket (the journal's stream) takes a
// non-blocking send; a pipe or terminal is opened anew, non-blocking, so
// that the shared descriptor's flags stay as they are; a regular file
// never waits. Async-signal-safe.
void write_without_waiting(iovec *iov, size_t n)
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0)
        return;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    if (S_ISSOCK(st.st_mode)) {
        (void)sendmsg(STDOUT_FILENO, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (S_ISREG(st.st_mode)) {
        if (writev(STDOUT_FILENO, iov, static_cast<int>(n)) < 0) {
            // nowhere left to say it
        }
    } else {
        // A line this short is written whole or not at all (PIPE_BUF).
        int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            if (writev(fd, iov, static_cast<int>(n)) < 0) {
                // no room: the line is dropped
            }
            close(fd);
        }
    }
}

// Async-signal-safe calls only: the process may be in any state.
void on_fatal_signal(int signo)
{
    const char *path = current_path;
    const char *where = current_where;
    if (path != nullptr && where != nullptr && syscall(SYS_gettid) == main_thread) {
        const char *name = "a fatal signal";
        for (const auto &s : fatal_signals)
            if (s.signo == signo)
                name = s.name;
        const char *parts[] = {line_prefix, "Plugin ", path, " crashed ", where, ": ", name, "\n"};
        iovec iov[G_N_ELEMENTS(parts)];
        for (size_t i = 0; i < G_N_ELEMENTS(parts); i++)
            iov[i] = {const_cast<char *>(parts[i]), strlen(parts[i])};
        write_without_waiting(iov, G_N_ELEMENTS(iov));
    }
    // SA_RESETHAND has put back the default action. The signal stays blocked
    // until this handler returns, then ends the process with the default
    // action (a faulting instruction would fault again anyway).
    raise(signo);
}

} // namespace

void crash_report_install(bool to_journal)
{
    line_prefix = to_journal ? "<2>" : "";
    main_thread = static_cast<pid_t>(syscall(SYS_gettid));

    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const auto &s : fatal_signals)
        sigaction(s.signo, &action, nullptr);
}

crash_context crash_report_enter(const char *shown_path, const char *where)
{
    crash_context outer = {current_path, current_where};
    current_path = shown_path;
    current_where = where;
    return outer;
}

void crash_report_restore(crash_context outer)
{
    current_path = outer.shown_path;
    current_where = outer.where;
}

} // namespace durudur
