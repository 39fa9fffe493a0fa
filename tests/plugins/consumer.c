/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that calls a function of a plug-in loaded before
 * it (provider.c). With immediate binding it loads only if that module's
 * symbols are global.
 */
#include <durudur/plugin.h>

int durudur_test_provided_value(void);

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    g_message("consumer: the provider says %d", durudur_test_provided_value());
}
