/* SPDX-License-Identifier: MIT-0 */
/*
 * durudur plug-in interface.
 *
 * A plug-in is a shared object in the daemon's plug-in directory that exports
 * one function, create_plugin(). The daemon calls it once per loaded file with
 * a zero-filled plugin_iface block; the plug-in fills in the callbacks it
 * supports and an opaque pointer. From then on the daemon drives the plug-in
 * only through that block, always on its main thread:
 *
 *   create_plugin -> init -> is_ready... -> start -> reload... -> stop -> cleanup
 *
 * Any field may be NULL: a NULL callback is skipped, a NULL is_ready counts as
 * ready. The daemon reads a callback and user_data from the block at the moment
 * it calls it, so a plug-in may change its own block later (for example in
 * init). The daemon itself writes one field: it sets is_ready to NULL once that
 * callback has returned TRUE.
 *
 * Plug-ins are opened with immediate binding and global symbols: keep
 * everything but create_plugin out of the dynamic symbol table, or a module
 * loaded later binds to your symbols. -fvisibility=hidden is not enough for
 * C++ (template instantiations stay exported); link with the version script
 * that durudur_add_plugin() uses and pkg-config names ("pkg-config
 * --variable=plugin_ldflags durudur").
 *
 * This header is plain C; C and C++ plug-ins both compile against it.
 */
#ifndef DURUDUR_PLUGIN_H
#define DURUDUR_PLUGIN_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The interface block: exactly seven pointers, in this order. The layout is
 * frozen: the daemon cannot ask a plug-in which layout it was built
 * against, so plug-ins of every release must fill in the same block. A
 * change (a field added, moved or retyped) would take a second entry point
 * under a new name, which the daemon looks up first, with create_plugin
 * kept for the plug-ins built before it.
 */
typedef struct plugin_iface {
    /* Called once after every plug-in has been loaded, before the readiness wait. */
    void (*init)(gpointer user_data);
    /* Called once after every plug-in is ready and "READY=1" has been sent. */
    void (*start)(gpointer user_data);
    /* Polled during the readiness wait; return TRUE once ready, FALSE to be asked again later. */
    gboolean (*is_ready)(gpointer user_data);
    /* Called in load order once per reload pass while the daemon runs: one pass
     * for each dispatch of SIGHUP, so SIGHUPs that arrive together (or during
     * start-up) give one pass. */
    void (*reload)(gpointer user_data);
    /* Called once at shutdown, before any plug-in's cleanup. */
    void (*stop)(gpointer user_data);
    /* Called once at shutdown, after every plug-in's stop; the module is closed afterwards. */
    void (*cleanup)(gpointer user_data);
    /* Opaque to the daemon; passed as the only argument to every callback above. */
    gpointer user_data;
} plugin_iface;

#if defined(__GNUC__)
#define DURUDUR_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define DURUDUR_PLUGIN_EXPORT
#endif

/*
 * The entry point every plug-in exports. Called once per loaded file, right
 * after the module was opened and before any plug-in's init. Fill in the
 * fields you support; write nothing beyond the block.
 */
DURUDUR_PLUGIN_EXPORT void create_plugin(plugin_iface *iface);

/* The type of create_plugin, and its name, for code that looks it up. */
typedef void (*create_plugin_func)(plugin_iface *iface);
#define DURUDUR_CREATE_PLUGIN_NAME "create_plugin"

#ifdef __cplusplus
}
#endif

#endif /* DURUDUR_PLUGIN_H */
