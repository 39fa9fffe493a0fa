// SPDX-License-Identifier: MIT
// What the daemon checks about a plug-in file, the libraries it brings and
// the plug-in directory before the loader sees them: that nobody but root
// and the daemon's own user can change the code it will run.
#pragma once

#include <glib.h>

#include <sys/stat.h>
#include <sys/types.h>

namespace durudur {

// Why code must not be loaded from a file or directory with this status: it
// belongs to someone other than root or euid, or its group or others may write
// to it. Says how to fix it, naming path. NULL when it is fine.
gchar *trust_reason(const struct stat &st, uid_t euid, const gchar *path);

// Why the file open on fd (for reading, status st) must not be loaded
// because a process holds it open for writing (or mapped shared and
// writable): it could change what the daemon runs after every check. Asked
// of the kernel with a read lease, taken and given back at once; where no
// lease can be had the question has no answer and the file is refused too.
// NULL when nobody holds it so.
gchar *writer_reason(int fd, const gchar *path);

// The user whose daemon the checks below judge for: the effective user,
// unless judge_as_uid has named another (durudur-inspect's verdict for the
// root daemon).
uid_t daemon_uid();
void judge_as_uid(uid_t uid);

enum class file_verdict {
    pass_over, // not a regular file (nothing there, a directory, a FIFO...): passed over silently
    load,      // hand it to the loader
    refuse,    // must not be loaded; *reason says why
};

// A directory entry to check: its name in the directory open as dir, or
// with dir AT_FDCWD a whole path as its name; and its full path, which
// reasons name and the walk of a symbolic link starts from.
struct plugin_entry {
    int dir;
    const gchar *name;
    const gchar *path;
};

// A plug-in file opened before its turn (by another thread, so that the
// disk works ahead of the scan). It decides nothing: at the entry's turn
// check_plugin_file judges the file as ever and takes this descriptor only
// when the entry still names this very file.
struct opened_ahead {
    int fd = -1;             // -1: nothing opened ahead
    struct stat st = {};     // its status when opened
    bool checked = false;    // check_ahead ran: reason is its verdict
    gchar *reason = nullptr; // owned; NULL when the checks passed
};

// Opens what the entry at path names, as check_plugin_file would, when it
// is a regular file whose owner and mode pass; fd -1 for anything else, or
// when any step fails (the check then opens it itself and says what is
// wrong). Opens nothing that is not a regular file.
opened_ahead open_ahead(const plugin_entry &entry);

// Runs the checks of an open plug-in file (owner and mode, writers, ELF
// headers) on one open_ahead opened, as check_plugin_file would at the
// entry's turn; then the turn asks again only what can have changed since:
// whether the entry still names this file, and its owner and mode. Touches
// nothing but ahead: another thread than the scan's may run it.
void check_ahead(opened_ahead *ahead, const gchar *path);

// Looks at the file behind a qualifying entry of the (checked) plug-in
// directory through one descriptor: when the entry is a symbolic link, the
// way to its target, walked by descriptor (path_walk.h); then its type,
// owner and mode, that no process holds it open for writing, and its ELF
// headers. (The libraries it brings are judged by the loader's audit
// module, where the loader looks for each.) A regular file that cannot be
// opened, or whose way cannot be judged, is refused: nothing unchecked
// reaches the loader. On refuse, *reason is set (free with g_free). Takes
// ahead (may be NULL) from open_ahead, and closes and clears it. On load,
// passed (may be NULL) is called with the file, open on fd, of that size,
// before it is closed.
using file_passed = void (*)(int fd, off_t size);
file_verdict check_plugin_file(const plugin_entry &entry, opened_ahead *ahead, gchar **reason,
                               file_passed passed = nullptr);

// Why nothing may be loaded from the plug-in directory: the directory
// itself fails trust_reason (sticky or not), or the way to it is refused
// by the walk. NULL when it is fine, or cannot be found or searched at all
// (the scan then finds nothing either).
gchar *check_plugin_dir(const gchar *path);

} // namespace durudur
