// SPDX-License-Identifier: MIT
#include "report.h"

// Holds what the text and JSON renderings share: the words for a verdict, the names behind a field
// mask and the test for problems. Bit i of a mask stands for the name at position i here, so the
// order of these names gives the masks their meaning.
const char *const BLOCK_FIELDS[7] = {"init", "start",   "is_ready", "reload",
                                     "stop", "cleanup", "user_data"};

verdict_words words_of(verdict v)
{
    switch (v) {
    case verdict::passed_over:
        return {"skipped", "skipped"};
    case verdict::refused:
        return {"refused", "refused"};
    case verdict::load_failed:
        return {"fails to load", "load-failed"};
    case verdict::no_create_plugin:
        return {"no create_plugin", "no-create-plugin"};
    case verdict::crashed:
        return {"crashes the daemon", "crashed"};
    case verdict::hung:
        return {"hangs the daemon", "hung"};
    case verdict::loaded:
        return {"loaded", "loaded"};
    }
    return {"?", "?"};
}

// Goes through words_of, so each key is spelled in one place; a new verdict must join this list
// too. *out is untouched when nothing matches.
bool verdict_of_key(const std::string &key, verdict *out)
{
    for (verdict v : {verdict::passed_over, verdict::refused, verdict::load_failed,
                      verdict::no_create_plugin, verdict::crashed, verdict::hung, verdict::loaded})
        if (key == words_of(v).key) {
            *out = v;
            return true;
        }
    return false;
}

std::vector<std::string> set_fields(unsigned bits)
{
    std::vector<std::string> names;
    // 0x11 has bits 0 and 4, giving init and stop; bits above 6 are ignored.
    for (size_t i = 0; i < G_N_ELEMENTS(BLOCK_FIELDS); i++)
        if ((bits & (1u << i)) != 0)
            names.emplace_back(BLOCK_FIELDS[i]);
    return names;
}

bool has_problems(const report &r)
{
    if (!r.dirs.empty() || !r.clashes.empty())
        return true;
    // Extra exports count only for a loaded entry, unresolved symbols and kept_from under any
    // verdict.
    for (const auto &e : r.entries)
        if ((e.what != verdict::passed_over && e.what != verdict::loaded) ||
            !e.unresolved.empty() || !e.kept_from.empty() ||
            (e.what == verdict::loaded && !e.extra.empty()))
            return true;
    return false;
}

void note_no_domain(report *r, const std::vector<std::string> &message)
{
    // The kind comes first, then plug-in, place and text.
    if (message.size() != 4)
        return;
    for (const auto &line : r->no_domain)
        if (line.plugin == message[1])
            return;
    r->no_domain.push_back({"stdout", message[1], message[2], message[3]});
}
