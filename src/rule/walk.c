/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "walk.h"

#include "bytes.h"
#include "sys.h"
#include "trust_rule.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>

/* The kernel's own limit on the links it follows in one lookup. */
#define MAX_LINKS 40

/* The running program's own ELF header, placed by the linker: its machine
 * is the one code must be built for. */
extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

/* A step that would go on: not one of enum durudur_walk_end. */
#define GO_ON (-1)

/* A fresh verdict that blames broken. */
static int blame(struct durudur_verdict *v, uint32_t euid, enum durudur_broken broken)
{
    v->broken = broken;
    v->euid = euid;
    v->uid = 0;
    v->mode = 0;
    v->error = 0;
    v->machine = 0;
    v->at[0] = '\0';
    return 0;
}

void durudur_walk_begin(struct durudur_walk *w, uint32_t euid, uint32_t aside)
{
    w->euid = euid;
    w->aside = aside;
    w->dir = -1;
    w->fd = -1;
    w->at[0] = '\0';
    w->name[0] = '\0';
    w->trusted = 1;
    w->links = 0;
}

void durudur_walk_finish(struct durudur_walk *w)
{
    if (w->dir >= 0)
        sys_close(w->dir);
    if (w->fd >= 0)
        sys_close(w->fd);
    w->dir = w->fd = -1;
}

/* A step that failed for a reason the walk cannot judge, at the walk's
 * directory or at name in it: nothing says what the path names. */
static int step_failed(struct durudur_walk *w, const char *name, long error,
                       struct durudur_verdict *v)
{
    blame(v, w->euid, DURUDUR_BROKEN_STEP_FAILED);
    v->error = (int32_t)error;
    durudur_set_cut(v->at, sizeof v->at, w->at);
    if (name != NULL) {
        if (!durudur_same(w->at, "/"))
            durudur_append_cut(v->at, sizeof v->at, "/");
        durudur_append_cut(v->at, sizeof v->at, name);
    }
    return DURUDUR_WALK_REFUSED;
}

/* The walk's directory breaks the rule for directories on the way. */
static int dir_refused(struct durudur_walk *w, enum durudur_broken broken,
                       struct durudur_verdict *v)
{
    blame(v, w->euid, broken);
    v->uid = (uint32_t)w->dir_st.st_uid;
    v->mode = (uint32_t)(w->dir_st.st_mode & 07777);
    durudur_set_cut(v->at, sizeof v->at, w->at);
    return DURUDUR_WALK_REFUSED;
}

static void set_dir(struct durudur_walk *w, int fd, const struct stat *st)
{
    if (w->dir >= 0)
        sys_close(w->dir);
    w->dir = fd;
    w->dir_st = *st;
}

void durudur_walk_stand_in(struct durudur_walk *w, int dir, const struct stat *st, const char *at)
{
    set_dir(w, dir, st);
    durudur_set_cut(w->at, sizeof w->at, at);
}

enum durudur_walk_end durudur_walk_at_root(struct durudur_walk *w, struct durudur_verdict *v)
{
    struct stat st = {0};
    long fd = sys_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sys_fstat(fd, &st) < 0) {
        if (fd >= 0)
            sys_close(fd);
        return (enum durudur_walk_end)step_failed(w, NULL, fd < 0 ? -fd : EIO, v);
    }
    durudur_walk_stand_in(w, (int)fd, &st, "/");
    return DURUDUR_WALK_FOUND;
}

/* The next component of what is left, in name: 1, or 2 when it is longer
 * than a name can be (then cut to cap), 0 at the end. */
static int next_component(struct durudur_walk *w, char *name, size_t cap)
{
    const char *r = w->rest + w->rest_at;
    for (;;) {
        while (*r == '/')
            r++;
        if (*r == '\0')
            return 0;
        size_t n = 0;
        while (r[n] != '/' && r[n] != '\0')
            n++;
        if (n == 1 && r[0] == '.') {
            r += 1;
            continue;
        }
        int too_long = n >= cap;
        durudur_copy_bytes(name, (const unsigned char *)r, too_long ? cap - 1 : n);
        name[too_long ? cap - 1 : n] = '\0';
        w->rest_at = (size_t)(r + n - w->rest);
        return too_long ? 2 : 1;
    }
}

static int nothing_left(const struct durudur_walk *w)
{
    const char *r = w->rest + w->rest_at;
    for (; *r != '\0'; r++)
        if (*r != '/' && !(*r == '.' && (r[1] == '/' || r[1] == '\0')))
            return 0;
    return 1;
}

/* Puts the target of the link open on fd in front of what is left; from
 * the root when it is absolute. */
static int follow(struct durudur_walk *w, int link, const char *name, struct durudur_verdict *v)
{
    if (++w->links > MAX_LINKS)
        return step_failed(w, name, ELOOP, v);
    /* A link's target cannot change: the descriptor holds the link. A
     * target that fills the buffer may have been cut. */
    long got = sys_readlinkat(link, "", w->link, sizeof w->link);
    if (got < 0)
        return step_failed(w, name, -got, v);
    size_t left = durudur_length(w->rest + w->rest_at);
    if ((size_t)got >= sizeof w->link || (size_t)got + 1 + left + 1 > sizeof w->rest)
        return step_failed(w, name, ENAMETOOLONG, v);
    /* rest = target "/" left, moved into place from the back */
    char *r = w->rest;
    for (size_t i = left + 1; i-- > 0;)
        r[got + 1 + i] = r[w->rest_at + i];
    r[got] = '/';
    durudur_copy_bytes(r, (const unsigned char *)w->link, (size_t)got);
    w->rest_at = 0;
    if (w->link[0] == '/' && durudur_walk_at_root(w, v) != DURUDUR_WALK_FOUND)
        return DURUDUR_WALK_REFUSED;
    return GO_ON;
}

/* Goes up to the parent of the walk's directory. Its path has no link in
 * it, so the parent is the one its path names. */
static int go_up(struct durudur_walk *w, struct durudur_verdict *v)
{
    struct stat st = {0};
    long fd = sys_openat(w->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sys_fstat(fd, &st) < 0) {
        if (fd >= 0)
            sys_close(fd);
        return step_failed(w, "..", fd < 0 ? -fd : EIO, v);
    }
    set_dir(w, (int)fd, &st);
    size_t n = durudur_length(w->at);
    while (n > 1 && w->at[n - 1] != '/')
        n--;
    w->at[n > 1 ? n - 1 : 1] = '\0';
    return GO_ON;
}

static void enter(struct durudur_walk *w, int fd, const struct stat *st, const char *name)
{
    set_dir(w, fd, st);
    if (!durudur_same(w->at, "/"))
        durudur_append_cut(w->at, sizeof w->at, "/");
    durudur_append_cut(w->at, sizeof w->at, name);
}

/* One step: name, looked up in the walk's directory, which is judged
 * first; GO_ON while the way goes on. */
static int step(struct durudur_walk *w, const char *name, int dir_only, struct durudur_verdict *v)
{
    if (durudur_same(name, ".."))
        return go_up(w, v);
    /* The directory is judged before the lookup: a name missing from a
     * directory that others can change could be there a moment later. */
    enum durudur_dir_rule rule = durudur_judge_dir(durudur_judged_owner(w->dir_st.st_uid, w->aside),
                                                   w->dir_st.st_mode, w->euid);
    if (rule == DURUDUR_DIR_OWNER)
        return dir_refused(w, DURUDUR_BROKEN_DIR_OWNER, v);
    if (rule == DURUDUR_DIR_WRITABLE)
        return dir_refused(w, DURUDUR_BROKEN_DIR_WRITABLE, v);
    w->trusted = w->trusted && rule == DURUDUR_DIR_TRUSTED;
    struct stat st = {0};
    long fd = sys_openat(w->dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && sys_fstat(fd, &st) < 0) {
        sys_close(fd);
        fd = -EIO;
    }
    if (fd < 0) {
        if ((fd == -ENOENT || fd == -ENOTDIR) && rule == DURUDUR_DIR_TRUSTED)
            return DURUDUR_WALK_MISSING; /* and nobody else can put anything there */
        if (fd == -ENOENT)
            return dir_refused(w, DURUDUR_BROKEN_DIR_WRITABLE, v);
        return step_failed(w, name, -fd, v);
    }
    int next = GO_ON;
    /* In a sticky directory others may write to, only an entry of root or
     * euid is safe: others can neither rename nor remove it. */
    if (rule == DURUDUR_DIR_STICKY &&
        !durudur_trusted_owner(durudur_judged_owner(st.st_uid, w->aside), w->euid)) {
        next = dir_refused(w, DURUDUR_BROKEN_DIR_WRITABLE, v);
    } else if (S_ISLNK(st.st_mode)) {
        next = follow(w, (int)fd, name, v);
    } else if (nothing_left(w) && !dir_only) {
        w->fd = (int)fd;
        w->st = st;
        durudur_set_cut(w->name, sizeof w->name, name);
        return DURUDUR_WALK_FOUND;
    } else if (S_ISDIR(st.st_mode)) {
        enter(w, (int)fd, &st, name);
        return GO_ON; /* fd is the walk's directory now */
    } else {
        next = DURUDUR_WALK_MISSING; /* a file on the way: the kernel's lookup ends here too */
    }
    sys_close(fd);
    return next;
}

/* The path ended standing in the walk's directory: that directory is what
 * it names, in its parent. */
static int found_standing(struct durudur_walk *w)
{
    struct stat st = {0};
    w->fd = w->dir;
    w->st = w->dir_st;
    long parent = sys_openat(w->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent >= 0 && sys_fstat(parent, &st) < 0) {
        sys_close(parent);
        parent = -1;
    }
    w->dir = parent >= 0 ? (int)parent : -1;
    w->dir_st = st;
    durudur_set_cut(w->name, sizeof w->name, ".");
    return DURUDUR_WALK_FOUND;
}

enum durudur_walk_end durudur_walk_to(struct durudur_walk *w, const char *path, int dir_only,
                                      struct durudur_verdict *v)
{
    if (w->fd >= 0)
        sys_close(w->fd);
    w->fd = -1;
    if (durudur_length(path) + 1 > sizeof w->rest)
        return (enum durudur_walk_end)step_failed(w, NULL, ENAMETOOLONG, v);
    durudur_set_cut(w->rest, sizeof w->rest, path);
    w->rest_at = 0;
    if (path[0] == '/' && durudur_walk_at_root(w, v) != DURUDUR_WALK_FOUND)
        return DURUDUR_WALK_REFUSED;
    char name[256];
    int got, end = GO_ON;
    while (end == GO_ON && (got = next_component(w, name, sizeof name)) != 0)
        /* A name cut short could name another file: its lookup is refused
         * here, as the kernel's fails. */
        end = got == 2 ? step_failed(w, name, ENAMETOOLONG, v) : step(w, name, dir_only, v);
    if (end == GO_ON)
        end = dir_only ? DURUDUR_WALK_FOUND : found_standing(w);
    return (enum durudur_walk_end)end;
}

long durudur_open_judged(int dir, const char *name, const struct stat *seen, struct stat *now,
                         uint32_t euid, struct durudur_verdict *v)
{
    /* O_NONBLOCK: a lease holder must not make the open wait. */
    long fd = sys_openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        /* No read permission, or a lease whose holder would have the
         * loader's own open wait until the file has changed. */
        blame(v, euid, DURUDUR_BROKEN_UNOPENABLE);
        v->error = (int32_t)-fd;
        return -1;
    }
    if (sys_fstat(fd, now) < 0 || now->st_dev != seen->st_dev || now->st_ino != seen->st_ino) {
        sys_close(fd);
        blame(v, euid, DURUDUR_BROKEN_CHANGED);
        return -1;
    }
    return fd;
}

int durudur_judge_owner_mode(const struct stat *st, uint32_t euid, uint32_t aside,
                             struct durudur_verdict *v)
{
    switch (durudur_judge_file(durudur_judged_owner(st->st_uid, aside), st->st_mode, euid)) {
    case DURUDUR_FILE_TRUSTED:
        return 1;
    case DURUDUR_FILE_OWNER:
        blame(v, euid, DURUDUR_BROKEN_FILE_OWNER);
        v->uid = (uint32_t)st->st_uid;
        return 0;
    case DURUDUR_FILE_WRITABLE:
        break;
    }
    blame(v, euid, DURUDUR_BROKEN_FILE_WRITABLE);
    v->mode = (uint32_t)(st->st_mode & 07777);
    return 0;
}

int durudur_judge_writers(int fd, uint32_t euid, int left_to_root, struct durudur_verdict *v)
{
    /* Someone who opens the file for writing while the lease is held waits
     * until it is given back, and the kernel tells the holder with a
     * signal: SIGURG, ignored unless a plug-in asked for it, rather than
     * SIGIO, which would end the daemon. */
    long leased = sys_fcntl(fd, F_SETSIG, SIGURG);
    if (leased >= 0)
        leased = sys_fcntl(fd, F_SETLEASE, F_RDLCK);
    if (leased >= 0) {
        sys_fcntl(fd, F_SETLEASE, F_UNLCK);
        return 1;
    }
    if ((leased == -EACCES || leased == -EPERM) &&
        (euid != (uint32_t)sys_geteuid() || left_to_root))
        return 1;
    blame(v, euid, leased == -EAGAIN ? DURUDUR_BROKEN_WRITER : DURUDUR_BROKEN_NO_LEASE);
    v->error = (int32_t)-leased;
    return 0;
}

long durudur_open_code(const struct durudur_walk *w, int system_library, struct stat *st,
                       struct durudur_verdict *v)
{
    long fd = durudur_open_judged(w->dir, w->name, &w->st, st, w->euid, v);
    if (fd < 0)
        return -1;
    if (durudur_judge_owner_mode(st, w->euid, w->aside, v) &&
        durudur_judge_writers((int)fd, w->euid,
                              durudur_writers_left_to_root(system_library, st->st_uid, w->euid), v))
        return fd;
    sys_close(fd);
    return -1;
}

int durudur_judge_headers(const unsigned char *start, size_t got, uint64_t size,
                          struct durudur_verdict *v)
{
    switch (durudur_judge_elf(start, got, size, &__ehdr_start)) {
    case DURUDUR_ELF_LOADER_DECIDES:
    case DURUDUR_ELF_FITS:
        return 1;
    case DURUDUR_ELF_OTHER_MACHINE: {
        ElfW(Ehdr) header;
        durudur_copy_bytes(&header, start, sizeof header);
        blame(v, 0, DURUDUR_BROKEN_OTHER_MACHINE);
        v->machine = header.e_machine;
        return 0;
    }
    case DURUDUR_ELF_CUT_SHORT:
        break;
    }
    blame(v, 0, DURUDUR_BROKEN_CUT_SHORT);
    return 0;
}
