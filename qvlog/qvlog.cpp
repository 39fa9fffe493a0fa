// SPDX-License-Identifier: MIT
// Log sink: every GLib message becomes one line on standard output.
//
// Each message goes out straight to file descriptor 1, with no stdio buffer
// in between: once the call returns it is in the pipe, file or journal
// stream, so it survives a SIGKILL that follows. Plug-ins may log from
// threads of their own, and a write(2) to a pipe is whole only up to the
// pipe buffer, so one lock keeps each message's writes together: no line is
// torn or mixed with another, whatever its length.
//
// When standard output is a stream to the journal, each line starts with its
// syslog priority ("<4>" and so on), which the journal strips and stores as
// the entry's priority; a message of several lines gives each line one.
// Anywhere else a message is written as it is, and a newline; in either
// case invalid UTF-8 and control bytes (but the tab) are written as "\xNN",
// as names are (printable.h), so that the journal stores text. A
// message with a log domain (a plug-in's G_LOG_DOMAIN) starts with
// "<domain>: ", every line of it, the domain shown as file names are
// (printable.h), and an empty one as "\"\": "; the daemon's own have none. Structured
// messages take the same way, and debug messages appear only as
// G_MESSAGES_DEBUG asks.

#include "printable.h"
#include "qvlog.h"
#include "qvlog_format.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

// Messages being written right now: a crash report that comes meanwhile
// starts a line of its own.
extern "C" {
volatile int qvlog_writing;
}

namespace {

bool to_journal; // decided once, when the handler is installed
GMutex write_lock;
void (*no_domain_hook)(const char *message);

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

// One message, as lines on standard output: "<domain>: " before every line
// when it has a domain (a plug-in's G_LOG_DOMAIN), so that no line of a
// plug-in's passes for one of the daemon's, and the journal priority before
// that when standard output is the journal.
void write_message(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message)
{
    // Debug output keeps GLib's usual opt-in (G_MESSAGES_DEBUG).
    if ((log_level & G_LOG_LEVEL_DEBUG) != 0 &&
        g_log_writer_default_would_drop(log_level, log_domain))
        return;
    GString *text = g_string_new(nullptr);
    const char *prefix = to_journal ? qvlog::priority_prefix(log_level) : "";
    const char *line = message != nullptr ? message : "";
    // A domain can neither end the line nor pass for none, which would make
    // a plug-in's line look like the daemon's own.
    gchar *domain = log_domain == nullptr ? nullptr
                    : *log_domain == '\0' ? g_strdup("\"\"")
                                          : durudur::printable(log_domain);
    for (;;) {
        const char *newline = strchr(line, '\n');
        g_string_append(text, prefix);
        if (domain != nullptr) {
            g_string_append(text, domain);
            g_string_append(text, ": ");
        }
        durudur::append_log_text(
            text, line, newline != nullptr ? static_cast<gsize>(newline - line) : strlen(line));
        g_string_append_c(text, '\n');
        if (newline == nullptr)
            break;
        line = newline + 1;
    }
    g_mutex_lock(&write_lock);
    __atomic_add_fetch(&qvlog_writing, 1, __ATOMIC_SEQ_CST);
    write_all(STDOUT_FILENO, text->str, text->len);
    __atomic_sub_fetch(&qvlog_writing, 1, __ATOMIC_SEQ_CST);
    g_mutex_unlock(&write_lock);
    g_string_free(text, TRUE);
    g_free(domain);
    if (log_domain == nullptr && no_domain_hook != nullptr)
        no_domain_hook(message != nullptr ? message : "");
}

// g_log() and the g_message() family without structured logging.
void stdout_handler(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                    gpointer)
{
    write_message(log_domain, log_level, message);
}

// g_log_structured() and G_LOG_USE_STRUCTURED builds: the same line, from
// the MESSAGE and GLIB_DOMAIN fields.
GLogWriterOutput stdout_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields,
                               gpointer)
{
    gchar *message = nullptr, *log_domain = nullptr;
    for (gsize i = 0; i < n_fields; i++) {
        const GLogField &f = fields[i];
        // A length of -1 marks a NUL-terminated string; any other length is
        // that many bytes of text, as GLib's own writer reads them.
        gchar **slot = strcmp(f.key, "MESSAGE") == 0       ? &message
                       : strcmp(f.key, "GLIB_DOMAIN") == 0 ? &log_domain
                                                           : nullptr;
        if (slot == nullptr || f.value == nullptr)
            continue;
        g_free(*slot);
        *slot = f.length < 0
                    ? g_strdup(static_cast<const gchar *>(f.value))
                    : g_strndup(static_cast<const gchar *>(f.value), static_cast<gsize>(f.length));
    }
    write_message(log_domain, log_level, message);
    g_free(log_domain);
    g_free(message);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

const char *qvlog::priority_prefix(GLogLevelFlags log_level)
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

extern "C" void qv_log_on_no_domain(void (*hook)(const char *message))
{
    no_domain_hook = hook;
}

extern "C" void qv_log_stdout(void)
{
    to_journal = g_log_writer_is_journald(STDOUT_FILENO);
    g_log_set_default_handler(stdout_handler, nullptr);
    g_log_set_writer_func(stdout_writer, nullptr, nullptr);
}
