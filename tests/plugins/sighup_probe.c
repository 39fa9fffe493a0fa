/* SPDX-License-Identifier: MIT */
/*
 * Test fixture, preloaded into the daemon (LD_PRELOAD): its constructor, which
 * runs before GLib's and before main, writes to the file SIGHUP_PROBE names
 * whether SIGHUP is blocked by then ("blocked" or "open").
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
    if (out == NULL || sigprocmask(SIG_BLOCK, NULL, &mask) != 0)
        return;
    const char *state = sigismember(&mask, SIGHUP) ? "blocked" : "open";
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, state, strlen(state)) < 0) {
            /* the test sees an empty file */
        }
        close(fd);
    }
}
