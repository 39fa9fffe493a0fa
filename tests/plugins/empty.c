/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that leaves its whole block NULL. It says only that
 * create_plugin ran, and whether the block it got was zero-filled.
 */
#include <durudur/plugin.h>

#include <string.h>
#include <unistd.h>

static void say(const char *line)
{
    if (write(STDOUT_FILENO, line, strlen(line)) < 0)
        _exit(99);
}

void create_plugin(plugin_iface *iface)
{
    static const plugin_iface zero;
    say(memcmp(iface, &zero, sizeof zero) == 0 ? "empty: create\n"
                                               : "empty: create with a block not zero-filled\n");
}
