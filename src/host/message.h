// SPDX-License-Identifier: MIT
// Messages on a descriptor of their own, for a process that reports to
// another (durudur-inspect's children to the tool): a 4-byte length in the
// machine's byte order, then that many bytes, the fields separated by tabs.
// Fields must hold no tab; printable() text never does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace durudur {

using message_length = uint32_t;

// Writes one message of n fields with one writev: messages of up to PIPE_BUF
// bytes from several threads never mix. Async-signal-safe (at most 16
// fields). False when it could not be written whole.
bool message_write(int fd, const char *const *fields, size_t n);

} // namespace durudur
