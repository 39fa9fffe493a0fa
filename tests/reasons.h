// SPDX-License-Identifier: MIT
// The reasons the daemon gives for refusing code, as the tests expect them.
// They are worded here apart from the daemon's own code on purpose: this is
// the tests' independent model of that text, so that a change of the
// daemon's wording fails a test instead of passing through. expect.cpp
// builds the whole warning lines from these, and the unit tests hold
// trust_reason() to them: one test-side wording for both.
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>

inline std::string octal_mode(unsigned mode)
{
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", mode);
    return octal;
}

// A file (or directory) at path owned by uid, for a daemon running as euid.
inline std::string owner_reason(const std::string &path, unsigned uid, unsigned euid = 0)
{
    if (euid == 0)
        return "owned by uid " + std::to_string(uid) +
               ", but only root may own code the daemon runs; give it to root (chown root " + path +
               ")";
    return "owned by uid " + std::to_string(uid) + ", but only root or the daemon's own uid " +
           std::to_string(euid) + " may own code it runs; give it to one of them (chown root " +
           path + ")";
}

inline std::string writable_reason(const std::string &path, unsigned mode)
{
    return "writable by its group or others (mode " + octal_mode(mode) +
           "), so anyone among them could change the code the daemon runs; take their write "
           "permission away (chmod go-w " +
           path + ")";
}

inline std::string reached_through_writable_reason(const std::string &path, const std::string &dir,
                                                   unsigned mode)
{
    return path + " is reached through " + dir + ", which its group or others may write to (mode " +
           octal_mode(mode) +
           "), so anyone among them could put other code in its place; take their write "
           "permission away (chmod go-w " +
           dir + ")";
}

inline std::string reached_through_owned_reason(const std::string &path, const std::string &dir,
                                                unsigned uid)
{
    return path + " is reached through " + dir + ", which belongs to uid " + std::to_string(uid) +
           ", but only root may own the directories on the way to code the daemon runs; give it "
           "to root (chown root " +
           dir + ")";
}

inline std::string unopenable_reason(const std::string &path, int error)
{
    return path + ": cannot open it to check it: " + g_strerror(error);
}

// A step on the way to path (the directory or entry `step`) that failed
// with errno `error`.
inline std::string step_failed_reason(const std::string &path, const std::string &step, int error)
{
    return path + ": cannot follow the way to it at " + step + ": " + g_strerror(error);
}

inline std::string held_for_writing_reason(const std::string &path)
{
    return path + ": a process holds it open for writing, so the code could still change after "
                  "every check; end that process, or install a fresh copy (install -m 0644)";
}

// The loader's error for a library it did not find.
inline std::string not_found_error(const std::string &wanted)
{
    return wanted + ": cannot open shared object file: No such file or directory";
}

// A load that failed (the loader's error) after the audit module kept the
// loader from `candidate`, a place where it looked for `wanted` for the
// object `needer`, for `reason`. The module tells the last place it
// refused: see without_more_places.
inline std::string kept_from_reason(const std::string &loader_error, const std::string &candidate,
                                    const std::string &wanted, const std::string &needer,
                                    const std::string &reason)
{
    std::string text = loader_error + "; the daemon kept the loader from " + candidate;
    if (candidate != wanted)
        text += ", where it looked for " + wanted + (needer.empty() ? "" : " for " + needer);
    return text + ": " + reason;
}

// A line without the other places refused for the same library (" (and
// from N more places: a, b)"), which depend on the capability
// subdirectories this machine's loader tries.
inline std::string without_more_places(std::string line)
{
    size_t at = line.rfind(" (and from ");
    if (at != std::string::npos && line.back() == ')' &&
        line.find(" more places: ", at) != std::string::npos)
        line.erase(at);
    return line;
}
