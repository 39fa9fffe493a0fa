/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in linked to a library of its own (testdep.c), which
 * the loader looks for in the directories of its RUNPATH: "$ORIGIN/lib" and
 * the absolute directory the build names (tests/CMakeLists.txt).
 */
#include <durudur/plugin.h>

int durudur_testdep_value(void);

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    g_message("needs_lib: the library says %d", durudur_testdep_value());
}
