// SPDX-License-Identifier: MIT
#include "running_view.h"

#include "host.h"
#include "notify.h"

#include <glib/gstdio.h>

namespace durudur {

gchar *running_view_path(const gchar *dir)
{
    return g_build_filename(dir, "durudur.running", nullptr);
}

void running_view_write(const gchar *dir, pid_t pid, const gchar *status, GList *plugins)
{
    if (!g_file_test(dir, G_FILE_TEST_IS_DIR))
        return;
    g_autoptr(GString) view = g_string_new("pid ");
    append_decimal(view, static_cast<guint64>(pid));
    g_string_append(view, "\nstatus ");
    g_string_append(view, status);
    g_string_append_c(view, '\n');
    for (GList *l = plugins; l != nullptr; l = l->next) {
        g_string_append(view, "plugin ");
        g_string_append(view, static_cast<const plugin_internal *>(l->data)->shown_path);
        g_string_append_c(view, '\n');
    }
    // A temporary file renamed over the old one; nothing needs it to
    // outlive a crash of the machine, so it is not synced.
    g_autofree gchar *path = running_view_path(dir);
    g_file_set_contents_full(path, view->str, static_cast<gssize>(view->len),
                             G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr);
}

void running_view_remove(const gchar *dir)
{
    g_autofree gchar *path = running_view_path(dir);
    g_unlink(path);
}

} // namespace durudur
