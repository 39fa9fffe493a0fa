/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that calls a function nothing defines, so the
 * loader (binding every symbol at once) refuses it before any constructor
 * runs. Its constructor leaves a marker file where DURUDUR_TEST_MARKER
 * says: if it ever ran, something opened the module as code.
 */
#include <durudur/plugin.h>

#include "marker.h"

int durudur_test_nowhere_defined(void);

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    g_message("unresolved: %d", durudur_test_nowhere_defined());
}
