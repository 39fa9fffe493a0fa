// SPDX-License-Identifier: MIT
#include "bench_notify.h"

#include "../src/daemon/notify.h" // the daemon's own sender

#include <cstdlib>

// Passes each message to one static notifier that is set up lazily and kept between calls.
extern "C" void bench_notify(const char *message)
{
    static durudur::notifier service_manager;
    static bool opened;
    if (!opened) {
        durudur::notifier_open(&service_manager, getenv("NOTIFY_SOCKET"));
        // Set whatever the open's outcome, so later calls never read the environment again.
        opened = true;
    }
    durudur::notifier_send(&service_manager, message);
}
