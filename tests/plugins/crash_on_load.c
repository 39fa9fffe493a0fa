/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a module whose constructor writes through a NULL pointer, so
 * the process dies while the loader opens it, before create_plugin exists
 * for the daemon. It stands for a corrupt module that crashes the loader.
 * The sanitizers' null check is off for it, so that the fault is real.
 */
#include <durudur/plugin.h>

__attribute__((constructor, no_sanitize("undefined"))) static void crash_while_loading(void)
{
    volatile int *volatile nowhere = 0;
    // cppcheck-suppress nullPointer
    *nowhere = 1; // NOLINT(clang-analyzer-core.NullDereference): the fault is the point
}

void create_plugin(plugin_iface *iface)
{
    (void)iface;
}
