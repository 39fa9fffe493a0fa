/* SPDX-License-Identifier: MIT */
/*
 * Test fixture: a plug-in that logs from eight threads of its own at once,
 * each line longer than a pipe's atomic write. start starts the threads,
 * which log "chatter <thread> <n> " and a run of 'x' until stop tells them to
 * end and joins them.
 */
#include <durudur/plugin.h>

enum { THREADS = 8, LINE_LENGTH = 10000 };

static GThread *threads[THREADS];
static gint stopping;
static char filler[LINE_LENGTH + 1];

static gpointer chat(gpointer data)
{
    int thread = GPOINTER_TO_INT(data);
    for (int n = 0; !g_atomic_int_get(&stopping); n++)
        g_log(NULL, G_LOG_LEVEL_MESSAGE, "chatter %d %d %s", thread, n, filler);
    return NULL;
}

static void start(gpointer user_data)
{
    (void)user_data;
    for (int i = 0; i < THREADS; i++)
        threads[i] = g_thread_new("chatter", chat, GINT_TO_POINTER(i));
}

static void stop(gpointer user_data)
{
    (void)user_data;
    g_atomic_int_set(&stopping, 1);
    for (int i = 0; i < THREADS; i++)
        g_thread_join(threads[i]);
}

void create_plugin(plugin_iface *iface)
{
    for (int i = 0; i < LINE_LENGTH; i++)
        filler[i] = 'x';
    iface->start = start;
    iface->stop = stop;
}
