// SPDX-License-Identifier: MIT
#include "plugin_file.h"

#include "elf_check.h"
#include "loader_paths.h"
#include "path_walk.h"
#include "read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace durudur {

namespace {

// Asked once: the effective user does not change.
uid_t judged_uid = static_cast<uid_t>(-1);

// How deep a chain of libraries, and how many libraries in all, the check
// follows for one plug-in before it refuses to guess.
constexpr int MAX_LIBRARY_DEPTH = 8;
constexpr size_t MAX_LIBRARIES = 64;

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
}

gchar *trust_problem(const struct stat &st, uid_t euid, const gchar *path)
{
    if (!trusted_owner(st.st_uid, euid)) {
        if (euid == 0)
            return g_strdup_printf("owned by uid %u, but only root may own code the daemon "
                                   "runs; give it to root (chown root %s)",
                                   static_cast<unsigned>(st.st_uid), path);
        return g_strdup_printf("owned by uid %u, but only root or the daemon's own uid %u may "
                               "own code it runs; give it to one of them (chown root %s)",
                               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(euid), path);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return g_strdup_printf("writable by its group or others (mode %04o), so anyone among "
                               "them could change the code the daemon runs; take their write "
                               "permission away (chmod go-w %s)",
                               static_cast<unsigned>(st.st_mode & 07777), path);
    return nullptr;
}

gchar *writer_problem(int fd, const gchar *path)
{
    // Someone who opens the file for writing while the lease is held waits
    // until it is given back, and the kernel tells the holder with a
    // signal: SIGURG, which is ignored unless a plug-in asked for it,
    // rather than SIGIO, which would end the daemon.
    if (fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return nullptr;
    }
    if (errno == EAGAIN)
        return g_strdup_printf("%s: a process holds it open for writing, so the code could still "
                               "change after every check; end that process, or install a fresh "
                               "copy (install -m 0644)",
                               path);
    return g_strdup_printf("%s: cannot tell whether a process holds it open for writing (no read "
                           "lease: %s)",
                           path, g_strerror(errno));
}

namespace {

// A file a walk found, opened for reading: the descriptor every check of it
// reads through.
struct code_file {
    int fd = -1;
    struct stat st = {};
};

// Takes the descriptor opened ahead when it is the file the walk found:
// found.st is that file's status as of now.
bool take_ahead(const walk_result &found, opened_ahead *ahead, code_file *out)
{
    if (ahead == nullptr || ahead->fd < 0)
        return false;
    if (ahead->dev != found.st.st_dev || ahead->ino != found.st.st_ino)
        return false;
    out->fd = ahead->fd;
    out->st = found.st;
    ahead->fd = -1;
    return true;
}

// Opens what the walk found for reading, when it is a regular file (or
// takes it from ahead); it must still be the very file the walk judged.
file_verdict open_found(const walk_result &found, const gchar *path, opened_ahead *ahead,
                        code_file *out, gchar **reason)
{
    if (!S_ISREG(found.st.st_mode))
        return file_verdict::skip;
    if (take_ahead(found, ahead, out))
        return file_verdict::load;
    // O_NONBLOCK: a lease holder must not make the open wait.
    int fd = openat(found.dir_fd, found.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No read permission, or a lease whose holder would have the
        // loader's own open wait until the file has changed.
        *reason = g_strdup_printf("%s: cannot open it to check it: %s", path, g_strerror(errno));
        return file_verdict::refuse;
    }
    if (fstat(fd, &out->st) != 0 || out->st.st_dev != found.st.st_dev ||
        out->st.st_ino != found.st.st_ino) {
        close(fd);
        *reason = g_strdup_printf("%s: changed while it was being checked", path);
        return file_verdict::refuse;
    }
    out->fd = fd;
    return file_verdict::load;
}

// One library checked for a plug-in already.
struct file_id {
    dev_t dev;
    ino_t ino;
};

// The libraries of one plug-in, followed as the loader would follow them.
struct library_search {
    const gchar *plugin; // for the reasons
    uid_t euid;
    GArray *seen; // of file_id
};

gchar *code_problem(const code_file &file, const gchar *path, library_search *search, int depth);

gchar *library_reason(const library_search &s, const gchar *needed, const char *how,
                      const gchar *where, const gchar *problem)
{
    return g_strdup_printf("%s: needs %s, which the loader %s %s: %s", s.plugin, needed, how, where,
                           problem);
}

// Checks a library the loader would take from what a walk found at `at`.
gchar *found_library_problem(const walk_result &found, const gchar *at, const gchar *needed,
                             library_search *search, int depth)
{
    code_file file;
    gchar *reason = nullptr;
    if (open_found(found, at, nullptr, &file, &reason) != file_verdict::load) {
        // Not a regular file, the loader goes on looking; or refused.
        gchar *problem =
            reason != nullptr ? library_reason(*search, needed, "finds at", at, reason) : nullptr;
        g_free(reason);
        return problem;
    }
    for (guint i = 0; i < search->seen->len; i++) {
        const file_id &id = g_array_index(search->seen, file_id, i);
        if (id.dev == file.st.st_dev && id.ino == file.st.st_ino) {
            close(file.fd);
            return nullptr; // checked already
        }
    }
    if (search->seen->len >= MAX_LIBRARIES || depth >= MAX_LIBRARY_DEPTH) {
        close(file.fd);
        return g_strdup_printf("%s: needs more libraries, or libraries deeper, than the check "
                               "follows (%zu libraries, %d levels)",
                               search->plugin, MAX_LIBRARIES, MAX_LIBRARY_DEPTH);
    }
    file_id id = {file.st.st_dev, file.st.st_ino};
    g_array_append_val(search->seen, id);
    gchar *problem = code_problem(file, at, search, depth + 1);
    if (problem == nullptr && reading_libraries_ahead() && !first_page_cached(file.fd))
        posix_fadvise(file.fd, 0, 0, POSIX_FADV_WILLNEED); // the loader maps it next
    close(file.fd);
    if (problem == nullptr)
        return nullptr;
    gchar *reason_out = library_reason(*search, needed, "finds at", at, problem);
    g_free(problem);
    return reason_out;
}

// Checks what the walk `w` to `at` found for `needed` (`how` the loader
// reaches it), and clears the walk.
gchar *walked_library_problem(walk_result *w, const gchar *at, const char *how, const gchar *needed,
                              library_search *search, int depth)
{
    gchar *problem = nullptr;
    if (w->end == walk_end::refused)
        problem = library_reason(*search, needed, how, at, w->reason);
    else if (w->end == walk_end::found)
        problem = found_library_problem(*w, at, needed, search, depth);
    walk_result_clear(w);
    return problem;
}

// Checks what the loader would find at `relative` in the search directory
// dir, which the walk `in` found.
gchar *place_problem(const walk_result &in, const gchar *dir, const gchar *relative,
                     const gchar *needed, library_search *search, int depth)
{
    walk_result w = walk_from(in.fd, in.st, dir, relative, search->euid);
    gchar *at = g_strconcat(dir, "/", relative, nullptr);
    gchar *problem = walked_library_problem(&w, at, "looks for at", needed, search, depth);
    g_free(at);
    return problem;
}

// Checks every place in the search path where the loader could find
// `needed`: the directories, and the capability subdirectories in each.
// Any of them may be the one it maps, so all must be safe.
gchar *search_problem(GPtrArray *dirs, const gchar *needed, library_search *search, int depth)
{
    gchar *problem = nullptr;
    for (guint i = 0; i < dirs->len && problem == nullptr; i++) {
        const auto *dir = static_cast<const gchar *>(dirs->pdata[i]);
        walk_result in = walk_path(dir, search->euid);
        if (in.end == walk_end::refused) {
            problem = library_reason(*search, needed, "looks for in", dir, in.reason);
        } else if (in.end == walk_end::found && S_ISDIR(in.st.st_mode)) {
            // The directory itself first: it is judged with the first lookup.
            problem = place_problem(in, dir, needed, needed, search, depth);
            GPtrArray *subdirs = capability_subdirs();
            for (guint j = 0; j < subdirs->len && problem == nullptr; j++) {
                gchar *relative = g_strconcat(static_cast<const gchar *>(subdirs->pdata[j]), "/",
                                              needed, nullptr);
                problem = place_problem(in, dir, relative, needed, search, depth);
                g_free(relative);
            }
        }
        walk_result_clear(&in);
    }
    return problem;
}

// The directories of a search path (RUNPATH or RPATH) of the object at
// path, expanded; NULL with *problem set when one is relative.
GPtrArray *search_dirs(const gchar *list, const char *what, const gchar *path,
                       const library_search &search, gchar **problem)
{
    GPtrArray *dirs = g_ptr_array_new_with_free_func(g_free);
    gchar *origin = g_path_get_dirname(path);
    gchar **parts = g_strsplit(list, ":", -1);
    for (gchar **p = parts; *p != nullptr && *problem == nullptr; p++) {
        guint first = dirs->len;
        add_expanded(dirs, *p, origin);
        if (static_cast<const gchar *>(dirs->pdata[first])[0] != '/')
            *problem = g_strdup_printf("%s: its %s names \"%s\", a directory the loader would look "
                                       "up from the daemon's working directory",
                                       search.plugin, what, *p);
    }
    g_strfreev(parts);
    g_free(origin);
    if (*problem != nullptr) {
        g_ptr_array_unref(dirs);
        return nullptr;
    }
    return dirs;
}

// Checks one library named in DT_NEEDED.
gchar *needed_problem(GPtrArray *dirs, const gchar *needed, library_search *search, int depth)
{
    if (strchr(needed, '/') == nullptr)
        return dirs != nullptr ? search_problem(dirs, needed, search, depth) : nullptr;
    if (needed[0] != '/')
        return g_strdup_printf("%s: needs \"%s\", a file the loader would look up from the "
                               "daemon's working directory",
                               search->plugin, needed);
    walk_result w = walk_path(needed, search->euid);
    return walked_library_problem(&w, needed, "opens at", needed, search, depth);
}

// Checks the libraries the object open as `file` (at path) makes the loader
// look for outside its system directories.
gchar *libraries_problem(const code_file &file, const char *start, size_t got, const gchar *path,
                         library_search *search, int depth)
{
    dynamic_needs needs;
    gchar *problem = nullptr;
    dynamic_read read =
        read_dynamic_needs(file.fd, start, got, file.st.st_size, &needs, &problem, path);
    // RUNPATH, where there is one, replaces RPATH. (The loader also searches
    // an RPATH for the libraries of the libraries it found, where those
    // name no RUNPATH of their own; that inherited search is not followed
    // here.)
    GPtrArray *dirs = nullptr;
    if (read == dynamic_read::read && (needs.runpath != nullptr || needs.rpath != nullptr))
        dirs = search_dirs(needs.runpath != nullptr ? needs.runpath : needs.rpath,
                           needs.runpath != nullptr ? "RUNPATH" : "RPATH", path, *search, &problem);
    for (guint i = 0; read == dynamic_read::read && problem == nullptr && needs.needed != nullptr &&
                      i < needs.needed->len;
         i++)
        problem =
            needed_problem(dirs, static_cast<const gchar *>(needs.needed->pdata[i]), search, depth);
    for (guint i = 0; problem == nullptr && needs.needed != nullptr && i < needs.needed->len; i++) {
        const auto *needed = static_cast<const gchar *>(needs.needed->pdata[i]);
        if (strchr(needed, '/') == nullptr)
            read_system_library_ahead(needed);
    }
    if (dirs != nullptr)
        g_ptr_array_unref(dirs);
    dynamic_needs_clear(&needs);
    return problem;
}

// Everything about an open code file (a plug-in or a library it brings):
// owner and mode, writers, ELF headers, libraries.
gchar *code_problem(const code_file &file, const gchar *path, library_search *search, int depth)
{
    gchar *problem = trust_problem(file.st, search->euid, path);
    if (problem == nullptr)
        problem = writer_problem(file.fd, path);
    if (problem != nullptr)
        return problem;
    // One read takes in the ELF header and, in any object a linker makes,
    // the program headers right after it, and in most plug-ins the dynamic
    // string table, which lies close behind them.
    char start[16384];
    ssize_t got = pread(file.fd, start, sizeof start, 0);
    if (got <= 0)
        return nullptr; // an empty file: the loader says what it is
    auto n = static_cast<size_t>(got);
    problem = elf_problem(start, n, file.st.st_size, path);
    if (problem == nullptr)
        problem = libraries_problem(file, start, n, path, search, depth);
    return problem;
}

// Finds what a plug-in directory entry names. The entry itself lies in the
// checked plug-in directory: only when it is a symbolic link does anything
// else decide what it names, and the way there is walked. A result that
// names the entry itself borrows entry.dir: see forget_entry.
walk_result find_entry(const plugin_entry &entry)
{
    walk_result r;
    if (fstatat(entry.dir, entry.name, &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return r; // gone since the directory was read
        r.end = walk_end::refused;
        r.reason =
            g_strdup_printf("%s: cannot open it to check it: %s", entry.path, g_strerror(errno));
        return r;
    }
    if (S_ISLNK(r.st.st_mode))
        return walk_path(entry.path, daemon_uid());
    // open_found opens it by the same name and holds it to this status.
    r.end = walk_end::found;
    r.dir_fd = entry.dir;
    r.name = g_strdup(entry.name);
    return r;
}

// Clears what find_entry gave, keeping the directory it borrowed open.
void forget_entry(walk_result *found, const plugin_entry &entry)
{
    if (found->dir_fd == entry.dir)
        found->dir_fd = -1;
    walk_result_clear(found);
}

} // namespace

opened_ahead open_ahead(const plugin_entry &entry)
{
    const gchar *path = entry.path;
    opened_ahead ahead;
    walk_result found = find_entry(entry);
    gchar *problem = nullptr;
    if (found.end == walk_end::found && S_ISREG(found.st.st_mode))
        problem = trust_problem(found.st, daemon_uid(), path);
    code_file file;
    if (found.end == walk_end::found && problem == nullptr &&
        open_found(found, path, nullptr, &file, &problem) == file_verdict::load) {
        // A warm start asks nothing more. From a cold cache, the whole
        // file: the loader maps most of a plug-in, and its reads then go
        // out at once, in far fewer requests than its page faults make.
        bool cold = !first_page_cached(file.fd);
        if (cold)
            posix_fadvise(file.fd, 0, 0, POSIX_FADV_WILLNEED);
        ahead = {file.fd, file.st.st_dev, file.st.st_ino, file.st.st_size, cold};
    }
    g_free(problem);
    forget_entry(&found, entry);
    return ahead;
}

file_verdict check_plugin_file(const plugin_entry &entry, opened_ahead *ahead, gchar **reason)
{
    const gchar *path = entry.path;
    *reason = nullptr;
    walk_result found = find_entry(entry);
    file_verdict verdict = file_verdict::skip;
    code_file file;
    if (found.end == walk_end::refused) {
        *reason = found.reason;
        found.reason = nullptr;
        verdict = file_verdict::refuse;
    } else if (found.end == walk_end::found) {
        verdict = open_found(found, path, ahead, &file, reason);
    }
    forget_entry(&found, entry);
    if (ahead != nullptr && ahead->fd >= 0) {
        close(ahead->fd); // not the file the entry names now
        ahead->fd = -1;
    }
    if (verdict != file_verdict::load)
        return verdict;
    library_search search{path, daemon_uid(), g_array_new(FALSE, FALSE, sizeof(file_id))};
    *reason = code_problem(file, path, &search, 0);
    g_array_unref(search.seen);
    close(file.fd);
    return *reason != nullptr ? file_verdict::refuse : file_verdict::load;
}

gchar *check_plugin_dir(const gchar *path)
{
    // Whoever could change a directory on the way could put another
    // directory in its place. A way the daemon may not search is one the
    // scan cannot take either: that directory is unreadable, as for the
    // scan, and nothing is said.
    walk_result w = walk_path(path, daemon_uid());
    gchar *problem = nullptr;
    if (w.end == walk_end::refused && w.error != EACCES) {
        problem = w.reason;
        w.reason = nullptr;
    } else if (w.end == walk_end::found && S_ISDIR(w.st.st_mode)) {
        problem = trust_problem(w.st, daemon_uid(), path);
    }
    walk_result_clear(&w);
    return problem;
}

} // namespace durudur
