/* SPDX-License-Identifier: MIT */
/*
 * Minimal stand-in for the platform logging library: routes GLib log
 * messages to standard output, one line per message.
 */
#ifndef QVLOG_H
#define QVLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Install a GLib log handler that writes each message to standard output. */
void qv_log_stdout(void);

/* Has hook called with each message that has no log domain, once its lines
 * are written: a program that runs others' code, where such a line would
 * pass for its own, can tell them apart. NULL for none. */
void qv_log_on_no_domain(void (*hook)(const char *message));

#ifdef __cplusplus
}
#endif

#endif /* QVLOG_H */
