/* SPDX-License-Identifier: MIT */
/*
 * The daemon's notification sender, for the benchmark's C programs: the
 * same code the daemon runs, so that the comparison measures nothing else.
 * The first call reads NOTIFY_SOCKET and opens the socket.
 */
#ifndef DURUDUR_BENCH_NOTIFY_H
#define DURUDUR_BENCH_NOTIFY_H

#ifdef __cplusplus
extern "C" {
#endif

void bench_notify(const char *message);

#ifdef __cplusplus
}
#endif

#endif
