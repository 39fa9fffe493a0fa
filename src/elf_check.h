// SPDX-License-Identifier: MIT
// What the daemon reads of a plug-in's ELF headers before the loader maps
// it: whether the loader can map it safely, and which libraries it will
// make the loader look for, and where.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace durudur {

// Why the loader must not be handed a file whose first `got` bytes are
// `start` and whose size is `size`: a native ELF object built for another
// machine, or one whose loadable segments reach past the end of the file.
// NULL when nothing is wrong or when the loader can say best what is.
gchar *elf_reason(const char *start, size_t got, off_t size, const gchar *path);

// Whether the first `got` bytes at start are the ELF header of an object
// of the running program's class and machine.
bool native_elf_header(const void *start, size_t got);

// What an object's dynamic section asks of the loader. (GLib's types, not
// the standard library's: the daemon links no libstdc++.)
struct dynamic_needs {
    GPtrArray *needed = nullptr; // DT_NEEDED names, in order, owned
    gchar *runpath = nullptr;    // DT_RUNPATH, unexpanded; NULL when there is none
    gchar *rpath = nullptr;      // DT_RPATH, likewise
};
void dynamic_needs_clear(dynamic_needs *needs);

enum class dynamic_read {
    read,       // *out holds what the section asks
    none,       // not a native ELF object with a dynamic section: the loader judges it
    unreadable, // a dynamic section that cannot be read whole: *reason says why
};

// Reads the dynamic section of the object open on fd, whose first `got`
// bytes are `start` and whose size is `size`, with pread. Clear *out with
// dynamic_needs_clear whatever the result.
dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                dynamic_needs *out, gchar **reason, const gchar *path);

} // namespace durudur
