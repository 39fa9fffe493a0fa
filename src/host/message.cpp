// SPDX-License-Identifier: MIT
#include "message.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace durudur {

// Gathers the length, the fields and their tabs in one array on the stack, copying no field text.
bool message_write(int fd, const char *const *fields, size_t n)
{
    constexpr size_t MAX_FIELDS = 16;
    if (n > MAX_FIELDS)
        return false;
    iovec iov[1 + 2 * MAX_FIELDS];
    message_length length = 0;
    size_t count = 1;
    for (size_t i = 0; i < n; i++) {
        if (i > 0)
            iov[count++] = {const_cast<char *>("\t"), 1};
        size_t size = strlen(fields[i]);
        iov[count++] = {const_cast<char *>(fields[i]), size};
        // Fields after the first count their tab too: "ab" and "c" give 2 + 2 = 4.
        length += static_cast<message_length>(size + (i > 0 ? 1 : 0));
    }
    iov[0] = {&length, sizeof length};
    // EINTR means nothing was written yet, so a retry repeats no bytes.
    ssize_t written;
    do
        written = writev(fd, iov, static_cast<int>(count));
    while (written < 0 && errno == EINTR);
    // A short write is not resumed: it counts as failure, though part of the message is out.
    return written == static_cast<ssize_t>(sizeof length + length);
}

} // namespace durudur
