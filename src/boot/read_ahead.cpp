// SPDX-License-Identifier: MIT
#include "read_ahead.h"

#include "dynamic_needs.h"
#include "scoped_fd.h"
#include "walk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace durudur {

bool first_page_cached(int fd)
{
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    unsigned char in = 0;
    bool resident = mincore(map, page, &in) == 0 && (in & 1) != 0;
    munmap(map, page);
    return resident;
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

// The daemon's user, whose rule the libraries opened ahead pass.
uid_t library_judge;

// The library at path, open for reading, when the way to it and the file
// pass the daemon's rule, as the audit module will judge it when the
// loader opens it: the read-ahead opens and reads nothing else, and
// nothing by a path it did not walk. -1 otherwise.
int open_judged(const gchar *path)
{
    g_autofree auto *w = g_new(durudur_walk, 1);
    durudur_walk_begin(w, library_judge, static_cast<guint32>(-1));
    durudur_verdict v;
    long fd = -1;
    struct stat st;
    // Only a regular file is opened: opening a device or a FIFO that a name
    // could stand for may do something.
    if (durudur_walk_to(w, path, 0, &v) == DURUDUR_WALK_FOUND && S_ISREG(w->st.st_mode))
        fd = durudur_open_code(w, 0, &st, &v);
    durudur_walk_finish(w);
    return static_cast<int>(fd);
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
    g_autoptr(GPtrArray) needs = nullptr;
    if (got > 0 &&
        read_dynamic_needs(fd, start, static_cast<size_t>(got), size, &needs) == dynamic_read::read)
        for (guint i = 0; needs != nullptr && i < needs->len; i++) {
            const auto *needed = static_cast<const gchar *>(needs->pdata[i]);
            if (strchr(needed, '/') == nullptr)
                read_system_library_ahead(needed);
        }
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

void begin_reading_libraries_ahead(uid_t judged_for)
{
    library_judge = judged_for;
    if (libraries_read_ahead == nullptr)
        libraries_read_ahead = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

void end_reading_libraries_ahead()
{
    g_clear_pointer(&libraries_read_ahead, g_hash_table_unref);
}

} // namespace durudur
