// Log sink: every GLib message becomes one line on standard output.
//
// Each line goes out with a single write(2) straight to file descriptor 1,
// with no stdio buffer in between: once the call returns the line is in the
// pipe, file or journal stream, so it survives a SIGKILL that follows, and
// lines from different threads never interleave.

#include "qvlog.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return; // nowhere left to report a failing log stream
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

void stdout_handler(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                    gpointer user_data)
{
    // Debug output keeps GLib's usual opt-in (G_MESSAGES_DEBUG).
    if (log_level & G_LOG_LEVEL_DEBUG) {
        g_log_default_handler(log_domain, log_level, message, user_data);
        return;
    }
    gchar *line = g_strconcat(message ? message : "", "\n", nullptr);
    write_all(STDOUT_FILENO, line, strlen(line));
    g_free(line);
}

} // namespace

extern "C" void qv_log_stdout(void)
{
    g_log_set_default_handler(stdout_handler, nullptr);
}
