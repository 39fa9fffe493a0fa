// SPDX-License-Identifier: MIT
// What durudur-inspect found, in one structure, and its two renderings:
// text for a person, JSON (json-glib) for a program. Every name and text in
// it is printable() already, so invalid UTF-8 and control bytes show as
// "\xNN" in both, and two different names never look the same.
#pragma once

#include "child.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <sys/types.h>

#include <string>
#include <vector>

// What the daemon does, or would do, with one entry.
enum class verdict { passed_over, refused, load_failed, no_create_plugin, crashed, hung, loaded };

struct symbol {
    std::string name;    // demangled where it is a C++ name
    std::string mangled; // as the symbol table has it
    std::string note;    // unresolved: which entry defines it, and when it loads
};

struct entry {
    std::string path;
    verdict what = verdict::passed_over;
    std::string reason;           // why passed over, refused or failed
    unsigned fields = 0;          // bit i: block field i is set
    std::vector<symbol> extra;    // exports besides create_plugin, not declared
    std::vector<symbol> declared; // exports declared for other plug-ins
    std::vector<symbol> unresolved;
    std::vector<output_line> output;    // what its code wrote while it loaded
    child_end end;                      // crashed or hung: how the child ended
    std::string install_advice;         // a trial file of the tool's user: how to install it
    std::vector<std::string> kept_from; // what the daemon kept the loader from while it
                                        // loaded, outside a failed load, and why
};

struct refused_dir {
    std::string path, reason;
};

struct clash {
    symbol sym;
    std::vector<size_t> exporters; // indices into the entries, in load order
};

// One thing that happened in a --run, in order.
struct run_event {
    enum kind_t { call, output, ready, not_ready, not_loaded, kept_from } kind;
    std::string plugin, callback; // call; not_ready; not_loaded, kept_from (plugin: the path,
                                  //   empty for a thread the tool cannot name)
    gint64 usec = 0;              // call; ready
    output_line line;             // output
    std::string reason;           // not_loaded; kept_from (what, and why)
};

struct run_report {
    std::vector<run_event> events;
    child_end end;
    double wait_bound = 0; // seconds the readiness wait was given
};

struct report {
    std::string user; // whose daemon the verdicts are for
    uid_t uid = 0;
    // Judged for a user other than this process's: whether a process holds
    // a file of that user's open for writing only that user can ask.
    bool as_other = false;
    // Files outside the daemon's plug-in directory, of the tool's user,
    // were judged as they will be once root installs them there.
    bool trial = false;
    std::string daemon_dir;
    std::vector<refused_dir> dirs;
    std::vector<entry> entries;
    std::vector<clash> clashes;
    bool has_run = false;
    run_report run;
    // The first line each plug-in logged without a log domain (plugin
    // empty: outside any call the tool can name).
    std::vector<output_line> no_domain;
};

// Keeps a "no-domain" message (plug-in, place, text) when it is the first
// of its plug-in.
void note_no_domain(report *r, const std::vector<std::string> &message);

// The names of the block's fields, in its order, and those set in
// `bits` (bit i: field i).
extern const char *const BLOCK_FIELDS[7];
std::vector<std::string> set_fields(unsigned bits);

// How the text and the JSON name a verdict.
struct verdict_words {
    const char *text, *key;
};
verdict_words words_of(verdict v);
// The verdict whose key is key; false for none.
bool verdict_of_key(const std::string &key, verdict *out);

// Whether the report holds anything the daemon would not take as it is.
bool has_problems(const report &r);

void print_text(const report &r);
void print_json(const report &r);
// Prints what b built, pretty, as the report is printed, and frees b.
void print_built_json(JsonBuilder *b);
