// SPDX-License-Identifier: MIT
// Log lines carry their syslog priority when standard output is a stream to
// the journal, and are the bare message anywhere else.
#include "harness.h"

#include <glib.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

} // namespace
