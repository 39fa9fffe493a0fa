// SPDX-License-Identifier: MIT
// Reads asked for ahead of the loader, so that a start from a cold page
// cache (at boot) does not wait for each file in turn: the kernel is told
// which pages will be wanted (POSIX_FADV_WILLNEED) and reads them while
// the scan goes on. Hints only: nothing here decides what is loaded, and
// nothing here waits for a read.
#pragma once

#include <glib.h>

#include <sys/types.h>

namespace durudur {

// Whether the first page of the file open on fd is in the page cache, the
// one question of the kind the start asks: of the page tables of a
// mapping that is never touched, so that asking starts no read (a read
// that must not wait still starts one, and a fast disk can have the page
// in before the answer, which would make a cold start look warm). A file
// that cannot be mapped counts as not cached.
bool first_page_cached(int fd);

// Between these two calls (a scan that met files out of the page cache)
// the libraries plug-ins need are read ahead too, each name once; outside
// them, reading_libraries_ahead() is false and the calls below do nothing.
// Only libraries that pass the trust rule for a daemon of judged_for are
// opened.
void begin_reading_libraries_ahead(uid_t judged_for);
void end_reading_libraries_ahead();
bool reading_libraries_ahead();

// Asks for the pages of a library the loader will take from its own
// directories (LD_LIBRARY_PATH, then its system directories), found in the
// first that has it. A hint only: what the loader opens is judged by the
// audit module, and the loader searches its cache too.
void read_system_library_ahead(const gchar *needed);

// Asks for the libraries the object open on fd (of this size) needs from
// the loader's directories, once its first pages are in; FALSE, having
// asked nothing, while they are not.
gboolean read_needs_ahead(int fd, off_t size);

// For the libraries asked for so far whose first pages have come in: asks
// for the libraries they need in turn. Called as the scan goes.
void follow_libraries_ahead();

} // namespace durudur
