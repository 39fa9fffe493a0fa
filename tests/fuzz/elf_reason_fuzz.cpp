// SPDX-License-Identifier: MIT
// libFuzzer target: the ELF check on the first bytes of a plug-in file.
// The input is the file's start; the file's size is the input's, or (first
// byte odd) half of it, so that segments reaching past the end are tried.
#include "elf_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    off_t file_size = static_cast<off_t>(size > 0 && (data[0] & 1) != 0 ? size / 2 : size);
    gchar *problem =
        durudur::elf_reason(reinterpret_cast<const char *>(data), size, file_size, "/fuzz.so");
    g_free(problem);
    return 0;
}
