/* SPDX-License-Identifier: MIT */
/*
 * Test fixture, preloaded into the daemon (LD_PRELOAD): its constructor, which
 * runs before GLib's and before main, writes to the file SIGHUP_PROBE names
 * what becomes of a SIGHUP by then: "blocked", "caught" by a handler, or
 * "default".
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void probe(void)
{
    const char *out = getenv("SIGHUP_PROBE");
    sigset_t mask;
    struct sigaction action;
    if (out == NULL || sigprocmask(SIG_BLOCK, NULL, &mask) != 0 ||
        sigaction(SIGHUP, NULL, &action) != 0)
        return;
    const char *state = sigismember(&mask, SIGHUP)     ? "blocked"
                        : action.sa_handler != SIG_DFL ? "caught"
                                                       : "default";
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, state, strlen(state)) < 0) {
            /* the test sees an empty file */
        }
        close(fd);
    }
}
