// SPDX-License-Identifier: MIT
// durudur-inspect --running: what the running daemon loaded, in load order,
// and what it does, from the view it keeps (running_view.h).
#pragma once

// Shows the view in runtime_dir as text or JSON; gives the exit status: 0,
// or 1 when no daemon runs (no view, or one left by a process that ended).
int show_running(const char *runtime_dir, bool json);
