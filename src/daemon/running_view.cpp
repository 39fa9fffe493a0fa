// SPDX-License-Identifier: MIT
#include "running_view.h"

#include "host.h"
#include "notify.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace durudur {

namespace {

// Builds the whole view in memory, writes it to a temporary file beside the real one and renames
// that into place; removal unlinks the same path. Errors are never reported: a failed rewrite
// leaves the previous view standing.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as failure too, so the loop cannot spin without progress.
        if (done <= 0)
            return false;
        // A short write is carried on from where it stopped: if 60 of 100 bytes went out, the next
        // call gets the remaining 40.
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace

gchar *running_view_path(const gchar *dir)
{
    return g_build_filename(dir, "durudur.running", nullptr);
}

void running_view_write(const gchar *dir, pid_t pid, const gchar *version, const gchar *status,
                        GList *plugins, const GPtrArray *refused)
{
    if (!g_file_test(dir, G_FILE_TEST_IS_DIR))
        return;
    g_autoptr(GString) view = g_string_new("pid ");
    append_decimal(view, static_cast<guint64>(pid));
    g_string_append(view, "\nversion ");
    g_string_append(view, version);
    g_string_append(view, "\nstatus ");
    g_string_append(view, status);
    g_string_append_c(view, '\n');
    for (GList *l = plugins; l != nullptr; l = l->next) {
        g_string_append(view, "plugin ");
        g_string_append(view, static_cast<const plugin_internal *>(l->data)->shown_path);
        g_string_append_c(view, '\n');
    }
    // A NULL array means nothing was refused, so it is tested before its length is read.
    for (guint i = 0; refused != nullptr && i < refused->len; i++) {
        const auto *entry = static_cast<const not_loaded *>(refused->pdata[i]);
        g_string_append(view, "refused ");
        g_string_append(view, entry->path);
        g_string_append_c(view, '\t');
        g_string_append(view, entry->reason);
        g_string_append_c(view, '\n');
    }
    // A temporary file renamed over the old one: a reader sees the old view
    // or the new one, whole. The file lives in the runtime directory and
    // goes with the machine's next boot, so it is never synced.
    g_autofree gchar *path = running_view_path(dir);
    g_autofree gchar *temporary = g_strconcat(path, ".new", nullptr);
    // O_TRUNC empties a temporary file left by an interrupted rewrite; O_NOFOLLOW makes the open
    // fail if a symbolic link has that name.
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool written = write_all(fd, view->str, view->len);
    // close comes first so that the descriptor is released even after a failed write; the rename
    // runs only if both succeeded.
    if (close(fd) != 0 || !written || rename(temporary, path) != 0)
        g_unlink(temporary);
}

void running_view_remove(const gchar *dir)
{
    g_autofree gchar *path = running_view_path(dir);
    g_unlink(path);
}

} // namespace durudur
