/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that calls api_provider.c's function, built with
 * durudur_add_plugin(... USES api_provider): linked to it, so the loader
 * brings the provider in first, from beside it, whatever the directory's
 * order.
 */
#include <durudur/plugin.h>

int durudur_test_api_value(void);

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    g_message("api_consumer: the provider says %d", durudur_test_api_value());
}
