// SPDX-License-Identifier: MIT
// What the daemon checks about a plug-in file and its directory before the
// loader sees them, and how it shows names and loader messages in log lines
// and notifications.
#pragma once

#include <glib.h>

#include <sys/stat.h>
#include <sys/types.h>

namespace durudur {

// A copy of text that is valid UTF-8 without control characters: every
// control byte (below 0x20, and 0x7f), every byte of invalid UTF-8 and both
// bytes of a C1 control (U+0080 to U+009F) are written as "\xNN". So a file
// name or a loader message can neither start a log line of its own, nor a new
// field of a notification, nor drive a terminal, and the journal and the
// service manager get the UTF-8 they expect. Other text is copied unchanged.
// Free with g_free.
gchar *printable(const gchar *text);

// Why code must not be loaded from a file or directory with this status: it
// belongs to someone other than root or euid, or its group or others may write
// to it. Says how to fix it, naming path. NULL when it is fine.
gchar *trust_problem(const struct stat &st, uid_t euid, const gchar *path);

// Why the loader must not be handed a file whose first `got` bytes are
// `start` and whose size is `size`: a native ELF object built for another
// machine, or one whose loadable segments reach past the end of the file.
// NULL when nothing is wrong or when the loader can say best what is.
gchar *elf_problem(const char *start, size_t got, off_t size, const gchar *path);

// Why the directories on the way to path, with every symbolic link followed,
// let someone other than root or euid change what path names: a directory
// that belongs to someone else, or that its group or others may write to
// (unless it is sticky and the entry looked up in it belongs to root or
// euid). Names the directory at fault. NULL when none does.
gchar *path_problem(const gchar *path, uid_t euid);

// The user whose daemon the checks below judge for: the effective user,
// unless judge_as_uid has named another (durudur-inspect's verdict for the
// root daemon).
uid_t daemon_uid();
void judge_as_uid(uid_t uid);

enum class file_verdict {
    skip,   // not a regular file: passed over silently
    load,   // hand it to the loader
    refuse, // must not be loaded; *reason says why
};

// Looks at the file behind a qualifying entry of the (checked) plug-in
// directory through one descriptor: its type, owner and mode, and its ELF
// headers; and, when the entry is a symbolic link, every directory on the
// way to its target (path_problem). A regular file that cannot be opened is
// refused: nothing unchecked reaches the loader. On refuse, *reason is set
// (free with g_free).
file_verdict check_plugin_file(const gchar *path, gchar **reason);

// Why nothing may be loaded from the plug-in directory: the directory
// itself fails trust_problem (sticky or not), or the way to it fails
// path_problem. NULL when it is fine or cannot be opened at all.
gchar *check_plugin_dir(const gchar *path);

} // namespace durudur
