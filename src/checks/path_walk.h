// SPDX-License-Identifier: MIT
// The checks' side of the one walker (rule/walk.h): walks that give their
// result as GLib values and their refusals worded, and the one function
// that words every verdict of the rule for the daemon's lines.
#pragma once

#include "trust_rule.h"
#include "verdict.h"

#include <glib.h>

#include <sys/stat.h>
#include <sys/types.h>

namespace durudur {

// Root and the daemon's own user are the only owners code may have
// (trust_rule.h holds the whole rule).
inline bool trusted_owner(uid_t uid, uid_t euid)
{
    return durudur_trusted_owner(uid, euid) != 0;
}

// durudur-inspect's trial of an author's build outside the plug-in
// directory: what belongs to `author` is judged as it will be once root
// installs it, as root's. (uid_t)-1, as in the daemon, sets nobody aside.
void set_owner_aside(uid_t author);
uid_t owner_set_aside();

// The owner the checks judge a file or directory of `owner` by: root for
// the one set aside, else owner itself.
uid_t judged_owner(uid_t owner);

enum class walk_end {
    found,   // the path names something: see fd, dir_fd, name, st
    missing, // a name on the way is not there (or not a directory), in
             // directories only root or euid can change: nothing is there
    refused, // someone else could change what it names, or the walk could
             // not judge a step: see reason
};

struct walk_result {
    walk_end end = walk_end::missing;
    int fd = -1;             // found: O_PATH descriptor of what the path names (never a link)
    int dir_fd = -1;         // found: O_PATH descriptor of the directory it lies in (or AT_FDCWD)
    gchar *name = nullptr;   // found: its name in dir_fd
    struct stat st = {};     // found: its status
    int error = 0;           // refused because a step failed: its errno; 0 for a trust problem
    gchar *reason = nullptr; // refused: why, naming path and the step at fault
};

// Walks the absolute path from the root, as rule/walk.h says; the reasons
// name path and the step at fault.
walk_result walk_path(const gchar *path, uid_t euid);

// The same walk of `relative` from a directory that a walk found (dir,
// with status dir_st, at the real path dir_path), for the lookups of files
// in it.
walk_result walk_from(int dir, const struct stat &dir_st, const gchar *dir_path,
                      const gchar *relative, uid_t euid);

// Closes the descriptors and frees the strings of a result.
void walk_result_clear(walk_result *r);

// Why path is refused by v, worded as every refusal of the daemon's is,
// from the path on (wording.h), with the advice for a home directory
// where the directory at fault is one.
gchar *refusal_text(const durudur_verdict &v, const gchar *path);

} // namespace durudur
