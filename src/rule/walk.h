/* SPDX-License-Identifier: MIT */
/* The way to a file, walked as the kernel walks it, one lookup at a time by
 * descriptor and following every symbolic link, with each directory judged
 * before anything is looked up in it: whoever may change a directory on the
 * way could put other code at the end of it. Then the checks of the file
 * found there, open for reading. The one walker of the daemon's checks and
 * of the loader's audit module: plain C on raw system calls (sys.h),
 * without libc or allocation; its state lives in a struct the caller owns.
 *
 * A directory on the way may belong to root or euid only and must not be
 * writable by its group or others, unless it is sticky (as /tmp) and what
 * is looked up in it is there and belongs to root or euid too. A link is
 * followed from the directory it lies in, 40 at most in a chain, as the
 * kernel does. Every failure of a step that is not a missing name refuses. */
#ifndef DURUDUR_WALK_H
#define DURUDUR_WALK_H

#include "verdict.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

enum durudur_walk_end {
    DURUDUR_WALK_FOUND,   /* the path names something: see fd, dir, name, st */
    DURUDUR_WALK_MISSING, /* a name on the way is not there (or not a directory), in
                             directories only root or euid can change: nothing is there */
    DURUDUR_WALK_REFUSED, /* the verdict says why */
};

struct durudur_walk {
    /* The caller's, set by durudur_walk_begin: */
    uint32_t euid;  /* whose daemon the walk judges for */
    uint32_t aside; /* an owner judged as root (durudur-inspect's trial of an
                       author's build); (uint32_t)-1 for none */
    /* Where the walk stands: */
    int dir;            /* O_PATH descriptor of the directory reached; -1 before */
    struct stat dir_st; /* its status */
    char at[16384];     /* its real path (no link in it; cut to fit) */
    int trusted;        /* every directory judged on the way only root or euid can change */
    /* What a walk to a path found (fd -1 when it found a directory it stands in): */
    int fd;         /* O_PATH descriptor of what the path names (never a link) */
    struct stat st; /* its status */
    char name[256]; /* its name in dir */
    /* Scratch: */
    char rest[16384]; /* what is left to look up, from rest_at */
    size_t rest_at;
    int links;       /* followed so far */
    char link[4096]; /* a link's target */
};

/* Readies w for walks judged for euid, with aside set aside as owner. */
void durudur_walk_begin(struct durudur_walk *w, uint32_t euid, uint32_t aside);

/* Closes the descriptors w holds. */
void durudur_walk_finish(struct durudur_walk *w);

/* The owner the rule judges a file or directory of `owner` by: root for
 * the one set aside (aside; (uint32_t)-1 for none), else owner itself. */
static inline uint32_t durudur_judged_owner(uint32_t owner, uint32_t aside)
{
    return owner == aside ? 0 : owner;
}

/* Stands the walk at the root; REFUSED when it cannot be opened. */
enum durudur_walk_end durudur_walk_at_root(struct durudur_walk *w, struct durudur_verdict *v);

/* Stands the walk in dir (taken: w closes it), of status st and real path
 * at, a directory an earlier walk found. */
void durudur_walk_stand_in(struct durudur_walk *w, int dir, const struct stat *st, const char *at);

/* Walks path from where the walk stands (from the root when it is
 * absolute, by its leading "/"); the links followed count with those of
 * the walks before it since durudur_walk_begin, as in one lookup of the
 * kernel's. When dir_only, its last component is a
 * directory to stand in: FOUND leaves the walk there (fd -1). Else FOUND
 * gives what the path names in fd, dir (the directory it lies in), name
 * and st; a path that ends standing in a directory ("/", "a/..") gives
 * that directory as fd and its parent as dir, named ".". */
enum durudur_walk_end durudur_walk_to(struct durudur_walk *w, const char *path, int dir_only,
                                      struct durudur_verdict *v);

/* Opens name in dir for reading (a regular file a walk found, of status
 * seen) and holds it to that file: the descriptor, with its status as of
 * now in *now; or -1 with the verdict (UNOPENABLE, CHANGED). */
long durudur_open_judged(int dir, const char *name, const struct stat *seen, struct stat *now,
                         uint32_t euid, struct durudur_verdict *v);

/* The regular file a walk found (w->fd, w->st), open for reading when it
 * is still that file and passes the rule by its owner and mode and its
 * writers (durudur_judge_writers; system_library: a candidate from the
 * loader's own cache or default directories): the descriptor, with its
 * status as of now in *st; or -1 with the verdict. */
long durudur_open_code(const struct durudur_walk *w, int system_library, struct stat *st,
                       struct durudur_verdict *v);

/* Whether a file of status st, judged for euid with aside set aside, may
 * hold code by its owner and mode: 1, or 0 with the verdict. */
int durudur_judge_owner_mode(const struct stat *st, uint32_t euid, uint32_t aside,
                             struct durudur_verdict *v);

/* Whether no process holds the file open on fd for writing, asked of the
 * kernel with a read lease taken and given back at once: 1, or 0 with the
 * verdict. A lease refused for want of the right to it passes where the
 * answer is root's alone to give: when this process judges for another
 * user (durudur-inspect --as-root), and when left_to_root
 * (durudur_writers_left_to_root in trust_rule.h). */
int durudur_judge_writers(int fd, uint32_t euid, int left_to_root, struct durudur_verdict *v);

/* The verdict for the first `got` bytes of a file of `size` bytes, as the
 * loader would map it (trust_rule.h): 1 when it may be handed over, or 0
 * with the verdict (CUT_SHORT, OTHER_MACHINE). */
int durudur_judge_headers(const unsigned char *start, size_t got, uint64_t size,
                          struct durudur_verdict *v);

#ifdef __cplusplus
}
#endif

#endif
