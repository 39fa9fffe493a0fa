// SPDX-License-Identifier: MIT
// The files the loader opened for plug-ins at the last start, kept in the
// daemon's cache directory, and asked for all at once at the next start,
// before the scan: from a cold page cache (at boot) the loader then waits
// for the disk about once, not once for each library it learns of only
// when the headers of the one before are in. Hints only: nothing here
// decides what is loaded, every file is opened only when it is a regular
// file and read into the page cache by the kernel, and a missing, stale or
// foreign list changes nothing but time.
#pragma once

#include <glib.h>

namespace durudur {

struct start_files;

// Reads the list the last start left in dir, when it is there and only
// root or the daemon's user could have written it, and, unless its first
// file is in the page cache (a warm start), has a thread of its own ask the
// kernel for every file in it that is not. Notes which objects are loaded
// already (the program's own).
start_files *start_files_ask(const gchar *dir);

// Whether the start is warm: the last start's list is there and its first
// file is in the page cache.
bool start_files_warm(const start_files *files);

// Whether there is a list of the last start's files: then it is what asks
// for libraries on a cold start (a read-ahead by the plug-ins' headers
// besides it was measured to gain nothing: docs/benchmark.md).
bool start_files_listed(const start_files *files);

// The scan is over: waits until the thread has asked for all (it waits
// for no read).
void start_files_stop_asking(start_files *files);

// Keeps the list of this start in dir, the objects loaded since
// start_files_ask, when it differs from the last one (written whole: a
// temporary file renamed over it); then frees files.
void start_files_keep(start_files *files, const gchar *dir);

// Where the list goes in dir.
gchar *start_files_path(const gchar *dir);

} // namespace durudur
