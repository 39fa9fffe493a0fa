/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that opens the library DURUDUR_TEST_DLOPEN names
 * in its init, long after the scan, and says what the loader gave it; with
 * DURUDUR_TEST_DLOPEN_AGAIN set, it tries three more times; with
 * DURUDUR_TEST_DLMOPEN set, it opens it in a new namespace instead.
 */
#define _GNU_SOURCE
#include <durudur/plugin.h>

#include <dlfcn.h>
#include <stdlib.h>

static void init(gpointer user_data)
{
    (void)user_data;
    void *handle = getenv("DURUDUR_TEST_DLMOPEN") != NULL
                       ? dlmopen(LM_ID_NEWLM, getenv("DURUDUR_TEST_DLOPEN"), RTLD_NOW)
                       : dlopen(getenv("DURUDUR_TEST_DLOPEN"), RTLD_NOW);
    g_message("opener: dlopen gave %s", handle != NULL ? "a handle" : "NULL");
    /* As a plug-in that retries would. */
    for (int again = getenv("DURUDUR_TEST_DLOPEN_AGAIN") != NULL ? 3 : 0; again > 0; again--)
        dlopen(getenv("DURUDUR_TEST_DLOPEN"), RTLD_NOW);
}

void create_plugin(plugin_iface *iface)
{
    iface->init = init;
}
