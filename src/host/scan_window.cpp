// SPDX-License-Identifier: MIT
#include "scan_window.h"

#include "own_thread.h"
#include "plugin_name.h"
#include "read_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace durudur {

namespace {

// How many entries the scan opens ahead of the one it checks: enough to
// keep the disk busy at boot, when nothing is in the page cache yet, and
// few against the descriptors the daemon and its plug-ins may have.
constexpr guint MAX_READ_AHEAD = 32;

// Opens the entry ahead unless descriptors run short: one opened ahead
// must never be the one a plug-in, or the loader, goes without. The lowest
// free number comes back, so one in the upper half of the limit means at
// least half are taken; then nothing more is held.
opened_ahead open_within_limit(const scan_window &r, const window_entry &entry, bool *cold)
{
    opened_ahead ahead = open_ahead({r.dir_fd, entry.name, entry.path});
    if (ahead.fd >= r.fd_limit / 2) {
        close(ahead.fd);
        ahead.fd = -1;
    }
    // A warm file asks nothing more. From a cold cache, the whole file:
    // the loader maps most of a plug-in, and its reads then go out at
    // once, in far fewer requests than its page faults make.
    *cold = ahead.fd >= 0 && !first_page_cached(ahead.fd);
    if (*cold)
        posix_fadvise(ahead.fd, 0, 0, POSIX_FADV_WILLNEED);
    return ahead;
}

// The first entry waiting for the checking thread, in the directory's
// order; NULL for none. Under lock.
window_entry *first_waiting(scan_window *r)
{
    for (GList *l = r->pending.head; l != nullptr; l = l->next) {
        auto *entry = static_cast<window_entry *>(l->data);
        if (entry->state == ahead_state::waiting)
            return entry;
    }
    return nullptr;
}

// The checking thread: opens and checks the waiting entries in order. It
// runs no plug-in code and takes no signal; the entries it has are the
// scan's to wait for, never to free.
gpointer check_entries(gpointer data)
{
    auto *r = static_cast<scan_window *>(data);
    g_mutex_lock(&r->lock);
    while (!r->stopping) {
        window_entry *entry = first_waiting(r);
        if (entry == nullptr) {
            r->checker_waits = true;
            g_cond_wait(&r->changed, &r->lock);
            r->checker_waits = false;
            continue;
        }
        entry->state = ahead_state::checking;
        r->waiting--;
        g_mutex_unlock(&r->lock);
        bool cold = false;
        opened_ahead ahead = open_within_limit(*r, *entry, &cold);
        if (ahead.fd >= 0)
            check_ahead(&ahead, entry->path);
        g_mutex_lock(&r->lock);
        entry->ahead = ahead;
        entry->cold = cold;
        entry->state = ahead_state::done;
        if (r->scan_waits)
            g_cond_signal(&r->changed);
    }
    g_mutex_unlock(&r->lock);
    return nullptr;
}

void start_checker(scan_window *r)
{
    daemon_uid(); // settled before a second thread asks
    r->checker = own_thread_new("durudur-check", check_entries, r);
}

// Reads names from the directory until `window` entries are pending past
// the one to check next, each qualifying one left to the checking thread
// (the others are kept to be told of in their turn); FALSE once the
// directory has no more and nothing is pending.
gboolean fill(scan_window *r)
{
    while (r->dir != nullptr && r->pending.length <= r->window) {
        const gchar *name = g_dir_read_name(r->dir);
        if (name == nullptr) {
            r->dir = nullptr;
            break;
        }
        auto *entry = g_new0(window_entry, 1);
        entry->path = g_strconcat(r->dir_path, "/", name, nullptr);
        entry->name = r->dir_fd == AT_FDCWD ? entry->path : entry->path + strlen(r->dir_path) + 1;
        entry->qualifies = is_plugin_name(name) != FALSE;
        entry->ahead = opened_ahead{};
        // The entry to check next is opened by the check itself.
        bool ahead = entry->qualifies && r->pending.length > 0 && r->window > 0;
        entry->state = ahead ? ahead_state::waiting : ahead_state::own;
        g_mutex_lock(&r->lock);
        g_queue_push_tail(&r->pending, entry);
        r->waiting += ahead ? 1 : 0;
        // A waiting thread is woken for half a window's entries at once:
        // one wake-up each would cost the scan more than the checks.
        if (r->checker_waits && r->waiting >= MAX(r->window / 2, 1u))
            g_cond_signal(&r->changed);
        g_mutex_unlock(&r->lock);
        if (ahead && r->checker == nullptr)
            start_checker(r);
    }
    return r->pending.length > 0;
}

// Halfway along the window an entry's first pages have mostly come in:
// then the libraries it needs are asked for too (each entry until its
// pages are there), well before the loader maps them. Only the entries the
// checking thread is done with are looked at; it touches them no more.
void ask_for_libraries(scan_window *r)
{
    if (!r->libraries)
        return;
    g_mutex_lock(&r->lock);
    for (GList *l = r->pending.head; l != nullptr && !r->cold; l = l->next) {
        auto *entry = static_cast<window_entry *>(l->data);
        if (entry->state == ahead_state::done && entry->cold)
            r->cold = true; // from now on the libraries are read ahead too
    }
    g_mutex_unlock(&r->lock);
    if (!r->cold)
        return; // a warm start: the loader finds them in the page cache
    begin_reading_libraries_ahead(daemon_uid());
    guint n = 0;
    for (GList *l = r->pending.head; l != nullptr && n <= r->window / 2; l = l->next, n++) {
        auto *entry = static_cast<window_entry *>(l->data);
        g_mutex_lock(&r->lock);
        bool done = entry->state == ahead_state::done;
        g_mutex_unlock(&r->lock);
        const opened_ahead &ahead = entry->ahead;
        if (done && ahead.fd >= 0 && entry->cold && read_needs_ahead(ahead.fd, ahead.st.st_size))
            entry->cold = false; // its libraries are asked for
    }
    follow_libraries_ahead();
}

// The next entry, once the checking thread is done with it or has not
// begun it (then it is the scan's own).
window_entry *take_head(scan_window *r)
{
    g_mutex_lock(&r->lock);
    auto *entry = static_cast<window_entry *>(g_queue_peek_head(&r->pending));
    while (entry->state == ahead_state::checking) {
        r->scan_waits = true;
        g_cond_wait(&r->changed, &r->lock);
        r->scan_waits = false;
    }
    if (entry->state == ahead_state::waiting) {
        entry->state = ahead_state::own;
        r->waiting--;
    }
    g_queue_pop_head(&r->pending);
    g_mutex_unlock(&r->lock);
    return entry;
}

} // namespace

void scan_window_init(scan_window *r, GDir *dir, const gchar *dir_path, bool ahead, bool libraries)
{
    // Each entry is looked up (three times, with the one opened ahead) by
    // its name alone, not by its whole path again; without a descriptor
    // to spare, by its path.
    int dir_fd = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *r = {};
    r->dir = dir;
    r->dir_fd = dir_fd >= 0 ? dir_fd : AT_FDCWD;
    r->dir_path = dir_path;
    r->libraries = libraries;
    g_queue_init(&r->pending);
    r->fd_limit = G_MAXINT;
    g_mutex_init(&r->lock);
    g_cond_init(&r->changed);
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return; // nothing opened ahead
    if (limit.rlim_cur < static_cast<rlim_t>(G_MAXINT))
        r->fd_limit = static_cast<int>(limit.rlim_cur);
    // Warm, a thread of checks ahead costs the main thread as much as the
    // checks themselves, and the loader's unmappings cost it interrupts.
    if (ahead)
        r->window =
            static_cast<guint>(MIN(static_cast<rlim_t>(MAX_READ_AHEAD), limit.rlim_cur / 8));
}

window_entry *scan_window_next(scan_window *w)
{
    if (!fill(w))
        return nullptr;
    ask_for_libraries(w);
    return take_head(w);
}

void scan_window_clear(scan_window *w)
{
    if (w->checker != nullptr) {
        g_mutex_lock(&w->lock);
        w->stopping = true;
        g_cond_broadcast(&w->changed);
        g_mutex_unlock(&w->lock);
        g_thread_join(w->checker);
        w->checker = nullptr;
    }
    g_mutex_clear(&w->lock);
    g_cond_clear(&w->changed);
    end_reading_libraries_ahead();
    if (w->dir_fd != AT_FDCWD)
        close(w->dir_fd);
    w->dir_fd = AT_FDCWD;
}

} // namespace durudur
