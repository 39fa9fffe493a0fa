// SPDX-License-Identifier: MIT
// Example durudur plug-in in C++.
//
// Ready at once (no is_ready callback), reports on every reload how long it
// has been running and how often it was reloaded, and says so again when it
// stops. The plug-in's state is one object; the interface block holds plain
// functions that forward to it.
// The log domain: the daemon puts "uptime: " before every line.
#define G_LOG_DOMAIN "uptime"
#include <durudur/plugin.h>

#include <glib.h>

namespace {

class Uptime {
  public:
    void start()
    {
        started_ = g_get_monotonic_time();
        g_message("start");
    }

    void reload()
    {
        reloads_++;
        g_message("reload %u after %.1f s running", reloads_, seconds());
    }

    void stop()
    {
        // started_ stays 0 when the daemon is stopped before start.
        if (started_ != 0)
            g_message("stop after %.1f s and %u reloads", seconds(), reloads_);
        else
            g_message("stop before start");
    }

  private:
    double seconds() const
    {
        return static_cast<double>(g_get_monotonic_time() - started_) / G_USEC_PER_SEC;
    }

    gint64 started_ = 0;
    unsigned reloads_ = 0;
};

Uptime *self(gpointer user_data)
{
    return static_cast<Uptime *>(user_data);
}

} // namespace

void create_plugin(plugin_iface *iface)
{
    iface->start = [](gpointer p) { self(p)->start(); };
    iface->reload = [](gpointer p) { self(p)->reload(); };
    iface->stop = [](gpointer p) { self(p)->stop(); };
    iface->cleanup = [](gpointer p) { delete self(p); };
    iface->user_data = new Uptime;
}
