/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that offers other plug-ins a function on purpose,
 * built with durudur_add_plugin(api_provider ... EXPORTS durudur_test_api_value).
 */
#include <durudur/plugin.h>

DURUDUR_PLUGIN_EXPORT int durudur_test_api_value(void)
{
    return 42;
}

void create_plugin(plugin_iface *iface)
{
    (void)iface;
}
