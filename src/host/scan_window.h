// SPDX-License-Identifier: MIT
// The scan's window on the plug-in directory, where the checks and the
// reads asked for ahead meet: a first start from a cold page cache opens
// and checks the next entries on a thread of its own (plugin_file.h) and
// asks the kernel for their pages and their libraries' (read_ahead.h)
// while the scan loads the one before. A warm start opens nothing ahead.
#pragma once

#include "plugin_file.h"

#include <glib.h>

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
    bool cold;          // its pages were asked for, and its libraries' are still to be
};

// The entries between the directory and the scan's check, in the
// directory's order: up to `window` of them opened and checked ahead
// (open_ahead, check_ahead) by a thread of the window's own, beside the
// loader, so that the scan's thread only loads and the disk works ahead of
// it; from a cold page cache, their pages and the libraries they need
// asked for too (read_ahead.h).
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
    bool libraries;   // the libraries of cold entries are read ahead too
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
// its turn. With libraries false (the last start's list asks for them)
// it reads no library ahead by its plug-in's headers.
void scan_window_init(scan_window *w, GDir *dir, const gchar *dir_path, bool ahead, bool libraries);

// The next entry in the directory's order, which the caller then owns
// (g_free it, and its path unless handed on); NULL at the end.
window_entry *scan_window_next(scan_window *w);

// Ends the window, its thread and the reading of libraries ahead; dir
// stays open.
void scan_window_clear(scan_window *w);

} // namespace durudur
