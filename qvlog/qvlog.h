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

#ifdef __cplusplus
}
#endif

#endif /* QVLOG_H */
