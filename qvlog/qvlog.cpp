// Log sink: every GLib message becomes one line on standard output.
//
// Each line goes out with a single write(2) straight to file descriptor 1,
// with no stdio buffer in between: once the call returns the line is in the
// pipe, file or journal stream, so it survives a SIGKILL that follows, and
// lines from different threads never interleave.
//
// When standard output is a stream to the journal, each line starts with its
// syslog priority ("<4>" and so on), which the journal strips and stores as
// the entry's priority. Anywhere else a line is exactly the message.

#include "qvlog.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

bool to_journal; // decided once, when the handler is installed

// The priorities GLib itself gives these levels in the journal; the
// user-defined levels (the daemon's fatal start-up failure) are errors.
const char *priority_prefix(GLogLevelFlags log_level)
{
    if (log_level & G_LOG_LEVEL_ERROR)
        return "<3>";
    if (log_level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        return "<4>";
    if (log_level & G_LOG_LEVEL_MESSAGE)
        return "<5>";
    if (log_level & G_LOG_LEVEL_INFO)
        return "<6>";
    if (log_level & G_LOG_LEVEL_DEBUG)
        return "<7>";
    return "<3>";
}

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
    gchar *line = g_strconcat(to_journal ? priority_prefix(log_level) : "", message ? message : "",
                              "\n", nullptr);
    write_all(STDOUT_FILENO, line, strlen(line));
    g_free(line);
}

} // namespace

extern "C" void qv_log_stdout(void)
{
    to_journal = g_log_writer_is_journald(STDOUT_FILENO);
    g_log_set_default_handler(stdout_handler, nullptr);
}
