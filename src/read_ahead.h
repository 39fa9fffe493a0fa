// SPDX-License-Identifier: MIT
// Reads asked for ahead of the loader, so that a start from a cold page
// cache (at boot) does not wait for each file in turn: the kernel is told
// which pages will be wanted (POSIX_FADV_WILLNEED) and reads them while
// the scan goes on. Hints only: nothing here decides what is loaded, and
// nothing here waits for a read.
#pragma once

#include "plugin_file.h"

#include <glib.h>

#include <sys/types.h>

namespace durudur {

// Where an entry of the window is (under the window's lock).
enum class ahead_state {
    waiting,  // for the checking thread
    checking, // the checking thread has it
    done,     // ahead holds what the thread found (fd -1 for nothing)
    own,      // the scan took it first: nothing is done ahead
};

// An entry the scan has read from the directory but not yet told of.
struct window_entry {
    gchar *path;        // owned until handed on
    const gchar *name;  // in path
    bool qualifies;     // is_plugin_name; else it is only told of as passed over
    ahead_state state;  // of ahead
    opened_ahead ahead; // fd -1 when nothing was opened ahead
};

// The entries between the directory and the scan's check, in the
// directory's order: up to `window` of them opened and checked ahead
// (open_ahead, check_ahead) by a thread of the window's own, beside the
// loader, so that the scan's thread only loads and the disk works ahead of
// it; from a cold page cache, with the libraries they need asked for too.
// It decides nothing: at its turn each entry is taken only when it still
// names the file that was checked, and what can have changed since is
// checked again.
struct scan_window {
    GDir *dir;
    int dir_fd; // the directory again, for lookups of one name; or AT_FDCWD
    const gchar *dir_path;
    GQueue pending; // of window_entry; its links change under lock
    guint window;
    int fd_limit;     // the soft RLIMIT_NOFILE, or G_MAXINT
    bool cold;        // an entry's pages were not in the page cache
    GThread *checker; // started with the first entry to check ahead
    GMutex lock;
    GCond changed; // an entry's state, or stopping; signalled only when
    bool stopping; //   the other thread waits for it:
    bool scan_waits, checker_waits;
    guint waiting; // entries waiting for the checking thread
};

// Starts a window on the directory dir, open at dir_path; with ahead
// false (a warm start: the page cache holds what the scan reads) it opens
// nothing ahead and starts no thread, and the scan checks each entry in
// its turn.
void scan_window_init(scan_window *w, GDir *dir, const gchar *dir_path, bool ahead);

// The next entry in the directory's order, which the caller then owns
// (g_free it, and its path unless handed on); NULL at the end.
window_entry *scan_window_next(scan_window *w);

// Ends the window, its thread and the reading of libraries ahead; dir
// stays open.
void scan_window_clear(scan_window *w);

// Whether the first page of the file open on fd is in the page cache,
// asked without waiting for the disk (a file system that cannot tell
// counts as not cached). The asking may start a read of that page, which a
// fast disk can finish before the answer: good enough for the scan's
// hints, one entry each.
bool first_page_cached(int fd);

// Between these two calls (a scan that met files out of the page cache)
// the libraries plug-ins need are read ahead too, each name once; outside
// them, reading_libraries_ahead() is false and the calls below do nothing.
void begin_reading_libraries_ahead();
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
