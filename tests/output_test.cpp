// SPDX-License-Identifier: MIT
// The daemon's standard output: journal priorities and the bare message
// elsewhere, no line lost to a SIGKILL, whole lines from many threads, and
// writes that never hold the daemon up when the reader is slow or gone.
#include "harness.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>

namespace {

// A connected stream whose listening end is bound at the journal's stdout
// socket path, as systemd hands one to a service. The path lives on a tmpfs
// mounted over /run in a private mount namespace of this test process, so
// the host's /run is not touched. Needs CAP_SYS_ADMIN; says why not otherwise.
bool journal_like_stream(DaemonOutput *out, std::string *why)
{
    const char *socket_path = "/run/systemd/journal/stdout";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("durudur-test", "/run", "tmpfs", 0, "mode=0755") != 0) {
        *why = std::string("no private mount namespace: ") + g_strerror(errno);
        return false;
    }
    g_mkdir_with_parents("/run/systemd/journal", 0755);
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    g_strlcpy(addr.sun_path, socket_path, sizeof addr.sun_path);
    bool ok = bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(listener, 1) == 0;
    out->daemon_end = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = ok && connect(out->daemon_end, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    out->test_end = ok ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(listener);
    if (out->test_end < 0)
        *why = std::string("cannot connect to ") + socket_path + ": " + g_strerror(errno);
    return out->test_end >= 0;
}

struct priority_case {
    const char *name;
    bool journal;
};

class Priorities : public testing::TestWithParam<priority_case> {};

// A plug-in's log domain is shown as names are: one holding a newline
// cannot start a line, one holding ESC cannot drive a terminal, and an
// empty one does not pass for the daemon's own.
TEST(Output, LogDomainsAreShownEscapedAndAnEmptyOneAsSuch)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    Daemon d({recorder_config({"p1.so=log-odd-domains"})});
    ASSERT_TRUE(d.wait_for_line("p1.so: start"));
    terminate_cleanly(d);
    lines expected = {"p1.so: create", "\"\": Failed to load plugin p1.so: forged",
                      "x\\x0aPlugin /forged.so crashed in reload: SIGSEGV",
                      "esc\\x1b[2J: p1.so: cleared"};
    expected += after_the_scan({"p1.so"});
    expected += after_sigterm({"p1.so"});
    EXPECT_EQ(d.lines(), expected);
}

// Whatever bytes a plug-in logs, every line written is valid UTF-8 text
// without a control byte (a tab may stay): the journal stores it as text,
// and a terminal that shows it is not driven by it.
TEST(LogText, InvalidBytesAndControlsAreWrittenAsEscapes)
{
    PluginDir dir;
    dir.copy(RECORDER_SO, "p1.so");
    Daemon d({recorder_config({"p1.so=log-odd-text"})});
    ASSERT_TRUE(d.wait_for_line("p1.so: start"));
    terminate_cleanly(d);
    lines expected = {"p1.so: create",
                      "p1.so: odd \\xff\ttab \\x1b[31mred\\x07 \\xc2\\x9b c1 back\\slash "
                      "\\xe2\\x80\\x8f rtl"};
    expected += after_the_scan({"p1.so"});
    expected += after_sigterm({"p1.so"});
    EXPECT_EQ(d.lines(), expected);
    for (const auto &line : d.lines()) {
        EXPECT_TRUE(g_utf8_validate(line.c_str(), -1, nullptr)) << line;
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 0x20 || c == '\t') << line;
    }
}

TEST_P(Priorities, PrefixOnlyTheDaemonsLogLinesAndOnlyForTheJournal)
{
    PluginDir dir;
    dir.write("text.so", "not a shared object\n");
    dir.copy(RECORDER_SO, "p1.so");
    DaemonOutput out;
    std::string why;
    if (GetParam().journal && !journal_like_stream(&out, &why))
        GTEST_SKIP() << why;

    Daemon d({recorder_config({"p1.so=log-levels,log-multiline,log-domains,log-domain-multiline,"
                               "log-lengths"}),
              "G_MESSAGES_DEBUG=rec"},
             DAEMON_EXE, out);
    ASSERT_TRUE(d.wait_for_line("p1.so: start"));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_line("p1.so: reload"));
    terminate_cleanly(d);

    // What the plug-in writes itself passes untouched.
    auto log = [&](const char *prefix, const std::string &text) {
        return (GetParam().journal ? prefix : "") + text;
    };
    // A plug-in's domain comes first, structured messages look the same,
    // debug messages show as G_MESSAGES_DEBUG asks, every line of a message
    // of several lines has the priority and the domain, and fields with
    // explicit lengths are read to that length.
    lines loaded = {"p1.so: create",
                    log("<4>", "rec: p1.so: with a domain"),
                    log("<5>", "rec: p1.so: structured"),
                    log("<7>", "rec: p1.so: debug of rec"),
                    log("<4>", "rec: p1.so: first of rec"),
                    log("<4>", "rec: second of rec"),
                    log("<5>", "rec: short"),
                    log("<4>", "p1.so: first line"),
                    log("<4>", "second line"),
                    log("<4>", "p1.so: warning"),
                    log("<6>", "p1.so: info"),
                    log("<3>", "p1.so: level 256"),
                    log("<5>", "p1.so: message"),
                    log("<4>", "p1.so: critical")};
    std::string path = PluginDir::path("text.so");
    lines failed = {log("<4>", load_failed_line(path))};
    lines expected = dir.order().front() == "p1.so" ? loaded : failed;
    expected += dir.order().front() == "p1.so" ? failed : loaded;
    expected += {"p1.so: init",           "p1.so: is_ready 1", "p1.so: start",
                 log("<6>", SIGHUP_LINE), "p1.so: reload",     log("<6>", SIGTERM_LINE)};
    expected += shutdown_records({"p1.so"});
    EXPECT_EQ(d.lines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Output, Priorities,
                         testing::Values(priority_case{"Pipe", false},
                                         priority_case{"JournalStream", true}),
                         case_name());

// ---- no lost log line ----

struct output_case {
    const char *name;
    bool to_file;
};

class KilledRightAfterLogging : public testing::TestWithParam<output_case> {};

TEST_P(KilledRightAfterLogging, LosesNoLine)
{
    PluginDir dir;
    dir.write("text.so", "not a shared object\n");
    dir.copy(RECORDER_SO, "p1.so");
    std::string file = std::string(TEST_PLUGIN_DIR) + ".out";
    DaemonOutput out = GetParam().to_file ? file_output(file) : DaemonOutput{};

    // The load failure is logged during the scan, the plug-in's own warning
    // in init; SIGKILL follows straight away.
    Daemon d({recorder_config({"p1.so=kill-in-init"})}, DAEMON_EXE, out);
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    std::string path = PluginDir::path("text.so");
    lines scan = {load_failed_line(path), "p1.so: create"};
    if (dir.order().front() == "p1.so")
        std::reverse(scan.begin(), scan.end());
    lines expected = scan;
    expected += {"p1.so: init", "p1.so: last words before SIGKILL"};
    EXPECT_EQ(d.lines(), expected);
    g_unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Output, KilledRightAfterLogging,
                         testing::Values(output_case{"Pipe", false}, output_case{"File", true}),
                         case_name());

// ---- whole lines from many threads ----

TEST(Threads, LongLinesFromManyThreadsArriveWhole)
{
    PluginDir dir;
    dir.copy(CHATTER_SO, "chatter.so");
    const std::string filler(10000, 'x');
    Daemon d;
    // Every thread is writing (one not yet scheduled when stop comes would
    // write nothing at all).
    for (int thread = 0; thread < 8; thread++)
        ASSERT_TRUE(d.wait_for_line("chatter " + std::to_string(thread) + " 0 " + filler));
    d.signal(SIGHUP); // the daemon's own line among theirs
    ASSERT_TRUE(d.wait_for_line(SIGHUP_LINE));
    terminate_cleanly(d);

    std::map<int, int> next; // thread: the number its next line must have
    long torn = 0;
    for (const auto &line : d.lines()) {
        if (line == SIGHUP_LINE || line == SIGTERM_LINE)
            continue;
        int thread = -1, n = -1, used = 0;
        bool whole = sscanf(line.c_str(), "chatter %d %d %n", &thread, &n, &used) == 2 &&
                     line.compare(static_cast<size_t>(used), std::string::npos, filler) == 0 &&
                     n == next[thread];
        if (!whole && torn++ < 3)
            ADD_FAILURE() << "torn line: " << line.substr(0, 80) << "... (" << line.size()
                          << " bytes)";
        next[thread] = n + 1;
    }
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(next.size(), 8u);
    EXPECT_EQ(std::count(d.lines().begin(), d.lines().end(), SIGHUP_LINE), 1);
}

// ---- a reader that is full or gone ----

// A pipe filled to the brim, for the daemon's standard output; the test
// keeps the other end and never reads it.
struct FullPipe {
    int read_end = -1, write_end = -1;
    FullPipe()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read_end = ends[0];
        write_end = ends[1];
        char filler[4096] = {};
        while (write(write_end, filler, sizeof filler) > 0) {
        }
        // The daemon gets an ordinary, blocking descriptor.
        fcntl(write_end, F_SETFL, 0);
    }
    ~FullPipe()
    {
        close(read_end);
    }
    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;
};

// The crash report is dropped when it cannot be written at once: the
// process still ends by its signal, without waiting for a reader.
TEST(Blocking, ACrashWithStandardOutputFullEndsAtOnce)
{
    PluginDir dir;
    dir.copy(CRASH_ON_LOAD_SO, "crash.so"); // it crashes before anything is logged
    FullPipe out;
    Daemon d({}, DAEMON_EXE, DaemonOutput{out.write_end, -1});
    int status = -1;
    ASSERT_TRUE(d.wait_for_exit(&status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// Started from a script whose reader went away, the daemon loses its log
// lines but goes on: a reload still runs, SIGTERM still stops it cleanly.
TEST(Blocking, AClosedStandardOutputCostsLinesNotTheDaemon)
{
    PluginDir dir;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    Daemon d({}, DAEMON_EXE, DaemonOutput{ends[1], -1});
    ASSERT_TRUE(d.wait_for_notify("READY=1"));
    d.signal(SIGHUP); // its notice is the first line the daemon writes
    ASSERT_TRUE(d.wait_for_notify("READY=1", 2)) << "the reload pass ran";
    terminate_cleanly(d);
    EXPECT_EQ(d.notifications(),
              (lines{"READY=1", running_status(0), RELOADING, "READY=1", STOPPING}));
}

} // namespace
