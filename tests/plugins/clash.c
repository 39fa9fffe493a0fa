/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that defines, with default visibility, the names the
 * daemon uses internally, and calls them through the dynamic linker (no
 * -fvisibility=hidden, so the calls go through the PLT and GOT). If the daemon
 * exported any of these names, global binding would hand the plug-in the
 * daemon's definition instead of its own.
 */
#include <durudur/plugin.h>

#include <string.h>
#include <unistd.h>

#define OWN(name)                                                                                  \
    __attribute__((noinline)) int name(void)                                                       \
    {                                                                                              \
        return 1;                                                                                  \
    }

OWN(free_plugin)
OWN(setup_plugin)
OWN(load_plugins)
OWN(sigterm_handler)
OWN(sighup_handler)
OWN(reload_plugins)
OWN(run_pass)
OWN(wait_until_ready)
OWN(qv_log_stdout)
OWN(init)

void *main_loop = (void *)&main_loop;
int exit_requested = 42;
int starting_up = 42;
int reload_pending = 42;

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    int own = free_plugin() + setup_plugin() + load_plugins() + sigterm_handler() +
              sighup_handler() + reload_plugins() + run_pass() + wait_until_ready() +
              qv_log_stdout() + init();
    int vars = main_loop == (void *)&main_loop && exit_requested == 42 && starting_up == 42 &&
               reload_pending == 42;
    const char *line = own == 10 && vars ? "clash: own symbols\n" : "clash: bound to the daemon\n";
    if (write(STDOUT_FILENO, line, strlen(line)) < 0)
        _exit(99);
}
