/* SPDX-License-Identifier: MIT */
/* What the loader's audit module (audit.c) and the host share: one block in
 * the module's memory, whose address the module leaves in a slot of the
 * host executable before any library's code runs. The module judges every
 * file the loader is about to open; the host reads here whether it is
 * active, and the verdict on each file it kept the loader from, which the
 * host words. */
#ifndef DURUDUR_AUDIT_CHANNEL_H
#define DURUDUR_AUDIT_CHANNEL_H

#include "verdict.h"

#include <stdint.h>

#define DURUDUR_AUDIT_MAGIC 0x6475727564757231ULL /* "durudur1" */
#define DURUDUR_AUDIT_VERSION 5u

/* The note by which the module finds the host's slot: name "durudur",
 * this type, and as its descriptor the slot's address relative to the
 * descriptor's own (a 64-bit difference the linker fills in). */
#define DURUDUR_AUDIT_NOTE_NAME "durudur"
#define DURUDUR_AUDIT_NOTE_TYPE 0x41554454 /* "AUDT"; no suffix: the assembler reads it too */

/* How many refusals are kept: the last ones, enough for every candidate
 * of one library (its search directories and their subdirectories are
 * tried one by one). */
#define DURUDUR_AUDIT_REFUSALS 16u

/* One file the module kept the loader from. The paths are cut to their
 * arrays (a cut one ends in "..."). */
struct durudur_audit_refusal {
    uint32_t seq; /* odd while the module writes the record */
    uint32_t unused;
    uint64_t thread;      /* the thread whose load it was (durudur_audit_thread) */
    uint64_t number;      /* 1 for the first refusal of the process, and so on */
    char candidate[1024]; /* the path the loader was about to open */
    char wanted[256];     /* the name it was looking for ("libz.so.1") */
    char needer[1024];    /* the object that needs it ("" for a dlopen by name or the program) */
    struct durudur_verdict verdict; /* why */
};

struct durudur_audit_channel {
    uint64_t magic;         /* DURUDUR_AUDIT_MAGIC */
    uint32_t version;       /* DURUDUR_AUDIT_VERSION */
    uint32_t size;          /* sizeof(struct durudur_audit_channel) */
    uint32_t judge_uid;     /* whose daemon the files are judged for: the effective
                               user, unless the host writes another */
    uint32_t armed;         /* host: nonzero from the scan on; before, what the
                               loader opens is the program's own (its libraries,
                               LD_PRELOAD, LD_LIBRARY_PATH: the starter's choice,
                               as the program is) and is not judged */
    uint32_t starting;      /* host: nonzero while the start goes on; the module
                               keeps the directories its walks found only root
                               can change until then */
    uint64_t judged_thread; /* host: while it opens a file it judged itself, */
    const char *judged;     /*   its thread and the path; the module passes
                                 that one file without judging it again */
    uint64_t refusals;      /* how many there have been */
    uint32_t fatal;         /* module: nonzero once it ends the process, set just
                               before it raises SIGABRT: the loader mapped
                               fatal_path without asking it first, and */
    uint32_t unused;
    struct durudur_verdict fatal_verdict; /* this is why it refuses it */
    char fatal_path[1024];
    struct durudur_audit_refusal ring[DURUDUR_AUDIT_REFUSALS]; /* the last ones,
                                                                  refusals % N next */
};

/* The thread a load runs on, as the host and the module both tell it
 * without a system call on every load: its thread pointer, which no two
 * threads that live at once share. */
static inline uint64_t durudur_audit_thread(void)
{
    uint64_t tp;
#if defined(__x86_64__)
    __asm__("mov %%fs:0, %0" : "=r"(tp)); /* the thread control block's own address */
#elif defined(__aarch64__)
    __asm__("mrs %0, tpidr_el0" : "=r"(tp));
#else
// cppcheck-suppress preprocessorErrorDirective
#error "the thread pointer is read for x86_64 and aarch64 only"
#endif
    return tp;
}

#endif
