// SPDX-License-Identifier: MIT
#include "elf_check.h"

#include "path_walk.h"
#include "trust_rule.h"
#include "walk.h"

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
gchar *elf_reason(const char *start, size_t got, off_t size, const gchar *path)
{
    durudur_verdict v;
    if (durudur_judge_headers(reinterpret_cast<const unsigned char *>(start), got,
                              static_cast<uint64_t>(size), &v))
        return nullptr;
    return refusal_text(v, path);
}

bool native_elf_header(const void *start, size_t got)
{
    return durudur_elf_header_kind(static_cast<const unsigned char *>(start), got, &__ehdr_start) ==
           DURUDUR_ELF_HEADER_NATIVE;
}

namespace {

// The most of an object's dynamic section and string table the check
// reads: far more than any linker writes for a plug-in.
constexpr size_t MAX_DYNAMIC_BYTES = size_t{1} << 20;

// The file offset of the address vaddr, from the loadable segments; false
// where none maps it from the file.
using elf_segment = ElfW(Phdr);
using elf_address = ElfW(Addr);
using elf_offset = ElfW(Off);

bool offset_of(const elf_segment *segments, unsigned n, elf_address vaddr, elf_offset *offset)
{
    for (unsigned i = 0; i < n; i++)
        if (segments[i].p_type == PT_LOAD && vaddr >= segments[i].p_vaddr &&
            vaddr - segments[i].p_vaddr < segments[i].p_filesz) {
            *offset = segments[i].p_offset + (vaddr - segments[i].p_vaddr);
            return true;
        }
    return false;
}

bool read_at(int fd, void *buffer, size_t size, elf_offset offset)
{
    ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
    return got == static_cast<ssize_t>(size);
}

// The same, from the first `got` bytes already read into start where the
// range lies within them.
bool fetch(int fd, const char *start, size_t got, void *buffer, size_t size, elf_offset offset)
{
    if (offset <= got && size <= got - offset) {
        memcpy(buffer, start + offset, size);
        return true;
    }
    return read_at(fd, buffer, size, offset);
}

} // namespace

void dynamic_needs_clear(dynamic_needs *needs)
{
    if (needs->needed != nullptr)
        g_ptr_array_unref(needs->needed);
    g_free(needs->runpath);
    g_free(needs->rpath);
    *needs = dynamic_needs{};
}

namespace {

// The dynamic section's entries and strings, once read from the file.
struct dynamic_section {
    ElfW(Phdr) *segments = nullptr;
    unsigned n_segments = 0;
    ElfW(Dyn) *entries = nullptr;
    size_t n_entries = 0;
    gchar *strings = nullptr;
    ElfW(Xword) strings_size = 0;
};

void dynamic_section_clear(dynamic_section *d)
{
    g_free(d->segments);
    g_free(d->entries);
    g_free(d->strings);
}

dynamic_read unreadable(const char **reason, const char *why)
{
    *reason = why;
    return dynamic_read::unreadable;
}

// Reads the section of the object open on fd: read; none where there is
// nothing to read or the loader says best what is wrong; unreadable with
// *reason (without the path) where it cannot be read.
dynamic_read read_section(int fd, const char *start, size_t got, off_t size, dynamic_section *d,
                          const char **reason)
{
    if (!native_elf_header(start, got))
        return dynamic_read::none;
    ElfW(Ehdr) header;
    memcpy(&header, start, sizeof header);
    // Program headers cut short by the end of the file: the loader says so.
    ElfW(Off) headers = header.e_phnum * sizeof(ElfW(Phdr));
    d->n_segments = header.e_phnum;
    d->segments = g_new(ElfW(Phdr), MAX(header.e_phnum, 1));
    if (header.e_phoff <= got && headers <= got - header.e_phoff)
        memcpy(d->segments, start + header.e_phoff, headers);
    else if (!read_at(fd, d->segments, headers, header.e_phoff))
        return dynamic_read::none;

    const ElfW(Phdr) *dynamic = nullptr;
    for (unsigned i = 0; i < d->n_segments; i++)
        if (d->segments[i].p_type == PT_DYNAMIC)
            dynamic = &d->segments[i];
    if (dynamic == nullptr)
        return dynamic_read::none; // nothing for the loader to look up
    auto file_size = static_cast<ElfW(Off)>(size);
    if (dynamic->p_filesz > MAX_DYNAMIC_BYTES || dynamic->p_offset > file_size ||
        dynamic->p_filesz > file_size - dynamic->p_offset)
        return unreadable(reason, "its dynamic section lies beyond its end");
    d->n_entries = dynamic->p_filesz / sizeof(ElfW(Dyn));
    d->entries = g_new(ElfW(Dyn), MAX(d->n_entries, 1));
    if (!fetch(fd, start, got, d->entries, d->n_entries * sizeof(ElfW(Dyn)), dynamic->p_offset))
        return unreadable(reason, "its dynamic section cannot be read");

    ElfW(Addr) strtab = 0;
    bool have_strtab = false;
    for (size_t i = 0; i < d->n_entries && d->entries[i].d_tag != DT_NULL; i++) {
        if (d->entries[i].d_tag == DT_STRTAB) {
            strtab = d->entries[i].d_un.d_ptr;
            have_strtab = true;
        } else if (d->entries[i].d_tag == DT_STRSZ) {
            d->strings_size = d->entries[i].d_un.d_val;
        }
    }
    ElfW(Off) strings_at = 0;
    if (!have_strtab || d->strings_size > MAX_DYNAMIC_BYTES ||
        !offset_of(d->segments, d->n_segments, strtab, &strings_at) || strings_at > file_size ||
        d->strings_size > file_size - strings_at)
        return unreadable(reason, "its dynamic string table lies beyond its end");
    d->strings = static_cast<gchar *>(g_malloc(d->strings_size + 1));
    d->strings[d->strings_size] = '\0';
    if (!fetch(fd, start, got, d->strings, d->strings_size, strings_at))
        return unreadable(reason, "its dynamic string table cannot be read");
    return dynamic_read::read;
}

} // namespace

dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                dynamic_needs *out, gchar **reason, const gchar *path)
{
    *out = dynamic_needs{};
    dynamic_section d;
    const char *why_unread = nullptr;
    dynamic_read result = read_section(fd, start, got, size, &d, &why_unread);
    for (size_t i = 0;
         result == dynamic_read::read && i < d.n_entries && d.entries[i].d_tag != DT_NULL; i++) {
        const ElfW(Dyn) &e = d.entries[i];
        if (e.d_tag != DT_NEEDED && e.d_tag != DT_RUNPATH && e.d_tag != DT_RPATH)
            continue;
        if (e.d_un.d_val >= d.strings_size) {
            result = unreadable(&why_unread,
                                "a name in its dynamic section lies beyond its string table");
            break;
        }
        gchar *text = g_strdup(d.strings + e.d_un.d_val);
        if (e.d_tag == DT_NEEDED) {
            if (out->needed == nullptr)
                out->needed = g_ptr_array_new_with_free_func(g_free);
            g_ptr_array_add(out->needed, text);
        } else {
            gchar **slot = e.d_tag == DT_RUNPATH ? &out->runpath : &out->rpath;
            g_free(*slot);
            *slot = text;
        }
    }
    dynamic_section_clear(&d);
    if (result == dynamic_read::unreadable)
        *reason = g_strdup_printf("%s: %s, so the libraries it needs cannot be checked", path,
                                  why_unread);
    return result;
}

} // namespace durudur
