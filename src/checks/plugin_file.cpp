// SPDX-License-Identifier: MIT
#include "plugin_file.h"

#include "audit_link.h"
#include "elf_check.h"
#include "path_walk.h"
#include "scoped_fd.h"
#include "trust_rule.h"
#include "walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace durudur {

namespace {

// Asked once: the effective user does not change.
uid_t judged_uid = static_cast<uid_t>(-1);

} // namespace

uid_t daemon_uid()
{
    if (judged_uid == static_cast<uid_t>(-1))
        judged_uid = geteuid();
    return judged_uid;
}

void judge_as_uid(uid_t uid)
{
    judged_uid = uid;
    audit_judge_as(uid);
}

gchar *trust_reason(const struct stat &st, uid_t euid, const gchar *path)
{
    durudur_verdict v;
    if (durudur_judge_owner_mode(&st, euid, owner_set_aside(), &v))
        return nullptr;
    // The reason after "<path>: ", as the callers put the path before it.
    g_autofree gchar *text = refusal_text(v, path);
    return g_strdup(text + strlen(path) + 2);
}

gchar *writer_reason(int fd, const gchar *path)
{
    durudur_verdict v;
    return durudur_judge_writers(fd, daemon_uid(), 0, &v) ? nullptr : refusal_text(v, path);
}

namespace {

// A file a walk found, opened for reading: the descriptor every check of it
// reads through.
struct code_file {
    int fd = -1; // owned
    struct stat st = {};
    bool checked = false;    // taken from ahead, with its checks' verdict:
    gchar *reason = nullptr; //   owned; NULL when they passed
};

void code_file_clear(code_file *file)
{
    if (file->fd >= 0)
        close(file->fd);
    g_free(file->reason);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(code_file, code_file_clear)

// Takes the descriptor opened ahead when it is the file the walk found:
// found.st is that file's status as of now.
bool take_ahead(const walk_result &found, opened_ahead *ahead, code_file *out)
{
    if (ahead == nullptr || ahead->fd < 0)
        return false;
    if (ahead->st.st_dev != found.st.st_dev || ahead->st.st_ino != found.st.st_ino)
        return false;
    out->fd = ahead->fd;
    out->st = found.st;
    out->checked = ahead->checked;
    out->reason = g_steal_pointer(&ahead->reason);
    ahead->fd = -1;
    return true;
}

// Opens what the walk found for reading, when it is a regular file (or
// takes it from ahead); it must still be the very file the walk judged.
file_verdict open_found(const walk_result &found, const gchar *path, opened_ahead *ahead,
                        code_file *out, gchar **reason)
{
    if (!S_ISREG(found.st.st_mode))
        return file_verdict::pass_over;
    if (take_ahead(found, ahead, out))
        return file_verdict::load;
    durudur_verdict v;
    long fd = durudur_open_judged(found.dir_fd, found.name, &found.st, &out->st, daemon_uid(), &v);
    if (fd < 0) {
        *reason = refusal_text(v, path);
        return file_verdict::refuse;
    }
    out->fd = static_cast<int>(fd);
    return file_verdict::load;
}

// Everything about the open plug-in file (status st): owner and mode,
// writers, ELF headers. The libraries it brings are judged by the loader's
// audit module, at the moment the loader looks for each of them.
gchar *open_file_reason(int fd, const struct stat &st, const gchar *path)
{
    gchar *reason = trust_reason(st, daemon_uid(), path);
    if (reason == nullptr)
        reason = writer_reason(fd, path);
    if (reason != nullptr)
        return reason;
    // The ELF header and, in any object a linker makes, the program
    // headers right after it.
    char start[4096];
    ssize_t got = pread(fd, start, sizeof start, 0);
    if (got <= 0)
        return nullptr; // an empty file: the loader says what it is
    return elf_reason(start, static_cast<size_t>(got), st.st_size, path);
}

// The verdict on the file at its turn: of the checks that ran ahead, only
// the owner and mode can have changed since (file.st is its status now).
gchar *code_reason(code_file *file, const gchar *path)
{
    gchar *reason = file->checked ? trust_reason(file->st, daemon_uid(), path)
                                  : open_file_reason(file->fd, file->st, path);
    if (reason == nullptr && file->checked)
        reason = g_steal_pointer(&file->reason);
    return reason;
}

// Finds what a plug-in directory entry names. The entry itself lies in the
// checked plug-in directory: only when it is a symbolic link does anything
// else decide what it names, and the way there is walked. A result that
// names the entry itself borrows entry.dir and entry.name: see
// forget_entry. (It allocates nothing then: the checking thread that runs
// it ahead makes no malloc arena of its own, which would stay resident.)
walk_result find_entry(const plugin_entry &entry)
{
    walk_result r;
    if (fstatat(entry.dir, entry.name, &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return r; // gone since the directory was read
        durudur_verdict v = {
            DURUDUR_BROKEN_UNOPENABLE, static_cast<guint32>(daemon_uid()), 0, 0, errno, 0, ""};
        r.end = walk_end::refused;
        r.reason = refusal_text(v, entry.path);
        return r;
    }
    if (S_ISLNK(r.st.st_mode))
        return walk_path(entry.path, daemon_uid());
    // open_found opens it by the same name and holds it to this status.
    r.end = walk_end::found;
    r.dir_fd = entry.dir;
    r.name = const_cast<gchar *>(entry.name);
    return r;
}

// Clears what find_entry gave, keeping what it borrowed from the entry.
void forget_entry(walk_result *found, const plugin_entry &entry)
{
    if (found->dir_fd == entry.dir)
        found->dir_fd = -1;
    if (found->name == entry.name)
        found->name = nullptr;
    walk_result_clear(found);
}

} // namespace

opened_ahead open_ahead(const plugin_entry &entry)
{
    const gchar *path = entry.path;
    opened_ahead ahead;
    walk_result found = find_entry(entry);
    g_autofree gchar *reason = nullptr;
    if (found.end == walk_end::found && S_ISREG(found.st.st_mode))
        reason = trust_reason(found.st, daemon_uid(), path);
    g_auto(code_file) file;
    if (found.end == walk_end::found && reason == nullptr &&
        open_found(found, path, nullptr, &file, &reason) == file_verdict::load) {
        ahead.fd = g_steal_fd(&file.fd);
        ahead.st = file.st;
    }
    forget_entry(&found, entry);
    return ahead;
}

void check_ahead(opened_ahead *ahead, const gchar *path)
{
    ahead->reason = open_file_reason(ahead->fd, ahead->st, path);
    ahead->checked = true;
}

file_verdict check_plugin_file(const plugin_entry &entry, opened_ahead *ahead, gchar **reason,
                               file_passed passed)
{
    const gchar *path = entry.path;
    *reason = nullptr;
    walk_result found = find_entry(entry);
    file_verdict verdict = file_verdict::pass_over;
    g_auto(code_file) file;
    if (found.end == walk_end::refused) {
        *reason = g_steal_pointer(&found.reason);
        verdict = file_verdict::refuse;
    } else if (found.end == walk_end::found) {
        verdict = open_found(found, path, ahead, &file, reason);
    }
    forget_entry(&found, entry);
    if (ahead != nullptr) {
        if (ahead->fd >= 0)
            close(ahead->fd); // not the file the entry names now
        ahead->fd = -1;
        g_clear_pointer(&ahead->reason, g_free);
    }
    if (verdict != file_verdict::load)
        return verdict;
    *reason = code_reason(&file, path);
    if (*reason != nullptr)
        return file_verdict::refuse;
    if (passed != nullptr)
        passed(file.fd, file.st.st_size);
    return file_verdict::load;
}

gchar *check_plugin_dir(const gchar *path)
{
    // Whoever could change a directory on the way could put another
    // directory in its place. A way the daemon may not search is one the
    // scan cannot take either: that directory is unreadable, as for the
    // scan, and nothing is said.
    walk_result w = walk_path(path, daemon_uid());
    gchar *reason = nullptr;
    if (w.end == walk_end::refused && w.error != EACCES) {
        reason = g_steal_pointer(&w.reason);
    } else if (w.end == walk_end::found && S_ISDIR(w.st.st_mode)) {
        reason = trust_reason(w.st, daemon_uid(), path);
    }
    walk_result_clear(&w);
    return reason;
}

} // namespace durudur
