/* SPDX-License-Identifier: MIT */
/* Reloads that a process waits for, as the daemon and durudur-reload (the
 * unit's ExecReload=) both speak it, in plain C for both. The daemon's
 * runtime directory is where the two meet: durudur-reload makes
 * "reload-request.<its pid>" there before it sends SIGHUP, and ends once
 * that name is gone. A reload pass claims the requests there when it
 * begins (each renamed "reload-claimed.<pid>") and removes the claimed
 * ones when it ends: so each waiting process ends once a pass that began
 * after its request has returned from every plug-in. A name is a request
 * only when the pid after its prefix is digits and nothing else. */
#ifndef DURUDUR_RELOAD_PROTOCOL_H
#define DURUDUR_RELOAD_PROTOCOL_H

#define DURUDUR_RELOAD_REQUESTED "reload-request."
#define DURUDUR_RELOAD_CLAIMED "reload-claimed."

#endif
