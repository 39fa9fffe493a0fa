// SPDX-License-Identifier: MIT
// The names of the libraries an object's dynamic section makes the loader
// look for: what the cold start's read-ahead asks the kernel for before
// the loader gets there. A hint: nothing decides on it.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace durudur {

enum class dynamic_read {
    read, // *needed holds the DT_NEEDED names, in order (NULL for none)
    none, // not a native ELF object with a dynamic section that can be read whole
};

// Reads the dynamic section of the object open on fd, whose first `got`
// bytes are `start` and whose size is `size`, with pread. (GLib's types,
// not the standard library's: the daemon links no libstdc++.) The caller
// unrefs *needed.
dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                GPtrArray **needed);

} // namespace durudur
