/* SPDX-License-Identifier: MIT */
/*
 * For test fixtures: a constructor that leaves a marker file where
 * DURUDUR_TEST_MARKER says, so that a test sees whether the module was
 * ever run as code.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_marker(void)
{
    const char *marker = getenv("DURUDUR_TEST_MARKER");
    if (marker != NULL) {
        int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
}
