// SPDX-License-Identifier: MIT
#include "running.h"

#include "report.h"
#include "running_view.h"

#include <glib.h>
#include <json-glib/json-glib.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What read_view gathers from the file and show_running prints. A pid of 0 means no usable pid
// line was found; the strings and lists may stay empty without the view being refused.
struct view {
    long pid = 0;
    std::string version, status;
    std::vector<std::string> plugins;
    std::vector<std::pair<std::string, std::string>> refused; // path and reason
};

// The view's lines; FALSE with *why set when there is none to read.
bool read_view(const gchar *path, view *v, std::string *why)
{
    g_autofree gchar *text = nullptr;
    g_autoptr(GError) error = nullptr;
    // Only a missing file gets wording of its own; other failures, such as a denied read, pass on
    // GLib's message. Either way *why is filled, which show_running relies on.
    if (!g_file_get_contents(path, &text, nullptr, &error)) {
        *why = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)
                   ? std::string(path) + " is not there (the daemon keeps it while it runs, "
                                         "where its runtime directory is)"
                   : std::string(error->message);
        return false;
    }
    // A final newline yields an empty last string, which matches no prefix below and is skipped
    // like any unknown line. Plug-ins are appended, so they keep the file's order, while a
    // repeated pid, version or status line replaces the earlier one.
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **line = lines; *line != nullptr; line++) {
        if (g_str_has_prefix(*line, "pid "))
            v->pid = strtol(*line + 4, nullptr, 10);
        else if (g_str_has_prefix(*line, "version "))
            v->version = *line + 8;
        else if (g_str_has_prefix(*line, "status "))
            v->status = *line + 7;
        else if (g_str_has_prefix(*line, "plugin "))
            v->plugins.emplace_back(*line + 7);
        else if (const gchar *tab = strchr(*line, '\t');
                 tab != nullptr && g_str_has_prefix(*line, "refused "))
            v->refused.emplace_back(std::string(*line + 8, static_cast<size_t>(tab - *line - 8)),
                                    tab + 1);
    }
    // strtol gives 0 for text without digits, so this catches a malformed pid as well as a missing
    // one. It also keeps 0 and negative numbers from alive(), where kill() would take them for
    // process groups.
    if (v->pid <= 0) {
        *why = std::string(path) + ": no pid in it";
        return false;
    }
    return true;
}

// Whether process pid is there; one this user may not signal is.
bool alive(long pid)
{
    // Signal 0 sends nothing and only checks that the process could be signalled. errno is read
    // only after kill() has failed; EPERM means the process exists but belongs to someone else,
    // while ESRCH makes this false.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The members are always present: a missing version or status comes out as an empty string, and
// empty lists as empty arrays.
void print_json(const view &v)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "pid");
    json_builder_add_int_value(b, v.pid);
    json_builder_set_member_name(b, "version");
    json_builder_add_string_value(b, v.version.c_str());
    json_builder_set_member_name(b, "status");
    json_builder_add_string_value(b, v.status.c_str());
    json_builder_set_member_name(b, "plugins");
    json_builder_begin_array(b);
    for (const auto &p : v.plugins)
        json_builder_add_string_value(b, p.c_str());
    json_builder_end_array(b);
    json_builder_set_member_name(b, "refused");
    json_builder_begin_array(b);
    for (const auto &r : v.refused) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "path");
        json_builder_add_string_value(b, r.first.c_str());
        json_builder_set_member_name(b, "reason");
        json_builder_add_string_value(b, r.second.c_str());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    print_built_json(b);
}

} // namespace

int show_running(const char *runtime_dir, bool json)
{
    g_autofree gchar *path = durudur::running_view_path(runtime_dir);
    view v;
    std::string why;
    // Asked once: a process that ends between two questions would leave
    // the refusal without its reason.
    bool running = read_view(path, &v, &why) && alive(v.pid);
    // An empty why means read_view succeeded, so it was alive() that said no.
    if (!running && why.empty())
        why = std::string(path) + " was left by pid " + std::to_string(v.pid) + ", which has ended";
    // The refusal goes to stderr in JSON mode too, leaving stdout empty.
    if (!running) {
        fprintf(stderr, "durudur-inspect: no running durudur: %s\n", why.c_str());
        return 1;
    }
    if (json) {
        print_json(v);
        return 0;
    }
    printf("durudur %s, pid %ld: %s\n", v.version.c_str(), v.pid, v.status.c_str());
    for (const auto &p : v.plugins)
        printf("%s\n", p.c_str());
    for (const auto &r : v.refused)
        printf("refused: %s: %s\n", r.first.c_str(), r.second.c_str());
    return 0;
}
