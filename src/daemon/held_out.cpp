// SPDX-License-Identifier: MIT
#include "held_out.h"

#include "plugin_file.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace durudur {

struct held_out {
    gchar *path;       // the file in the state directory
    GPtrArray *lines;  // as read: "<identity>\t<shown path>\t<line>"
    GHashTable *again; // the lines whose file was held out again, by line
};

namespace {

// The most of the file that is read: far more than any list of plug-ins.
constexpr gsize MAX_BYTES = gsize{1} << 20;

// Whether the file open on fd is one only root or the daemon's user could
// have written.
bool trusted(int fd, const gchar *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    g_autofree gchar *untrusted = trust_reason(st, daemon_uid(), path);
    return untrusted == nullptr;
}

// The file's lines, when only root or the daemon's user could have written
// it; none otherwise.
void read_lines(held_out *h)
{
    int fd = open(h->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    g_autoptr(GString) text = g_string_new(nullptr);
    if (trusted(fd, h->path)) {
        char chunk[4096];
        ssize_t got;
        while (text->len < MAX_BYTES && (got = read(fd, chunk, sizeof chunk)) > 0)
            g_string_append_len(text, chunk, got);
    }
    close(fd);
    g_auto(GStrv) lines = g_strsplit(text->str, "\n", -1);
    for (gchar **line = lines; *line != nullptr; line++)
        if (strchr(*line, '\t') != nullptr)
            g_ptr_array_add(h->lines, g_strdup(*line));
}

} // namespace

held_out *held_out_read(const gchar *state_dir)
{
    if (state_dir == nullptr || *state_dir != '/')
        return nullptr;
    // The unit gives one directory; several would be separated by ':'.
    g_autofree gchar *dir = g_strndup(state_dir, strcspn(state_dir, ":"));
    auto *h = g_new0(held_out, 1);
    h->path = g_build_filename(dir, "held-out", nullptr);
    h->lines = g_ptr_array_new_with_free_func(g_free);
    h->again = g_hash_table_new(g_str_hash, g_str_equal);
    read_lines(h);
    return h;
}

const gchar *held_out_path(const held_out *h)
{
    return h != nullptr ? h->path : nullptr;
}

gchar *held_out_identity(held_out *h, const gchar *path, gchar **why)
{
    *why = nullptr;
    struct stat st;
    if (h == nullptr || stat(path, &st) != 0)
        return nullptr;
    gchar *identity =
        g_strdup_printf("%lu:%lu:%lld:%lld.%09ld", static_cast<gulong>(st.st_dev),
                        static_cast<gulong>(st.st_ino), static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    for (guint i = 0; i < h->lines->len && *why == nullptr; i++) {
        const auto *line = static_cast<const gchar *>(h->lines->pdata[i]);
        const gchar *tab = strchr(line, '\t');
        if (static_cast<size_t>(tab - line) != strlen(identity) ||
            strncmp(line, identity, strlen(identity)) != 0)
            continue;
        const gchar *said = strchr(tab + 1, '\t');
        *why = g_strdup(said != nullptr ? said + 1 : "");
        g_hash_table_add(h->again, const_cast<gchar *>(line));
    }
    return identity;
}

void held_out_keep(held_out *h)
{
    if (h == nullptr)
        return;
    if (h->lines->len > 0) {
        GString *kept = g_string_new(nullptr);
        for (guint i = 0; i < h->lines->len; i++)
            if (g_hash_table_contains(h->again, h->lines->pdata[i]))
                g_string_append_printf(kept, "%s\n",
                                       static_cast<const gchar *>(h->lines->pdata[i]));
        if (kept->len == 0)
            g_unlink(h->path);
        else
            g_file_set_contents_full(h->path, kept->str, static_cast<gssize>(kept->len),
                                     G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
        g_string_free(kept, TRUE);
    }
    g_hash_table_unref(h->again);
    g_ptr_array_unref(h->lines);
    g_free(h->path);
    g_free(h);
}

} // namespace durudur
