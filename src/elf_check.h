// SPDX-License-Identifier: MIT
// What the daemon reads of a plug-in's ELF headers before the loader maps
// it: whether the loader can map it safely, and which libraries it will
// make the loader look for, and where.
#pragma once

#include <glib.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace durudur {

// Why the loader must not be handed a file whose first `got` bytes are
// `start` and whose size is `size`: a native ELF object built for another
// machine, or one whose loadable segments reach past the end of the file.
// NULL when nothing is wrong or when the loader can say best what is.
gchar *elf_problem(const char *start, size_t got, off_t size, const gchar *path);

// What an object's dynamic section asks of the loader.
struct dynamic_needs {
    std::vector<std::string> needed; // DT_NEEDED, in order
    bool has_runpath = false, has_rpath = false;
    std::string runpath, rpath; // DT_RUNPATH and DT_RPATH, unexpanded
};

enum class dynamic_read {
    read,       // *out holds what the section asks
    none,       // not a native ELF object with a dynamic section: the loader judges it
    unreadable, // a dynamic section that cannot be read whole: *reason says why
};

// Reads the dynamic section of the object open on fd, whose first `got`
// bytes are `start` and whose size is `size`, with pread.
dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                dynamic_needs *out, gchar **reason, const gchar *path);

} // namespace durudur
