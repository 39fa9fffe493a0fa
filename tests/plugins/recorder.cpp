// Test fixture: a plug-in that records every call it gets.
//
// Each event is written as one line "<name>: <event>" to standard output and
// sent as "X_RECORD=<name>: <event>" to the notification socket, so a test can
// order the calls both against the daemon's log lines and against its
// notifications. <name> is the file name the module was loaded under, with
// "#2", "#3"... for further blocks filled in by the same module.
//
// Behaviour comes from the environment variable RECORDER, entries
// "<file name>=<option>,<option>" separated by ';'. Options:
//   wait-usr1, wait-usr2  not ready until its own SIGUSR1/SIGUSR2 source fired
//   never                 never ready
//   no-reload             leaves reload NULL
//   slow-reload           reload sleeps one second
//   slow-stop             stop sleeps three seconds
//   swap-in-init          init replaces start and user_data in its block
//   log-levels            create_plugin logs one GLib message at each of
//                         the levels warning, info, 256, message, critical
//   kill-in-init          init logs a warning, then raises SIGKILL

#include <durudur/plugin.h>

#include <glib-unix.h>
#include <glib.h>
#include <systemd/sd-daemon.h>

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct recorder {
    std::string name;
    std::string options;
    plugin_iface *iface;
    bool ready;
    guint signal_source;
};

int blocks_filled; // per module: a symbolic link and its target share one

void record(const recorder *r, const std::string &event)
{
    std::string line = r->name + ": " + event;
    std::string out = line + "\n";
    if (write(STDOUT_FILENO, out.data(), out.size()) < 0)
        abort();
    sd_notifyf(0, "X_RECORD=%s", line.c_str());
}

bool has_option(const recorder *r, const char *option)
{
    return ("," + r->options + ",").find(std::string(",") + option + ",") != std::string::npos;
}

std::string options_for(const std::string &file_name)
{
    const char *config = g_getenv("RECORDER");
    if (config == nullptr)
        return "";
    std::string result;
    gchar **entries = g_strsplit(config, ";", -1);
    for (gchar **e = entries; *e != nullptr; e++) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr && file_name == std::string(*e, size_t(eq - *e)))
            result = eq + 1;
    }
    g_strfreev(entries);
    return result;
}

// The file this copy of the module was loaded from. Asked with the address of
// a symbol of its own: &create_plugin would give the first module loaded,
// since global binding resolves that exported name to it.
std::string module_file_name()
{
    Dl_info info;
    if (dladdr(&blocks_filled, &info) == 0 || info.dli_fname == nullptr)
        abort();
    gchar *base = g_path_get_basename(info.dli_fname);
    std::string name = base;
    g_free(base);
    return name;
}

gboolean on_signal(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, has_option(r, "wait-usr1") ? "usr1" : "usr2");
    r->ready = true;
    return G_SOURCE_CONTINUE;
}

void rec_init(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "init");
    if (has_option(r, "kill-in-init")) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: last words before SIGKILL", r->name.c_str());
        raise(SIGKILL);
    }
    if (has_option(r, "wait-usr1"))
        r->signal_source = g_unix_signal_add(SIGUSR1, on_signal, r);
    else if (has_option(r, "wait-usr2"))
        r->signal_source = g_unix_signal_add(SIGUSR2, on_signal, r);
    else if (!has_option(r, "never"))
        r->ready = true;
}

void rec_start(gpointer user_data)
{
    record(static_cast<recorder *>(user_data), "start");
}

void rec_start_swapped(gpointer user_data)
{
    record(static_cast<recorder *>(user_data), "start (swapped)");
}

gboolean rec_is_ready(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, r->ready ? "is_ready 1" : "is_ready 0");
    return r->ready;
}

void rec_reload(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "reload");
    if (has_option(r, "slow-reload")) {
        g_usleep(G_USEC_PER_SEC);
        record(r, "reload done");
    }
}

void rec_stop(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "stop");
    if (has_option(r, "slow-stop"))
        g_usleep(3UL * G_USEC_PER_SEC);
}

void rec_cleanup(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    record(r, "cleanup");
    if (r->signal_source != 0)
        g_source_remove(r->signal_source);
    delete r;
}

// A second state object that init swaps in, to show that the daemon reads
// the block afresh at every call.
void rec_init_swapping(gpointer user_data)
{
    auto *r = static_cast<recorder *>(user_data);
    rec_init(r);
    auto *swapped = new recorder(*r);
    swapped->name = r->name + " (swapped)";
    r->iface->start = rec_start_swapped;
    r->iface->user_data = swapped;
    delete r;
}

struct unload_marker {
    ~unload_marker()
    {
        if (blocks_filled > 0) {
            recorder r{module_file_name(), "", nullptr, false, 0};
            record(&r, "unloaded");
        }
    }
} marker;

} // namespace

void create_plugin(plugin_iface *iface)
{
    auto *r = new recorder{module_file_name(), "", iface, false, 0};
    r->options = options_for(r->name);
    // Not std::to_string: it brings a GNU-unique symbol that would tie the
    // copies of this module together.
    if (++blocks_filled > 1) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "#%d", blocks_filled);
        r->name += suffix;
    }
    record(r, "create");
    if (has_option(r, "log-levels")) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: warning", r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s: info", r->name.c_str());
        g_log(nullptr, static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT), "%s: level 256",
              r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s: message", r->name.c_str());
        g_log(nullptr, G_LOG_LEVEL_CRITICAL, "%s: critical", r->name.c_str());
    }

    iface->init = has_option(r, "swap-in-init") ? rec_init_swapping : rec_init;
    iface->start = rec_start;
    iface->is_ready = rec_is_ready;
    iface->reload = has_option(r, "no-reload") ? nullptr : rec_reload;
    iface->stop = rec_stop;
    iface->cleanup = rec_cleanup;
    iface->user_data = r;
}
