// SPDX-License-Identifier: MIT
#include "start_files.h"

#include "own_thread.h"
#include "read_ahead.h"
#include "scoped_fd.h"
#include "walk.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace durudur {

namespace {

// Bounds of a list, read or written: what is beyond them is not asked for.
constexpr gsize MAX_LIST_BYTES = gsize{1024} * 1024;
constexpr guint MAX_FILES = 4096;

} // namespace

struct start_files {
    GPtrArray *names;   // of the last list: the loader's names, in order
    GPtrArray *paths;   //   and the files they were, symbolic links resolved
    GHashTable *loaded; // the objects loaded before the scan, by name
    GThread *asking;    // NULL when nothing is asked for
    bool warm;          // the list's first file was in the page cache
};

namespace {

// The list file's contents, when only root or the daemon's user could have
// written it; NULL otherwise.
gchar *read_list(const gchar *dir)
{
    g_autofree gchar *path = start_files_path(dir);
    g_auto(scoped_fd) fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return nullptr;
    durudur_verdict untrusted;
    if (!durudur_judge_owner_mode(&st, static_cast<guint32>(geteuid()), static_cast<guint32>(-1),
                                  &untrusted))
        return nullptr;
    gsize size = MIN(static_cast<gsize>(st.st_size), MAX_LIST_BYTES);
    auto *text = static_cast<gchar *>(g_malloc(size + 1));
    gsize got = 0;
    while (got < size) {
        ssize_t n = read(fd, text + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<gsize>(n);
    }
    text[got] = '\0';
    return text;
}

// "<name>\t<path>" lines into names and paths; a line cut off by the
// bound, or not of that form, is left out.
void parse_list(gchar *text, start_files *files)
{
    for (gchar *line = text; *line != '\0' && files->names->len < MAX_FILES;) {
        gchar *end = strchr(line, '\n');
        if (end == nullptr)
            break; // the last line is whole only with its newline
        *end = '\0';
        gchar *tab = strchr(line, '\t');
        if (tab != nullptr && tab != line && tab[1] == '/') {
            *tab = '\0';
            g_ptr_array_add(files->names, g_strdup(line));
            g_ptr_array_add(files->paths, g_strdup(tab + 1));
        }
        line = end + 1;
    }
}

// Opens one file of the list, when it still is a regular file; -1 for
// anything else, which is not opened.
int open_listed(const gchar *path)
{
    struct stat before, st;
    if (lstat(path, &before) != 0 || !S_ISREG(before.st_mode))
        return -1;
    g_auto(scoped_fd) fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino ||
        st.st_dev != before.st_dev)
        return -1;
    return g_steal_fd(&fd);
}

void ask_for(int fd)
{
    posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
}

gpointer ask_for_all(gpointer data)
{
    auto *files = static_cast<start_files *>(data);
    for (guint i = 1; i < files->paths->len; i++) { // the first: start_files_ask
        g_auto(scoped_fd) fd = open_listed(static_cast<const gchar *>(files->paths->pdata[i]));
        if (fd >= 0)
            ask_for(fd);
    }
    return nullptr;
}

int note_loaded(struct dl_phdr_info *info, size_t, void *data)
{
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        g_hash_table_add(static_cast<GHashTable *>(data), g_strdup(info->dlpi_name));
    return 0;
}

// The loader's names of the objects loaded since start_files_ask, in the
// loader's order.
int note_new(struct dl_phdr_info *info, size_t, void *data)
{
    auto *files = static_cast<start_files *>(data);
    const char *name = info->dlpi_name;
    if (name != nullptr && name[0] == '/' && !g_hash_table_contains(files->loaded, name))
        g_ptr_array_add(files->paths, g_strdup(name)); // paths: reused for this start's names
    return 0;
}

bool printable_path(const gchar *path)
{
    for (const gchar *p = path; *p != '\0'; p++)
        if (static_cast<guchar>(*p) < 0x20)
            return false;
    return true;
}

// This start's list, or NULL when it is the last one's.
GString *new_list(start_files *files)
{
    g_ptr_array_set_size(files->paths, 0);
    dl_iterate_phdr(note_new, files);
    GPtrArray *now = files->paths;
    bool same = now->len == files->names->len;
    for (guint i = 0; same && i < now->len; i++)
        same = strcmp(static_cast<const gchar *>(now->pdata[i]),
                      static_cast<const gchar *>(files->names->pdata[i])) == 0;
    if (same)
        return nullptr;
    GString *list = g_string_new(nullptr);
    for (guint i = 0; i < now->len && i < MAX_FILES; i++) {
        const auto *name = static_cast<const gchar *>(now->pdata[i]);
        char real[PATH_MAX];
        if (realpath(name, real) == nullptr || !printable_path(name) || !printable_path(real) ||
            list->len + strlen(name) + strlen(real) + 2 > MAX_LIST_BYTES)
            continue;
        g_string_append_printf(list, "%s\t%s\n", name, real);
    }
    return list;
}

void free_files(start_files *files)
{
    g_ptr_array_unref(files->names);
    g_ptr_array_unref(files->paths);
    g_hash_table_unref(files->loaded);
    g_free(files);
}

} // namespace

gchar *start_files_path(const gchar *dir)
{
    return g_build_filename(dir, "start-files", nullptr);
}

start_files *start_files_ask(const gchar *dir)
{
    auto *files = g_new0(start_files, 1);
    files->names = g_ptr_array_new_with_free_func(g_free);
    files->paths = g_ptr_array_new_with_free_func(g_free);
    files->loaded = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    dl_iterate_phdr(note_loaded, files->loaded);
    if (gchar *text = read_list(dir)) {
        parse_list(text, files);
        g_free(text); // by hand: the analyzer takes a g_autofree here for a leak
    }
    // A first file in the page cache already makes a warm start: then
    // there is nothing to ask for, and no thread.
    if (files->paths->len == 0)
        return files;
    g_auto(scoped_fd) first = open_listed(static_cast<const gchar *>(files->paths->pdata[0]));
    files->warm = first >= 0 && first_page_cached(first);
    if (files->warm)
        return files;
    if (first >= 0)
        ask_for(first);
    files->asking = own_thread_new("durudur-ask", ask_for_all, files);
    return files;
}

bool start_files_warm(const start_files *files)
{
    return files->warm;
}

bool start_files_listed(const start_files *files)
{
    return files->paths->len > 0;
}

void start_files_stop_asking(start_files *files)
{
    if (files->asking != nullptr)
        g_thread_join(files->asking);
    files->asking = nullptr;
}

void start_files_keep(start_files *files, const gchar *dir)
{
    start_files_stop_asking(files);
    g_autoptr(GString) list = g_file_test(dir, G_FILE_TEST_IS_DIR) ? new_list(files) : nullptr;
    if (list != nullptr) {
        // Not synced: a list lost with the machine costs one slower start.
        g_autofree gchar *path = start_files_path(dir);
        g_file_set_contents_full(path, list->str, static_cast<gssize>(list->len),
                                 G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr);
    }
    free_files(files);
}

} // namespace durudur
