// SPDX-License-Identifier: MIT
// libFuzzer target: the daemon's reader of an object's dynamic section (the
// read-ahead's hints), on a file that holds the input.
#include "dynamic_needs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("fuzz.so", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    GPtrArray *needed = nullptr;
    // The first bytes as the read-ahead reads them, at most 16 KiB.
    size_t got = size < 16384 ? size : 16384;
    durudur::read_dynamic_needs(fd, reinterpret_cast<const char *>(data), got,
                                static_cast<off_t>(size), &needed);
    if (needed != nullptr)
        g_ptr_array_unref(needed);
    return 0;
}
