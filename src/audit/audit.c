/* SPDX-License-Identifier: MIT */
/* durudur's loader audit module (rtld-audit(7)), named in the executable's
 * own dynamic section. The loader calls la_objsearch with every path it is
 * about to open, after it has expanded every token and search list: for
 * plug-ins, their libraries and the libraries of those, filtees, libraries
 * a plug-in opens later, in every namespace, from the host's scan on (what
 * the loader opens for the program at exec is the starter's choice). Each
 * such path is judged here by the daemon's one trust rule (trust_rule.h)
 * at that moment, by the daemon's one walker (walk.h), whatever list it
 * came from, the loader's own cache and default directories among them;
 * returning NULL makes the loader pass the candidate over without opening
 * it. A refusal goes to the host as the walker's verdict, which the host
 * words.
 *
 * It links no libc and allocates nothing: everything it keeps is static.
 * The loader holds its load lock around every search, so the static work
 * buffers are never used by two threads at once. */
#define _GNU_SOURCE
#include "bytes.h"
#include "channel.h"
#include "sys.h"
#include "trust_rule.h"
#include "walk.h"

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

/* ---- refusals ---- */

/* The verdict on the candidate now. */
static struct durudur_verdict verdict;

static void blame(enum durudur_broken broken)
{
    verdict = (struct durudur_verdict){.broken = broken, .euid = channel.judge_uid};
}

static void record_refusal(const char *candidate)
{
    struct durudur_audit_refusal *r = &channel.ring[channel.refusals % DURUDUR_AUDIT_REFUSALS];
    __atomic_store_n(&r->seq, r->seq + 1, __ATOMIC_RELAXED); /* odd: being written */
    __atomic_thread_fence(__ATOMIC_RELEASE);
    r->thread = durudur_audit_thread();
    r->number = channel.refusals + 1;
    durudur_set_cut(r->candidate, sizeof r->candidate, candidate);
    durudur_set_cut(r->wanted, sizeof r->wanted, wanted);
    durudur_set_cut(r->needer, sizeof r->needer, needer);
    r->verdict = verdict;
    __atomic_store_n(&r->seq, r->seq + 1, __ATOMIC_RELEASE);
    __atomic_store_n(&channel.refusals, channel.refusals + 1, __ATOMIC_RELEASE);
}

/* ---- the walk ---- */

enum answer { PASS, REFUSE };

static struct durudur_walk w;
static unsigned char head[4096];

/* The regular file the walk found, open for reading: its owner and mode,
 * writers, and its ELF headers. */
static enum answer judge_found(int system)
{
    if (!S_ISREG(w.st.st_mode))
        return PASS; /* the loader cannot map it either */
    struct stat st = {0};
    long fd = durudur_open_code(&w, system, &st, &verdict);
    if (fd < 0)
        return REFUSE;
    long got = sys_pread(fd, head, sizeof head, 0);
    sys_close(fd);
    /* Another machine's object, or no ELF object: the loader passes it over. */
    return got <= 0 || durudur_judge_headers(head, (size_t)got, (uint64_t)st.st_size, &verdict) ||
                   verdict.broken == DURUDUR_BROKEN_OTHER_MACHINE
               ? PASS
               : REFUSE;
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

static const struct kept_dir *kept_dir(const char *path)
{
    for (int i = 0; i < kept_count; i++)
        if (durudur_same(kept[i].path, path))
            return &kept[i];
    return NULL;
}

/* Keeps the directory the walk stands in, reached by path. */
static void keep_dir(const char *path)
{
    if (kept_count == KEPT_DIRS || durudur_length(path) + 1 > sizeof kept[0].path ||
        durudur_length(w.at) + 1 > sizeof kept[0].at ||
        durudur_judge_dir(w.dir_st.st_uid, w.dir_st.st_mode, w.euid) != DURUDUR_DIR_TRUSTED)
        return;
    struct kept_dir *k = &kept[kept_count++];
    durudur_set_cut(k->path, sizeof k->path, path);
    durudur_set_cut(k->at, sizeof k->at, w.at);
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
    durudur_walk_stand_in(&w, (int)fd, &st, k->at);
    return 1;
}

/* Walks path: to the directory its last component lies in (from the one
 * kept for it, or from the root, keeping it), then to that component. */
static enum durudur_walk_end walk_to(const char *path)
{
    static char dir[4096];
    size_t len = durudur_length(path), cut = len;
    while (cut > 0 && path[cut - 1] != '/')
        cut--;
    const char *base = path + cut;
    if (cut <= 1 || cut > sizeof dir || *base == '\0' || durudur_same(base, ".") ||
        durudur_same(base, ".."))
        return durudur_walk_to(&w, path, 0, &verdict);
    durudur_copy_bytes(dir, (const unsigned char *)path, cut - 1);
    dir[cut - 1] = '\0';
    const struct kept_dir *k = kept_dir(dir);
    if (k == NULL || !enter_kept(k)) {
        enum durudur_walk_end end = durudur_walk_to(&w, dir, 1, &verdict);
        if (end != DURUDUR_WALK_FOUND)
            return end;
        if (w.trusted)
            keep_dir(dir);
    }
    return durudur_walk_to(&w, base, 0, &verdict);
}

/* Whether the loader may open path, a candidate from its own cache or
 * default directories when system; a refusal is recorded for the host. */
static int may_open(const char *path, int system)
{
    enum answer a = REFUSE;
    if (path[0] != '/') {
        blame(DURUDUR_BROKEN_RELATIVE);
    } else {
        if (!__atomic_load_n(&channel.starting, __ATOMIC_ACQUIRE))
            kept_count = 0;
        durudur_walk_begin(&w, channel.judge_uid, (uint32_t)-1);
        switch (walk_to(path)) {
        case DURUDUR_WALK_FOUND:
            a = judge_found(system);
            break;
        case DURUDUR_WALK_MISSING:
            a = PASS; /* nothing there, and nobody else can put anything there */
            break;
        case DURUDUR_WALK_REFUSED:
            break;
        }
        durudur_walk_finish(&w);
    }
    if (a == REFUSE)
        record_refusal(path);
    return a == PASS;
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
                durudur_same((const char *)name, DURUDUR_AUDIT_NOTE_NAME) && n.n_descsz == 8) {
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
    durudur_set_cut(approved, sizeof approved, name);
    return (char *)name;
}

/* An object the loader mapped without putting its path to la_objsearch
 * (dlmopen into a new namespace by a path does so) is judged now, after
 * the mapping and before relocation or any of its code. The loader gives
 * no veto here: a refusal ends the process, with its verdict in the channel
 * for the host's crash line, before the object's code can run. */
static void judge_unasked(const char *path)
{
    if (durudur_same(path, approved))
        return;
    durudur_set_cut(wanted, sizeof wanted, path);
    durudur_set_cut(needer, sizeof needer, "");
    if (may_open(path, 0))
        return;
    durudur_set_cut(channel.fatal_path, sizeof channel.fatal_path, path);
    channel.fatal_verdict = verdict;
    __atomic_store_n(&channel.fatal, 1u, __ATOMIC_RELEASE);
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
        durudur_set_cut(wanted, sizeof wanted, name);
        durudur_set_cut(needer, sizeof needer, by != NULL ? by->l_name : "");
        if (!has(name, '/'))
            return (char *)name; /* a name to search for: the candidates come next */
        const char *judged = __atomic_load_n(&channel.judged, __ATOMIC_ACQUIRE);
        if (judged != NULL && channel.judged_thread == durudur_audit_thread() &&
            durudur_same(name, judged))
            return approve(name); /* the host judged this one just now */
        if (has(name, '$')) {
            blame(DURUDUR_BROKEN_TOKEN);
            record_refusal(name);
            return NULL;
        }
        return may_open(name, 0) ? approve(name) : NULL;
    }
    return may_open(name, (flag & (LA_SER_CONFIG | LA_SER_DEFAULT)) != 0) ? approve(name) : NULL;
}
