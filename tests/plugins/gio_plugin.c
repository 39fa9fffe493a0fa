/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that uses GIO, whose own libraries the daemon
 * has not loaded (zlib among them), linked with an RPATH that GIO's
 * libraries inherit (tests/CMakeLists.txt).
 */
#include <durudur/plugin.h>

#include <gio/gio.h>

void create_plugin(plugin_iface *iface)
{
    (void)iface;
    GFile *file = g_file_new_for_path("/");
    g_message("gio_plugin: %s", g_file_has_parent(file, NULL) ? "a parent" : "the root");
    g_object_unref(file);
}
