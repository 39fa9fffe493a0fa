/* SPDX-License-Identifier: MIT */
/* The one rule for what code the daemon may run, and for the ELF headers
 * of a file it hands to the loader: plain C on plain values, so that the
 * daemon's checks and the loader's audit module (which links no libc)
 * decide by the same code.
 *
 * Why judging a path is enough: the loader opens code by path. Every
 * directory on the way is judged before anything is looked up in it, and
 * the file at the end too; when each of them can be changed only by root
 * or the daemon's own user, nobody else can make the path name other
 * bytes between the judgement and the loader's open. The read lease adds
 * that no process holds the file open for writing at that moment.
 *
 * What this does not cover: a writer on an overlayfs upper layer is not
 * seen by a lease taken on the merged file; a file system without leases
 * cannot answer (its files are refused); and code that a plug-in maps by
 * other means than the loader (mmap of a file of its own) is its own. */
#ifndef DURUDUR_TRUST_RULE_H
#define DURUDUR_TRUST_RULE_H

#include <elf.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

/* Root and the daemon's own user are the only owners code may have. */
static inline int durudur_trusted_owner(uid_t uid, uid_t euid)
{
    return uid == 0 || uid == euid;
}

enum durudur_dir_rule {
    DURUDUR_DIR_TRUSTED,  /* only root or euid can change what it holds */
    DURUDUR_DIR_STICKY,   /* others may write, but sticky: an entry of root
                             or euid that is there stays what it is; a
                             missing one could appear */
    DURUDUR_DIR_OWNER,    /* belongs to someone else */
    DURUDUR_DIR_WRITABLE, /* its group or others may write, not sticky */
};

/* How far a directory on the way to code may be trusted. */
static inline enum durudur_dir_rule durudur_judge_dir(uid_t owner, mode_t mode, uid_t euid)
{
    if (!durudur_trusted_owner(owner, euid))
        return DURUDUR_DIR_OWNER;
    if ((mode & (S_IWGRP | S_IWOTH)) == 0)
        return DURUDUR_DIR_TRUSTED;
    return (mode & S_ISVTX) != 0 ? DURUDUR_DIR_STICKY : DURUDUR_DIR_WRITABLE;
}

/* What a refusal for want of the lease right adds: a daemon that is not
 * root may lease only the files it owns. */
#define LEASE_RIGHT_ADVICE                                                                         \
    "; a daemon that is not root needs the right to lease files it does not own: give it "         \
    "AmbientCapabilities=CAP_LEASE in its unit"

/* Whether a lease refused for want of the right to one leaves the question
 * of writers to root, who alone could be one: a daemon that is not root may
 * lease only its own files, and takes root's files among the system's
 * libraries (those the loader finds through its own cache and default
 * directories) as root keeps them, as it took those mapped at its start.
 * Their way, owner, mode and headers are judged all the same. */
static inline int durudur_writers_left_to_root(int system_library, uid_t owner, uid_t euid)
{
    return system_library && owner == 0 && euid != 0;
}

enum durudur_file_rule {
    DURUDUR_FILE_TRUSTED,
    DURUDUR_FILE_OWNER,    /* belongs to someone else */
    DURUDUR_FILE_WRITABLE, /* its group or others may write to it */
};

/* Whether a file may hold code the daemon runs, by its owner and mode. */
static inline enum durudur_file_rule durudur_judge_file(uid_t owner, mode_t mode, uid_t euid)
{
    if (!durudur_trusted_owner(owner, euid))
        return DURUDUR_FILE_OWNER;
    return (mode & (S_IWGRP | S_IWOTH)) != 0 ? DURUDUR_FILE_WRITABLE : DURUDUR_FILE_TRUSTED;
}

/* A byte-wise memcpy: the audit module links no libc, and its own memcpy
 * is this. */
static inline void durudur_copy_bytes(void *to, const unsigned char *from, size_t n)
{
    unsigned char *t = (unsigned char *)to;
    while (n-- > 0)
        *t++ = *from++;
}

/* How the ELF header in the first `got` bytes at start stands to the
 * running program's own, self: the one test of "a native ELF object" that
 * every reader of headers makes before it reads further. */
enum durudur_elf_header {
    DURUDUR_ELF_HEADER_FOREIGN,       /* no ELF header, another class, or another
                                         size of program header */
    DURUDUR_ELF_HEADER_OTHER_MACHINE, /* this class, another machine */
    DURUDUR_ELF_HEADER_NATIVE,
};

static inline enum durudur_elf_header durudur_elf_header_kind(const unsigned char *start,
                                                              size_t got, const ElfW(Ehdr) * self)
{
    ElfW(Ehdr) h;
    size_t i;
    if (got < sizeof h)
        return DURUDUR_ELF_HEADER_FOREIGN;
    for (i = 0; i < SELFMAG; i++)
        if (start[i] != (unsigned char)ELFMAG[i])
            return DURUDUR_ELF_HEADER_FOREIGN;
    if (start[EI_CLASS] != self->e_ident[EI_CLASS])
        return DURUDUR_ELF_HEADER_FOREIGN;
    durudur_copy_bytes(&h, start, sizeof h);
    if (h.e_machine != self->e_machine)
        return DURUDUR_ELF_HEADER_OTHER_MACHINE;
    return h.e_phentsize == sizeof(ElfW(Phdr)) ? DURUDUR_ELF_HEADER_NATIVE
                                               : DURUDUR_ELF_HEADER_FOREIGN;
}

enum durudur_elf_rule {
    DURUDUR_ELF_LOADER_DECIDES, /* not a native ELF object, or headers out of
                                   reach: the loader says what it is */
    DURUDUR_ELF_FITS,           /* native, and every loadable segment lies in the file */
    DURUDUR_ELF_OTHER_MACHINE,  /* built for another machine */
    DURUDUR_ELF_CUT_SHORT,      /* a loadable segment reaches past the end of the file */
};

/* Judges the first `got` bytes of a file of `size` bytes against the ELF
 * header `self` of the running program. The loader maps segments straight
 * from the file: a page past the end of a file cut short kills the process
 * with SIGBUS at its first touch; and for another machine's object the
 * loader says only "No such file or directory". Every offset is compared
 * before it is added to, so that no sum wraps. */
static inline enum durudur_elf_rule durudur_judge_elf(const unsigned char *start, size_t got,
                                                      uint64_t size, const ElfW(Ehdr) * self)
{
    ElfW(Ehdr) header;
    const ElfW(Ehdr) *h = &header;
    size_t i;
    switch (durudur_elf_header_kind(start, got, self)) {
    case DURUDUR_ELF_HEADER_FOREIGN:
        return DURUDUR_ELF_LOADER_DECIDES;
    case DURUDUR_ELF_HEADER_OTHER_MACHINE:
        return DURUDUR_ELF_OTHER_MACHINE;
    case DURUDUR_ELF_HEADER_NATIVE:
        break;
    }
    durudur_copy_bytes(&header, start, sizeof header);
    if (h->e_phoff > got || (uint64_t)h->e_phnum * sizeof(ElfW(Phdr)) > got - h->e_phoff)
        return DURUDUR_ELF_LOADER_DECIDES;
    for (i = 0; i < h->e_phnum; i++) {
        ElfW(Phdr) p;
        durudur_copy_bytes(&p, start + h->e_phoff + i * sizeof p, sizeof p);
        if (p.p_type == PT_LOAD && (p.p_filesz > size || p.p_offset > size - p.p_filesz))
            return DURUDUR_ELF_CUT_SHORT;
    }
    return DURUDUR_ELF_FITS;
}

#endif
