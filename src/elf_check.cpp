// SPDX-License-Identifier: MIT
#include "elf_check.h"

#include <link.h>
#include <unistd.h>

#include <cstring>

// The ELF header of the running program, placed by the linker: its machine is
// the one a plug-in must be built for.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace durudur {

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

// The most of an object's dynamic section and string table the check
// reads: far more than any linker writes for a plug-in.
constexpr size_t MAX_DYNAMIC_BYTES = size_t{1} << 20;

// The file offset of the address vaddr, from the loadable segments; false
// where none maps it from the file.
bool offset_of(const ElfW(Phdr) * segments, unsigned n, ElfW(Addr) vaddr, ElfW(Off) * offset)
{
    for (unsigned i = 0; i < n; i++)
        if (segments[i].p_type == PT_LOAD && vaddr >= segments[i].p_vaddr &&
            vaddr - segments[i].p_vaddr < segments[i].p_filesz) {
            *offset = segments[i].p_offset + (vaddr - segments[i].p_vaddr);
            return true;
        }
    return false;
}

bool read_at(int fd, void *buffer, size_t size, ElfW(Off) offset)
{
    ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
    return got == static_cast<ssize_t>(size);
}

} // namespace

dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                dynamic_needs *out, gchar **reason, const gchar *path)
{
    ElfW(Ehdr) header;
    if (got < sizeof header)
        return dynamic_read::none;
    memcpy(&header, start, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] ||
        header.e_machine != __ehdr_start.e_machine || header.e_phentsize != sizeof(ElfW(Phdr)))
        return dynamic_read::none;
    auto fail = [&](const char *why) {
        *reason = g_strdup_printf("%s: %s, so the libraries it needs cannot be checked", path, why);
        return dynamic_read::unreadable;
    };
    // Program headers cut short by the end of the file: the loader says so.
    ElfW(Off) headers = header.e_phnum * sizeof(ElfW(Phdr));
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    if (header.e_phoff <= got && headers <= got - header.e_phoff)
        memcpy(segments.data(), start + header.e_phoff, headers);
    else if (!read_at(fd, segments.data(), headers, header.e_phoff))
        return dynamic_read::none;

    const ElfW(Phdr) *dynamic = nullptr;
    for (const auto &segment : segments)
        if (segment.p_type == PT_DYNAMIC)
            dynamic = &segment;
    if (dynamic == nullptr)
        return dynamic_read::none; // nothing for the loader to look up
    auto file_size = static_cast<ElfW(Off)>(size);
    if (dynamic->p_filesz > MAX_DYNAMIC_BYTES || dynamic->p_offset > file_size ||
        dynamic->p_filesz > file_size - dynamic->p_offset)
        return fail("its dynamic section lies beyond its end");
    std::vector<ElfW(Dyn)> entries(dynamic->p_filesz / sizeof(ElfW(Dyn)));
    if (!read_at(fd, entries.data(), entries.size() * sizeof(ElfW(Dyn)), dynamic->p_offset))
        return fail("its dynamic section cannot be read");

    ElfW(Addr) strtab = 0;
    ElfW(Xword) strsz = 0;
    bool have_strtab = false;
    for (const auto &d : entries) {
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_STRTAB) {
            strtab = d.d_un.d_ptr;
            have_strtab = true;
        } else if (d.d_tag == DT_STRSZ) {
            strsz = d.d_un.d_val;
        }
    }
    ElfW(Off) strings_at = 0;
    if (!have_strtab || strsz > MAX_DYNAMIC_BYTES ||
        !offset_of(segments.data(), header.e_phnum, strtab, &strings_at) ||
        strings_at > file_size || strsz > file_size - strings_at)
        return fail("its dynamic string table lies beyond its end");
    std::string strings(strsz, '\0');
    if (!read_at(fd, &strings[0], strsz, strings_at))
        return fail("its dynamic string table cannot be read");

    for (const auto &d : entries) {
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag != DT_NEEDED && d.d_tag != DT_RUNPATH && d.d_tag != DT_RPATH)
            continue;
        if (d.d_un.d_val >= strsz)
            return fail("a name in its dynamic section lies beyond its string table");
        std::string text(strings.c_str() + d.d_un.d_val);
        if (d.d_tag == DT_NEEDED) {
            out->needed.push_back(text);
        } else if (d.d_tag == DT_RUNPATH) {
            out->has_runpath = true;
            out->runpath = text;
        } else {
            out->has_rpath = true;
            out->rpath = text;
        }
    }
    return dynamic_read::read;
}

} // namespace durudur
