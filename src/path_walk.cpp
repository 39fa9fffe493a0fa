// SPDX-License-Identifier: MIT
#include "path_walk.h"

#include "scoped_fd.h"
#include "trust_rule.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace durudur {

namespace {

uid_t owner_aside = static_cast<uid_t>(-1);

} // namespace

void set_owner_aside(uid_t author)
{
    owner_aside = author;
}

uid_t judged_owner(uid_t owner)
{
    return owner == owner_aside ? 0 : owner;
}

namespace {

// The kernel's own limit on the links it follows in one lookup.
constexpr int MAX_LINKS = 40;

// Where the walk is: the directory reached so far (a real directory, no
// link in its path) and the components still to look up, the next last.
// It owns dir, at and todo.
struct walker {
    const gchar *path = nullptr; // what the reasons name
    uid_t euid = 0;
    int dir = -1;
    struct stat dir_st = {};
    GString *at = nullptr; // the real path of dir, for the reasons
    GPtrArray *todo = nullptr;
    int links = 0;
};

void walker_clear(walker *w)
{
    if (w->dir >= 0)
        close(w->dir);
    if (w->at != nullptr)
        g_string_free(w->at, TRUE);
    if (w->todo != nullptr)
        g_ptr_array_unref(w->todo);
}
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(walker, walker_clear)

// Pushes the components of a path onto `todo`, the first on top.
void push_components(GPtrArray *todo, const gchar *text)
{
    gchar **parts = g_strsplit(text, "/", -1);
    for (guint i = g_strv_length(parts); i > 0; i--) {
        if (*parts[i - 1] != '\0' && strcmp(parts[i - 1], ".") != 0)
            g_ptr_array_add(todo, parts[i - 1]);
        else
            g_free(parts[i - 1]);
    }
    g_free(parts); // the strings now belong to todo, or are freed
}

walk_result refused(gchar *reason, int error = 0)
{
    walk_result r;
    r.end = walk_end::refused;
    r.error = error;
    r.reason = reason;
    return r;
}

// A step that failed for a reason the walk cannot judge: nothing says what
// the path names, so nothing is taken from it.
walk_result step_failed(const walker &w, const gchar *name, int error)
{
    g_autoptr(GString) step = g_string_new(w.at->str);
    if (name != nullptr) {
        if (step->len > 1)
            g_string_append_c(step, '/');
        g_string_append(step, name);
    }
    return refused(g_strdup_printf("%s: cannot follow the way to it at %s: %s", w.path, step->str,
                                   g_strerror(error)),
                   error);
}

// Whether `dir` is the home directory of `owner`, as the user database
// says: a home is no place to give to root.
bool is_home_of(uid_t owner, const gchar *dir)
{
    struct passwd entry = {};
    struct passwd *found = nullptr;
    char buffer[16384]; // an entry longer than this is taken for no home
    if (getpwuid_r(owner, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
        entry.pw_dir == nullptr || entry.pw_dir[0] != '/')
        return false;
    g_autofree gchar *home = g_canonicalize_filename(entry.pw_dir, "/");
    return strcmp(home, dir) == 0;
}

// Why nothing may be looked up in the walk's directory: it belongs to
// someone else than root or euid. The advice is to give it to one of them,
// unless it is its owner's home: then the plug-ins should move out of it.
gchar *owner_reason(const walker &w)
{
    auto owner = static_cast<unsigned>(w.dir_st.st_uid);
    const gchar *dir = w.at->str;
    g_autofree gchar *allowed =
        w.euid == 0 ? g_strdup("root")
                    : g_strdup_printf("root or uid %u", static_cast<unsigned>(w.euid));
    if (is_home_of(w.dir_st.st_uid, dir))
        return g_strdup_printf("%s is reached through %s, the home directory of uid %u, but "
                               "only %s may own the directories on the way to code the daemon "
                               "runs; move the plug-ins out of it, to a directory that only %s "
                               "can change",
                               w.path, dir, owner, allowed, allowed);
    if (w.euid == 0)
        return g_strdup_printf("%s is reached through %s, which belongs to uid %u, but only "
                               "root may own the directories on the way to code the daemon "
                               "runs; give it to root (chown root %s)",
                               w.path, dir, owner, dir);
    return g_strdup_printf("%s is reached through %s, which belongs to uid %u, but only root "
                           "or the daemon's own uid %u may own the directories on the way "
                           "to code it runs; give it to one of them (chown root %s)",
                           w.path, dir, owner, static_cast<unsigned>(w.euid), dir);
}

gchar *writable_reason(const walker &w)
{
    return g_strdup_printf("%s is reached through %s, which its group or others may write "
                           "to (mode %04o), so anyone among them could put other code in "
                           "its place; take their write permission away (chmod go-w %s)",
                           w.path, w.at->str, static_cast<unsigned>(w.dir_st.st_mode & 07777),
                           w.at->str);
}

// Moves the walk into `child`, a directory looked up by name in it.
void enter(walker *w, int child, const struct stat &st, const gchar *name)
{
    close(w->dir);
    w->dir = child;
    w->dir_st = st;
    if (w->at->len > 1)
        g_string_append_c(w->at, '/');
    g_string_append(w->at, name);
}

// Follows the link `link` (status st): its target's components go on top
// of what is left, from the root when it is absolute. False, with *failed
// set, when it cannot.
bool follow(walker *w, int link, const struct stat &st, const gchar *name, walk_result *failed)
{
    if (++w->links > MAX_LINKS) {
        *failed = step_failed(*w, name, ELOOP);
        return false;
    }
    // A link's target is shorter than PATH_MAX. The size lstat gave is its
    // length: more than that read now is a target that grew since.
    char target[PATH_MAX + 1];
    ssize_t got = readlinkat(link, "", target, PATH_MAX);
    if (got < 0 || got > st.st_size) {
        *failed = step_failed(*w, name, got < 0 ? errno : ELOOP);
        return false;
    }
    target[got] = '\0';
    push_components(w->todo, target);
    if (target[0] == '/') {
        g_auto(scoped_fd) root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0 || fstat(root, &w->dir_st) != 0) {
            *failed = step_failed(*w, nullptr, errno);
            return false;
        }
        close(w->dir);
        w->dir = g_steal_fd(&root);
        g_string_assign(w->at, "/");
    }
    return true;
}

// Goes up to the parent of the walk's directory. Its path has no link in
// it, so the parent is the one its path names. False, with *failed set,
// when it cannot.
bool go_up(walker *w, walk_result *failed)
{
    g_auto(scoped_fd) parent = openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (parent < 0 || fstat(parent, &st) != 0) {
        *failed = step_failed(*w, "..", errno);
        return false;
    }
    close(w->dir);
    w->dir = g_steal_fd(&parent);
    w->dir_st = st;
    const gchar *slash = strrchr(w->at->str, '/');
    g_string_truncate(w->at, static_cast<gsize>(MAX(slash - w->at->str, 1)));
    return true;
}

walk_result walk(walker *w)
{
    walk_result failed;
    while (w->todo->len > 0) {
        g_autofree auto *name =
            static_cast<gchar *>(g_ptr_array_steal_index(w->todo, w->todo->len - 1));
        if (strcmp(name, "..") == 0) {
            if (!go_up(w, &failed))
                return failed;
            continue;
        }
        // The directory is judged before the lookup: a name missing from a
        // directory that others can change could be there a moment later.
        enum durudur_dir_rule rule =
            durudur_judge_dir(judged_owner(w->dir_st.st_uid), w->dir_st.st_mode, w->euid);
        if (rule == DURUDUR_DIR_OWNER || rule == DURUDUR_DIR_WRITABLE)
            return refused(rule == DURUDUR_DIR_OWNER ? owner_reason(*w) : writable_reason(*w));
        bool others_write = rule == DURUDUR_DIR_STICKY;
        g_auto(scoped_fd) child = openat(w->dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (child < 0 || fstat(child, &st) != 0) {
            int error = errno;
            return (error == ENOENT || error == ENOTDIR) && !others_write ? walk_result{}
                   : others_write && error == ENOENT ? refused(writable_reason(*w))
                                                     : step_failed(*w, name, error);
        }
        // In a sticky directory others may write to, only an entry of root
        // or euid is safe: others can neither rename nor remove it.
        if (others_write && !trusted_owner(judged_owner(st.st_uid), w->euid))
            return refused(writable_reason(*w));
        if (S_ISLNK(st.st_mode)) {
            if (!follow(w, child, st, name, &failed))
                return failed;
        } else if (w->todo->len == 0) {
            walk_result r;
            r.end = walk_end::found;
            r.fd = g_steal_fd(&child);
            r.dir_fd = g_steal_fd(&w->dir);
            r.name = g_steal_pointer(&name);
            r.st = st;
            return r;
        } else if (!S_ISDIR(st.st_mode)) {
            return walk_result{}; // the kernel's lookup ends here too (ENOTDIR)
        } else {
            enter(w, g_steal_fd(&child), st, name);
        }
    }
    // The path named a directory the walk stands in ("/", or ending in "..").
    walk_result r;
    r.end = walk_end::found;
    r.dir_fd = openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    r.fd = g_steal_fd(&w->dir);
    r.name = g_strdup(".");
    r.st = w->dir_st;
    return r;
}

walk_result walk_with(walker *w, const gchar *relative)
{
    w->todo = g_ptr_array_new_with_free_func(g_free);
    push_components(w->todo, relative);
    return walk(w);
}

} // namespace

walk_result walk_path(const gchar *path, uid_t euid)
{
    if (path[0] != '/')
        return refused(g_strdup_printf("%s: not an absolute path", path), EINVAL);
    g_auto(walker) w;
    w.path = path;
    w.euid = euid;
    w.at = g_string_new("/");
    w.dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (w.dir < 0 || fstat(w.dir, &w.dir_st) != 0)
        return step_failed(w, nullptr, errno);
    return walk_with(&w, path);
}

walk_result walk_from(int dir, const struct stat &dir_st, const gchar *dir_path,
                      const gchar *relative, uid_t euid)
{
    g_autofree gchar *path = g_strconcat(dir_path, "/", relative, nullptr);
    g_auto(walker) w;
    w.path = path;
    w.euid = euid;
    w.at = g_string_new(dir_path);
    w.dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    w.dir_st = dir_st;
    if (w.dir < 0)
        return step_failed(w, nullptr, errno);
    return walk_with(&w, relative);
}

void walk_result_clear(walk_result *r)
{
    if (r->fd >= 0)
        close(r->fd);
    if (r->dir_fd >= 0)
        close(r->dir_fd);
    g_free(r->name);
    g_free(r->reason);
    *r = walk_result{};
}

} // namespace durudur
