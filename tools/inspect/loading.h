// SPDX-License-Identifier: MIT
// The report's entries: what the daemon does with each file, found first
// by the host's own scan and checks, which run no plug-in code (names,
// types, owners and modes, ELF headers), with every entry that passes them
// held back from the loader, and the dynamic symbols of those; then by
// loading them with the daemon's own code and flags, in children.
#pragma once

#include "elf_symbols.h"
#include "report.h"

#include <sys/types.h>

#include <string>
#include <vector>

// What the tool keeps of an entry besides the report's.
struct candidate {
    std::string path; // as given: the report shows it printable
    bool to_loader = false;
    dynamic_symbols symbols;
};

// A trial: judging for the root daemon as another user, the author, whose
// files and directories outside the daemon's plug-in directory daemon_dir
// are judged as they will be once root installs them (owner aside).
void set_trial(uid_t author, const std::string &daemon_dir);
// Whether the argument (an absolute path) is a trial's, not the daemon's
// directory or a file in it.
bool is_trial(const std::string &arg);
// Sets the host's checks up for one argument before it is scanned.
void judge_argument(const std::string &arg);

// Takes in one argument: a directory's entries in the daemon's enumeration
// order (or the directory's refusal), or one file. False when it does not
// exist.
bool collect(const std::string &arg, report *r, std::vector<candidate> *candidates);

// Loads the arguments again in children, as the daemon would, each call
// bounded by timeout seconds; only the entries collect held for the loader
// go to it. A crash or a hang ends its child; loading goes on in a new one
// without that entry. Which libraries the daemon kept the loader from, for
// an entry that fails, is told from a child that loads it alone.
void load_all(report *r, const std::vector<std::string> &args,
              const std::vector<candidate> &candidates, double timeout);

// The names that more than one loaded module exports: all but the first
// bind to the first one's.
// Says for each unresolved symbol which other entry defines it, and whether
// that one loads after it (the directory's order) or failed to load.
void note_definers(report *r, const std::vector<candidate> &candidates);

void find_clashes(report *r);
