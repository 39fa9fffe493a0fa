// SPDX-License-Identifier: MIT
#include "plugin_file.h"

#include "elf_check.h"
#include "path_walk.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace durudur {

namespace {

// Asked once: the effective user does not change.
uid_t judged_uid = static_cast<uid_t>(-1);

// How deep a chain of libraries, and how many libraries in all, the check
// follows for one plug-in before it refuses to guess.
constexpr int MAX_LIBRARY_DEPTH = 8;
constexpr size_t MAX_LIBRARIES = 64;

} // namespace

uid_t daemon_uid()
{
    if (judged_uid == static_cast<uid_t>(-1))
        judged_uid = geteuid();
    return judged_uid;
}

void judge_as_uid(uid_t uid)
{
    judged_uid = uid;
}

gchar *trust_problem(const struct stat &st, uid_t euid, const gchar *path)
{
    if (!trusted_owner(st.st_uid, euid)) {
        if (euid == 0)
            return g_strdup_printf("owned by uid %u, but only root may own code the daemon "
                                   "runs; give it to root (chown root %s)",
                                   static_cast<unsigned>(st.st_uid), path);
        return g_strdup_printf("owned by uid %u, but only root or the daemon's own uid %u may "
                               "own code it runs; give it to one of them (chown root %s)",
                               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(euid), path);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return g_strdup_printf("writable by its group or others (mode %04o), so anyone among "
                               "them could change the code the daemon runs; take their write "
                               "permission away (chmod go-w %s)",
                               static_cast<unsigned>(st.st_mode & 07777), path);
    return nullptr;
}

gchar *writer_problem(int fd, const gchar *path)
{
    // Someone who opens the file for writing while the lease is held waits
    // until it is given back, and the kernel tells the holder with a
    // signal: SIGURG, which is ignored unless a plug-in asked for it,
    // rather than SIGIO, which would end the daemon.
    if (fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
        return nullptr;
    }
    if (errno == EAGAIN)
        return g_strdup_printf("%s: a process holds it open for writing, so the code could still "
                               "change after every check; end that process, or install a fresh "
                               "copy (install -m 0644)",
                               path);
    return g_strdup_printf("%s: cannot tell whether a process holds it open for writing (no read "
                           "lease: %s)",
                           path, g_strerror(errno));
}

namespace {

// A file a walk found, opened for reading: the descriptor every check of it
// reads through.
struct code_file {
    int fd = -1;
    struct stat st = {};
};

// Opens what the walk found for reading, when it is a regular file; it
// must still be the very file the walk judged.
file_verdict open_found(const walk_result &found, const gchar *path, code_file *out, gchar **reason)
{
    if (!S_ISREG(found.st.st_mode))
        return file_verdict::skip;
    // O_NONBLOCK: a lease holder must not make the open wait.
    int fd = openat(found.dir_fd, found.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // No read permission, or a lease whose holder would have the
        // loader's own open wait until the file has changed.
        *reason = g_strdup_printf("%s: cannot open it to check it: %s", path, g_strerror(errno));
        return file_verdict::refuse;
    }
    if (fstat(fd, &out->st) != 0 || out->st.st_dev != found.st.st_dev ||
        out->st.st_ino != found.st.st_ino) {
        close(fd);
        *reason = g_strdup_printf("%s: changed while it was being checked", path);
        return file_verdict::refuse;
    }
    out->fd = fd;
    return file_verdict::load;
}

// Strings joined by append: operator+ on std::string is a template that
// libstdc++ instantiates too, so the executable would export its own copy.
std::string concat(std::initializer_list<const char *> parts)
{
    std::string out;
    for (const char *part : parts)
        out.append(part);
    return out;
}

// The directory part of a path as the loader takes $ORIGIN from it.
std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the loader may put for $LIB: glibc's own choice is built in, so
// every name below the root that one of its system directories has, and
// "lib64", are checked ("lib/x86_64-linux-gnu" and "lib" on Debian).
const std::vector<std::string> &lib_values()
{
    static std::vector<std::string> values;
    if (!values.empty())
        return values;
    values.emplace_back("lib64");
    void *self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (self != nullptr && dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0) {
        auto *info = static_cast<Dl_serinfo *>(g_malloc(size.dls_size));
        *info = size;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; i++) {
                const char *name = info->dls_serpath[i].dls_name;
                if (g_str_has_prefix(name, "/usr/"))
                    name += strlen("/usr/");
                else if (name[0] == '/')
                    name++;
                if (std::find(values.begin(), values.end(), name) == values.end())
                    values.emplace_back(name);
            }
        g_free(info);
    }
    if (self != nullptr)
        dlclose(self);
    return values;
}

bool ends_token(const std::string &text, size_t at)
{
    return at == text.size() || !(g_ascii_isalnum(text[at]) || text[at] == '_');
}

// The directories one element of a RUNPATH or RPATH stands for, with
// $ORIGIN, $PLATFORM and $LIB (bare or in braces) put in as the loader puts
// them; other text is kept as it is.
std::vector<std::string> expanded(const std::string &dir, const std::string &origin)
{
    const auto *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
    std::vector<std::string> out = {""};
    for (size_t i = 0; i < dir.size();) {
        std::vector<std::string> values;
        size_t length = 0;
        if (dir[i] == '$') {
            for (const std::string name : {"ORIGIN", "PLATFORM", "LIB"}) {
                if (dir.compare(i + 1, name.size() + 2, concat({"{", name.c_str(), "}"})) == 0)
                    length = name.size() + 3;
                else if (dir.compare(i + 1, name.size(), name) == 0 &&
                         ends_token(dir, i + 1 + name.size()))
                    length = name.size() + 1;
                else
                    continue;
                if (name == "ORIGIN")
                    values = {origin};
                else if (name == "PLATFORM")
                    values = {platform != nullptr ? platform : ""};
                else
                    values = lib_values();
                break;
            }
        }
        if (length == 0) {
            values = {std::string(1, dir[i])};
            length = 1;
        }
        std::vector<std::string> longer;
        for (const auto &start : out)
            for (const auto &value : values)
                longer.push_back(concat({start.c_str(), value.c_str()}));
        out.swap(longer);
        i += length;
    }
    return out;
}

// Where the loader of Debian 12 (glibc 2.36) looks inside each directory of
// a search path before the directory itself: the hardware capability
// subdirectories, new and old.
const std::vector<std::string> &capability_subdirs()
{
    static std::vector<std::string> subdirs;
    if (!subdirs.empty())
        return subdirs;
    const auto *platform = reinterpret_cast<const char *>(getauxval(AT_PLATFORM));
    if (platform != nullptr && *platform != '\0') {
        const char *p = platform;
        subdirs = {concat({"tls/", p, "/", p}), concat({"tls/", p}), "tls", concat({p, "/", p}), p};
    } else {
        subdirs.emplace_back("tls");
    }
#if defined(__x86_64__)
    for (const char *level : {"x86-64-v4", "x86-64-v3", "x86-64-v2"})
        subdirs.push_back(concat({"glibc-hwcaps/", level}));
#endif
    return subdirs;
}

// The libraries of one plug-in, followed as the loader would follow them.
struct library_search {
    const gchar *plugin; // for the reasons
    uid_t euid;
    std::vector<std::pair<dev_t, ino_t>> seen;
};

gchar *code_problem(const code_file &file, const gchar *path, library_search *search, int depth);

gchar *library_reason(const library_search &s, const std::string &needed, const char *how,
                      const std::string &where, const gchar *problem)
{
    return g_strdup_printf("%s: needs %s, which the loader %s %s: %s", s.plugin, needed.c_str(),
                           how, where.c_str(), problem);
}

// Checks a library the loader would take from what a walk found.
gchar *found_library_problem(walk_result *found, const std::string &at, const std::string &needed,
                             library_search *search, int depth)
{
    code_file file;
    gchar *reason = nullptr;
    if (open_found(*found, at.c_str(), &file, &reason) != file_verdict::load) {
        gchar *problem = reason != nullptr
                             ? library_reason(*search, needed, "finds at", at, reason)
                             : nullptr; // not a regular file: the loader goes on looking
        g_free(reason);
        return problem;
    }
    for (const auto &id : search->seen)
        if (id.first == file.st.st_dev && id.second == file.st.st_ino) {
            close(file.fd);
            return nullptr; // checked already
        }
    if (search->seen.size() >= MAX_LIBRARIES || depth >= MAX_LIBRARY_DEPTH) {
        close(file.fd);
        return g_strdup_printf("%s: needs more libraries, or libraries deeper, than the check "
                               "follows (%zu libraries, %d levels)",
                               search->plugin, MAX_LIBRARIES, MAX_LIBRARY_DEPTH);
    }
    search->seen.emplace_back(file.st.st_dev, file.st.st_ino);
    gchar *problem = code_problem(file, at.c_str(), search, depth + 1);
    close(file.fd);
    if (problem == nullptr)
        return nullptr;
    gchar *reason_out = library_reason(*search, needed, "finds at", at, problem);
    g_free(problem);
    return reason_out;
}

// Checks what the loader would find at `relative` in the search directory
// dir, which the walk `in` found.
gchar *place_problem(const walk_result &in, const std::string &dir, const std::string &relative,
                     const std::string &needed, library_search *search, int depth)
{
    walk_result w = walk_from(in.fd, in.st, dir.c_str(), relative.c_str(), search->euid);
    std::string at = concat({dir.c_str(), "/", relative.c_str()});
    gchar *problem = nullptr;
    if (w.end == walk_end::refused)
        problem = library_reason(*search, needed, "looks for at", at, w.reason);
    else if (w.end == walk_end::found)
        problem = found_library_problem(&w, at, needed, search, depth);
    walk_result_clear(&w);
    return problem;
}

// Checks every place in the search path where the loader could find
// `needed`: the directories, and the capability subdirectories in each.
// Any of them may be the one it maps, so all must be safe.
gchar *search_problem(const std::vector<std::string> &dirs, const std::string &needed,
                      library_search *search, int depth)
{
    for (const auto &dir : dirs) {
        walk_result in = walk_path(dir.c_str(), search->euid);
        gchar *problem = nullptr;
        if (in.end == walk_end::refused) {
            problem = library_reason(*search, needed, "looks for in", dir, in.reason);
        } else if (in.end == walk_end::found && S_ISDIR(in.st.st_mode)) {
            // The directory itself first: it is judged with the first lookup.
            problem = place_problem(in, dir, needed, needed, search, depth);
            for (const auto &sub : capability_subdirs())
                if (problem == nullptr)
                    problem = place_problem(in, dir, concat({sub.c_str(), "/", needed.c_str()}),
                                            needed, search, depth);
        }
        walk_result_clear(&in);
        if (problem != nullptr)
            return problem;
    }
    return nullptr;
}

// Checks the libraries the object open as `file` (at path) makes the loader
// look for outside its system directories.
gchar *libraries_problem(const code_file &file, const char *start, size_t got, const gchar *path,
                         library_search *search, int depth)
{
    dynamic_needs needs;
    gchar *problem = nullptr;
    switch (read_dynamic_needs(file.fd, start, got, file.st.st_size, &needs, &problem, path)) {
    case dynamic_read::none:
        return nullptr;
    case dynamic_read::unreadable:
        return problem;
    case dynamic_read::read:
        break;
    }
    // RUNPATH, where there is one, replaces RPATH. (An RPATH is also
    // searched for the libraries of the libraries found; the loader takes
    // them from there only where theirs name none, and where they do,
    // they are checked in their turn.)
    std::vector<std::string> dirs;
    const std::string &list = needs.has_runpath ? needs.runpath : needs.rpath;
    if (needs.has_runpath || needs.has_rpath) {
        gchar **parts = g_strsplit(list.c_str(), ":", -1);
        for (gchar **p = parts; *p != nullptr; p++) {
            std::vector<std::string> these = expanded(*p, directory_of(path));
            if (these[0].empty() || these[0][0] != '/') {
                problem =
                    g_strdup_printf("%s: its %s names \"%s\", a directory the loader would "
                                    "look up from the daemon's working directory",
                                    search->plugin, needs.has_runpath ? "RUNPATH" : "RPATH", *p);
                break;
            }
            dirs.insert(dirs.end(), these.begin(), these.end());
        }
        g_strfreev(parts);
        if (problem != nullptr)
            return problem;
    }
    for (const auto &needed : needs.needed) {
        if (needed.find('/') == std::string::npos) {
            problem = search_problem(dirs, needed, search, depth);
        } else if (needed[0] != '/') {
            problem = g_strdup_printf("%s: needs \"%s\", a file the loader would look up from the "
                                      "daemon's working directory",
                                      search->plugin, needed.c_str());
        } else {
            walk_result w = walk_path(needed.c_str(), search->euid);
            if (w.end == walk_end::refused)
                problem = library_reason(*search, needed, "opens at", needed, w.reason);
            else if (w.end == walk_end::found)
                problem = found_library_problem(&w, needed, needed, search, depth);
            walk_result_clear(&w);
        }
        if (problem != nullptr)
            return problem;
    }
    return nullptr;
}

// Everything about an open code file (a plug-in or a library it brings):
// owner and mode, writers, ELF headers, libraries.
gchar *code_problem(const code_file &file, const gchar *path, library_search *search, int depth)
{
    gchar *problem = trust_problem(file.st, search->euid, path);
    if (problem == nullptr)
        problem = writer_problem(file.fd, path);
    if (problem != nullptr)
        return problem;
    // One read takes in the ELF header and, in any object a linker makes,
    // the program headers right after it.
    char start[4096];
    ssize_t got = pread(file.fd, start, sizeof start, 0);
    if (got <= 0)
        return nullptr; // an empty file: the loader says what it is
    auto n = static_cast<size_t>(got);
    problem = elf_problem(start, n, file.st.st_size, path);
    if (problem == nullptr)
        problem = libraries_problem(file, start, n, path, search, depth);
    return problem;
}

// Finds what a plug-in directory entry names. The entry itself lies in the
// checked plug-in directory: only when it is a symbolic link does anything
// else decide what it names, and the way there is walked.
walk_result find_entry(const gchar *path)
{
    walk_result r;
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &r.st) != 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        if (error == ENOENT)
            return r; // gone since the directory was read
        r.end = walk_end::refused;
        r.reason = g_strdup_printf("%s: cannot open it to check it: %s", path, g_strerror(error));
        return r;
    }
    if (S_ISLNK(r.st.st_mode)) {
        close(fd);
        return walk_path(path, daemon_uid());
    }
    r.end = walk_end::found;
    r.fd = fd;
    r.dir_fd = AT_FDCWD;
    r.name = g_strdup(path);
    return r;
}

} // namespace

file_verdict check_plugin_file(const gchar *path, gchar **reason)
{
    *reason = nullptr;
    walk_result found = find_entry(path);
    file_verdict verdict = file_verdict::skip;
    code_file file;
    if (found.end == walk_end::refused) {
        *reason = found.reason;
        found.reason = nullptr;
        verdict = file_verdict::refuse;
    } else if (found.end == walk_end::found) {
        verdict = open_found(found, path, &file, reason);
    }
    if (found.dir_fd == AT_FDCWD)
        found.dir_fd = -1;
    walk_result_clear(&found);
    if (verdict != file_verdict::load)
        return verdict;
    library_search search{path, daemon_uid(), {}};
    *reason = code_problem(file, path, &search, 0);
    close(file.fd);
    return *reason != nullptr ? file_verdict::refuse : file_verdict::load;
}

gchar *check_plugin_dir(const gchar *path)
{
    // Whoever could change a directory on the way could put another
    // directory in its place. A way the daemon may not search is one the
    // scan cannot take either: that directory is unreadable, as for the
    // scan, and nothing is said.
    walk_result w = walk_path(path, daemon_uid());
    gchar *problem = nullptr;
    if (w.end == walk_end::refused && w.error != EACCES) {
        problem = w.reason;
        w.reason = nullptr;
    } else if (w.end == walk_end::found && S_ISDIR(w.st.st_mode)) {
        problem = trust_problem(w.st, daemon_uid(), path);
    }
    walk_result_clear(&w);
    return problem;
}

} // namespace durudur
