// SPDX-License-Identifier: MIT
#include "plugin_file.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The ELF header of the running program, placed by the linker: its machine is
// the one a plug-in must be built for.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace durudur {

namespace {

// Root and the daemon's own user are the only owners code may have.
bool trusted_owner(uid_t uid, uid_t euid)
{
    return uid == 0 || uid == euid;
}

// Asked once: the effective user does not change.
uid_t judged_uid = static_cast<uid_t>(-1);

// Bytes that are shown as they are: printable ASCII.
bool plain_ascii(guchar byte)
{
    return byte >= 0x20 && byte < 0x7f;
}

void append_escaped(GString *out, const guchar *bytes, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        const char escape[] = {'\\', 'x', hex[bytes[i] >> 4], hex[bytes[i] & 0xf]};
        g_string_append_len(out, escape, sizeof escape);
    }
}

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

gchar *printable(const gchar *text)
{
    const auto *p = reinterpret_cast<const guchar *>(text);
    size_t length = strlen(text);
    // Nearly every name is plain ASCII: one pass to see so, one copy.
    size_t plain = 0;
    while (plain < length && plain_ascii(p[plain]))
        plain++;
    if (plain == length)
        return static_cast<gchar *>(g_memdup2(text, length + 1));

    GString *out = g_string_sized_new(length + 16);
    g_string_append_len(out, text, static_cast<gssize>(plain));
    for (size_t i = plain; i < length;) {
        if (plain_ascii(p[i])) {
            g_string_append_c(out, static_cast<gchar>(p[i++]));
            continue;
        }
        // A valid UTF-8 sequence is kept unless it encodes a C1 control
        // (U+0080 to U+009F: a terminal reads U+009B as CSI); a control byte
        // or a byte of invalid UTF-8 is escaped on its own.
        gunichar c = p[i] < 0x80
                         ? static_cast<gunichar>(-1)
                         : g_utf8_get_char_validated(text + i, static_cast<gssize>(length - i));
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            append_escaped(out, p + i, 1);
            i++;
            continue;
        }
        auto n = static_cast<size_t>(static_cast<guchar>(g_utf8_skip[p[i]]));
        if (c < 0xa0)
            append_escaped(out, p + i, n);
        else
            g_string_append_len(out, text + i, static_cast<gssize>(n));
        i += n;
    }
    return g_string_free(out, FALSE);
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

// The loader maps a module's segments straight from the file, so a file cut
// short (an interrupted copy or install) gets pages past its end, and the
// first touch of one kills the process with SIGBUS, inside the loader or later
// in the plug-in's code. And for a module built for another machine the loader
// says only "No such file or directory". Anything else that is not a loadable
// module is left to the loader to report.
gchar *elf_problem(const char *start, size_t got, off_t size, const gchar *path)
{
    ElfW(Ehdr) header;
    if (got < sizeof header)
        return nullptr;
    memcpy(&header, start, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS])
        return nullptr; // not an ELF object of this word size: the loader says what it is
    if (header.e_machine != __ehdr_start.e_machine)
        return g_strdup_printf("%s: built for another machine (ELF machine %u, this one is %u)",
                               path, header.e_machine, __ehdr_start.e_machine);
    if (header.e_phentsize != sizeof(ElfW(Phdr)))
        return nullptr;
    auto file_size = static_cast<ElfW(Off)>(size);
    ElfW(Off) headers = header.e_phnum * sizeof(ElfW(Phdr));
    if (header.e_phoff > got || headers > got - header.e_phoff)
        return nullptr; // headers cut, or far from the start: left to the loader

    for (unsigned i = 0; i < header.e_phnum; i++) {
        ElfW(Phdr) segment;
        memcpy(&segment, start + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD &&
            (segment.p_filesz > file_size || segment.p_offset > file_size - segment.p_filesz))
            return g_strdup_printf("%s: file is shorter than its loadable segments", path);
    }
    return nullptr;
}

namespace {

// Why looking up an entry (whose status is `child`) in the directory `dir`
// (status `dir_st`) on the way to `path` lets someone other than root or
// euid change what path names; NULL when it does not. Others may write to a
// sticky directory of a trusted owner, as to /tmp, so long as the entry
// looked up belongs to root or euid too: then they can neither rename nor
// remove it.
gchar *lookup_problem(const gchar *dir, const struct stat &dir_st, const struct stat &child,
                      uid_t euid, const gchar *path)
{
    if (!trusted_owner(dir_st.st_uid, euid)) {
        auto owner = static_cast<unsigned>(dir_st.st_uid);
        if (euid == 0)
            return g_strdup_printf("%s is reached through %s, which belongs to uid %u, but only "
                                   "root may own the directories on the way to code the daemon "
                                   "runs; give it to root (chown root %s)",
                                   path, dir, owner, dir);
        return g_strdup_printf("%s is reached through %s, which belongs to uid %u, but only root "
                               "or the daemon's own uid %u may own the directories on the way "
                               "to code it runs; give it to one of them (chown root %s)",
                               path, dir, owner, static_cast<unsigned>(euid), dir);
    }
    bool shared = (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    bool sticky_guards = (dir_st.st_mode & S_ISVTX) != 0 && trusted_owner(child.st_uid, euid);
    if (shared && !sticky_guards)
        return g_strdup_printf("%s is reached through %s, which its group or others may write "
                               "to (mode %04o), so anyone among them could put other code in "
                               "its place; take their write permission away (chmod go-w %s)",
                               path, dir, static_cast<unsigned>(dir_st.st_mode & 07777), dir);
    return nullptr;
}

// Pushes the components of a path onto `todo`, the first on top.
void push_components(GPtrArray *todo, const gchar *text)
{
    gchar **parts = g_strsplit(text, "/", -1);
    for (guint i = g_strv_length(parts); i > 0; i--) {
        if (*parts[i - 1] != '\0' && strcmp(parts[i - 1], ".") != 0)
            g_ptr_array_add(todo, parts[i - 1]);
        else
            g_free(parts[i - 1]);
    }
    g_free(parts); // the strings now belong to todo, or are freed
}

// The walk of path_problem: `dir` is the directory reached so far, with no
// link in it; `todo` holds the components still to look up, the next last.
// Gives "" where the walk cannot go on: the open that follows fails too.
gchar *walk(GString *dir, GPtrArray *todo, uid_t euid, const gchar *path)
{
    struct stat dir_st;
    if (lstat(dir->str, &dir_st) != 0)
        return g_strdup("");
    for (int links = 0; todo->len > 0;) {
        auto *name = static_cast<gchar *>(g_ptr_array_steal_index(todo, todo->len - 1));
        if (strcmp(name, "..") == 0) {
            g_free(name);
            const gchar *slash = strrchr(dir->str, '/');
            g_string_truncate(dir, static_cast<gsize>(MAX(slash - dir->str, 1)));
            if (lstat(dir->str, &dir_st) != 0)
                return g_strdup("");
            continue;
        }
        GString *child = g_string_new(dir->str);
        if (child->len > 1)
            g_string_append_c(child, '/');
        g_string_append(child, name);
        g_free(name);
        struct stat st;
        gchar *problem = lstat(child->str, &st) == 0
                             ? lookup_problem(dir->str, dir_st, st, euid, path)
                             : g_strdup(""); // missing
        if (problem == nullptr && S_ISLNK(st.st_mode)) {
            // The target is looked up from the link's own directory, or from
            // the root when it is absolute.
            gchar *target = g_file_read_link(child->str, nullptr);
            if (target == nullptr || ++links > 40) {
                problem = g_strdup(""); // unreadable, or a loop
            } else {
                push_components(todo, target);
                if (target[0] == '/') {
                    g_string_assign(dir, "/");
                    if (lstat("/", &dir_st) != 0)
                        problem = g_strdup("");
                }
            }
            g_free(target);
        } else if (problem == nullptr) {
            if (todo->len > 0 && !S_ISDIR(st.st_mode))
                problem = g_strdup(""); // not a directory
            g_string_assign(dir, child->str);
            dir_st = st;
        }
        g_string_free(child, TRUE);
        if (problem != nullptr)
            return problem;
    }
    return nullptr;
}

} // namespace

gchar *path_problem(const gchar *path, uid_t euid)
{
    // Resolved as the kernel resolves it, one lookup at a time, following
    // every symbolic link on the way: each lookup is checked in the directory
    // it is made in. A path the walk cannot follow to its end (a missing
    // entry, a loop) is left to the open that comes next, which fails too.
    if (path[0] != '/')
        return nullptr; // the daemon's paths are absolute
    GPtrArray *todo = g_ptr_array_new_with_free_func(g_free);
    push_components(todo, path);
    GString *dir = g_string_new("/");
    gchar *problem = walk(dir, todo, euid, path);
    g_string_free(dir, TRUE);
    g_ptr_array_unref(todo);
    if (problem != nullptr && *problem == '\0') {
        g_free(problem);
        return nullptr;
    }
    return problem;
}

file_verdict check_plugin_file(const gchar *path, gchar **reason)
{
    // The entry itself lies in the plug-in directory, which has been checked:
    // only when it is a symbolic link does anything else decide what it names.
    // O_NONBLOCK: a FIFO put in place of the file must not hang the scan.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        *reason = path_problem(path, daemon_uid());
        if (*reason != nullptr)
            return file_verdict::refuse;
        fd = open(path, flags);
    }
    if (fd < 0) {
        // Nothing that was not checked may reach the loader. What cannot be
        // opened at all (a dangling link, a socket) is passed over; a regular
        // file that cannot be opened now (no read permission, or a lease
        // whose holder would have the loader's own open wait until the file
        // has changed) is refused.
        int error = errno;
        if (!g_file_test(path, G_FILE_TEST_IS_REGULAR))
            return file_verdict::skip;
        *reason = g_strdup_printf("%s: cannot open it to check it: %s", path, g_strerror(error));
        return file_verdict::refuse;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return file_verdict::skip;
    }
    *reason = trust_problem(st, daemon_uid(), path);
    if (*reason == nullptr) {
        // One read takes in the ELF header and, in any object a linker
        // makes, the program headers right after it.
        char start[4096];
        ssize_t got = pread(fd, start, sizeof start, 0);
        if (got > 0)
            *reason = elf_problem(start, static_cast<size_t>(got), st.st_size, path);
    }
    close(fd);
    return *reason != nullptr ? file_verdict::refuse : file_verdict::load;
}

gchar *check_plugin_dir(const gchar *path)
{
    // Whoever could change a directory on the way could put another
    // directory in its place.
    gchar *problem = path_problem(path, daemon_uid());
    if (problem != nullptr)
        return problem;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr; // the scan finds nothing there either
    struct stat st;
    problem = fstat(fd, &st) == 0 ? trust_problem(st, daemon_uid(), path) : nullptr;
    close(fd);
    return problem;
}

} // namespace durudur
