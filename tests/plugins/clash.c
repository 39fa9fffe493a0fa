/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that defines, with default visibility, the names the
 * daemon uses internally (its host's and main's functions and flags, its log
 * sink's C names), and calls them through the dynamic linker (no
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
OWN(start_plugins)
OWN(reload_pass)
OWN(stop_plugins)
OWN(sigterm_handler)
OWN(sighup_handler)
OWN(reload_plugins)
OWN(qv_log_stdout)

void *service_manager = (void *)&service_manager;
int exit_requested = 42;
int starting_up = 42;
int reload_pending = 42;
int qvlog_writing = 42;

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    int own = free_plugin() + setup_plugin() + load_plugins() + start_plugins() + reload_pass() +
              stop_plugins() + sigterm_handler() + sighup_handler() + reload_plugins() +
              qv_log_stdout();
    int vars = service_manager == (void *)&service_manager && exit_requested == 42 &&
               starting_up == 42 && reload_pending == 42 && qvlog_writing == 42;
    const char *line = own == 10 && vars ? "clash: own symbols\n" : "clash: bound to the daemon\n";
    if (write(STDOUT_FILENO, line, strlen(line)) < 0)
        _exit(99);
}
