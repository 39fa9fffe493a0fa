// SPDX-License-Identifier: MIT
// libFuzzer target: the values the service manager puts in the environment.
// The input is NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID separated by
// NUL bytes (a missing one is unset). The notifier opens and closes on any
// value; a watchdog interval is given only for a value of decimal digits
// alone, and only for this process or for any when WATCHDOG_PID is unset.
#include "notify.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts;
    std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; parts.size() < 3 && start <= input.size();) {
        size_t end = input.find('\0', start);
        parts.push_back(input.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    auto value = [&](size_t i) { return i < parts.size() ? parts[i].c_str() : nullptr; };

    durudur::notifier n;
    durudur::notifier_open(&n, value(0));
    durudur::notifier_close(&n);

    pid_t self = getpid();
    guint64 usec = durudur::watchdog_usec(value(1), value(2), self);
    if (usec != 0) {
        bool for_us = value(2) == nullptr ||
                      (all_digits(parts[2]) && strtoull(parts[2].c_str(), nullptr, 10) ==
                                                   static_cast<unsigned long long>(self));
        if (!all_digits(parts[1]) || !for_us || strtoull(parts[1].c_str(), nullptr, 10) != usec)
            abort();
    }
    return 0;
}
