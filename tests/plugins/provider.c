/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that exports a function besides create_plugin,
 * built with default visibility and without the version script, for a
 * plug-in loaded after it (consumer.c) to use: what the daemon's global
 * binding of modules is for.
 */
#include <durudur/plugin.h>

__attribute__((visibility("default"))) int durudur_test_provided_value(void)
{
    return 42;
}

void create_plugin(plugin_iface *iface)
{
    (void)iface;
}
