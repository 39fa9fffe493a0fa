// SPDX-License-Identifier: MIT
#include "child.h"

#include "crash.h"
#include "printable.h"
#include "qvlog.h"

#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace durudur;

// How many messages our log sink is writing right now, for the crash
// report; the platform's library keeps no such count, and then this is
// null.
extern "C" __attribute__((weak)) volatile int qvlog_writing;

namespace {

struct stream {
    int fd = -1;
    const char *name;
    std::string partial; // a line not ended yet
};

// The tool's side of one child, touched only on the tool's main thread.
struct parent {
    pid_t pid;
    GMainContext *context;
    GMainLoop *loop;
    const child_observer *observer;
    const child_bounds *bounds;
    double timeout;
    stream out{-1, "stdout", {}}, err{-1, "stderr", {}};
    int messages = -1, answers = -1;
    message_reader reader;
    bool call_open = false;
    std::string call_plugin, call_place;
    std::string phase = LOADING_PHASE;
    double phase_budget;
    host_stage stage = host_stage::loading; // of the phase
    GSource *deadline = nullptr;
    GSource *whole = nullptr; // the bound on everything
    bool abort_sent = false;
    child_end end;
};

void deliver(parent *p, const stream &s, const std::string &text)
{
    g_autofree gchar *shown = printable(text.c_str());
    output_line line{s.name, p->call_open ? p->call_plugin : "", p->call_open ? p->call_place : "",
                     shown};
    p->observer->on_output(line);
}

// Reads what a stream holds now, without waiting, and passes on its whole
// lines (and, at its end, the rest). False once it has ended.
bool drain(parent *p, stream *s)
{
    if (s->fd < 0)
        return false;
    char chunk[4096];
    ssize_t got;
    while ((got = read(s->fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            s->partial.append(chunk, static_cast<size_t>(got));
    bool ended = got == 0 || (got < 0 && errno != EAGAIN);
    for (size_t newline; (newline = s->partial.find('\n')) != std::string::npos;) {
        deliver(p, *s, s->partial.substr(0, newline));
        s->partial.erase(0, newline + 1);
    }
    if (ended) {
        if (!s->partial.empty())
            deliver(p, *s, s->partial);
        s->partial.clear();
        close(s->fd);
        s->fd = -1;
    }
    return !ended;
}

gboolean on_deadline(gpointer data);

// The bound that holds now: a call open must return within the timeout;
// otherwise the next message must come within the phase's budget.
void rearm(parent *p)
{
    if (p->deadline != nullptr) {
        g_source_destroy(p->deadline);
        g_source_unref(p->deadline);
        p->deadline = nullptr;
    }
    double seconds = p->abort_sent ? 1.0 : p->call_open ? p->timeout : p->phase_budget;
    p->end.bound = p->abort_sent ? p->end.bound : seconds;
    p->deadline = g_timeout_source_new(static_cast<guint>(MIN(seconds * 1000, G_MAXUINT)));
    g_source_set_callback(p->deadline, on_deadline, p, nullptr);
    g_source_attach(p->deadline, p->context);
}

gboolean on_deadline(gpointer data)
{
    auto *p = static_cast<parent *>(data);
    if (!p->abort_sent) {
        p->end.timed_out = true;
        if (p->call_open) {
            p->end.stuck_in_call = true;
            p->end.stuck_plugin = p->call_plugin;
            p->end.stuck_place = p->call_place;
        } else {
            p->end.stuck_phase = p->phase;
        }
        // The crash report names what the main thread is in; no core for it.
        rlimit none = {0, 0};
        prlimit(p->pid, RLIMIT_CORE, &none, nullptr);
        syscall(SYS_tgkill, p->pid, p->pid, SIGABRT);
        p->abort_sent = true;
        rearm(p);
    } else {
        kill(-p->pid, SIGKILL);
    }
    return G_SOURCE_CONTINUE;
}

void handle(parent *p, const fields &message)
{
    // What the child wrote before the message was the call's, or no call's.
    drain(p, &p->out);
    drain(p, &p->err);
    const std::string &kind = message[0];
    std::vector<const char *> pointers;
    for (const auto &f : message)
        pointers.push_back(f.c_str());
    crash_message crash;
    bool kind_told = false; // the observer has it already
    if (kind == MSG_CALLING && message.size() == 3 &&
        durudur::is_call_place_of(message[2].c_str(), p->stage)) {
        // Believed only for a call the host makes in this phase (plug-in
        // code may write any record: the load pass calls no init), and
        // named only as the tool knows them: an entry it gave to the
        // loader, a place the host calls plug-ins from.
        const auto &known = p->bounds->plugins;
        p->call_open = true;
        p->call_plugin =
            std::find(known.begin(), known.end(), message[1]) != known.end() ? message[1] : "";
        p->call_place = message[2];
    } else if (kind == MSG_CALLED) {
        p->call_open = false;
    } else if (kind == MSG_NO_DOMAIN && message.size() == 2) {
        p->observer->on_message({kind, p->call_open ? p->call_plugin : "",
                                 p->call_open ? p->call_place : "", message[1]});
        kind_told = true;
    } else if (kind == MSG_PHASE && message.size() == 2) {
        // Only a phase of the tool's, with the tool's budget for it.
        for (const auto &phase : p->bounds->phases)
            if (phase.name == message[1]) {
                p->phase = phase.name;
                p->phase_budget = phase.budget;
                p->stage = phase.stage;
            }
    } else if (crash_message_parse(pointers.data(), pointers.size(), &crash)) {
        p->end.crashed = true;
        p->end.crash = {crash.plugin, crash.where, crash.signal, crash.sender};
    }
    if (!kind_told)
        p->observer->on_message(message);
    if (kind != CRASH_MESSAGE) { // the crash handler waits for nothing
        char answer = 0;
        if (write(p->answers, &answer, 1) < 0) {
            // the child is gone; its end comes through the pidfd
        }
    }
}

void take_messages(parent *p)
{
    char chunk[4096];
    ssize_t got;
    while ((got = read(p->messages, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
        if (got < 0)
            continue;
        std::vector<fields> messages;
        p->reader.feed(chunk, static_cast<size_t>(got), &messages);
        for (const auto &message : messages)
            handle(p, message);
    }
}

gboolean on_whole_over(gpointer data)
{
    auto *p = static_cast<parent *>(data);
    if (!p->abort_sent) {
        on_deadline(p);
        p->end.whole_over = true;
        p->end.bound = p->bounds->whole;
    }
    g_source_unref(p->whole); // the context drops its own reference now
    p->whole = nullptr;
    return G_SOURCE_REMOVE;
}

gboolean on_messages(gint, GIOCondition, gpointer data)
{
    auto *p = static_cast<parent *>(data);
    take_messages(p);
    if (!p->abort_sent)
        rearm(p);
    return G_SOURCE_CONTINUE;
}

gboolean on_output(gint fd, GIOCondition, gpointer data)
{
    auto *p = static_cast<parent *>(data);
    return drain(p, fd == p->out.fd ? &p->out : &p->err) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// The processes whose parent is pid, from every one of its threads.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    g_autoptr(GDir) dir = g_dir_open(tasks.c_str(), 0, nullptr);
    if (dir == nullptr)
        return out;
    while (const gchar *task = g_dir_read_name(dir)) {
        g_autofree gchar *text = nullptr;
        std::string file = tasks + "/" + task + "/children";
        if (g_file_get_contents(file.c_str(), &text, nullptr, nullptr)) {
            std::istringstream words(text);
            for (pid_t child; words >> child;)
                out.push_back(child);
        }
    }
    return out;
}

// Ends every process below pid, deepest last seen first.
void kill_below(pid_t pid)
{
    for (pid_t child : children_of(pid)) {
        kill(child, SIGKILL);
        kill_below(child);
    }
}

// Ends every process plug-in code left behind: the tool is their
// subreaper (main.cpp), so those whose parent ended are its children now,
// in whatever session or group they put themselves; the others lie below
// them. Each round kills the whole tree and reaps the tool's children; what
// a dying process forked meanwhile comes up the next round.
void end_descendants()
{
    for (int round = 0; round < 100; round++) {
        std::vector<pid_t> children = children_of(getpid());
        if (children.empty())
            return;
        for (pid_t child : children) {
            kill(child, SIGKILL);
            kill_below(child);
        }
        for (pid_t child : children)
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

// The child has ended: its process group goes too (a process it started
// may hold the pipes open), and every process below the tool with it; what
// it wrote is read without waiting.
void finish(parent *p)
{
    while (waitpid(p->pid, &p->end.status, 0) < 0 && errno == EINTR) {
    }
    kill(-p->pid, SIGKILL);
    end_descendants();
    take_messages(p);
    drain(p, &p->out);
    drain(p, &p->err);
    for (stream *s : {&p->out, &p->err})
        if (s->fd >= 0) {
            if (!s->partial.empty())
                deliver(p, *s, s->partial);
            close(s->fd);
        }
    g_main_loop_quit(p->loop);
}

gboolean on_exit(gint, GIOCondition, gpointer data)
{
    finish(static_cast<parent *>(data));
    return G_SOURCE_REMOVE;
}

gboolean poll_exit(gpointer data)
{
    auto *p = static_cast<parent *>(data);
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
        finish(p);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void watch(parent *p, int fd, GUnixFDSourceFunc callback)
{
    GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(callback), p, nullptr);
    g_source_attach(source, p->context);
    g_source_unref(source);
}

// What the wait status says, and whether the child ended as it should.
void set_outcome(child_end *end)
{
    if (end->status >= 0 && WIFEXITED(end->status))
        end->exit_code = WEXITSTATUS(end->status);
    if (end->status >= 0 && WIFSIGNALED(end->status)) {
        const char *abbrev = sigabbrev_np(WTERMSIG(end->status));
        end->signal = abbrev != nullptr ? std::string("SIG") + abbrev
                                        : "signal " + std::to_string(WTERMSIG(end->status));
        end->core = WCOREDUMP(end->status);
    }
    end->clean = end->exit_code == 0 && !end->crashed && !end->timed_out;
}

// The signals that end the tool, as a normal end does.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, signo);
    return set;
}

// The child running plug-in code now (0: none), and the signal that is to
// end the tool once it has gone (0: none).
volatile pid_t running_child;
volatile sig_atomic_t ending_signal;
// What the tool must remove before an ending signal ends it (none: null).
void (*volatile ending_cleanup)();

// Async-signal-safe: ends the child's process group at once, whose end
// ends run_child's loop; or, with no child running, the tool itself,
// unless it has something to clean up first (end_if_asked does that).
void on_ending_signal(int signo)
{
    ending_signal = signo;
    pid_t child = running_child;
    if (child > 0) {
        kill(-child, SIGKILL);
        return;
    }
    if (ending_cleanup != nullptr)
        return;
    signal(signo, SIG_DFL);
    raise(signo);
}

// After a child, the ending signal that came meanwhile takes its effect,
// once every process below the tool has gone.
void end_if_asked()
{
    int signo = ending_signal;
    if (signo == 0)
        return;
    end_descendants();
    if (ending_cleanup != nullptr)
        ending_cleanup();
    signal(signo, SIG_DFL);
    raise(signo);
}

// The child's channel, for its log sink's hook.
const report_channel *child_channel;

// Every line the child logs without a domain is plug-in code's (the host
// logs nothing of its own here): the tool flags it, since the daemon's
// own lines have none.
void tell_no_domain(const char *message)
{
    std::string first(message, strcspn(message, "\n"));
    if (first.size() > 200) // the message stays one write on the pipe
        first.replace(200, std::string::npos, "...");
    send_message(*child_channel, {MSG_NO_DOMAIN, first});
}

[[noreturn]] void be_child(const std::function<void(const report_channel &)> &body, int out,
                           int err, const report_channel &channel)
{
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0); // whole lines, told to their calls
    // As the daemon sets itself up: its log sink, its crash report (copied
    // to the tool).
    qv_log_stdout();
    child_channel = &channel;
    qv_log_on_no_domain(tell_no_domain);
    durudur::crash_report_install(false, &qvlog_writing);
    durudur::crash_report_copy_to(channel.messages);
    body(channel);
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

} // namespace

void clean_up_before_ending(void (*cleanup)())
{
    ending_cleanup = cleanup;
    if (cleanup == nullptr)
        end_if_asked(); // a signal that came meanwhile waited for this
}

void end_children_with_the_tool()
{
    struct sigaction ending = {};
    ending.sa_handler = on_ending_signal;
    ending.sa_mask = ending_signals();
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &ending, nullptr);
}

child_end run_child(const std::function<void(const report_channel &)> &body,
                    const child_bounds &bounds, const child_observer &observer)
{
    int out[2], err[2], messages[2], answers[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(messages, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
        child_end failed;
        failed.status = -1;
        set_outcome(&failed);
        return failed;
    }
    fflush(stdout);
    // The ending signals wait while the child is made and noted, so that
    // none finds it there but not noted.
    sigset_t ending = ending_signals(), before;
    sigprocmask(SIG_BLOCK, &ending, &before);
    if (ending_signal != 0) { // came while nothing ran
        sigprocmask(SIG_SETMASK, &before, nullptr);
        end_if_asked();
    }
    pid_t pid = fork();
    if (pid == 0) {
        for (int signo : {SIGINT, SIGTERM, SIGHUP})
            signal(signo, SIG_DFL);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        be_child(body, out[1], err[1], report_channel{messages[1], answers[0]});
    }
    if (pid > 0) {
        setpgid(pid, pid); // as the child does: whichever runs first
        running_child = pid;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    for (int fd : {out[1], err[1], messages[1], answers[0]})
        close(fd);

    parent p;
    p.pid = pid;
    p.observer = &observer;
    p.bounds = &bounds;
    p.timeout = bounds.timeout;
    p.phase = bounds.phases.empty() ? LOADING_PHASE : bounds.phases[0].name;
    p.phase_budget = bounds.phases.empty() ? bounds.timeout : bounds.phases[0].budget;
    p.stage = bounds.phases.empty() ? host_stage::loading : bounds.phases[0].stage;
    p.out.fd = out[0];
    p.err.fd = err[0];
    p.messages = messages[0];
    p.answers = answers[1];
    for (int fd : {out[0], err[0], messages[0]})
        g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
    p.context = g_main_context_new();
    p.loop = g_main_loop_new(p.context, FALSE);
    if (pid < 0) {
        p.end.status = -1;
    } else {
        watch(&p, p.messages, on_messages);
        watch(&p, p.out.fd, on_output);
        watch(&p, p.err.fd, on_output);
        // The child's end as an event: a pidfd polls readable then. GLib's
        // child watch would start its worker thread here, which later
        // children, forked from this process, would lack.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd >= 0) {
            watch(&p, pidfd, on_exit);
        } else {
            GSource *poll = g_timeout_source_new(20);
            g_source_set_callback(poll, poll_exit, &p, nullptr);
            g_source_attach(poll, p.context);
            g_source_unref(poll);
        }
        rearm(&p);
        p.whole = g_timeout_source_new(static_cast<guint>(MIN(bounds.whole * 1000, G_MAXUINT)));
        g_source_set_callback(p.whole, on_whole_over, &p, nullptr);
        g_source_attach(p.whole, p.context);
        g_main_loop_run(p.loop);
        if (pidfd >= 0)
            close(pidfd);
    }
    for (GSource *source : {p.deadline, p.whole})
        if (source != nullptr) {
            g_source_destroy(source);
            g_source_unref(source);
        }
    close(p.messages);
    close(p.answers);
    g_main_loop_unref(p.loop);
    g_main_context_unref(p.context);
    running_child = 0;
    end_if_asked();
    set_outcome(&p.end);
    return p.end;
}

namespace {

void on_calling(void *data, const durudur::plugin_internal *p, const durudur::call_site &site)
{
    send_message(*static_cast<child_state *>(data)->channel,
                 {MSG_CALLING, p->shown_path, site.where});
}

void on_called(void *data, const durudur::plugin_internal *p, const durudur::call_site &site,
               gint64 usec)
{
    send_message(*static_cast<child_state *>(data)->channel,
                 {MSG_CALLED, p->shown_path, site.name, std::to_string(usec)});
}

void on_kept_from(void *data, const durudur::plugin_internal *p, const gchar *kept_from)
{
    send_message(*static_cast<child_state *>(data)->channel,
                 {MSG_KEPT_FROM, p != nullptr ? p->shown_path : "", kept_from});
}

} // namespace

durudur::host_hooks child_hooks(child_state *state)
{
    durudur::host_hooks hooks{};
    hooks.data = state;
    hooks.calling = on_calling;
    hooks.called = on_called;
    hooks.kept_from = on_kept_from;
    hooks.timed = TRUE;
    return hooks;
}
