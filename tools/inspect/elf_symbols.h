// SPDX-License-Identifier: MIT
// The dynamic symbols of a shared object, read from its file: what it
// exports to every module loaded after it (the daemon binds globally), and
// what it needs from elsewhere.
#pragma once

#include <string>
#include <vector>

struct dynamic_symbols {
    std::vector<std::string> exported;  // defined, global, weak or unique, visible
    std::vector<std::string> declared;  // those of them under the version DURUDUR_PLUGIN_API
    std::vector<std::string> undefined; // needed and not weak
};

// The version a plug-in's exports for other plug-ins are declared under
// (durudur_add_plugin's EXPORTS).
extern const char PLUGIN_API_VERSION[];

// Reads path's .dynsym. False, with *error set, when it is no ELF object of
// this machine or has no dynamic symbol table to read.
bool read_dynamic_symbols(const std::string &path, dynamic_symbols *out, std::string *error);

// The same, from a file's whole contents (which anyone may have written:
// every offset in it is checked against its size).
bool parse_dynamic_symbols(const std::string &file, dynamic_symbols *out, std::string *error);
