/* SPDX-License-Identifier: MIT */
/* Why a path the daemon would run code from is refused, as plain values:
 * which part of the rule it breaks, at which step, with the owner, mode or
 * error at fault. The walker and the file checks (walk.h) fill one in; the
 * loader's audit module passes them to the host as they are; the host's
 * one wording function (checks/wording.h) turns every one into the line an
 * administrator reads. Plain C: the audit module links no libc. */
#ifndef DURUDUR_VERDICT_H
#define DURUDUR_VERDICT_H

#include <stdint.h>

enum durudur_broken {
    DURUDUR_BROKEN_NOTHING,       /* the path passed */
    DURUDUR_BROKEN_NOT_ABSOLUTE,  /* the walk was given a relative path */
    DURUDUR_BROKEN_RELATIVE,      /* the loader would take it from the working directory */
    DURUDUR_BROKEN_TOKEN,         /* names a token the loader expands only after it is judged */
    DURUDUR_BROKEN_STEP_FAILED,   /* the way could not be followed at `at`: error */
    DURUDUR_BROKEN_DIR_OWNER,     /* reached through `at`, which belongs to uid */
    DURUDUR_BROKEN_DIR_WRITABLE,  /* reached through `at`, which others may write to: mode */
    DURUDUR_BROKEN_FILE_OWNER,    /* the file belongs to uid */
    DURUDUR_BROKEN_FILE_WRITABLE, /* its group or others may write to it: mode */
    DURUDUR_BROKEN_UNOPENABLE,    /* it could not be opened to be checked: error */
    DURUDUR_BROKEN_CHANGED,       /* it changed while it was being checked */
    DURUDUR_BROKEN_WRITER,        /* a process holds it open for writing */
    DURUDUR_BROKEN_NO_LEASE,      /* no read lease could tell of writers: error */
    DURUDUR_BROKEN_CUT_SHORT,     /* shorter than its loadable segments */
    DURUDUR_BROKEN_OTHER_MACHINE, /* built for another machine: machine */
};

struct durudur_verdict {
    uint32_t broken;  /* enum durudur_broken */
    uint32_t euid;    /* whose daemon it was judged for */
    uint32_t uid;     /* DIR_OWNER, FILE_OWNER: the owner at fault */
    uint32_t mode;    /* DIR_WRITABLE, FILE_WRITABLE: the mode at fault */
    int32_t error;    /* STEP_FAILED, UNOPENABLE, NO_LEASE: the errno */
    uint32_t machine; /* OTHER_MACHINE: the file's ELF machine */
    char at[16384];   /* STEP_FAILED: the step; DIR_*: the directory (cut to fit: a way
                         the kernel cannot name at once may be longer than PATH_MAX) */
};

#endif
