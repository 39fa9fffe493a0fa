// SPDX-License-Identifier: MIT
// The watch of long calls, driven as the host drives it, telling a real
// notification socket.
#include "call_watch.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace {

int restored;

void restore()
{
    restored++;
}

// The next datagram on fd, or "" when none comes within `seconds`.
std::string next_datagram(int fd, int seconds)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, seconds * 1000) != 1)
        return "";
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// A datagram socket bound at path.
int bound_at(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
}

// A reload pass that a plug-in's callback dispatches, by iterating the main
// context, ends inside that callback: the main thread goes idle while the
// outer call still runs, and that call must stay watched; and a call is
// said to have been busy for a second only once it has been. A receiver
// that then binds a new socket at the same path (a service manager that
// started anew) hears of the next long call, as it hears the main
// thread's notifications. (The watch is the process's own, started once:
// this is its one case here.)
TEST(CallWatch, APassEndingInsideACallLeavesThatCallWatched)
{
    g_autofree gchar *dir = g_dir_make_tmp("durudur-watch-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    std::string path = std::string(dir) + "/notify";
    int fd = bound_at(path);
    durudur::call_watch_start(path.c_str(), restore);

    gchar outer_path[] = "/usr/lib/ombrel/outer.so";
    gchar inner_path[] = "/usr/lib/ombrel/inner.so";
    durudur::plugin_internal outer{}, inner{};
    outer.shown_path = outer_path;
    inner.shown_path = inner_path;
    const durudur::call_site start = {"start", "in start"};
    const durudur::call_site reload = {"reload", "in reload"};
    gint64 before_outer = g_get_monotonic_time();
    durudur::call_watch_calling(nullptr, &outer, start);
    durudur::call_watch_calling(nullptr, &inner, reload);
    durudur::call_watch_called(nullptr, &inner, reload, 0);
    durudur::call_watch_idle();
    EXPECT_EQ(next_datagram(fd, 3),
              "STATUS=Plugin /usr/lib/ombrel/outer.so has been busy in start for 1 s");
    EXPECT_GE(g_get_monotonic_time() - before_outer, G_USEC_PER_SEC) << "said early";
    durudur::call_watch_called(nullptr, &outer, start, 0);
    EXPECT_EQ(restored, 1) << "the status before the call, given again";
    durudur::call_watch_idle();

    close(fd);
    g_unlink(path.c_str());
    fd = bound_at(path);
    durudur::call_watch_calling(nullptr, &inner, reload);
    EXPECT_EQ(next_datagram(fd, 3),
              "STATUS=Plugin /usr/lib/ombrel/inner.so has been busy in reload for 1 s");
    durudur::call_watch_called(nullptr, &inner, reload, 0);
    durudur::call_watch_idle();

    close(fd);
    g_unlink(path.c_str());
    g_rmdir(dir);
}

} // namespace
