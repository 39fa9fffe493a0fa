// SPDX-License-Identifier: MIT
// Test fixture: a plug-in that records every call it gets.
//
// Each event is written as one line "<name>: <event>" to standard output and
// sent as "X_RECORD=<name>: <event>" to the notification socket, so a test can
// order the calls both against the daemon's log lines and against its
// notifications. <name> is the file name the module was loaded under, with
// "#2", "#3"... for further blocks filled in by the same module, and control
// bytes written as "\xNN" as the daemon shows them.
//
// Behaviour comes from the environment variable RECORDER, entries
// "<file name>=<option>,<option>" separated by ';'. Options:
//   wait-usr1, wait-usr2  not ready until its own SIGUSR1/SIGUSR2 source fired
//   never                 never ready
//   no-reload             leaves reload NULL
//   mark-usr1             init adds a SIGUSR1 source that records "usr1"
//                         each time, whatever the readiness
//   swap-in-init          init replaces start and user_data in its block
//   log-levels            create_plugin logs one GLib message at each of
//                         the levels warning, info, 256, message, critical
//   kill-in-init          init logs a warning, then raises SIGKILL
//   log-multiline         create_plugin logs one warning of two lines
//   log-domain-multiline  create_plugin logs a warning of two lines in domain
//                         "rec"
//   log-lengths           create_plugin logs a structured message whose
//                         fields have explicit lengths: "short" in "rec"
//   log-odd-domains       create_plugin logs in the domain "", in one holding
//                         a newline and in one holding ESC
//   log-odd-text          create_plugin logs a message holding an invalid
//                         UTF-8 byte, a tab, an escape sequence, a bell, a
//                         C1 control, a backslash and a right-to-left mark
//   log-domains           create_plugin logs a warning and a structured
//                         message in domain "rec", and a debug message in
//                         each of the domains "rec" and "quiet"
//   sighup-source         init adds a SIGHUP source of its own, which records
//                         "sighup" (event "sighup" below)
//   sigterm-in-sighup     with sighup-source: that source records "sighup
//                         waits for sigterm" and returns only once GLib has
//                         taken in a SIGTERM, seen through a source on a
//                         context of the plug-in's own
// and, for any event (create, init, is_ready, start, reload, stop, cleanup,
// sighup; and "source", a zero timeout that start adds, and "thread", a
// thread that start begins, when an option names them), on entry to its
// callback:
//   hold-<event>          records "<event> held", blocks until the test
//                         writes a byte to the FIFO named by RECORDER_HOLD,
//                         then records "<event> released"
//   iterate-in-<event>    records "<event> iterating", then iterates the
//                         default main context until it dispatches a source
//   crash-in-<event>      writes through a NULL pointer (SIGSEGV)
//   null-call-in-<event>  calls through a NULL function pointer (SIGSEGV)
//   wild-call-in-<event>  calls into a page that is mapped without any
//                         access (SIGSEGV)
//   jit-in-<event>        calls into anonymous executable memory that holds
//                         an undefined instruction (SIGILL)
//   jit-fault-in-<event>  calls into anonymous executable memory whose code
//                         reads address 0 (SIGSEGV)
//   setsid-child-in-<event> forks a process that starts a session of its
//                         own, puts /dev/null on its standard streams,
//                         writes its pid to DURUDUR_TEST_MARKER and waits
//                         for good
//   read-in-<event>       records "<event> reading", opens the FIFO named by
//                         RECORDER_HOLD and reads one byte, once, without
//                         retrying: records "<event> read 1 byte" or why not
//   bad-sp-in-<event>     jumps to address 0 with a stack pointer gone wild
//                         (SIGSEGV; x86_64 only)
//   wild-sp-libc-in-<event> jumps into the C library's getpid() with a stack
//                         pointer gone wild: it faults at its return, in
//                         code whose call-frame information leads a frame
//                         walk to the wild stack (SIGSEGV; x86_64 only)
//   error-in-<event>      calls g_error() (SIGTRAP)
//   abort-in-<event>      calls abort() (SIGABRT)
//   exit-in-<event>       calls exit(3)
//   dlopen-in-<event>     opens the library DURUDUR_TEST_DLOPEN names and
//                         records "<event> dlopen gave a handle" or "... NULL"
//   overflow-in-<event>   recurses until the stack overflows (SIGSEGV)
//   throw-in-<event>      throws std::runtime_error("<name>: thrown in <event>")
//   hang-in-<event>       records "<event> hangs", then never returns
//   records-in-<event>    writes forged durudur-inspect records (forge_records)
//   forge-init-call-in-<event> writes the record of a call into the
//                         plug-in at RECORDER_FORGE in init
//   call-other-in-<event> calls the create_plugin of the module at
//                         RECORDER_CALL (already loaded) once more
//   crash-in-second-create create_plugin faults when called a second time
//   stale-words-in-<event> leaves this module's code addresses on the stack
//                         below it (leave_code_words)
//   printf-crash-after-<event> adds an idle source that crashes inside
//                         printf, in libc, called from this module
//   partial-in-<event>    writes "partial" straight to standard output, with
//                         no newline (before anything else of <event>)
//   fork-crash-in-<event> forks a process that faults, waits for it, then
//                         records "<event> forked <pid>"
//   forge-in-<event>      prints, on stdout and stderr, lines that look like
//                         durudur-inspect's records and like JSON
// and further:
//   tick                  start adds a 20 ms timer that records "tick"
//   fork-holding-stdout   create_plugin starts a process that keeps
//                         standard output open for 60 s

#include "../escaped.h"

#include <durudur/plugin.h>

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct recorder {
    std::string name;
    std::string options;
    plugin_iface *iface;
    bool ready;
    guint signal_source;
    guint sighup_source;
    guint tick_source = 0;
};

int blocks_filled; // per module: a symbolic link and its target share one

void record(const recorder *r, const std::string &event)
{
    std::string line = r->name + ": " + event;
    std::string out = line + "\n";
    if (write(STDOUT_FILENO, out.data(), out.size()) < 0)
        abort();
    sd_notifyf(0, "X_RECORD=%s", line.c_str());
}

bool has_option(const recorder *r, const std::string &option)
{
    return ("," + r->options + ",").find("," + option + ",") != std::string::npos;
}

void wait_for_release()
{
    const char *fifo = g_getenv("RECORDER_HOLD");
    int fd = fifo != nullptr ? open(fifo, O_RDONLY | O_CLOEXEC) : -1;
    char byte;
    ssize_t got;
    while ((got = read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (fd < 0 || got != 1)
        abort();
    close(fd);
}

// Recurses without end (the stack runs out first); the volatile bound only
// hides that from the compiler.
volatile int overflow_limit = -1;

__attribute__((noinline)) int overflow(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == overflow_limit)
        return 0;
    return overflow(depth + 1) + frame[0];
}

using bare_function = void (*)();

// Calls whatever a volatile pointer holds, so that the compiler cannot
// see (and drop) the call.
__attribute__((noinline)) void call_through(bare_function f)
{
    bare_function volatile target = f;
    target(); // NOLINT(clang-analyzer-core.CallAndMessage): a NULL call is the point
    g_message("never reached");
}

// What a page for the calls that must fault holds.
enum class page_code {
    none,      // no access at all: a wild call
    undefined, // an undefined instruction: a JIT's code gone bad (SIGILL)
    null_read, // a read of address 0: a JIT's code that faults on data (SIGSEGV)
};

// A page for the calls that must fault, executable unless it holds none.
bare_function bad_page(page_code code)
{
    bool executable = code != page_code::none;
    void *page = mmap(nullptr, 4096, executable ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        abort();
    if (executable) {
#if defined(__x86_64__) || defined(__i386__)
        const unsigned char undefined[] = {0x0f, 0x0b};                   // ud2
        const unsigned char null_read[] = {0x8b, 0x04, 0x25, 0, 0, 0, 0}; // mov (0), %eax
#else
        const unsigned char undefined[] = {0, 0, 0, 0}; // udf #0
        const unsigned char null_read[] = {0x00, 0x00, 0x80, 0xd2, 0x00, 0x00, 0x40, 0xf9};
        // mov x0, #0; ldr x0, [x0]
#endif
        if (code == page_code::undefined)
            memcpy(page, undefined, sizeof undefined);
        else
            memcpy(page, null_read, sizeof null_read);
        __builtin___clear_cache(static_cast<char *>(page), static_cast<char *>(page) + 4096);
    }
    return reinterpret_cast<bare_function>(page);
}

// Jumps to address 0 with the stack pointer at an address nothing maps.
[[noreturn]] void jump_with_bad_stack()
{
#if defined(__x86_64__)
    __asm__ volatile("mov $0x10, %%rsp\n\tjmp *%0" : : "r"(0L) : "memory");
#endif
    abort();
}

[[noreturn]] void jump_into_libc_with_bad_stack()
{
#if defined(__x86_64__)
    auto *libc_code = reinterpret_cast<void *>(&getpid);
    __asm__ volatile("mov $0x10, %%rsp\n\tjmp *%0" : : "r"(libc_code) : "memory");
#endif
    abort();
}

// A real fault, also in a sanitizer build, whose checks would otherwise
// report the store and exit before the fault happens.
__attribute__((no_sanitize("undefined"))) void write_through_null()
{
    volatile int *volatile nowhere = nullptr;
    // cppcheck-suppress nullPointer
    *nowhere = 1; // NOLINT(clang-analyzer-core.NullDereference): the fault is the point
}

// What the options ask of a callback on entry.
// Writes framed records, as durudur-inspect's children send them, into
// every inherited pipe it may write to: verdicts of "loaded" for the first
// 32 entries, a phase with a budget of its own choosing besides one that
// is not the tool's (the tool takes neither: budgets are its own), and a
// call into a plug-in the tool never loaded.
// Writes the framed records to every pipe open for writing only: the
// tool's channel among them.
void write_records(const std::vector<std::string> &forged);

void forge_records()
{
    std::vector<std::string> forged = {"phase\tin the readiness wait\t100000", "phase\tforever",
                                       "calling\t/forged/other.so\tin start"};
    for (int i = 0; i < 32; i++)
        forged.push_back("loaded\t" + std::to_string(i) + "\t127");
    write_records(forged);
}

void write_records(const std::vector<std::string> &forged)
{
    for (int fd = 3; fd < 256; fd++) {
        struct stat st;
        int flags = fcntl(fd, F_GETFL);
        if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
            (flags & O_ACCMODE) != O_WRONLY)
            continue;
        for (const auto &record : forged) {
            auto length = static_cast<uint32_t>(record.size());
            std::string frame(reinterpret_cast<const char *>(&length), sizeof length);
            frame += record;
            if (write(fd, frame.data(), frame.size()) < 0)
                break;
        }
    }
}

// Fills a stretch of the stack below the caller with the address of this
// module's code, as return addresses of deep calls would leave it, and
// returns: words that a later call on the same stack finds stale.
__attribute__((noinline)) void leave_code_words()
{
    volatile uintptr_t words[2048];
    for (auto &w : words)
        w = reinterpret_cast<uintptr_t>(&leave_code_words) + 16;
}

gboolean on_printf_crash(gpointer)
{
    // A fault inside libc, called from this module: printf reads the string.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address nothing is mapped at
    const char *volatile nowhere = reinterpret_cast<const char *>(uintptr_t{16});
    printf("%s!\n", nowhere);
    return G_SOURCE_REMOVE;
}

void misbehave(const recorder *r, const std::string &event)
{
    if (has_option(r, "dlopen-in-" + event)) {
        void *handle = dlopen(g_getenv("DURUDUR_TEST_DLOPEN"), RTLD_NOW);
        record(r, event + (handle != nullptr ? " dlopen gave a handle" : " dlopen gave NULL"));
    }
    // The directories the service's unit would give it.
    if (has_option(r, "directories-in-" + event))
        for (const char *name : {"STATE_DIRECTORY", "CACHE_DIRECTORY", "RUNTIME_DIRECTORY"}) {
            const char *dir = g_getenv(name);
            g_autofree gchar *file =
                dir != nullptr ? g_build_filename(dir, "written", nullptr) : nullptr;
            bool written = file != nullptr && g_file_set_contents(file, "x", 1, nullptr);
            record(r, event + " " + name + "=" + (dir != nullptr ? dir : "(none)") +
                          (written ? " written" : " not written"));
        }
    if (has_option(r, "call-other-in-" + event)) {
        // Calls into another module's code: its create_plugin, once more.
        void *other = dlopen(g_getenv("RECORDER_CALL"), RTLD_NOW | RTLD_NOLOAD);
        auto create =
            other != nullptr
                ? reinterpret_cast<create_plugin_func>(dlsym(other, DURUDUR_CREATE_PLUGIN_NAME))
                : nullptr;
        plugin_iface scratch{};
        if (create != nullptr)
            create(&scratch);
    }
    if (has_option(r, "stale-words-in-" + event))
        leave_code_words();
    if (has_option(r, "printf-crash-after-" + event))
        g_idle_add(on_printf_crash, nullptr);
    if (has_option(r, "partial-in-" + event) && write(STDOUT_FILENO, "partial", 7) != 7)
        abort();
    if (has_option(r, "hold-" + event)) {
        record(r, event + " held");
        wait_for_release();
        record(r, event + " released");
    }
    if (has_option(r, "iterate-in-" + event)) {
        record(r, event + " iterating");
        // Until a source is dispatched: an iteration can also end on a
        // wake-up left from the attaching of a source, having done nothing.
        while (!g_main_context_iteration(nullptr, TRUE)) {
        }
    }
    if (has_option(r, "crash-in-" + event))
        write_through_null();
    if (has_option(r, "setsid-child-in-" + event)) {
        // The plug-in goes on once the process has written its pid.
        int written[2];
        if (pipe(written) != 0)
            abort();
        if (fork() == 0) {
            setsid();
            // As a helper left to run does: its standard streams are
            // nobody's, and no reader waits for their end.
            int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd <= 2; fd++)
                dup2(null_fd, fd);
            const char *pid_file = g_getenv("DURUDUR_TEST_MARKER");
            gchar *pid = g_strdup_printf("%d", static_cast<int>(getpid()));
            if (pid_file != nullptr)
                g_file_set_contents(pid_file, pid, -1, nullptr);
            g_free(pid);
            close(written[1]);
            for (;;)
                pause();
        }
        close(written[1]);
        char byte;
        while (read(written[0], &byte, 1) < 0 && errno == EINTR) {
        }
        close(written[0]);
    }
    if (has_option(r, "read-in-" + event)) {
        record(r, event + " reading");
        const char *fifo = g_getenv("RECORDER_HOLD");
        int fd = fifo != nullptr ? open(fifo, O_RDONLY | O_CLOEXEC) : -1;
        char byte;
        ssize_t got = fd >= 0 ? read(fd, &byte, 1) : -1;
        record(r, event + (got == 1 ? std::string(" read 1 byte")
                                    : std::string(" read failed: ") + g_strerror(errno)));
        if (fd >= 0)
            close(fd);
    }
    if (has_option(r, "null-call-in-" + event))
        call_through(nullptr);
    if (has_option(r, "wild-call-in-" + event))
        call_through(bad_page(page_code::none));
    if (has_option(r, "jit-in-" + event))
        call_through(bad_page(page_code::undefined));
    if (has_option(r, "jit-fault-in-" + event))
        call_through(bad_page(page_code::null_read));
    if (has_option(r, "bad-sp-in-" + event))
        jump_with_bad_stack();
    if (has_option(r, "wild-sp-libc-in-" + event))
        jump_into_libc_with_bad_stack();
    if (has_option(r, "error-in-" + event))
        g_error("%s: g_error in %s", r->name.c_str(), event.c_str());
    if (has_option(r, "exit-in-" + event))
        exit(3);
    if (has_option(r, "abort-in-" + event))
        abort();
    if (has_option(r, "overflow-in-" + event))
        overflow(0);
    if (has_option(r, "throw-in-" + event))
        throw std::runtime_error(r->name + ": thrown in " + event);
    if (has_option(r, "records-in-" + event))
        forge_records();
    if (has_option(r, "forge-init-call-in-" + event))
        write_records({std::string("calling\t") + g_getenv("RECORDER_FORGE") + "\tin init"});
    if (has_option(r, "hang-in-" + event)) {
        record(r, event + " hangs");
        for (;;)
            pause();
    }
    if (has_option(r, "fork-crash-in-" + event)) {
        // A forked process of the plug-in's that faults; the plug-in goes on.
        pid_t child = fork();
        if (child == 0) {
            write_through_null();
            _exit(1);
        }
        int status;
        waitpid(child, &status, 0);
        record(r, event + " forked " + std::to_string(child));
    }
    if (has_option(r, "forge-in-" + event)) {
        // Lines that look like a report's records and like JSON, on both
        // streams; the last one has no newline.
        printf("\x1f"
               "call\tforged.so\tinit\t1\n\x1f"
               "ready\t1\n");
        printf("{\"forged\": \"]}\"}\n");
        fprintf(stderr, "\x1f"
                        "ready\t1\n\"unclosed");
        fflush(stdout);
    }
}

std::string options_for(const std::string &file_name)
{
    const char *config = g_getenv("RECORDER");
    if (config == nullptr)
        return "";
    std::string result;
    gchar **entries = g_strsplit(config, ";", -1);
    for (gchar **e = entries; *e != nullptr; e++) {
        const char *eq = strrchr(*e, '='); // names may hold '=', options do not
        if (eq != nullptr && file_name == std::string(*e, size_t(eq - *e)))
            result = eq + 1;
    }
    g_strfreev(entries);
    return result;
}

// The file this copy of the module was loaded from. Asked with the address of
// a symbol of its own: &create_plugin would give the first module loaded,
// since global binding resolves that exported name to it.
std::string module_file_name()
{
    Dl_info info;
    if (dladdr(&blocks_filled, &info) == 0 || info.dli_fname == nullptr)
        abort();
    gchar *base = g_path_get_basename(info.dli_fname);
    std::string name = escaped(base);
    g_free(base);
    return name;
}

gboolean on_mark(gpointer user_data)
{
    record(static_cast<recorder *>(user_data), "usr1");
    return G_SOURCE_CONTINUE;
}

gboolean on_signal(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, has_option(r, "wait-usr1") ? "usr1" : "usr2");
    r->ready = true;
    return G_SOURCE_CONTINUE;
}

gboolean on_sigterm_seen(gpointer user_data)
{
    *static_cast<bool *>(user_data) = true;
    return G_SOURCE_REMOVE;
}

// Blocks until a SIGTERM has reached GLib. GLib marks every source of a
// signal pending at once, so the daemon's own SIGTERM source is pending too
// when this returns, and its next iteration dispatches it.
void wait_for_sigterm(const recorder *r)
{
    GMainContext *own = g_main_context_new();
    GSource *sigterm = g_unix_signal_source_new(SIGTERM);
    bool seen = false;
    g_source_set_callback(sigterm, on_sigterm_seen, &seen, nullptr);
    g_source_attach(sigterm, own);
    // Announced only now: a SIGTERM that came before the source existed
    // would mark the daemon's source alone, and this would wait for ever.
    record(r, "sighup waits for sigterm");
    while (!seen)
        g_main_context_iteration(own, TRUE);
    g_source_destroy(sigterm);
    g_source_unref(sigterm);
    g_main_context_unref(own);
}

gboolean on_sighup(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "sighup");
    misbehave(r, "sighup");
    if (has_option(r, "sigterm-in-sighup"))
        wait_for_sigterm(r);
    return G_SOURCE_CONTINUE;
}

void rec_init(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "init");
    misbehave(r, "init");
    if (has_option(r, "sighup-source"))
        r->sighup_source = g_unix_signal_add(SIGHUP, on_sighup, r);
    if (has_option(r, "kill-in-init")) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: last words before SIGKILL", r->name.c_str());
        raise(SIGKILL);
    }
    if (has_option(r, "mark-usr1"))
        r->signal_source = g_unix_signal_add(SIGUSR1, on_mark, r);
    if (has_option(r, "wait-usr1"))
        r->signal_source = g_unix_signal_add(SIGUSR1, on_signal, r);
    else if (has_option(r, "wait-usr2"))
        r->signal_source = g_unix_signal_add(SIGUSR2, on_signal, r);
    else if (!has_option(r, "never"))
        r->ready = true;
}

// The plug-in's own event source and thread, for the options of the events
// "source" and "thread". The thread first waits for a byte from the FIFO
// that RECORDER_GO names, where it is set.
gboolean on_own_source(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "source");
    misbehave(r, "source");
    return G_SOURCE_REMOVE;
}

gpointer own_thread(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    if (const char *go = g_getenv("RECORDER_GO")) {
        int fd = open(go, O_RDONLY | O_CLOEXEC);
        char byte;
        if (fd < 0 || read(fd, &byte, 1) != 1)
            abort();
        close(fd);
    }
    misbehave(r, "thread");
    return nullptr;
}

gboolean on_tick(gpointer user_data)
{
    record(static_cast<recorder *>(user_data), "tick");
    return G_SOURCE_CONTINUE;
}

void rec_start(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "start");
    misbehave(r, "start");
    if (("," + r->options).find("-in-source") != std::string::npos || has_option(r, "hold-source"))
        g_timeout_add(0, on_own_source, r);
    if (has_option(r, "tick"))
        r->tick_source = g_timeout_add(20, on_tick, r);
    if (("," + r->options).find("-in-thread") != std::string::npos)
        g_thread_unref(g_thread_new("recorder", own_thread, r));
}

void rec_start_swapped(gpointer user_data)
{
    record(static_cast<recorder *>(user_data), "start (swapped)");
}

gboolean rec_is_ready(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    misbehave(r, "is_ready");
    record(r, r->ready ? "is_ready 1" : "is_ready 0");
    return r->ready;
}

void rec_reload(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "reload");
    misbehave(r, "reload");
}

void rec_stop(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "stop");
    misbehave(r, "stop");
}

void rec_cleanup(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "cleanup");
    misbehave(r, "cleanup");
    for (guint source : {r->signal_source, r->sighup_source, r->tick_source})
        if (source != 0)
            g_source_remove(source);
    delete r;
}

// A second state object that init swaps in, to show that the daemon reads
// the block afresh at every call.
void rec_init_swapping(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    rec_init(r);
    auto *swapped = new recorder(*r);
    swapped->name = r->name + " (swapped)";
    r->iface->start = rec_start_swapped;
    r->iface->user_data = swapped;
    delete r;
}

struct unload_marker {
    ~unload_marker()
    {
        if (blocks_filled > 0) {
            recorder r{module_file_name(), "", nullptr, false, 0, 0};
            record(&r, "unloaded");
        }
    }
} marker;

} // namespace

void create_plugin(plugin_iface *iface)
{
    auto *r = new recorder{module_file_name(), "", iface, false, 0, 0};
    r->options = options_for(r->name);
    // Not std::to_string: it brings a GNU-unique symbol that would tie the
    // copies of this module together.
    if (++blocks_filled > 1 && has_option(r, "crash-in-second-create"))
        write_through_null();
    if (blocks_filled > 1) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "#%d", blocks_filled);
        r->name += suffix;
    }
    record(r, "create");
    misbehave(r, "create");
    if (has_option(r, "fork-holding-stdout") && fork() == 0) {
        sleep(60);
        _exit(0);
    }
    if (has_option(r, "log-domains")) {
        g_log("rec", G_LOG_LEVEL_WARNING, "%s: with a domain", r->name.c_str());
        g_log_structured("rec", G_LOG_LEVEL_MESSAGE, "MESSAGE", "%s: structured", r->name.c_str());
        g_log("rec", G_LOG_LEVEL_DEBUG, "%s: debug of rec", r->name.c_str());
        g_log("quiet", G_LOG_LEVEL_DEBUG, "%s: debug of quiet", r->name.c_str());
    }
    if (has_option(r, "log-odd-domains")) {
        g_log("", G_LOG_LEVEL_WARNING, "Failed to load plugin %s: forged", r->name.c_str());
        g_log("x\nPlugin /forged.so crashed in reload", G_LOG_LEVEL_WARNING, "SIGSEGV");
        g_log("esc\x1b[2J", G_LOG_LEVEL_MESSAGE, "%s: cleared", r->name.c_str());
    }
    if (has_option(r, "log-odd-text"))
        g_message("%s: odd \xff\ttab \x1b[31mred\a \xc2\x9b c1 back\\slash \xe2\x80\x8f rtl",
                  r->name.c_str());
    if (has_option(r, "log-domain-multiline"))
        g_log("rec", G_LOG_LEVEL_WARNING, "%s: first of rec\nsecond of rec", r->name.c_str());
    if (has_option(r, "log-lengths")) {
        // Fields with explicit lengths: "short" of "short and more", domain "rec".
        const GLogField fields[] = {{"GLIB_DOMAIN", "recorder", 3},
                                    {"MESSAGE", "short and more", 5}};
        g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
    }
    if (has_option(r, "log-multiline"))
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: first line\nsecond line", r->name.c_str());
    if (has_option(r, "log-levels")) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: warning", r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s: info", r->name.c_str());
        g_log(nullptr, static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT), "%s: level 256",
              r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s: message", r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%s: critical", r->name.c_str());
    }

    iface->init = has_option(r, "swap-in-init") ? rec_init_swapping : rec_init;
    iface->start = rec_start;
    iface->is_ready = rec_is_ready;
    iface->reload = has_option(r, "no-reload") ? nullptr : rec_reload;
    iface->stop = rec_stop;
    iface->cleanup = rec_cleanup;
    iface->user_data = r;
}
