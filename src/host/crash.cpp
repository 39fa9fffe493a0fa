// SPDX-License-Identifier: MIT
#include "crash.h"

#include "audit_link.h"
#include "elf_check.h"
#include "message.h"

#include <glib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unwind.h>
#include <unistd.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace durudur {

// The code of one module: the span of its executable segments (a linker
// makes one; the loader maps a module's segments into one reservation, so
// nothing else lies between them). Made on the main thread while loading,
// published whole, never freed: a thread may be reading it in the handler.
struct crash_module {
    const char *shown_path;
    volatile sig_atomic_t closed;
    uintptr_t start, end;
    crash_module *next;
};

namespace {

// Written on the main thread and read by the handler on the same thread.
const char *volatile current_path;
const char *volatile current_where;
pid_t main_thread;
const char *line_prefix = "";
const volatile int *log_writing; // the log sink's count, where it keeps one
int copy_fd = -1;
crash_module *modules; // newest first; read and written atomically
// The handler's own stack, for the process's whole life: far more than the
// signal frame needs even with the widest vector registers (sysconf's
// _SC_SIGSTKSZ). Mapped apart, so that it shares no page with the globals
// that are written (in .bss it cost one more private page); untouched pages
// of it cost no memory.
constexpr size_t ALTERNATE_STACK_SIZE = size_t{64} * 1024;

struct fatal_signal {
    int signo;
    const char *name;
};
constexpr fatal_signal fatal_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
    {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
};

// The instruction the signal interrupted; 0 where the machine is not known.
uintptr_t interrupted_at(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// The stack pointer, and the return address a call has just left (at the
// stack pointer on x86, in the link register elsewhere), of the interrupted
// code; 0 where the machine is not known.
uintptr_t interrupted_sp(const void *context)
{
    const auto *uc = static_cast<const ucontext_t *>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return 0;
#endif
}

// Reads one word of this process's memory through a system call, which
// fails instead of faulting where nothing is mapped. Async-signal-safe.
bool read_word(uintptr_t address, uintptr_t *word)
{
    iovec local = {word, sizeof *word};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address from a register
    iovec remote = {reinterpret_cast<void *>(address), sizeof *word};
    return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
           static_cast<long>(sizeof *word);
}

uintptr_t return_address(const void *context)
{
#if defined(__aarch64__)
    return static_cast<uintptr_t>(static_cast<const ucontext_t *>(context)->uc_mcontext.regs[30]);
#else
    uintptr_t word = 0;
    uintptr_t sp = interrupted_sp(context);
    return sp != 0 && read_word(sp, &word) ? word : 0;
#endif
}

// The module whose code holds address. A module loaded under two entries
// (a link and its target) has two records: the first loaded, the last in
// the list, names it.
const crash_module *module_at(uintptr_t address)
{
    const crash_module *found = nullptr;
    for (const crash_module *m = __atomic_load_n(&modules, __ATOMIC_ACQUIRE); m != nullptr;
         m = m->next)
        if (m->closed == 0 && address >= m->start && address < m->end)
            found = m;
    return found;
}

// What the frames of the crashing thread say: the first one in a
// plug-in's code, if any.
struct frames {
    const crash_module *found = nullptr;
    int walked = 0;
};

// The most frames a walk takes: a deeper stack is one it cannot judge.
constexpr int MAX_FRAMES = 512;

_Unwind_Reason_Code on_frame(_Unwind_Context *context, void *data)
{
    auto *f = static_cast<frames *>(data);
    int before = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &before);
    if (ip == 0) // the outermost frame: the stack ends here
        return _URC_END_OF_STACK;
    // A return address lies past its call, which may be the last
    // instruction of a function: the call itself is what counts. The
    // interrupted instruction of the signal frame is where it was.
    if (const crash_module *m = module_at(before != 0 ? ip : ip - 1)) {
        f->found = m;
        return _URC_END_OF_STACK;
    }
    return ++f->walked < MAX_FRAMES ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// The plug-in whose code the crashing thread was running, found from its
// real frames: the unwinder walks them by their call-frame information,
// from this handler through the signal frame into the interrupted code,
// and finds each object's information through the loader's lock-free
// _dl_find_object, so that it may run in a signal handler. A word of a
// plug-in's code left on the stack by an earlier call is never taken for
// a frame. Code without call-frame information ends the walk as the
// stack's end does, so the plug-in above it is not named: nobody is; nor
// is anybody when the walk fails or gives up (too many frames).
const crash_module *module_in_frames()
{
    frames f;
    _Unwind_Backtrace(on_frame, &f);
    return f.found;
}

// A walk that faults (a stack pointer gone wild, a frame the unwinder
// misreads) comes back here from a nested handler, instead of ending the
// process without a word.
sigjmp_buf walk_escape;
volatile pid_t walking_thread;

void escape_walk(int)
{
    if (syscall(SYS_gettid) == walking_thread)
        siglongjmp(walk_escape, 1);
    for (;;)
        pause(); // another thread's fault: the report under way ends the process
}

// module_in_frames, with a fault during the walk taken as a walk that
// failed.
const crash_module *module_in_frames_guarded()
{
    struct sigaction escape = {}, old_segv, old_bus;
    escape.sa_handler = escape_walk;
    escape.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&escape.sa_mask);
    sigaction(SIGSEGV, &escape, &old_segv);
    sigaction(SIGBUS, &escape, &old_bus);
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &faults, &mask);
    const crash_module *found = nullptr;
    walking_thread = static_cast<pid_t>(syscall(SYS_gettid));
    if (sigsetjmp(walk_escape, 1) == 0)
        found = module_in_frames();
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    return found;
}

// The plug-in that called through a pointer to nowhere (NULL, a wild
// address): the fault is the fetch of the very instruction jumped to, so
// nothing has run there, and the return address the call left names the
// caller.
const crash_module *caller_of_bad_jump(int signo, const siginfo_t *info, const void *context)
{
    uintptr_t pc = interrupted_at(context);
    if (signo != SIGSEGV || info == nullptr || info->si_code <= 0 ||
        reinterpret_cast<uintptr_t>(info->si_addr) != pc)
        return nullptr;
    uintptr_t back = return_address(context);
    return back != 0 ? module_at(back - 1) : nullptr;
}

// Decimal digits of a pid into buffer (at least 12 bytes); async-signal-safe.
const char *decimal(long value, char *buffer, size_t size)
{
    char *p = buffer + size - 1;
    *p = '\0';
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && p > buffer);
    return p;
}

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

// What puts the crash line on a line of its own. A plug-in may have written
// part of a line straight to descriptor 1, which the log sink never sees
// (and the sink itself may be in the middle of one). A regular file shows
// its last byte; a pipe, a terminal or the journal's stream can be read
// back by nobody, so there the line always starts with a newline, which
// costs one empty line when nothing was pending. Async-signal-safe.
// (A process that copies its crash messages to a reader, durudur-inspect's
// child, leaves the line to the reader, which takes it from the message:
// there only the log sink's own pending line counts.)
const char *line_start()
{
    if (log_writing != nullptr && *log_writing > 0)
        return "\n";
    if (copy_fd >= 0)
        return "";
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return "\n";
    if (st.st_size == 0)
        return "";
    // Descriptor 1 is most often open for writing only.
    int fd = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    char last = 0;
    bool read_back = fd >= 0 && pread(fd, &last, 1, st.st_size - 1) == 1;
    if (fd >= 0)
        close(fd);
    return read_back && last == '\n' ? "" : "\n";
}

// One line of n parts, written at once if it can be; async-signal-safe.
// The parts as an iovec of at most 16; gives how many were taken.
constexpr size_t MAX_PARTS = 16;
size_t parts_to_iov(const char *const *parts, size_t n, iovec *iov)
{
    n = MIN(n, MAX_PARTS);
    for (size_t i = 0; i < n; i++)
        iov[i] = {const_cast<char *>(parts[i]), strlen(parts[i])};
    return n;
}

void write_parts(const char *const *parts, size_t n)
{
    iovec iov[MAX_PARTS];
    write_without_waiting(iov, parts_to_iov(parts, n, iov));
}

// The file the plug-ins that ended the daemon are kept in, and the
// identities of the files plug-ins were loaded from (prepended, never
// freed: the handler may walk the list at any moment).
const char *hold_out_path;
struct identity {
    const char *shown_path, *text;
    identity *next;
};
identity *identities;

// Ends the process by signo's default action once the handler returns
// (the signal is blocked until then). Async-signal-safe.
void end_by(int signo)
{
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signo, &default_action, nullptr);
    raise(signo);
}

// Set by the first thread that reports; another thread's fault meanwhile
// waits for that report to end the process, so that two crashes at once
// leave one whole line, not none.
volatile sig_atomic_t reporting;

// The plug-in a fatal signal is laid to, and where it came: path NULL when
// none can be named for sure.
struct blame {
    const char *path = nullptr;
    const char *where = nullptr;
};

blame blamed(int signo, siginfo_t *info, void *context, bool on_main_thread)
{
    const crash_module *m = module_at(interrupted_at(context));
    const char *inside = on_main_thread ? current_path : nullptr;
    // Inside a call, only the interrupted instruction can name another
    // plug-in: words on the stack may be stale ones of earlier calls, and a
    // module being opened has no record yet.
    if (inside != nullptr && (m == nullptr || m->shown_path == inside))
        return {inside, current_where};
    if (m != nullptr || (m = caller_of_bad_jump(signo, info, context)) != nullptr ||
        (m = module_in_frames_guarded()) != nullptr)
        return {m->shown_path,
                on_main_thread ? "in its own event source" : "in one of its threads"};
    return {};
}

// Who sent the signal. Sent by another process (kill, the service
// manager's watchdog), not raised by a fault or by the process itself. The
// kernel fills in the sender only for kill() and tgkill(); sigqueue's
// sender writes its own, so such a signal names no process, not even this
// one.
struct sender {
    bool from_outside = false; // sent by another process, or by nobody named
    bool named = false;        // pid is the sender's
    const char *pid = "";      // in digits
    char digits[24];
};

void find_sender(const siginfo_t *info, sender *s)
{
    bool sent = info != nullptr && info->si_code <= 0;
    s->named = sent && (info->si_code == SI_USER || info->si_code == SI_TKILL);
    s->from_outside = sent && !(s->named && info->si_pid == getpid());
    if (s->from_outside && s->named)
        s->pid = decimal(info->si_pid, s->digits, sizeof s->digits);
}

const char *signal_name(int signo)
{
    for (const auto &s : fatal_signals)
        if (s.signo == signo)
            return s.name;
    return "a fatal signal";
}

// The line for a process a plug-in forked (the main thread's id is the
// daemon's process id): not the daemon, and nothing crashed in it. No
// message goes to the daemon's reader.
void write_forked_line(const char *start, const char *path, const char *name)
{
    char self[24];
    const char *parts[] = {start,
                           line_prefix,
                           "Process ",
                           decimal(getpid(), self, sizeof self),
                           ", forked by plugin ",
                           path,
                           ", ended by ",
                           name,
                           "\n"};
    write_parts(parts, G_N_ELEMENTS(parts));
}

// The crash line for the plug-in blamed, the hold-out of it, and the
// message to durudur-inspect's reader, if one reads.
void write_crash_line(const char *start, const blame &b, const char *name, const sender &from,
                      const siginfo_t *info)
{
    const char *how = from.from_outside ? " was stopped " : " crashed ";
    const char *by = from.from_outside ? " by " : ": ";
    const char *whence = !from.from_outside ? "" : from.named ? " from process " : " from outside";
    const char *parts[] = {start, line_prefix, "Plugin ", b.path,   how, b.where,
                           by,    name,        whence,    from.pid, "\n"};
    // The reader that stopped this process (durudur-inspect at its
    // time-out) says so itself: the line is not the plug-in's output.
    bool by_reader = copy_fd >= 0 && from.named && info->si_pid == getppid();
    if (!by_reader) {
        write_parts(parts, G_N_ELEMENTS(parts));
        crash_report_hold_out(b.path, parts + 2, G_N_ELEMENTS(parts) - 3);
    }
    if (copy_fd >= 0) {
        const char *sent_by = !from.from_outside ? "" : from.named ? from.pid : "-1";
        const char *fields[] = {CRASH_MESSAGE, b.path, b.where, name, sent_by};
        message_write(copy_fd, fields, G_N_ELEMENTS(fields));
    }
}

// The handler of every fatal signal. Async-signal-safe calls only: the
// process may be in any state.
void on_fatal_signal(int signo, siginfo_t *info, void *context)
{
    if (__atomic_exchange_n(&reporting, 1, __ATOMIC_SEQ_CST) != 0)
        for (;;)
            pause();
    blame b = blamed(signo, info, context, syscall(SYS_gettid) == main_thread);
    const char *name = signal_name(signo);
    // The loader's audit module ends the process: what for comes first.
    if (const char *fatal = audit_fatal(); fatal != nullptr && signo == SIGABRT) {
        const char *parts[] = {line_start(), line_prefix, fatal, "\n"};
        write_parts(parts, G_N_ELEMENTS(parts));
    }
    if (b.path == nullptr && (info == nullptr || info->si_code > 0)) {
        // A fault that names no plug-in (its frames could not be walked, or
        // none lies in a plug-in's code): better no name than a wrong one,
        // but never no line.
        const char *parts[] = {line_start(), line_prefix, "Crashed in an unknown place: ", name,
                               "\n"};
        write_parts(parts, G_N_ELEMENTS(parts));
    } else if (b.path != nullptr && getpid() != main_thread) {
        write_forked_line(line_start(), b.path, name);
    } else if (b.path != nullptr) {
        sender from;
        find_sender(info, &from);
        write_crash_line(line_start(), b, name, from, info);
    }
    // The signal stays blocked until this handler returns, then ends the
    // process with the default action (a faulting instruction would fault
    // again anyway).
    end_by(signo);
}

} // namespace

namespace {

// What is needed of the C++ runtime a plug-in brought, found by name.
// std::exception_ptr is returned through memory (it is not trivially
// copyable): so is this stand-in, whose one member is its object.
struct exception_ptr_abi {
    void *object;
    ~exception_ptr_abi() {} // NOLINT(modernize-use-equals-default): must not be trivial
};
using terminate_handler = void (*)();
terminate_handler previous_terminate;
const std::type_info *(*current_exception_type)();
exception_ptr_abi (*current_exception)();
char *(*demangle)(const char *, char *, size_t *, int *);
const std::type_info *exception_type; // std::exception's

// The terminate handler: the exception's line, then the runtime's own.
void report_uncaught()
{
    const std::type_info *type = current_exception_type();
    if (type != nullptr) {
        int status = 0;
        char *name = demangle(type->name(), nullptr, nullptr, &status);
        const char *what = nullptr;
        // A reference to the exception is kept: the process is ending.
        void *object = current_exception().object;
        if (object != nullptr && exception_type->__do_catch(type, &object, 1))
            what = static_cast<const std::exception *>(object)->what();
        const char *parts[] = {line_start(),
                               line_prefix,
                               "Uncaught exception ",
                               name != nullptr ? name : type->name(),
                               what != nullptr ? ": " : "",
                               what != nullptr ? what : "",
                               "\n"};
        write_parts(parts, G_N_ELEMENTS(parts));
    }
    previous_terminate();
}

} // namespace

void crash_report_uncaught_exceptions()
{
    if (previous_terminate != nullptr)
        return;
    auto set = reinterpret_cast<terminate_handler (*)(terminate_handler)>(
        dlsym(RTLD_DEFAULT, "_ZSt13set_terminatePFvvE"));
    current_exception_type = reinterpret_cast<const std::type_info *(*)()>(
        dlsym(RTLD_DEFAULT, "__cxa_current_exception_type"));
    current_exception =
        reinterpret_cast<exception_ptr_abi (*)()>(dlsym(RTLD_DEFAULT, "_ZSt17current_exceptionv"));
    demangle = reinterpret_cast<char *(*)(const char *, char *, size_t *, int *)>(
        dlsym(RTLD_DEFAULT, "__cxa_demangle"));
    exception_type = static_cast<const std::type_info *>(dlsym(RTLD_DEFAULT, "_ZTISt9exception"));
    if (set == nullptr || current_exception_type == nullptr || current_exception == nullptr ||
        demangle == nullptr || exception_type == nullptr)
        return; // no C++ runtime here (yet)
    previous_terminate = set(report_uncaught);
}

const char CRASH_MESSAGE[] = "crash";

void crash_report_hold_out_to(const char *path)
{
    hold_out_path = path;
}

void crash_report_identify(const char *shown_path, const char *identity_text)
{
    auto *i = g_new(identity, 1);
    *i = {shown_path, identity_text, identities};
    __atomic_store_n(&identities, i, __ATOMIC_RELEASE);
}

void crash_report_hold_out(const char *shown_path, const char *const *line_parts, size_t n)
{
    const char *text = nullptr;
    for (const identity *i = __atomic_load_n(&identities, __ATOMIC_ACQUIRE); i != nullptr;
         i = i->next)
        if (strcmp(i->shown_path, shown_path) == 0)
            text = i->text;
    if (hold_out_path == nullptr || text == nullptr)
        return; // a file the daemon cannot tell again is held out nowhere
    int fd = open(hold_out_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const char *parts[MAX_PARTS] = {text, "\t", shown_path, "\t"};
    size_t k = 4;
    for (size_t i = 0; i < n && k < MAX_PARTS - 1; i++)
        parts[k++] = line_parts[i];
    parts[k++] = "\n";
    iovec iov[MAX_PARTS];
    if (writev(fd, iov, static_cast<int>(parts_to_iov(parts, k, iov))) < 0) {
        // nothing to be done: the line on standard output stands
    }
    close(fd);
}

void crash_report_copy_to(int fd)
{
    copy_fd = fd;
}

bool crash_message_parse(const char *const *fields, size_t n, crash_message *out)
{
    if (n != 5 || strcmp(fields[0], CRASH_MESSAGE) != 0)
        return false;
    *out = {fields[1], fields[2], fields[3], strtol(fields[4], nullptr, 10)};
    return true;
}

void crash_report_install(bool to_journal, const volatile int *log_writing_count)
{
    line_prefix = to_journal ? "<2>" : "";
    log_writing = log_writing_count;
    main_thread = static_cast<pid_t>(syscall(SYS_gettid));

    stack_t stack = {};
    stack.ss_sp = mmap(nullptr, ALTERNATE_STACK_SIZE, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    stack.ss_size = ALTERNATE_STACK_SIZE;
    if (stack.ss_sp != MAP_FAILED)
        sigaltstack(&stack, nullptr);

    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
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

crash_context crash_report_where()
{
    return {current_path, current_where};
}

void crash_report_restore(crash_context outer)
{
    current_path = outer.shown_path;
    current_where = outer.where;
}

crash_module *crash_report_remember(const void *code, const char *shown_path)
{
    // The loader's own index of its objects: a lookup costs the same however
    // many modules are loaded.
    dl_find_object found;
    if (_dl_find_object(const_cast<void *>(code), &found) != 0)
        return nullptr;
    auto *m = g_new0(crash_module, 1);
    m->shown_path = shown_path;
    // The program headers lie in the first page of the mapping, behind the
    // ELF header; only the executable segments count, so that a pointer to
    // the module's data on a stack is not taken for its code.
    auto map_start = reinterpret_cast<uintptr_t>(found.dlfo_map_start);
    auto map_size = reinterpret_cast<uintptr_t>(found.dlfo_map_end) - map_start;
    const auto *header = static_cast<const ElfW(Ehdr) *>(found.dlfo_map_start);
    if (native_elf_header(header, map_size) &&
        header->e_phoff + header->e_phnum * sizeof(ElfW(Phdr)) <= map_size) {
        const auto *segments = reinterpret_cast<const ElfW(Phdr) *>(
            reinterpret_cast<const char *>(header) + header->e_phoff);
        uintptr_t base = found.dlfo_link_map->l_addr;
        for (unsigned i = 0; i < header->e_phnum; i++) {
            if (segments[i].p_type != PT_LOAD || (segments[i].p_flags & PF_X) == 0)
                continue;
            uintptr_t start = base + segments[i].p_vaddr;
            uintptr_t end = start + segments[i].p_memsz;
            m->start = m->end == 0 ? start : MIN(m->start, start);
            m->end = MAX(m->end, end);
        }
    }
    if (m->end == 0) { // headers not where a linker puts them: the whole mapping
        m->start = map_start;
        m->end = map_start + map_size;
    }
    m->next = modules;
    __atomic_store_n(&modules, m, __ATOMIC_RELEASE);
    return m;
}

void crash_report_forget(crash_module *module)
{
    if (module != nullptr)
        module->closed = 1;
}

} // namespace durudur
