/*
 * Benchmark plug-in that tells the benchmark when its callbacks run: each
 * call sends "X_BENCH=<callback> <CLOCK_MONOTONIC in ns>" to the notification
 * socket. The benchmark installs it as the last plug-in in load order, so
 * its init, start and reload mark the end of each pass.
 */
#include <durudur/plugin.h>

#include <systemd/sd-daemon.h>
#include <time.h>

static void report(const char *event)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    sd_notifyf(0, "X_BENCH=%s %lld", event, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
}

static void on_init(gpointer user_data)
{
    (void)user_data;
    report("init");
}

static void on_start(gpointer user_data)
{
    (void)user_data;
    report("start");
}

static void on_reload(gpointer user_data)
{
    (void)user_data;
    report("reload");
}

void create_plugin(plugin_iface *iface)
{
    iface->init = on_init;
    iface->start = on_start;
    iface->reload = on_reload;
}
