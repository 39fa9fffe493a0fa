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

} // namespace durudur
