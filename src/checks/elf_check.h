// SPDX-License-Identifier: MIT
// What the daemon reads of a plug-in's ELF headers before the loader maps
// it: whether the loader can map it safely.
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

} // namespace durudur
