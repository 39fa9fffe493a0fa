// SPDX-License-Identifier: MIT
// The window of entries opened ahead of the scan, driven as the host drives
// it, on a scratch directory: a descriptor opened ahead is never one in the
// upper half of the limit, which plug-ins and the loader keep.
#include "scan_window.h"

#include <gtest/gtest.h>
#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using durudur::ahead_state;
using durudur::scan_window;
using durudur::window_entry;

// What the checking thread did with the entries pending behind the first:
// the descriptors of those it is done with, once half the window is done
// (it is woken for half a window at once; no event says when).
std::vector<int> descriptors_ahead(scan_window *w)
{
    std::vector<int> fds;
    gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (g_get_monotonic_time() < deadline) {
        fds.clear();
        g_mutex_lock(&w->lock);
        for (GList *l = w->pending.head; l != nullptr; l = l->next) {
            auto *entry = static_cast<window_entry *>(l->data);
            if (entry->state == ahead_state::done)
                fds.push_back(entry->ahead.fd);
        }
        g_mutex_unlock(&w->lock);
        if (fds.size() >= w->window / 2)
            break;
        g_usleep(1000);
    }
    return fds;
}

void free_entry(window_entry *entry)
{
    if (entry->ahead.fd >= 0)
        close(entry->ahead.fd);
    g_free(entry->ahead.reason);
    g_free(entry->path);
    g_free(entry);
}

struct scratch_dir {
    std::string path;
    scratch_dir()
    {
        g_autofree gchar *made = g_dir_make_tmp("durudur-window-XXXXXX", nullptr);
        path = made != nullptr ? made : "";
        for (int i = 0; i < 20; i++) {
            std::string file = path + "/p" + std::to_string(i) + ".so";
            g_file_set_contents(file.c_str(), "not ELF", -1, nullptr);
            g_chmod(file.c_str(), 0644);
        }
    }
    ~scratch_dir()
    {
        for (int i = 0; i < 20; i++)
            g_unlink((path + "/p" + std::to_string(i) + ".so").c_str());
        g_rmdir(path.c_str());
    }
};

// Runs a window over the directory with the soft descriptor limit at 64
// (a window of 8) and `taken` descriptors held beside; gives what was
// opened ahead.
std::vector<int> opened_with(const scratch_dir &dir, int taken)
{
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    struct rlimit low = {64, saved.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int i = 0; i < taken; i++)
        held.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    GDir *gdir = g_dir_open(dir.path.c_str(), 0, nullptr);
    EXPECT_NE(gdir, nullptr);
    scan_window w;
    scan_window_init(&w, gdir, dir.path.c_str(), true, true);
    EXPECT_EQ(w.window, 8u);
    window_entry *first = scan_window_next(&w);
    EXPECT_NE(first, nullptr);
    std::vector<int> fds = descriptors_ahead(&w);
    free_entry(first);
    while (window_entry *entry = scan_window_next(&w))
        free_entry(entry);
    scan_window_clear(&w);
    g_dir_close(gdir);
    for (int fd : held)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    return fds;
}

TEST(ScanWindow, OpensAheadOnlyBelowHalfTheDescriptorLimit)
{
    scratch_dir dir;
    // With descriptors to spare, the entries ahead are opened...
    std::vector<int> fds = opened_with(dir, 0);
    ASSERT_GE(fds.size(), 4u) << "the checking thread did not get to the window";
    for (int fd : fds)
        EXPECT_GE(fd, 0) << "an entry was not opened ahead, with descriptors to spare";
    // ...and with the lower half taken, none is: the next free number would
    // be in the upper half.
    fds = opened_with(dir, 32);
    ASSERT_GE(fds.size(), 4u) << "the checking thread did not get to the window";
    for (int fd : fds)
        EXPECT_EQ(fd, -1) << "opened ahead at descriptor " << fd << " of 64";
}

} // namespace
