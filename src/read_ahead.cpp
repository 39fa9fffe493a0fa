// SPDX-License-Identifier: MIT
#include "read_ahead.h"

#include "elf_check.h"
#include "own_thread.h"
#include "plugin_name.h"
#include "plugin_file.h"
#include "scoped_fd.h"
#include "walk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace durudur {

bool first_page_cached(int fd)
{
    char first;
    struct iovec into = {&first, 1};
    return preadv2(fd, &into, 1, 0, RWF_NOWAIT) >= 0;
}

namespace {

// The loader's own search list for the daemon (LD_LIBRARY_PATH, then its
// system directories), asked of it once.
GPtrArray *loader_dirs()
{
    static GPtrArray *dirs;
    if (dirs != nullptr)
        return dirs;
    dirs = g_ptr_array_new_with_free_func(g_free);
    void *self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        g_autofree auto *info = static_cast<Dl_serinfo *>(g_malloc(size.dls_size));
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; i++)
                g_ptr_array_add(dirs, g_strdup(info->dls_serpath[i].dls_name));
    }
    if (self != nullptr)
        dlclose(self);
    return dirs;
}

// The library at path, open for reading, when the way to it and the file
// pass the daemon's rule, as the audit module will judge it when the
// loader opens it: the read-ahead opens and reads nothing else, and
// nothing by a path it did not walk. -1 otherwise.
int open_judged(const gchar *path)
{
    g_autofree auto *w = g_new(durudur_walk, 1);
    durudur_walk_begin(w, daemon_uid(), static_cast<guint32>(-1));
    durudur_verdict v;
    long fd = -1;
    struct stat st;
    // Only a regular file is opened: opening a device or a FIFO that a name
    // could stand for may do something.
    if (durudur_walk_to(w, path, 0, &v) == DURUDUR_WALK_FOUND && S_ISREG(w->st.st_mode))
        fd = durudur_open_judged(w->dir, w->name, &w->st, &st, daemon_uid(), &v);
    durudur_walk_finish(w);
    if (fd >= 0 && durudur_judge_owner_mode(&st, daemon_uid(), static_cast<guint32>(-1), &v) &&
        durudur_judge_writers(static_cast<int>(fd), daemon_uid(), 0, &v))
        return static_cast<int>(fd);
    if (fd >= 0)
        close(static_cast<int>(fd));
    return -1;
}

// The libraries whose reads the scan has asked for, by name: the path the
// library was found at while its own needs are still to be read, then
// NULL (also for one not found). NULL outside a scan.
GHashTable *libraries_read_ahead;

} // namespace

bool reading_libraries_ahead()
{
    return libraries_read_ahead != nullptr;
}

void read_system_library_ahead(const gchar *needed)
{
    if (libraries_read_ahead == nullptr || g_hash_table_contains(libraries_read_ahead, needed))
        return;
    gchar *follow = nullptr; // where its own needs are read, once its pages are in
    GPtrArray *dirs = loader_dirs();
    g_auto(scoped_fd) fd = -1;
    for (guint i = 0; i < dirs->len && fd < 0; i++) {
        g_autofree gchar *path =
            g_build_filename(static_cast<const gchar *>(dirs->pdata[i]), needed, nullptr);
        fd = open_judged(path);
        // A cached library's own needs are most likely cached too.
        if (fd >= 0 && !first_page_cached(fd)) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
            follow = g_steal_pointer(&path);
        }
    }
    g_hash_table_insert(libraries_read_ahead, g_strdup(needed), follow);
}

gboolean read_needs_ahead(int fd, off_t size)
{
    char start[16384]; // as much as the check reads first
    struct iovec into = {start, sizeof start};
    ssize_t got = preadv2(fd, &into, 1, 0, RWF_NOWAIT);
    if (got < 0 && errno == EAGAIN)
        return FALSE;
    dynamic_needs needs;
    g_autofree gchar *reason = nullptr;
    if (got > 0 && read_dynamic_needs(fd, start, static_cast<size_t>(got), size, &needs, &reason,
                                      "") == dynamic_read::read)
        for (guint i = 0; needs.needed != nullptr && i < needs.needed->len; i++) {
            const auto *needed = static_cast<const gchar *>(needs.needed->pdata[i]);
            if (strchr(needed, '/') == nullptr)
                read_system_library_ahead(needed);
        }
    dynamic_needs_clear(&needs);
    return TRUE;
}

void follow_libraries_ahead()
{
    if (libraries_read_ahead == nullptr)
        return;
    // Asking may add names: the table is not walked meanwhile.
    g_autoptr(GPtrArray) names = g_ptr_array_new();
    GHashTableIter i;
    gpointer name, path;
    g_hash_table_iter_init(&i, libraries_read_ahead);
    while (g_hash_table_iter_next(&i, &name, &path))
        if (path != nullptr)
            g_ptr_array_add(names, name);
    for (guint j = 0; j < names->len; j++) {
        const auto *at =
            static_cast<const gchar *>(g_hash_table_lookup(libraries_read_ahead, names->pdata[j]));
        g_auto(scoped_fd) fd = open_judged(at);
        struct stat st;
        gboolean done = fd < 0 || fstat(fd, &st) != 0 || read_needs_ahead(fd, st.st_size);
        if (done) // its path is freed; the name stays, as asked for
            g_hash_table_insert(libraries_read_ahead,
                                g_strdup(static_cast<const gchar *>(names->pdata[j])), nullptr);
    }
}

void begin_reading_libraries_ahead()
{
    if (libraries_read_ahead == nullptr)
        libraries_read_ahead = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

void end_reading_libraries_ahead()
{
    g_clear_pointer(&libraries_read_ahead, g_hash_table_unref);
}

namespace {

// How many entries the scan opens ahead of the one it checks: enough to
// keep the disk busy at boot, when nothing is in the page cache yet, and
// few against the descriptors the daemon and its plug-ins may have.
constexpr guint MAX_READ_AHEAD = 32;

// Opens the entry ahead unless descriptors run short: one opened ahead
// must never be the one a plug-in, or the loader, goes without. The lowest
// free number comes back, so one in the upper half of the limit means at
// least half are taken; then nothing more is held.
opened_ahead open_within_limit(const scan_window &r, const window_entry &entry)
{
    opened_ahead ahead = open_ahead({r.dir_fd, entry.name, entry.path});
    if (ahead.fd >= r.fd_limit / 2) {
        close(ahead.fd);
        ahead.fd = -1;
    }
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
        opened_ahead ahead = open_within_limit(*r, *entry);
        if (ahead.fd >= 0)
            check_ahead(&ahead, entry->path);
        g_mutex_lock(&r->lock);
        entry->ahead = ahead;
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
    g_mutex_lock(&r->lock);
    for (GList *l = r->pending.head; l != nullptr && !r->cold; l = l->next) {
        auto *entry = static_cast<window_entry *>(l->data);
        if (entry->state == ahead_state::done && entry->ahead.cold)
            r->cold = true; // from now on the libraries are read ahead too
    }
    g_mutex_unlock(&r->lock);
    if (!r->cold)
        return; // a warm start: the loader finds them in the page cache
    begin_reading_libraries_ahead();
    guint n = 0;
    for (GList *l = r->pending.head; l != nullptr && n <= r->window / 2; l = l->next, n++) {
        auto *entry = static_cast<window_entry *>(l->data);
        g_mutex_lock(&r->lock);
        bool done = entry->state == ahead_state::done;
        g_mutex_unlock(&r->lock);
        opened_ahead &ahead = entry->ahead;
        if (done && ahead.fd >= 0 && ahead.cold && read_needs_ahead(ahead.fd, ahead.st.st_size))
            ahead.cold = false; // its libraries are asked for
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

void scan_window_init(scan_window *r, GDir *dir, const gchar *dir_path, bool ahead)
{
    // Each entry is looked up (three times, with the one opened ahead) by
    // its name alone, not by its whole path again; without a descriptor
    // to spare, by its path.
    int dir_fd = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    *r = {};
    r->dir = dir;
    r->dir_fd = dir_fd >= 0 ? dir_fd : AT_FDCWD;
    r->dir_path = dir_path;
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
