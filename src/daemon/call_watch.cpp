// SPDX-License-Identifier: MIT
#include "call_watch.h"

#include "notify.h"
#include "own_thread.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace durudur {

namespace {

// How long a call may take before the status says so.
constexpr gint64 LONG_CALL_USEC = G_USEC_PER_SEC;

// What the main thread and the watching thread share. The counters and
// flags are GLib atomics (full barriers); `began` is published by seq's
// increment; the rest is under `lock`.
struct watch {
    // Odd while a call runs: every call's start and end add one.
    gint seq;
    // The call that runs, and when it began, set before seq turns odd.
    const plugin_internal *plugin;
    const call_site *site;
    std::atomic<gint64> began{0};
    // The timer is set for a call: the main thread sets it for a call that
    // finds it clear, the thread sets it anew for the call it finds, and
    // clears this flag when it finds none.
    gint armed;
    gint reported; // a long call is being shown: the main status is due
    int depth;     // of calls within calls; the main thread's own
    GMutex lock;
    GCond wake;
    notifier out;   // the thread's own to the service manager
    int timer = -1; // fires LONG_CALL_USEC after a call began (CLOCK_MONOTONIC)
    void (*restore)();
    bool started; // the thread: started at the first call, so a daemon
                  // without plug-ins has none
};

watch the_watch;

// Sets the timer to fire at `at` (g_get_monotonic_time's clock, µs), or
// stops it for 0.
void set_timer(const watch *w, gint64 at)
{
    struct itimerspec when = {};
    when.it_value.tv_sec = at / G_USEC_PER_SEC;
    when.it_value.tv_nsec = (at % G_USEC_PER_SEC) * 1000;
    timerfd_settime(w->timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

// Says how long the call under way, seq, has lasted, every second until it
// returns. `reported` is raised before seq is looked at and each report is
// sent under the lock; the main thread, seeing it raised once the call has
// returned, takes the lock to put its status back: no report can come after
// the status that follows it, and none is put back for a call not shown.
void report_long_call(watch *w, gint seq, gint64 began)
{
    const plugin_internal *plugin = w->plugin;
    const call_site *site = w->site;
    gboolean sent = FALSE;
    g_mutex_lock(&w->lock);
    for (;;) {
        if (!sent)
            g_atomic_int_set(&w->reported, 1);
        if (g_atomic_int_get(&w->seq) != seq) {
            if (!sent)
                g_atomic_int_set(&w->reported, 0);
            break;
        }
        gint64 now = g_get_monotonic_time();
        GString *message = g_string_new("STATUS=Plugin ");
        g_string_append(message, plugin->shown_path);
        g_string_append(message, " has been busy ");
        g_string_append(message, site->where);
        g_string_append(message, " for ");
        append_decimal(message, static_cast<guint64>((now - began) / G_USEC_PER_SEC));
        g_string_append(message, " s");
        // A status replaces the one before: one the receiver has no room
        // for is dropped, and the next says more.
        notifier_send_latest(&w->out, message->str);
        g_string_free(message, TRUE);
        sent = TRUE;
        g_cond_wait_until(&w->wake, &w->lock, now + G_USEC_PER_SEC);
    }
    g_mutex_unlock(&w->lock);
}

// After the timer fired: says so of a call that has lasted, sets the timer
// for one that has not yet, and, with no call under way, leaves it stopped
// until a call sets it again.
void look_at_calls(watch *w)
{
    for (;;) {
        gint seq = g_atomic_int_get(&w->seq);
        if ((seq & 1) == 0) {
            g_atomic_int_set(&w->armed, 0);
            // A call that began before the flag was cleared found it set,
            // and set no timer: it is looked at here.
            if (g_atomic_int_get(&w->seq) == seq)
                return;
            continue;
        }
        gint64 began = w->began.load();
        if (g_atomic_int_get(&w->seq) != seq)
            continue; // that call has ended; began may be another's
        if (g_get_monotonic_time() >= began + LONG_CALL_USEC) {
            report_long_call(w, seq, began);
            continue;
        }
        g_atomic_int_set(&w->armed, 1);
        set_timer(w, began + LONG_CALL_USEC);
        return;
    }
}

// The thread sleeps in the timer's read: a call that returns within a
// second, and an idle daemon, never wake it.
gpointer run_watch(gpointer data)
{
    auto *w = static_cast<watch *>(data);
    guint64 expired;
    while (read(w->timer, &expired, sizeof expired) == sizeof expired)
        look_at_calls(w);
    return nullptr; // the timer failed: nothing is watched any more
}

} // namespace

void call_watch_start(const char *notify_socket, void (*restore)())
{
    notifier n;
    notifier_open(&n, notify_socket);
    if (n.fd < 0)
        return;
    // Made here rather than with the thread, so that the daemon's own
    // descriptors lie below any a plug-in opens.
    the_watch.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (the_watch.timer < 0) {
        notifier_close(&n);
        return;
    }
    // The thread's own from now on: a receiver that binds anew is connected
    // to anew, as the main thread's notifier does.
    the_watch.out = n;
    the_watch.restore = restore;
    g_mutex_init(&the_watch.lock);
    g_cond_init(&the_watch.wake);
}

namespace {

void start_thread(watch *w)
{
    w->started = true;
    g_thread_unref(own_thread_new("durudur-watch", run_watch, w));
}

} // namespace

// A call inside a call (a plug-in that iterates the main context, which
// dispatches a reload) is part of the outer one, which is still running:
// only the outermost is watched, and named.
void call_watch_calling(void *, const plugin_internal *plugin, const call_site &site)
{
    watch *w = &the_watch;
    if (w->timer < 0 || w->depth++ > 0)
        return;
    w->plugin = plugin;
    w->site = &site;
    gint64 began = g_get_monotonic_time();
    w->began.store(began, std::memory_order_relaxed);
    g_atomic_int_inc(&w->seq);
    if (!w->started)
        start_thread(w);
    // The flag stays set through a pass: only its first call exchanges it.
    if (g_atomic_int_get(&w->armed) == 0 && g_atomic_int_compare_and_exchange(&w->armed, 0, 1))
        set_timer(w, began + LONG_CALL_USEC);
}

void call_watch_called(void *, const plugin_internal *, const call_site &, gint64)
{
    watch *w = &the_watch;
    if (w->timer < 0 || --w->depth > 0)
        return;
    g_atomic_int_inc(&w->seq);
    if (!g_atomic_int_get(&w->reported))
        return;
    g_mutex_lock(&w->lock);
    if (g_atomic_int_get(&w->reported)) {
        g_atomic_int_set(&w->reported, 0);
        w->restore();
    }
    g_cond_signal(&w->wake);
    g_mutex_unlock(&w->lock);
}

// A pass that ends inside a call (a reload a plug-in's callback dispatched
// by iterating the main context) goes idle while that call still runs:
// then its timer stays.
void call_watch_idle(void *)
{
    watch *w = &the_watch;
    if (w->timer >= 0 && w->depth == 0 && g_atomic_int_compare_and_exchange(&w->armed, 1, 0))
        set_timer(w, 0);
}

} // namespace durudur
