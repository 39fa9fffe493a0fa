#include "plugin_file.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

// The ELF header of the running program, placed by the linker: its machine is
// the one a plug-in must be built for.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace durudur {

gchar *printable(const gchar *text)
{
    static const char hex[] = "0123456789abcdef";
    GString *out = g_string_sized_new(strlen(text));
    for (const auto *p = reinterpret_cast<const guchar *>(text); *p != 0; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            const char escape[] = {'\\', 'x', hex[*p >> 4], hex[*p & 0xf]};
            g_string_append_len(out, escape, sizeof escape);
        } else {
            g_string_append_c(out, static_cast<gchar>(*p));
        }
    }
    return g_string_free(out, FALSE);
}

gchar *trust_problem(const struct stat &st, uid_t euid, const gchar *path)
{
    if (st.st_uid != 0 && st.st_uid != euid) {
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

file_verdict check_plugin_file(const gchar *path, gchar **reason)
{
    // O_NONBLOCK: a FIFO put in place of the file must not hang the scan.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Not something this process can open (a dangling link, a socket,
        // no read permission): a regular file still goes to the loader, which
        // says why it cannot load it either.
        return g_file_test(path, G_FILE_TEST_IS_REGULAR) ? file_verdict::load : file_verdict::skip;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return file_verdict::skip;
    }
    *reason = trust_problem(st, geteuid(), path);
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
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr; // the scan finds nothing there either
    struct stat st;
    gchar *problem = fstat(fd, &st) == 0 ? trust_problem(st, geteuid(), path) : nullptr;
    close(fd);
    return problem;
}

} // namespace durudur
