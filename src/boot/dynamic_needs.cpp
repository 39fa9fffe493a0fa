// SPDX-License-Identifier: MIT
#include "dynamic_needs.h"

#include "trust_rule.h"

#include <link.h>
#include <unistd.h>

#include <cstring>

// The ELF header of the running program, placed by the linker.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace durudur {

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

// Reads the section of the object open on fd: read; none where there is
// nothing to read or it cannot be read.
dynamic_read read_section(int fd, const char *start, size_t got, off_t size, dynamic_section *d)
{
    if (durudur_elf_header_kind(reinterpret_cast<const unsigned char *>(start), got,
                                &__ehdr_start) != DURUDUR_ELF_HEADER_NATIVE)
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
        return dynamic_read::none;
    d->n_entries = dynamic->p_filesz / sizeof(ElfW(Dyn));
    d->entries = g_new(ElfW(Dyn), MAX(d->n_entries, 1));
    if (!fetch(fd, start, got, d->entries, d->n_entries * sizeof(ElfW(Dyn)), dynamic->p_offset))
        return dynamic_read::none;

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
        return dynamic_read::none;
    d->strings = static_cast<gchar *>(g_malloc(d->strings_size + 1));
    d->strings[d->strings_size] = '\0';
    if (!fetch(fd, start, got, d->strings, d->strings_size, strings_at))
        return dynamic_read::none;
    return dynamic_read::read;
}

} // namespace

dynamic_read read_dynamic_needs(int fd, const char *start, size_t got, off_t size,
                                GPtrArray **needed)
{
    *needed = nullptr;
    dynamic_section d;
    dynamic_read result = read_section(fd, start, got, size, &d);
    for (size_t i = 0;
         result == dynamic_read::read && i < d.n_entries && d.entries[i].d_tag != DT_NULL; i++) {
        const ElfW(Dyn) &e = d.entries[i];
        if (e.d_tag != DT_NEEDED)
            continue;
        if (e.d_un.d_val >= d.strings_size) {
            result = dynamic_read::none;
            break;
        }
        if (*needed == nullptr)
            *needed = g_ptr_array_new_with_free_func(g_free);
        g_ptr_array_add(*needed, g_strdup(d.strings + e.d_un.d_val));
    }
    dynamic_section_clear(&d);
    if (result != dynamic_read::read)
        g_clear_pointer(needed, g_ptr_array_unref);
    return result;
}

} // namespace durudur
