// SPDX-License-Identifier: MIT
// Whether a thread waits in poll() now, as /proc tells it: for cases that
// must wait for a process to block where no event says so. Header-only:
// the integration and the unit tests both use it.
#pragma once

#include <sys/syscall.h>

#include <fstream>
#include <string>

// Whether the thread whose /proc directory is task ("/proc/<pid>" for a
// process's main thread, "/proc/self/task/<tid>") waits in poll() now, or
// has ended.
inline bool waits_in_poll(const std::string &task)
{
    std::ifstream syscall_file(task + "/syscall");
    long number = -1;
    if (!(syscall_file >> number))
        return true; // gone
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}
