/* SPDX-License-Identifier: MIT */
/* durudur's loader audit module (rtld-audit(7)), named in the executable's
 * own dynamic section. The loader calls la_objsearch with every path it is
 * about to open, after it has expanded every token and search list: for
 * plug-ins, their libraries and the libraries of those, filtees, libraries
 * a plug-in opens later, in every namespace, from the host's scan on (what
 * the loader opens for the program at exec is the starter's choice). Each
 * such path is judged here by the daemon's one trust rule (trust_rule.h)
 * at that moment, whatever list it came from, the loader's own cache and
 * default directories among them; returning NULL makes the loader pass the
 * candidate over without opening it.
 *
 * It links no libc and allocates nothing: everything it keeps is static.
 * The loader holds its load lock around every search, so the static work
 * buffers are never used by two threads at once. */
#define _GNU_SOURCE
#include "channel.h"
#include "sys.h"
#include "trust_rule.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

/* Compilers may turn loops and copies into calls of these. */
void *memset(void *to, int c, size_t n)
{
    unsigned char *t = to;
    while (n-- > 0)
        *t++ = (unsigned char)c;
    return to;
}

void *memcpy(void *to, const void *from, size_t n)
{
    durudur_copy_bytes(to, from, n);
    return to;
}

/* Filled in by la_version, before anything else: in .bss, the module's
 * file holds no page of it. */
static struct durudur_audit_channel channel;

/* The path the module last let the loader open: the object the loader
 * then maps, and tells la_objopen of, is that one. */
static char approved[4096];

/* The name the loader looks for now, and who needs it: the candidates
 * that follow are places for it. */
static char wanted[256];
static char needer[1024];

/* ---- text, cut to its buffer ---- */

struct text {
    char *p;
    size_t cap, len;
};

static void put(struct text *t, const char *s)
{
    for (; *s != '\0'; s++)
        if (t->len + 1 < t->cap)
            t->p[t->len++] = *s;
        else if (t->cap >= 4) { /* cut: say so */
            t->p[t->cap - 4] = t->p[t->cap - 3] = t->p[t->cap - 2] = '.';
            break;
        }
    t->p[t->len < t->cap ? t->len : t->cap - 1] = '\0';
}

static void put_number(struct text *t, unsigned long v, unsigned base, int digits)
{
    char b[24];
    int n = 0;
    do {
        b[sizeof b - 2 - n++] = "0123456789"[v % base];
        v /= base;
    } while (v != 0 || n < digits);
    b[sizeof b - 1] = '\0';
    put(t, b + sizeof b - 1 - n);
}

/* s, with every byte that is a control character or not ASCII written as
 * "\xNN": the crash report writes the line in a signal handler, where the
 * daemon's own escaping cannot run, and a name must not forge lines. */
static void put_escaped(struct text *t, const char *s)
{
    for (; *s != '\0'; s++) {
        unsigned char c = (unsigned char)*s;
        char one[2] = {(char)c, '\0'};
        if (c >= 0x20 && c < 0x7f) {
            put(t, one);
            continue;
        }
        char hex[5] = {'\\', 'x', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15], '\0'};
        put(t, hex);
    }
}

static void set(char *to, size_t cap, const char *s)
{
    struct text t = {to, cap, 0};
    put(&t, s);
}

static size_t length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0')
        n++;
    return n;
}

static int same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b)
        a++, b++;
    return *a == *b;
}

static const char *error_text(long error)
{
    switch (error) {
    case EACCES:
        return "Permission denied";
    case ELOOP:
        return "Too many levels of symbolic links";
    case ENAMETOOLONG:
        return "File name too long";
    case EMFILE:
        return "Too many open files";
    case ENFILE:
        return "Too many open files in system";
    case ENOMEM:
        return "Cannot allocate memory";
    case EIO:
        return "Input/output error";
    case EAGAIN:
        return "Resource temporarily unavailable";
    case EINVAL:
        return "Invalid argument";
    case ENOENT:
        return "No such file or directory";
    case ENOTDIR:
        return "Not a directory";
    case EPERM:
        return "Operation not permitted";
    default:
        return "an error the check does not know";
    }
}

/* ---- refusals ---- */

/* The reason being written for the candidate now. */
static char reason_buffer[2048];
static struct text reason = {reason_buffer, sizeof reason_buffer, 0};

static void begin_reason(void)
{
    reason.len = 0;
    reason.p[0] = '\0';
}

static void record_refusal(const char *candidate)
{
    struct durudur_audit_refusal *r = &channel.ring[channel.refusals % DURUDUR_AUDIT_REFUSALS];
    __atomic_store_n(&r->seq, r->seq + 1, __ATOMIC_RELAXED); /* odd: being written */
    __atomic_thread_fence(__ATOMIC_RELEASE);
    r->thread = durudur_audit_thread();
    r->number = channel.refusals + 1;
    set(r->candidate, sizeof r->candidate, candidate);
    set(r->wanted, sizeof r->wanted, wanted);
    set(r->needer, sizeof r->needer, needer);
    set(r->reason, sizeof r->reason, reason.p);
    __atomic_store_n(&r->seq, r->seq + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&channel.refusals, channel.refusals + 1, __ATOMIC_RELEASE);
}

/* ---- the walk ---- */

enum verdict { PASS, REFUSE };

#define MAX_LINKS 40 /* the kernel's own limit in one lookup */

/* Where the walk is: the directory reached (its real path, for the reasons)
 * and the components still to go. */
static struct {
    const char *path;
    uid_t euid;
    int system; /* a candidate from the loader's own cache or default directories */
    int dir;
    struct stat dir_st;
    char at[4096];
    char rest[8192];
    size_t rest_at; /* rest + rest_at is what is left */
    int links;      /* followed so far */
    int dir_only;   /* what is left names a directory: its last component is entered */
    int trusted;    /* every directory on the way so far only root or euid can change */
    char link[4096];
    unsigned char head[4096];
} w;

static enum verdict step_failed(const char *name, long error)
{
    put(&reason, w.path);
    put(&reason, ": cannot follow the way to it at ");
    put(&reason, w.at);
    if (name != NULL) {
        if (!same(w.at, "/"))
            put(&reason, "/");
        put(&reason, name);
    }
    put(&reason, ": ");
    put(&reason, error_text(error));
    return REFUSE;
}

static enum verdict dir_refused(enum durudur_dir_rule rule)
{
    put(&reason, w.path);
    put(&reason, " is reached through ");
    put(&reason, w.at);
    if (rule == DURUDUR_DIR_OWNER) {
        put(&reason, ", which belongs to uid ");
        put_number(&reason, w.dir_st.st_uid, 10, 1);
        if (w.euid == 0) {
            put(&reason, ", but only root may own the directories on the way to code the "
                         "daemon runs; give it to root (chown root ");
        } else {
            put(&reason, ", but only root or the daemon's own uid ");
            put_number(&reason, w.euid, 10, 1);
            put(&reason, " may own the directories on the way to code it runs; give it to one "
                         "of them (chown root ");
        }
        put(&reason, w.at);
        put(&reason, ")");
        return REFUSE;
    }
    put(&reason, ", which its group or others may write to (mode ");
    put_number(&reason, w.dir_st.st_mode & 07777, 8, 4);
    put(&reason, "), so anyone among them could put other code in its place; take their write "
                 "permission away (chmod go-w ");
    put(&reason, w.at);
    put(&reason, ")");
    return REFUSE;
}

static void set_dir(int fd, const struct stat *st)
{
    if (w.dir >= 0)
        sys_close(w.dir);
    w.dir = fd;
    w.dir_st = *st;
}

static enum verdict go_to_root(void)
{
    struct stat st = {0};
    long fd = sys_openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sys_fstat(fd, &st) < 0) {
        if (fd >= 0)
            sys_close(fd);
        return step_failed(NULL, fd < 0 ? -fd : EIO);
    }
    set_dir((int)fd, &st);
    set(w.at, sizeof w.at, "/");
    return PASS;
}

/* The next component of what is left, in name: 1, or 2 when it is longer
 * than a name can be (then cut to cap), 0 at the end. */
static int next_component(char *name, size_t cap)
{
    const char *r = w.rest + w.rest_at;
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
        if (too_long)
            n = cap - 1;
        durudur_copy_bytes(name, (const unsigned char *)r, n);
        name[n] = '\0';
        while (*r != '/' && *r != '\0')
            r++;
        w.rest_at = (size_t)(r - w.rest);
        return too_long ? 2 : 1;
    }
}

static int nothing_left(void)
{
    const char *r = w.rest + w.rest_at;
    for (; *r != '\0'; r++)
        if (*r != '/' && !(*r == '.' && (r[1] == '/' || r[1] == '\0')))
            return 0;
    return 1;
}

/* Puts a link's target in front of what is left. */
static enum verdict follow(int link, const struct stat *st, const char *name)
{
    if (++w.links > MAX_LINKS)
        return step_failed(name, ELOOP);
    long got = sys_readlinkat(link, "", w.link, sizeof w.link);
    if (got < 0)
        return step_failed(name, -got);
    if ((size_t)got >= sizeof w.link || (size_t)got != (size_t)st->st_size)
        return step_failed(name, ENAMETOOLONG);
    size_t left = length(w.rest + w.rest_at);
    if ((size_t)got + 1 + left + 1 > sizeof w.rest)
        return step_failed(name, ENAMETOOLONG);
    /* rest = target "/" left, moved into place from the back */
    char *r = w.rest;
    size_t i;
    for (i = left + 1; i-- > 0;)
        r[got + 1 + i] = r[w.rest_at + i];
    r[got] = '/';
    durudur_copy_bytes(r, (const unsigned char *)w.link, (size_t)got);
    w.rest_at = 0;
    if (w.link[0] == '/')
        return go_to_root();
    return PASS;
}

static enum verdict go_up(void)
{
    struct stat st = {0};
    long fd = sys_openat(w.dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || sys_fstat(fd, &st) < 0) {
        if (fd >= 0)
            sys_close(fd);
        return step_failed("..", fd < 0 ? -fd : EIO);
    }
    set_dir((int)fd, &st);
    size_t n = length(w.at);
    while (n > 1 && w.at[n - 1] != '/')
        n--;
    w.at[n > 1 ? n - 1 : 1] = '\0';
    return PASS;
}

static void enter(int fd, const struct stat *st, const char *name)
{
    set_dir(fd, st);
    struct text t = {w.at, sizeof w.at, length(w.at)};
    if (t.len > 1)
        put(&t, "/");
    put(&t, name);
}

/* The file at the end of the way, open for reading: its owner and mode,
 * writers, and its ELF headers. */
static enum verdict judge_file(int fd, const struct stat *st)
{
    switch (durudur_judge_file(st->st_uid, st->st_mode, w.euid)) {
    case DURUDUR_FILE_TRUSTED:
        break;
    case DURUDUR_FILE_OWNER:
        put(&reason, w.path);
        put(&reason, ": owned by uid ");
        put_number(&reason, st->st_uid, 10, 1);
        if (w.euid == 0) {
            put(&reason, ", but only root may own code the daemon runs; give it to root (chown "
                         "root ");
        } else {
            put(&reason, ", but only root or the daemon's own uid ");
            put_number(&reason, w.euid, 10, 1);
            put(&reason, " may own code it runs; give it to one of them (chown root ");
        }
        put(&reason, w.path);
        put(&reason, ")");
        return REFUSE;
    case DURUDUR_FILE_WRITABLE:
        put(&reason, w.path);
        put(&reason, ": writable by its group or others (mode ");
        put_number(&reason, st->st_mode & 07777, 8, 4);
        put(&reason, "), so anyone among them could change the code the daemon runs; take their "
                     "write permission away (chmod go-w ");
        put(&reason, w.path);
        put(&reason, ")");
        return REFUSE;
    }
    /* A lease break is told with SIGURG, ignored by default, not SIGIO. */
    long leased = sys_fcntl(fd, F_SETSIG, SIGURG);
    if (leased >= 0)
        leased = sys_fcntl(fd, F_SETLEASE, F_RDLCK);
    /* Judging for another user (durudur-inspect --as-root), this process
     * may lack the right to a lease that the daemon's user has: the tool
     * says that it cannot tell. */
    if ((leased == -EACCES || leased == -EPERM) &&
        (w.euid != (uid_t)sys_geteuid() ||
         durudur_writers_left_to_root(w.system, st->st_uid, w.euid)))
        leased = 0;
    if (leased < 0) {
        put(&reason, w.path);
        if (leased == -EAGAIN) {
            put(&reason, ": a process holds it open for writing, so the code could still change "
                         "after every check; end that process, or install a fresh copy (install "
                         "-m 0644)");
        } else {
            put(&reason, ": cannot tell whether a process holds it open for writing (no read "
                         "lease: ");
            put(&reason, error_text(-leased));
            put(&reason, ")");
            if (leased == -EACCES || leased == -EPERM)
                put(&reason, LEASE_RIGHT_ADVICE);
        }
        return REFUSE;
    }
    sys_fcntl(fd, F_SETLEASE, F_UNLCK);
    long got = sys_pread(fd, w.head, sizeof w.head, 0);
    extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));
    if (got > 0 && durudur_judge_elf(w.head, (size_t)got, (uint64_t)st->st_size, &__ehdr_start) ==
                       DURUDUR_ELF_CUT_SHORT) {
        put(&reason, w.path);
        put(&reason, ": file is shorter than its loadable segments");
        return REFUSE;
    }
    return PASS; /* another machine's object, or no ELF object: the loader passes it over */
}

static enum verdict last_component(const struct stat *st, const char *name)
{
    if (!S_ISREG(st->st_mode))
        return PASS; /* the loader cannot map it either */
    /* O_NONBLOCK: a lease holder must not make the open wait. */
    long file = sys_openat(w.dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat now = {0};
    if (file < 0)
        return step_failed(name, -file);
    enum verdict v;
    if (sys_fstat(file, &now) < 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino) {
        put(&reason, w.path);
        put(&reason, ": changed while it was being checked");
        v = REFUSE;
    } else {
        v = judge_file((int)file, &now);
    }
    sys_close(file);
    return v;
}

/* One step: the component name, looked up in the walk's directory, which
 * is judged first; *done once the way has ended. */
static enum verdict step(const char *name, int *done)
{
    if (same(name, ".."))
        return go_up();
    enum durudur_dir_rule rule = durudur_judge_dir(w.dir_st.st_uid, w.dir_st.st_mode, w.euid);
    if (rule == DURUDUR_DIR_OWNER || rule == DURUDUR_DIR_WRITABLE)
        return dir_refused(rule);
    w.trusted = w.trusted && rule == DURUDUR_DIR_TRUSTED;
    struct stat st = {0};
    long fd = sys_openat(w.dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && sys_fstat(fd, &st) < 0) {
        sys_close(fd);
        fd = -EIO;
    }
    if (fd < 0) {
        *done = 1;
        if ((fd == -ENOENT || fd == -ENOTDIR) && rule == DURUDUR_DIR_TRUSTED)
            return PASS; /* nothing there, and nobody else can put anything there */
        if (fd == -ENOENT)
            return dir_refused(DURUDUR_DIR_WRITABLE);
        return step_failed(name, -fd);
    }
    enum verdict v = PASS;
    if (rule == DURUDUR_DIR_STICKY && !durudur_trusted_owner(st.st_uid, w.euid)) {
        *done = 1;
        v = dir_refused(DURUDUR_DIR_WRITABLE);
    } else if (S_ISLNK(st.st_mode)) {
        v = follow((int)fd, &st, name);
    } else if (nothing_left() && !w.dir_only) {
        *done = 1;
        v = last_component(&st, name);
    } else if (S_ISDIR(st.st_mode)) {
        enter((int)fd, &st, name);
        return PASS; /* fd is the walk's directory now */
    } else {
        *done = 1; /* a file on the way: the kernel's lookup ends here too */
    }
    sys_close(fd);
    return v;
}

/* ---- directories kept for the start ---- */

/* The directories that libraries were found in during the start, by the
 * path the walk was given up to them, when every directory on the way was
 * one only root or the daemon's user can change: nobody else can make that
 * path, or the directory's real path, lead elsewhere. The walks that
 * follow open the real path at once and go on from there when it is still
 * the directory kept (the system's libraries come from a few directories);
 * kept while the host says the start goes on. No descriptor is held. */
#define KEPT_DIRS 16
static struct kept_dir {
    char path[1024]; /* as the walk was given it */
    char at[1024];   /* its real path */
    struct stat st;
} kept[KEPT_DIRS];
static int kept_count;

static const struct kept_dir *kept_dir(const char *path, size_t len)
{
    for (int i = 0; i < kept_count; i++) {
        const char *a = kept[i].path;
        size_t j = 0;
        while (j < len && a[j] == path[j])
            j++;
        if (j == len && a[j] == '\0')
            return &kept[i];
    }
    return NULL;
}

/* Keeps the walk's directory, reached from path's first len bytes. */
static void keep_dir(const char *path, size_t len)
{
    if (kept_count == KEPT_DIRS || len + 1 > sizeof kept[0].path ||
        length(w.at) + 1 > sizeof kept[0].at ||
        durudur_judge_dir(w.dir_st.st_uid, w.dir_st.st_mode, w.euid) != DURUDUR_DIR_TRUSTED)
        return;
    struct kept_dir *k = &kept[kept_count++];
    durudur_copy_bytes(k->path, (const unsigned char *)path, len);
    k->path[len] = '\0';
    set(k->at, sizeof k->at, w.at);
    k->st = w.dir_st;
}

/* Stands the walk in the kept directory k, when its real path still names
 * it; 0 when not. */
static int enter_kept(const struct kept_dir *k)
{
    struct stat st = {0};
    long fd = sys_openat(AT_FDCWD, k->at, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (sys_fstat(fd, &st) < 0 || st.st_dev != k->st.st_dev || st.st_ino != k->st.st_ino) {
        sys_close(fd);
        return 0;
    }
    set_dir((int)fd, &st);
    set(w.at, sizeof w.at, k->at);
    return 1;
}

/* The components of what is left, step by step, until the way ends. */
static enum verdict walk_rest(int *done)
{
    char name[256];
    enum verdict v = PASS;
    int got;
    while (v == PASS && !*done && (got = next_component(name, sizeof name)) != 0)
        /* A name cut short could name another file: its lookup is refused
         * here, as the kernel's fails. */
        v = got == 2 ? step_failed(name, ENAMETOOLONG) : step(name, done);
    return v;
}

/* Walks path from the root, or from the directory kept for the part of it
 * before its last component. */
static enum verdict walk(const char *path)
{
    w.path = path;
    w.euid = channel.judge_uid;
    w.dir = -1;
    w.links = 0;
    w.dir_only = 0;
    w.trusted = 1;
    if (!__atomic_load_n(&channel.starting, __ATOMIC_ACQUIRE))
        kept_count = 0;
    size_t len = length(path);
    if (len + 1 > sizeof w.rest)
        return step_failed(NULL, ENAMETOOLONG);
    size_t cut = len;
    while (cut > 0 && path[cut - 1] != '/')
        cut--;
    const char *base = path + cut;
    int keepable = cut > 1 && *base != '\0' && !same(base, ".") && !same(base, "..");
    const struct kept_dir *k = keepable ? kept_dir(path, cut - 1) : NULL;
    enum verdict v = PASS;
    int done = 0;
    if (k != NULL && !enter_kept(k))
        k = NULL; /* walked from the root after all */
    if (k == NULL) {
        set(w.rest, sizeof w.rest, path);
        if (keepable)
            w.rest[cut - 1] = '\0'; /* first the directory, entered at its end */
        w.rest_at = 0;
        w.dir_only = keepable;
        v = go_to_root();
        if (v == PASS)
            v = walk_rest(&done);
        w.dir_only = 0;
        if (keepable && v == PASS && !done && w.trusted)
            keep_dir(path, cut - 1);
    }
    if (keepable && v == PASS && !done) {
        set(w.rest, sizeof w.rest, base);
        w.rest_at = 0;
        v = walk_rest(&done);
    }
    if (w.dir >= 0)
        sys_close(w.dir);
    w.dir = -1;
    return v;
}

/* Whether the loader may open path, a candidate from its own cache or
 * default directories when system; a refusal is recorded for the host. */
static int may_open(const char *path, int system)
{
    begin_reason();
    w.system = system;
    enum verdict v;
    if (path[0] != '/') {
        put(&reason, path);
        put(&reason, ": a path the loader would take from the daemon's working directory");
        v = REFUSE;
    } else {
        v = walk(path);
    }
    if (v == REFUSE)
        record_refusal(path);
    return v == PASS;
}

static int has(const char *s, char c)
{
    for (; *s != '\0'; s++)
        if (*s == c)
            return 1;
    return 0;
}

/* ---- the host's slot ---- */

/* Leaves the channel's address in the slot that the host executable's
 * note points to. The host is position-independent: its ELF header, and
 * the program headers after it, lie at its load address. */
static void link_host(const struct link_map *host)
{
    /* NOLINTBEGIN(performance-no-int-to-ptr): the loader gives addresses as integers */
    const ElfW(Ehdr) *eh = (const ElfW(Ehdr) *)host->l_addr;
    if (eh == NULL || eh->e_ident[0] != ELFMAG0 || eh->e_ident[1] != ELFMAG1 ||
        eh->e_ident[2] != ELFMAG2 || eh->e_ident[3] != ELFMAG3)
        return; /* not position-independent: the host finds no channel and loads nothing */
    const ElfW(Phdr) *ph = (const ElfW(Phdr) *)(host->l_addr + eh->e_phoff);
    for (unsigned i = 0; i < eh->e_phnum; i++) {
        if (ph[i].p_type != PT_NOTE)
            continue;
        const unsigned char *p = (const unsigned char *)(host->l_addr + ph[i].p_vaddr);
        const unsigned char *end = p + ph[i].p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            ElfW(Nhdr) n;
            durudur_copy_bytes(&n, p, sizeof n);
            const unsigned char *name = p + sizeof n;
            const unsigned char *desc = name + ((n.n_namesz + 3) & ~3u);
            p = desc + ((n.n_descsz + 3) & ~3u);
            if (p > end)
                break;
            if (n.n_type == DURUDUR_AUDIT_NOTE_TYPE &&
                n.n_namesz == sizeof DURUDUR_AUDIT_NOTE_NAME &&
                same((const char *)name, DURUDUR_AUDIT_NOTE_NAME) && n.n_descsz == 8) {
                int64_t offset;
                durudur_copy_bytes(&offset, desc, sizeof offset);
                struct durudur_audit_channel **slot =
                    (struct durudur_audit_channel **)(desc + offset);
                *slot = &channel;
                return;
            }
        }
    }
    /* NOLINTEND(performance-no-int-to-ptr) */
}

/* ---- the loader's calls ---- */

EXPORT unsigned int la_version(unsigned int version)
{
    (void)version;
    channel.magic = DURUDUR_AUDIT_MAGIC;
    channel.version = DURUDUR_AUDIT_VERSION;
    channel.size = sizeof channel;
    channel.judge_uid = (uint32_t)sys_geteuid();
    return LAV_CURRENT;
}

/* Lets the loader open name, a path: la_objopen then knows the object. */
static char *approve(const char *name)
{
    set(approved, sizeof approved, name);
    return (char *)name;
}

/* An object the loader mapped without putting its path to la_objsearch
 * (dlmopen into a new namespace by a path does so) is judged now, after
 * the mapping and before relocation or any of its code. The loader gives
 * no veto here: a refusal ends the process, with its reason in the channel
 * for the host's crash line, before the object's code can run. */
static void judge_unasked(const char *path)
{
    if (same(path, approved))
        return;
    set(wanted, sizeof wanted, path);
    set(needer, sizeof needer, "");
    if (may_open(path, 0))
        return;
    struct text fatal = {channel.fatal, sizeof channel.fatal, 0};
    put_escaped(&fatal, path);
    put(&fatal, ": the loader mapped it without asking the daemon first, and the daemon refuses "
                "it (");
    put_escaped(&fatal, reason.p);
    put(&fatal, "): ending the daemon before any of its code runs");
    sys_tgkill(sys_getpid(), sys_gettid(), SIGABRT);
}

EXPORT unsigned int la_objopen(struct link_map *map, Lmid_t lmid, uintptr_t *cookie)
{
    static int linked;
    *cookie = (uintptr_t)map;
    if (!linked && lmid == LM_ID_BASE && map->l_name[0] == '\0') {
        linked = 1;
        link_host(map);
    }
    /* Every object but the program itself has a name (a relative one is
     * refused, as in a search). */
    if (__atomic_load_n(&channel.armed, __ATOMIC_ACQUIRE) && map->l_name[0] != '\0')
        judge_unasked(map->l_name);
    return 0; /* no symbol bindings to watch */
}

EXPORT char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag)
{
    if (!__atomic_load_n(&channel.armed, __ATOMIC_ACQUIRE))
        return (char *)name; /* the program's own start, before any plug-in */
    if (flag == LA_SER_ORIG) {
        /* NOLINTNEXTLINE(performance-no-int-to-ptr): our own cookie, from la_objopen */
        const struct link_map *by = cookie != NULL ? (const struct link_map *)*cookie : NULL;
        set(wanted, sizeof wanted, name);
        set(needer, sizeof needer, by != NULL ? by->l_name : "");
        if (!has(name, '/'))
            return (char *)name; /* a name to search for: the candidates come next */
        const char *judged = __atomic_load_n(&channel.judged, __ATOMIC_ACQUIRE);
        if (judged != NULL && channel.judged_thread == durudur_audit_thread() && same(name, judged))
            return approve(name); /* the host judged this one just now */
        if (has(name, '$')) {
            begin_reason();
            put(&reason, name);
            put(&reason, ": names a token that the loader expands only after it is judged");
            record_refusal(name);
            return NULL;
        }
        return may_open(name, 0) ? approve(name) : NULL;
    }
    return may_open(name, (flag & (LA_SER_CONFIG | LA_SER_DEFAULT)) != 0) ? approve(name) : NULL;
}
