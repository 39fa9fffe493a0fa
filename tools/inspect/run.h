// SPDX-License-Identifier: MIT
// --run: the plug-ins driven, in a child, through the lifecycle the daemon
// gives them (the host's start_plugins and stop_plugins), with the main
// loop running for a while between start and stop and the reload passes
// spread over that time, as from SIGHUPs.
#pragma once

#include "report.h"

#include <string>
#include <vector>

struct run_options {
    double timeout = 10; // seconds: each call, and the readiness wait
    double run_for = 0;  // seconds the main loop runs after start
    int reloads = 1;     // reload passes over that time
};

void run(report *r, const std::vector<std::string> &args, const run_options &options);
