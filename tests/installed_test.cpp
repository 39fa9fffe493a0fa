// SPDX-License-Identifier: MIT
// An installed daemon against plug-ins built out of tree. Run by
// install_test.sh, which installs, builds and says where (skipped otherwise).
#include "harness.h"

#include <glib.h>

#include <algorithm>
#include <csignal>

namespace {

// Elapsed times in the uptime example's lines vary from run to run.
std::string without_times(const std::string &line)
{
    GRegex *seconds =
        g_regex_new("[0-9]+\\.[0-9] s", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT, nullptr);
    gchar *replaced = g_regex_replace_literal(seconds, line.c_str(), -1, 0, "<t> s",
                                              G_REGEX_MATCH_DEFAULT, nullptr);
    std::string result = replaced;
    g_free(replaced);
    g_regex_unref(seconds);
    return result;
}

TEST(Installed, LoadsStartsReloadsAndStopsOutOfTreePlugins)
{
    const char *exe = g_getenv("DURUDUR_INSTALLED_EXE");
    const char *plugin_dir = g_getenv("DURUDUR_INSTALLED_PLUGIN_DIR");
    if (exe == nullptr || plugin_dir == nullptr)
        GTEST_SKIP() << "run by install_test.sh";

    // Three builds of the C example (hello-*.so: pkg-config, CMake, Meson)
    // and the C++ one (uptime.so), in the order the daemon finds them.
    lines order;
    GDir *dir = g_dir_open(plugin_dir, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;)
        order.push_back(g_str_has_prefix(name, "hello") ? "hello" : "uptime");
    g_dir_close(dir);
    ASSERT_EQ(order.size(), 4u);

    Daemon d({}, exe);
    ASSERT_TRUE(d.wait_for_notify(running_status(4)));
    d.signal(SIGHUP);
    ASSERT_TRUE(d.wait_for_notify("READY=1", 2));
    terminate_cleanly(d);

    auto pass = [&](const char *hello, const char *uptime) {
        lines out;
        for (const auto &plugin : order)
            if (plugin == "hello" ? hello != nullptr : uptime != nullptr)
                out.push_back(plugin + ": " + (plugin == "hello" ? hello : uptime));
        return out;
    };
    lines expected = pass("init, warming up for one second", nullptr);
    expected += lines(3, "hello: warmed up, ready now");
    expected += pass("start", "start");
    expected.push_back(SIGHUP_LINE);
    expected +=
        pass("reload after 0 heartbeats, counting from zero again", "reload 1 after <t> s running");
    expected.push_back(SIGTERM_LINE);
    expected += pass("stop", "stop after <t> s and 1 reloads");
    expected += pass("cleanup", nullptr);

    lines seen;
    for (const auto &line : d.lines())
        if (!g_str_has_prefix(line.c_str(), "hello: heartbeat"))
            seen.push_back(without_times(line));
    EXPECT_EQ(seen, expected);
}

} // namespace
