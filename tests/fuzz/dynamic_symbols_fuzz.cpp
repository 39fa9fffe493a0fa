// SPDX-License-Identifier: MIT
// libFuzzer target: durudur-inspect's reader of a plug-in file's dynamic
// symbols and versions, on the file's whole contents.
#include "elf_symbols.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dynamic_symbols symbols;
    std::string error;
    parse_dynamic_symbols(std::string(reinterpret_cast<const char *>(data), size), &symbols,
                          &error);
    return 0;
}
