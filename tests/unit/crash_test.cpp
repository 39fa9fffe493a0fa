// SPDX-License-Identifier: MIT
// The crash line starts a line of its own while another thread is in the
// middle of a log message: the log sink and the crash report of the daemon,
// in a child process with standard output on a pipe. The other thread is
// caught mid-message by filling the pipe, then held still with ptrace while
// the pipe is drained, so that the crash line has room and the torn message
// cannot go on.
#include "crash.h"
#include "qvlog.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

const std::string CRASH_LINE = "Plugin /x/plugin.so crashed in init: SIGSEGV";

// The child: a thread logs a message far larger than the pipe, the main
// thread reports that thread's id, waits for the go and crashes inside a
// plug-in's init.
[[noreturn]] void child(int out, int report, int go)
{
    dup2(out, STDOUT_FILENO);
    qv_log_stdout();
    durudur::crash_report_install(false, nullptr);
    GThread *writer = g_thread_new(
        "writer",
        [](gpointer report_fd) -> gpointer {
            pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (write(GPOINTER_TO_INT(report_fd), &tid, sizeof tid) != sizeof tid)
                _exit(3);
            std::string message(size_t{256} * 1024, 'x');
            g_message("%s", message.c_str());
            return nullptr;
        },
        GINT_TO_POINTER(report));
    (void)writer;
    char byte;
    if (read(go, &byte, 1) != 1)
        _exit(4);
    durudur::crash_report_enter("/x/plugin.so", "in init");
    raise(SIGSEGV);
    _exit(5);
}

TEST(CrashLine, StartsALineWhileAnotherThreadIsMidMessage)
{
    int out[2], report[2], go[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        child(out[1], report[1], go[0]);
    }
    close(out[1]);
    close(report[1]);
    close(go[0]);
    pid_t writer = -1;
    ASSERT_EQ(read(report[0], &writer, sizeof writer), static_cast<ssize_t>(sizeof writer));

    // The pipe is full once the writer is blocked in the middle of its
    // message; nothing else tells when that is, so the test looks, for up
    // to ten seconds.
    int capacity = fcntl(out[0], F_GETPIPE_SZ);
    int queued = 0;
    for (int i = 0; i < 10000 && queued < capacity; i++) {
        ioctl(out[0], FIONREAD, &queued);
        if (queued < capacity)
            g_usleep(1000);
    }
    ASSERT_EQ(queued, capacity) << "the writer never filled the pipe";
    if (ptrace(PTRACE_SEIZE, writer, nullptr, nullptr) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "ptrace is not allowed here: " << g_strerror(errno);
    }
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, writer, nullptr, nullptr), 0);
    int stop = 0;
    ASSERT_EQ(waitpid(writer, &stop, __WALL), writer);

    // Drain what is there, let the main thread crash, read the rest.
    std::string output;
    char chunk[65536];
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(n));
    fcntl(out[0], F_SETFL, 0);
    ASSERT_EQ(write(go[1], "", 1), 1);
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(n));
    // The traced thread's end is reported to this process too, and the
    // child's own only once that has been collected.
    int status = 0;
    for (pid_t ended; (ended = waitpid(-1, &status, __WALL)) != pid;)
        ASSERT_GT(ended, 0) << g_strerror(errno);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);

    size_t at = output.find(CRASH_LINE);
    ASSERT_NE(at, std::string::npos) << "no crash line";
    EXPECT_GT(at, 0u) << "the message was not torn; the test shows nothing";
    EXPECT_EQ(output[at - 1], '\n')
        << "the crash line began mid-line: ..." << output.substr(at > 20 ? at - 20 : 0, 80);
    EXPECT_EQ(output.substr(at + CRASH_LINE.size()), "\n");
    for (int fd : {out[0], report[0], go[1]})
        close(fd);
}

} // namespace
