// SPDX-License-Identifier: MIT
#include "path_walk.h"

#include "walk.h"
#include "wording.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace durudur {

namespace {

// The value -1 sets nobody aside. Each walk takes it over in begin, so a change affects only walks
// begun later.
uid_t aside = static_cast<uid_t>(-1);

} // namespace

void set_owner_aside(uid_t author)
{
    aside = author;
}

uid_t owner_set_aside()
{
    return aside;
}

uid_t judged_owner(uid_t owner)
{
    return durudur_judged_owner(owner, aside);
}

namespace {

// Whether `dir` is the home directory of `owner`, as the user database
// says: a home is no place to give to root.
bool is_home_of(uid_t owner, const gchar *dir)
{
    struct passwd entry = {};
    struct passwd *found = nullptr;
    char buffer[16384]; // an entry longer than this is taken for no home
    // A user without an entry gives a return of 0 with found null, so both are tested.
    if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return false;
    // Works on the text alone: "/home/user/" becomes "/home/user" and matches, but symbolic links
    // are not resolved.
    g_autofree gchar *home = g_canonicalize_filename(entry.pw_dir, "/");
    return strcmp(home, dir) == 0;
}

// The walk's state is large (its paths): it lives on the heap.
struct walk_state {
    durudur_walk *w;
};

void walk_state_clear(walk_state *s)
{
    if (s->w != nullptr)
        durudur_walk_finish(s->w);
    g_free(s->w);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(walk_state, walk_state_clear)

walk_result refused(const durudur_verdict &v, const gchar *path)
{
    walk_result r;
    r.end = walk_end::refused;
    // Stays 0 for a broken trust rule, which lets callers tell a failed step from a refusal on
    // trust.
    r.error = v.broken == DURUDUR_BROKEN_STEP_FAILED ? v.error : 0;
    r.reason = refusal_text(v, path);
    return r;
}

walk_result result_of(durudur_walk *w, durudur_walk_end end, const durudur_verdict &v,
                      const gchar *path)
{
    if (end == DURUDUR_WALK_REFUSED)
        return refused(v, path);
    if (end == DURUDUR_WALK_MISSING)
        return walk_result{};
    walk_result r;
    r.end = walk_end::found;
    r.fd = w->fd;
    r.dir_fd = w->dir;
    r.name = g_strdup(w->name);
    r.st = w->st;
    // The descriptors now belong to the result. Without this, the walk's cleanup would still find
    // them in w when the caller returns.
    w->fd = w->dir = -1;
    return r;
}

walk_state begin(uid_t euid)
{
    walk_state s = {g_new(durudur_walk, 1)};
    durudur_walk_begin(s.w, euid, aside);
    return s;
}

} // namespace

gchar *refusal_text(const durudur_verdict &v, const gchar *path)
{
    // The user database is asked only when a directory's owner is at fault.
    bool home = v.broken == DURUDUR_BROKEN_DIR_OWNER && is_home_of(v.uid, v.at);
    gsize cap = strlen(path) * 2 + sizeof v.at * 2 + 1024;
    g_autofree auto *text = static_cast<gchar *>(g_malloc(cap));
    durudur_word_verdict(&v, path, home, text, cap);
    return g_strdup(text);
}

walk_result walk_path(const gchar *path, uid_t euid)
{
    durudur_verdict v;
    if (path[0] != '/') {
        v = {DURUDUR_BROKEN_NOT_ABSOLUTE, static_cast<guint32>(euid), 0, 0, EINVAL, 0, ""};
        walk_result r = refused(v, path);
        // refused() keeps the error only of a failed step, so EINVAL is put back here.
        r.error = EINVAL;
        return r;
    }
    g_auto(walk_state) s = begin(euid);
    // v is passed by reference, so result_of reads it after durudur_walk_to has filled it in.
    return result_of(s.w, durudur_walk_to(s.w, path, 0, &v), v, path);
}

walk_result walk_from(int dir, const struct stat &dir_st, const gchar *dir_path,
                      const gchar *relative, uid_t euid)
{
    // Serves only the wording of a refusal; the walk itself is given relative.
    g_autofree gchar *path = g_strconcat(dir_path, "/", relative, nullptr);
    g_auto(walk_state) s = begin(euid);
    durudur_verdict v;
    // The walk gets a descriptor of its own, so the caller keeps dir.
    int own = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        v = {DURUDUR_BROKEN_STEP_FAILED, static_cast<guint32>(euid), 0, 0, errno, 0, ""};
        g_strlcpy(v.at, dir_path, sizeof v.at);
        return refused(v, path);
    }
    durudur_walk_stand_in(s.w, own, &dir_st, dir_path);
    return result_of(s.w, durudur_walk_to(s.w, relative, 0, &v), v, path);
}

void walk_result_clear(walk_result *r)
{
    if (r->fd >= 0)
        close(r->fd);
    // AT_FDCWD is negative too, so it is passed over like -1. The reset at the end makes a second
    // clear harmless.
    if (r->dir_fd >= 0)
        close(r->dir_fd);
    g_free(r->name);
    g_free(r->reason);
    *r = walk_result{};
}

} // namespace durudur
