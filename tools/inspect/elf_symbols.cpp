// SPDX-License-Identifier: MIT
#include "elf_symbols.h"

#include "elf_check.h"

#include <glib.h>

#include <link.h>

#include <cstring>
#include <optional>

namespace {

// The section at index, if it lies within the file. Every bound is
// compared before anything is added to the file's offsets: e_shoff comes
// from the file, and a sum near 2^64 would wrap round into the buffer.
std::optional<ElfW(Shdr)> section(const std::string &file, const ElfW(Ehdr) & header, size_t index)
{
    // The step between headers is the size of this machine's own section header;
    // parse_dynamic_symbols refuses a file whose e_shentsize differs before it calls here.
    const size_t entry = sizeof(ElfW(Shdr));
    // Dividing the room left by the entry size counts the whole headers that fit. With 64-byte
    // headers, e_shoff 1000 and a file of 1200 bytes, 200 / 64 gives 3, so indexes 0 to 2 pass and
    // 3 is refused.
    if (index >= header.e_shnum || header.e_shoff > file.size() ||
        (file.size() - header.e_shoff) / entry <= index)
        return std::nullopt;
    ElfW(Shdr) s; // copied: the file's offsets need not be aligned
    memcpy(&s, file.data() + header.e_shoff + index * entry, entry);
    return s;
}

// Tells whether the section's contents lie in the file. The offset is compared first, so that the
// subtraction cannot go below zero.
bool within(const std::string &file, const ElfW(Shdr) & s)
{
    return s.sh_offset <= file.size() && s.sh_size <= file.size() - s.sh_offset;
}

// The names of the versions an object defines, by index (.gnu.version_d);
// empty where it defines none or they cannot be read.
std::vector<std::string> version_names(const std::string &file, const ElfW(Ehdr) & header)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < header.e_shnum; i++) {
        auto verdef = section(file, header, i);
        if (!verdef || verdef->sh_type != SHT_GNU_verdef || !within(file, *verdef))
            continue;
        auto strings = section(file, header, verdef->sh_link);
        // Without the names no export can count as declared, but the symbols themselves can still
        // be read.
        if (!strings || !within(file, *strings))
            return {};
        size_t at = verdef->sh_offset;
        // sh_info gives the number of definitions, but the file's size bounds the walk too, as the
        // count and the links come from the file.
        for (size_t n = 0; n < verdef->sh_info && at + sizeof(ElfW(Verdef)) <= file.size(); n++) {
            ElfW(Verdef) def;
            memcpy(&def, file.data() + at, sizeof def);
            // Only the first auxiliary entry is read: it names the version itself, and later ones
            // name its parents.
            size_t aux_at = at + def.vd_aux;
            if (aux_at + sizeof(ElfW(Verdaux)) <= file.size()) {
                ElfW(Verdaux) aux;
                memcpy(&aux, file.data() + aux_at, sizeof aux);
                if (aux.vda_name < strings->sh_size) {
                    const char *start = file.data() + strings->sh_offset + aux.vda_name;
                    // Definitions may come in any order or leave gaps; an index nobody defines
                    // keeps an empty name, which matches no version.
                    if (names.size() <= def.vd_ndx)
                        names.resize(def.vd_ndx + 1u);
                    names[def.vd_ndx] =
                        std::string(start, strnlen(start, strings->sh_size - aux.vda_name));
                }
            }
            if (def.vd_next == 0)
                break;
            // vd_next counts bytes from this record, not from the start of the section.
            at += def.vd_next;
        }
    }
    return names;
}

// The version index of each dynamic symbol (.gnu.version); empty where
// there is none.
std::vector<ElfW(Half)> symbol_versions(const std::string &file, const ElfW(Ehdr) & header)
{
    for (size_t i = 0; i < header.e_shnum; i++) {
        auto versym = section(file, header, i);
        if (!versym || versym->sh_type != SHT_GNU_versym || !within(file, *versym))
            continue;
        std::vector<ElfW(Half)> versions(versym->sh_size / sizeof(ElfW(Half)));
        if (versions.empty())
            return {};
        memcpy(versions.data(), file.data() + versym->sh_offset,
               versions.size() * sizeof(ElfW(Half)));
        return versions;
    }
    return {};
}

} // namespace

const char PLUGIN_API_VERSION[] = "DURUDUR_PLUGIN_API";

bool read_dynamic_symbols(const std::string &path, dynamic_symbols *out, std::string *error)
{
    g_autofree gchar *contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) read_error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &read_error)) {
        *error = read_error->message;
        return false;
    }
    // The length is passed because an ELF file is full of zero bytes, at which a plain C string
    // would end.
    return parse_dynamic_symbols(std::string(contents, length), out, error);
}

// Appends to out without clearing it, and leaves it untouched on failure, since each error returns
// before the first name is added. Only the first SHT_DYNSYM section is read.
bool parse_dynamic_symbols(const std::string &file, dynamic_symbols *out, std::string *error)
{
    ElfW(Ehdr) header;
    if (!durudur::native_elf_header(file.data(), file.size())) {
        *error = "not an ELF object of this machine";
        return false;
    }
    memcpy(&header, file.data(), sizeof header);
    if (header.e_shentsize != sizeof(ElfW(Shdr))) {
        *error = "no section headers to read its symbols from";
        return false;
    }
    std::vector<std::string> versions = version_names(file, header);
    std::vector<ElfW(Half)> version_of = symbol_versions(file, header);
    for (size_t i = 0; i < header.e_shnum; i++) {
        auto symbols = section(file, header, i);
        if (!symbols || symbols->sh_type != SHT_DYNSYM)
            continue;
        auto names = section(file, header, symbols->sh_link);
        if (!names || !within(file, *symbols) || !within(file, *names) ||
            symbols->sh_entsize != sizeof(ElfW(Sym))) {
            *error = "its dynamic symbol table is cut short";
            return false;
        }
        size_t count = symbols->sh_size / sizeof(ElfW(Sym));
        for (size_t j = 1; j < count; j++) { // entry 0 is always the null symbol
            ElfW(Sym) sym;
            memcpy(&sym, file.data() + symbols->sh_offset + j * sizeof sym, sizeof sym);
            // A name outside the string table costs only this symbol, not the whole read.
            if (sym.st_name >= names->sh_size)
                continue;
            const char *start = file.data() + names->sh_offset + sym.st_name;
            std::string name(start, strnlen(start, names->sh_size - sym.st_name));
            unsigned bind = ELF64_ST_BIND(sym.st_info);
            unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
            if (bind == STB_LOCAL || name.empty())
                continue;
            // A weak reference may stay unresolved without failing the load, so it is not counted
            // as needed.
            if (sym.st_shndx == SHN_UNDEF) {
                if (bind != STB_WEAK)
                    out->undefined.push_back(name);
            } else if (visibility == STV_DEFAULT || visibility == STV_PROTECTED) {
                // Entry j of .gnu.version belongs to symbol j. The top bit only marks the version
                // as hidden and is masked off: 0x8002 gives index 2.
                size_t index = j < version_of.size() ? (version_of[j] & 0x7fffu) : 0;
                bool declared = index < versions.size() && versions[index] == PLUGIN_API_VERSION;
                // The version's own symbol is no export of code.
                if (name == PLUGIN_API_VERSION && sym.st_shndx == SHN_ABS)
                    continue;
                // A declared name goes into both lists; read_exports walks exported and looks each
                // name up in declared.
                out->exported.push_back(name);
                if (declared)
                    out->declared.push_back(name);
            }
        }
        return true;
    }
    *error = "no dynamic symbol table";
    return false;
}
