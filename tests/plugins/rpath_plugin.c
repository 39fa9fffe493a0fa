/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in whose library (chain_a.c) needs a library of its
 * own, found only through this plug-in's RPATH (the old tag, which the
 * libraries it brings in inherit: tests/CMakeLists.txt).
 */
#include <durudur/plugin.h>

int durudur_chain_value(void);

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    g_message("rpath_plugin: the chain says %d", durudur_chain_value());
}
