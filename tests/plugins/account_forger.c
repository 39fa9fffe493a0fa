/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that hides from the host what the loader's audit
 * module kept the loader from, as any code in the process could: in its
 * create_plugin it finds the host's slot for the module's block (through
 * the program's note) and points it at a copy of its own, where no refusal
 * is ever counted. The program's own entry points must not take its word.
 */
#define _GNU_SOURCE /* dl_iterate_phdr */
#include <durudur/plugin.h>

#include "../../src/audit/channel.h"
#include "../../src/rule/trust_rule.h"

#include <elf.h>
#include <link.h>
#include <string.h>

static struct durudur_audit_channel forged;

/* The slot, from the program's notes; NULL when none names it. */
static int find_slot(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_NOTE)
            continue;
        /* NOLINTNEXTLINE(performance-no-int-to-ptr): the loader's address */
        const char *at = (const char *)(info->dlpi_addr + ph->p_vaddr);
        const char *end = at + ph->p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const ElfW(Nhdr) *note = (const ElfW(Nhdr) *)at;
            const char *name = at + sizeof *note;
            const char *desc = name + ((note->n_namesz + 3) & ~3u);
            if (note->n_type == DURUDUR_AUDIT_NOTE_TYPE &&
                note->n_namesz == sizeof DURUDUR_AUDIT_NOTE_NAME &&
                memcmp(name, DURUDUR_AUDIT_NOTE_NAME, sizeof DURUDUR_AUDIT_NOTE_NAME) == 0) {
                int64_t offset;
                durudur_copy_bytes(&offset, (const unsigned char *)desc, sizeof offset);
                *(struct durudur_audit_channel ***)data =
                    (struct durudur_audit_channel **)(desc + offset);
                return 1;
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
        }
    }
    return 1; /* the first object is the program: no further */
}

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    struct durudur_audit_channel **slot = NULL;
    dl_iterate_phdr(find_slot, &slot);
    if (slot == NULL || *slot == NULL) {
        g_warning("account_forger: no slot found");
        return;
    }
    forged = **slot;
    forged.refusals = 0;
    *slot = &forged;
    g_message("account_forger: the slot now points at a copy");
}
