/* SPDX-License-Identifier: MIT */
/*
 * Example durudur plug-in.
 *
 * Logs every lifecycle call, becomes ready one second after init (from a
 * timeout source of its own on the daemon's main loop), and while running
 * logs a heartbeat every five seconds. SIGHUP to the daemon resets the
 * heartbeat count through reload.
 */
/* The log domain: the daemon puts "hello: " before every line. */
#define G_LOG_DOMAIN "hello"
#include <durudur/plugin.h>

#include <glib.h>

typedef struct {
    gboolean ready;
    guint ready_source;
    guint heartbeat_source;
    guint beats;
} hello_state;

static gboolean become_ready(gpointer user_data)
{
    hello_state *state = user_data;
    state->ready = TRUE;
    state->ready_source = 0;
    g_message("warmed up, ready now");
    return G_SOURCE_REMOVE;
}

static gboolean heartbeat(gpointer user_data)
{
    hello_state *state = user_data;
    state->beats++;
    g_message("heartbeat %u", state->beats);
    return G_SOURCE_CONTINUE;
}

static void hello_init(gpointer user_data)
{
    hello_state *state = user_data;
    g_message("init, warming up for one second");
    state->ready_source = g_timeout_add_seconds(1, become_ready, state);
}

static gboolean hello_is_ready(gpointer user_data)
{
    hello_state *state = user_data;
    return state->ready;
}

static void hello_start(gpointer user_data)
{
    hello_state *state = user_data;
    g_message("start");
    state->heartbeat_source = g_timeout_add_seconds(5, heartbeat, state);
}

static void hello_reload(gpointer user_data)
{
    hello_state *state = user_data;
    g_message("reload after %u heartbeats, counting from zero again", state->beats);
    state->beats = 0;
}

static void hello_stop(gpointer user_data)
{
    hello_state *state = user_data;
    g_message("stop");
    /* Termination may come during the readiness wait, before start. */
    if (state->ready_source != 0)
        g_source_remove(state->ready_source);
    if (state->heartbeat_source != 0)
        g_source_remove(state->heartbeat_source);
    state->ready_source = state->heartbeat_source = 0;
}

static void hello_cleanup(gpointer user_data)
{
    g_message("cleanup");
    g_free(user_data);
}

void create_plugin(plugin_iface *iface)
{
    iface->init = hello_init;
    iface->is_ready = hello_is_ready;
    iface->start = hello_start;
    iface->reload = hello_reload;
    iface->stop = hello_stop;
    iface->cleanup = hello_cleanup;
    iface->user_data = g_new0(hello_state, 1);
}
