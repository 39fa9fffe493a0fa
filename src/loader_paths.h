// SPDX-License-Identifier: MIT
// Where the loader of this machine looks for the libraries an object
// needs: its own search list, the directories a RUNPATH or RPATH stands
// for, and the capability subdirectories it tries in each. The checks
// follow it there (plugin_file.h); the read-ahead asks for what it will
// find (read_ahead.h).
#pragma once

#include <glib.h>

namespace durudur {

// The loader's own search list for the daemon (LD_LIBRARY_PATH, then its
// system directories). Owned by this unit.
GPtrArray *loader_dirs();

// Appends to `out` the directories one element of a RUNPATH or RPATH
// stands for, with $ORIGIN (origin), $PLATFORM and $LIB put in as the
// loader puts them.
void add_expanded(GPtrArray *out, const gchar *dir, const gchar *origin);

// The subdirectories the loader tries inside each directory of a search
// path besides the directory itself. Owned by this unit.
GPtrArray *capability_subdirs();

} // namespace durudur
