// SPDX-License-Identifier: MIT
#include "reload_requests.h"

#include "reload_protocol.h"

#include <glib/gstdio.h>

#include <dirent.h>

#include <cstring>

namespace durudur {
namespace {

constexpr const char requested[] = DURUDUR_RELOAD_REQUESTED;
constexpr const char claimed[] = DURUDUR_RELOAD_CLAIMED;

// The pid that names a request of this kind, or nullptr: nothing else in
// the directory is touched.
const gchar *request_pid(const gchar *name, const gchar *kind)
{
    if (!g_str_has_prefix(name, kind))
        return nullptr;
    const gchar *pid = name + strlen(kind);
    if (*pid == '\0')
        return nullptr;
    for (const gchar *c = pid; *c != '\0'; c++)
        if (!g_ascii_isdigit(*c))
            return nullptr;
    return pid;
}

// Calls act(name, pid) for each request of this kind in dir. Read
// with opendir rather than g_dir_open, which words an error message (with
// a charset conversion) even when nobody asks for it: a daemon not run
// with its runtime directory would pay for one twice a reload.
template <typename Act> void each_request(const gchar *dir, const gchar *kind, Act act)
{
    DIR *entries = opendir(dir);
    if (entries == nullptr)
        return;
    while (const struct dirent *entry = readdir(entries))
        if (const gchar *pid = request_pid(entry->d_name, kind))
            act(entry->d_name, pid);
    closedir(entries);
}

} // namespace

guint reload_requests_claim(const gchar *dir)
{
    guint count = 0;
    each_request(dir, requested, [&](const gchar *name, const gchar *pid) {
        g_autofree gchar *from = g_build_filename(dir, name, nullptr);
        g_autofree gchar *to_name = g_strconcat(claimed, pid, nullptr);
        g_autofree gchar *to = g_build_filename(dir, to_name, nullptr);
        if (g_rename(from, to) == 0)
            count++;
    });
    return count;
}

void reload_requests_answer(const gchar *dir)
{
    each_request(dir, claimed, [&](const gchar *name, const gchar *) {
        g_autofree gchar *path = g_build_filename(dir, name, nullptr);
        g_unlink(path);
    });
}

} // namespace durudur
