// SPDX-License-Identifier: MIT
#include "call_watch.h"

#include "notify.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>

namespace durudur {

namespace {

// How long a call may take before the status says so.
constexpr gint64 LONG_CALL_USEC = G_USEC_PER_SEC;

struct watch {
    // Odd while a call runs; every call's start and end add one.
    std::atomic<guint64> seq{0};
    // The call that runs, written before seq turns odd.
    std::atomic<const plugin_internal *> plugin{nullptr};
    std::atomic<const call_site *> site{nullptr};
    // The thread waits here for a call to begin (parked) or for a second
    // to pass (timing).
    std::atomic<bool> parked{false};
    std::atomic<bool> timing{false};
    int depth = 0; // of calls within calls; the main thread's own
    GMutex lock;
    GCond wake;
    gchar *status = nullptr; // the main thread's last status; under lock
    int fd = -1;             // its own socket to the service manager
};

watch the_watch;

void send_status(watch *w, const char *message)
{
    // A status replaces the one before: one the receiver has no room for
    // is dropped, the next says more.
    send(w->fd, message, strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Says how long the call under way, seq, has lasted, every second until
// it returns; then puts the main thread's status back.
void report_long_call(watch *w, guint64 seq, gint64 began)
{
    const plugin_internal *plugin = w->plugin.load();
    const call_site *site = w->site.load();
    for (gint64 now = g_get_monotonic_time(); w->seq.load() == seq;
         now = g_get_monotonic_time()) {
        GString *message = g_string_new("STATUS=Plugin ");
        g_string_append(message, plugin->shown_path);
        g_string_append(message, " has been in ");
        g_string_append(message, site->name);
        g_string_append(message, " for ");
        append_decimal(message, static_cast<guint64>((now - began) / G_USEC_PER_SEC));
        g_string_append(message, " s");
        send_status(w, message->str);
        g_string_free(message, TRUE);
        g_mutex_lock(&w->lock);
        g_cond_wait_until(&w->wake, &w->lock, now + G_USEC_PER_SEC);
        g_mutex_unlock(&w->lock);
    }
    g_mutex_lock(&w->lock);
    gchar *status = g_strdup(w->status);
    g_mutex_unlock(&w->lock);
    if (status != nullptr)
        send_status(w, status);
    g_free(status);
}

gpointer run_watch(gpointer data)
{
    auto *w = static_cast<watch *>(data);
    for (;;) {
        guint64 seq = w->seq.load();
        g_mutex_lock(&w->lock);
        if ((seq & 1) == 0) {
            // No call runs: sleep until one begins. (The main thread reads
            // parked after it turned seq odd, so one of the two sees the
            // other.)
            w->parked.store(true);
            while (w->seq.load() == seq)
                g_cond_wait(&w->wake, &w->lock);
            w->parked.store(false);
            g_mutex_unlock(&w->lock);
            continue;
        }
        gint64 began = g_get_monotonic_time();
        gint64 until = began + LONG_CALL_USEC;
        w->timing.store(true);
        while (w->seq.load() == seq && g_cond_wait_until(&w->wake, &w->lock, until)) {
        }
        w->timing.store(false);
        g_mutex_unlock(&w->lock);
        if (w->seq.load() == seq)
            report_long_call(w, seq, began);
    }
    return nullptr;
}

} // namespace

void call_watch_start(const char *notify_socket)
{
    notifier n;
    notifier_open(&n, notify_socket);
    if (n.fd < 0)
        return;
    the_watch.fd = n.fd; // kept for the thread; n owns nothing else yet
    g_mutex_init(&the_watch.lock);
    g_cond_init(&the_watch.wake);
    g_thread_unref(g_thread_new("durudur-watch", run_watch, &the_watch));
}

void call_watch_status(const char *status)
{
    if (the_watch.fd < 0)
        return;
    g_mutex_lock(&the_watch.lock);
    g_free(the_watch.status);
    the_watch.status = g_strdup(status);
    g_mutex_unlock(&the_watch.lock);
}

namespace {

void wake(watch *w)
{
    g_mutex_lock(&w->lock);
    g_cond_signal(&w->wake);
    g_mutex_unlock(&w->lock);
}

} // namespace

// A call inside a call (a plug-in that iterates the main context, which
// dispatches a reload) is part of the outer one, which is still running:
// only the outermost is watched, and named.
void call_watch_calling(void *, const plugin_internal *plugin, const call_site &site)
{
    watch *w = &the_watch;
    if (w->fd < 0 || w->depth++ > 0)
        return;
    w->plugin.store(plugin, std::memory_order_relaxed);
    w->site.store(&site, std::memory_order_relaxed);
    w->seq.fetch_add(1);
    if (w->parked.load())
        wake(w);
}

void call_watch_called(void *, const plugin_internal *, const call_site &, gint64)
{
    watch *w = &the_watch;
    if (w->fd >= 0 && --w->depth == 0)
        w->seq.fetch_add(1);
}

void call_watch_idle()
{
    watch *w = &the_watch;
    if (w->fd >= 0 && w->timing.load())
        wake(w);
}

} // namespace durudur
