#!/bin/sh
# SPDX-License-Identifier: MIT
# The shipped unit under a real service manager: Debian's systemd, as
# `systemd --user` with a journald of its own, in private PID, mount and
# cgroup namespaces, with its own unit directory. Nothing of the machine's
# manager or journal is touched. Checks with the installed unit file and real
# plug-ins (recorder copies in the test build's plug-in directory):
#   activating with STATUS= naming the plug-in waited for, active after
#   READY=1, `systemctl reload` reaching every plug-in, journal priorities, a
#   clean stop (inactive, Result=success, status 0); `systemctl reload`
#   returning only after every plug-in's reload, 20 times over a held one;
#   the state, cache and runtime directories; a hung stop named by its
#   SIGABRT; restarts that end after a plug-in kills the daemon in init; a
#   watchdog abort of a
#   plug-in blocking in its own source (WatchdogSec= lowered in a drop-in)
#   named in the journal, and the restart; a TimeoutStartSec= stop naming the
#   never-ready plug-in; a crash in a plug-in thread named in the journal.
# Exit 77 (skipped) without root or systemd.
#   systemd_test.sh <source dir> <build dir>
set -eu
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: a service manager of its own needs root"; exit 77; }
[ -x /lib/systemd/systemd ] && [ -x /lib/systemd/systemd-journald ] ||
  { echo "skipped: systemd is not installed"; exit 77; }
command -v unshare >/dev/null || { echo "skipped: no unshare"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-systemd-XXXXXX")
chmod 0755 "$work"
cgroups=""
cleanup() {
  # The manager made cgroups of its own below ours: the deepest go first.
  for cg in $cgroups; do find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The unit as `cmake --install` puts it, below a scratch root: the install
# also makes the absolute plug-in directory.
DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
unit=$work/root/usr/lib/systemd/system/durudur.service
[ -f "$unit" ] || { echo "no unit installed at $unit"; exit 1; }

# The plug-ins: the test build reads this directory. Its runtime directory
# is where durudur-reload meets the daemon.
plugins=$build/tests/plugin-root/plugin-dir
mkdir -p "$plugins" "$build/tests/plugin-root/run"
chmod 0755 "$build/tests/plugin-root" "$plugins"
rm -rf "${plugins:?}"/*
for p in p1 p2; do install -m 0644 "$build/tests/recorder.so" "$plugins/$p.so"; done
echo "not a shared object" >"$plugins/text.so"
chmod 0644 "$plugins/text.so"

# A cgroup of its own in every hierarchy the manager uses, to become the
# root of the cgroup namespace.
if [ -d /sys/fs/cgroup/unified ]; then
  hierarchies="/sys/fs/cgroup/unified /sys/fs/cgroup/systemd"
elif [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  hierarchies="/sys/fs/cgroup"
else
  echo "skipped: no cgroup hierarchy mounted at /sys/fs/cgroup for a service manager (a chroot" \
    "or a container without one)"
  exit 77
fi
for h in $hierarchies; do
  [ -d "$h" ] || { echo "skipped: no $h"; exit 77; }
  mkdir "$h/durudur-test-$$"
  cgroups="$h/durudur-test-$$ $cgroups"
done

cat >"$work/inside.sh" <<'INSIDE'
set -eu
work=$1 unit=$2 plugins=$3 daemon=$4 hierarchies=$5 reload=$6
fail() { echo "FAIL: $*"; dump; exit 1; }
dump() {
  echo "--- journal:"; journalctl -D /run/log/journal -o short-monotonic --no-pager 2>&1 | tail -40
}

# /run of its own, as a machine booted with systemd has it.
mount -t tmpfs -o mode=0755 run /run
mkdir -p /run/systemd/system /run/systemd/journal /run/log/journal /run/user/0
# The cgroup file systems as this cgroup namespace sees them.
if [ "$hierarchies" = /sys/fs/cgroup ]; then
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
else
  mount -t tmpfs -o mode=0755 cgroup /sys/fs/cgroup
  mkdir /sys/fs/cgroup/unified /sys/fs/cgroup/systemd
  mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
  mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd
fi

/lib/systemd/systemd-journald >"$work/journald.log" 2>&1 &
for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
[ -S /run/systemd/journal/stdout ] || fail "journald did not start"

export XDG_RUNTIME_DIR=/run/user/0 HOME=$work/home
units=$HOME/.config/systemd/user
mkdir -p "$units/durudur.service.d"
cp "$unit" "$units/durudur.service"
# The test build, whose plug-in directory the test filled; no core files.
cat >"$units/durudur.service.d/test.conf" <<EOF
[Service]
ExecStart=
ExecStart=$daemon
ExecReload=
ExecReload=$reload \$MAINPID
LimitCORE=0
EOF
/lib/systemd/systemd --user >"$work/manager.log" 2>&1 &
manager=$!
for _ in $(seq 100); do [ -S /run/user/0/systemd/private ] && break; sleep 0.1; done
[ -S /run/user/0/systemd/private ] || { cat "$work/manager.log"; fail "systemd --user did not start"; }

sc() { systemctl --user "$@"; }
prop() { sc show -P "$1" durudur.service; }
# Waits (up to 20 s) until property $1 reads $2.
wait_prop() {
  for _ in $(seq 200); do [ "$(prop "$1")" = "$2" ] && return 0; sleep 0.1; done
  fail "$1 is '$(prop "$1")', not '$2'"
}
# The journal's entries as "PRIORITY MESSAGE" lines; of one process when
# its pid is given.
entries() {
  journalctl -D /run/log/journal -o json --no-pager ${1:+_PID=$1} 2>/dev/null | python3 -c '
import json, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
for line in sys.stdin:
    e = json.loads(line)
    m = e.get("MESSAGE")
    if isinstance(m, list):
        m = bytes(m).decode("utf-8", "replace")
    print(e.get("PRIORITY", "?"), m)'
}
# Waits (up to 20 s) until the journal has an entry "$1" (priority, message).
wait_entry() {
  for _ in $(seq 200); do entries | grep -qxF "$1" && return 0; sleep 0.1; done
  fail "no journal entry '$1'"
}
# Waits (up to 20 s) until the journal has the entry "$1" $2 times.
wait_entries() {
  for _ in $(seq 200); do [ "$(entries | grep -cxF "$1")" -ge "$2" ] && return 0; sleep 0.1; done
  fail "not $2 journal entries '$1'"
}
# Each case starts afresh: no plug-in held out by the case before.
configure() {
  printf '[Service]\n%s\n' "$@" >"$units/durudur.service.d/case.conf"
  rm -f "$HOME/.config/durudur/held-out" "$HOME/.local/state/durudur/held-out" # where StateDirectory= is
  sc daemon-reload
}

echo "== start-up, status, reload, priorities, clean stop"
configure "Environment=RECORDER=p1.so=wait-usr1;"
sc start --no-block durudur.service
wait_prop StatusText "Waiting for $plugins/p1.so to become ready"
[ "$(prop ActiveState)" = activating ] || fail "not activating while waiting"
sc kill -s SIGUSR1 --kill-whom=main durudur.service
wait_prop ActiveState active
wait_prop StatusText "Running with 2 plug-ins; 1 refused"
pid=$(prop MainPID)
sc reload durudur.service
wait_entry "6 p1.so: reload"
wait_entry "6 p2.so: reload"
entries "$pid" | grep -q "^4 Failed to load plugin $plugins/text.so: " || fail "no warning for text.so"
entries "$pid" | grep -qxF "6 Received sighup, reloading.." || fail "no sighup notice at priority 6"
sc stop durudur.service
[ "$(prop ActiveState)" = inactive ] || fail "not inactive after stop"
[ "$(prop Result)" = success ] || fail "Result=$(prop Result)"
[ "$(prop ExecMainStatus)" = 0 ] || fail "exit status $(prop ExecMainStatus)"
entries "$pid" | grep -qxF "6 Received sigterm, exiting.." || fail "no sigterm notice"
echo "ok"

echo "== a call that lasts shows in the status, naming the plug-in and the callback"
mkfifo "$work/init-hold"
configure "Environment=RECORDER=p1.so=hold-init; RECORDER_HOLD=$work/init-hold"
sc start --no-block durudur.service
wait_prop StatusText "Initializing plug-ins"
wait_prop StatusText "Plugin $plugins/p1.so has been busy in init for 1 s"
wait_prop StatusText "Plugin $plugins/p1.so has been busy in init for 2 s"
printf x >"$work/init-hold"
wait_prop StatusText "Running with 2 plug-ins; 1 refused"
sc stop durudur.service
echo "ok"

echo "== systemctl reload returns only once every plug-in's reload has returned"
mkfifo "$work/reload-hold"
configure "Environment=RECORDER=p1.so=hold-reload; RECORDER_HOLD=$work/reload-hold"
sc start durudur.service
for round in $(seq 20); do
  sc reload durudur.service &
  reloading=$!
  wait_entries "6 p1.so: reload held" "$round"
  # The pass is held in p1.so's reload: the manager's reload job must still
  # be waiting for it, whatever the machine's load.
  sc list-jobs --no-legend | grep -q "durudur.service *reload" ||
    fail "the reload job ended while p1.so's reload was held (round $round)"
  [ "$(prop ActiveState)" = reloading ] || fail "ActiveState=$(prop ActiveState) in round $round"
  echo x >"$work/reload-hold"
  wait "$reloading" || fail "systemctl reload failed in round $round"
  # Returned: every plug-in's reload of this round has run.
  [ "$(entries | grep -cxF "6 p2.so: reload")" -ge "$round" ] ||
    fail "systemctl reload returned before p2.so's reload (round $round)"
done
pid=$(prop MainPID)
sc stop durudur.service
echo "ok"

echo "== a reload that outlasts TimeoutStartSec= fails then, and the daemon runs on"
configure "Environment=RECORDER=p1.so=hold-reload; RECORDER_HOLD=$work/reload-hold" \
  "TimeoutStartSec=2s"
sc start durudur.service
held=$(entries | grep -cxF "6 p1.so: reload held")
sc reload durudur.service && fail "a reload held past TimeoutStartSec= succeeded"
[ "$(entries | grep -cxF "6 p1.so: reload held")" -eq $((held + 1)) ] ||
  fail "the failed reload did not reach p1.so"
[ "$(prop ActiveState)" = active ] || fail "ActiveState=$(prop ActiveState) after the failed reload"
sc list-jobs --no-legend | grep -q "durudur.service" && fail "a job of durudur.service is left"
echo x >"$work/reload-hold"
# The held pass ends, and the next reload waits for its own pass again.
sc reload durudur.service &
reloading=$!
wait_entries "6 p1.so: reload held" $((held + 2))
echo x >"$work/reload-hold"
wait "$reloading" || fail "the reload after the failed one failed"
pid=$(prop MainPID)
# Where plug-ins keep their files: the unit's state, cache and runtime
# directories (for a user manager below $HOME and $XDG_RUNTIME_DIR).
tr '\0' '\n' </proc/"$pid"/environ >"$work/environ"
for dir in STATE_DIRECTORY CACHE_DIRECTORY RUNTIME_DIRECTORY; do
  at=$(sed -n "s/^$dir=//p" "$work/environ")
  [ -n "$at" ] && [ -d "$at" ] || fail "no $dir for the daemon ('$at')"
done
sc stop durudur.service
echo "ok"

echo "== a stop that hangs ends in a line naming the plug-in, within TimeoutStopSec="
mkfifo "$work/stop-hold"
configure "Environment=RECORDER=p1.so=hold-stop; RECORDER_HOLD=$work/stop-hold" \
  "TimeoutStopSec=2s" "Restart=no"
sc start durudur.service
sc stop durudur.service || true
wait_entry "2 Plugin $plugins/p1.so was stopped in stop by SIGABRT from process $manager"
echo "ok"

echo "== a plug-in killed in init, which names nobody: restarts end, the unit stays failed"
configure "Environment=RECORDER=p1.so=kill-in-init;" "RestartSec=100ms"
sc start durudur.service || true
wait_prop ActiveState failed
# SIGKILL names no plug-in, so none is held out: the first start and 14
# restarts fill StartLimitBurst=15; the manager counts the 15th restart it
# then refuses.
[ "$(prop NRestarts)" = 15 ] || fail "NRestarts=$(prop NRestarts)"
# (The manager says "Start request repeated too quickly" in its own log,
# which this manager keeps nowhere the test can read.)
sc reset-failed durudur.service
echo "ok"

echo "== the watchdog aborts a plug-in blocking in its own source"
mkfifo "$work/hold"
# It cannot take SIGTERM while blocked either: the stop kills it soon.
configure "Environment=RECORDER=p1.so=hold-source; RECORDER_HOLD=$work/hold" "WatchdogSec=2s" \
  "TimeoutStopSec=1s"
sc start durudur.service
pid=$(prop MainPID)
wait_entry "6 p1.so: source held"
wait_entry "2 Plugin $plugins/p1.so was stopped in its own event source by SIGABRT from process $manager"
wait_prop NRestarts 1
sc stop durudur.service
echo "ok"

echo "== TimeoutStartSec= stops a start that waits for a never-ready plug-in"
configure "Environment=RECORDER=p1.so=never;" "TimeoutStartSec=2s" "Restart=no"
sc start durudur.service && fail "the start did not time out"
wait_entry "6 Stopped while waiting for $plugins/p1.so to become ready"
[ "$(prop Result)" = timeout ] || fail "Result=$(prop Result)"
echo "ok"

echo "== a crash in a plug-in's thread is named"
configure "Environment=RECORDER=p2.so=crash-in-thread;" "Restart=no"
sc start durudur.service || true
wait_entry "2 Plugin $plugins/p2.so crashed in one of its threads: SIGSEGV"
wait_prop ActiveState failed
[ "$(prop ExecMainStatus)" = 11 ] || fail "ended by $(prop ExecMainStatus), not SIGSEGV"
echo "ok"
sc exit || true
INSIDE

# Where this process is, to come back to.
home_v2=$(sed -n 's/^0:://p' /proc/self/cgroup)
home_v1=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup)
# The manager and everything it started die with the PID namespace.
for cg in $cgroups; do echo $$ >"$cg/cgroup.procs"; done
status=0
unshare --pid --fork --mount --cgroup --propagation private --mount-proc \
  sh "$work/inside.sh" "$work" "$unit" "$plugins" "$build/tests/durudur-testbuild" "$hierarchies" \
    "$build/tools/durudur-reload-testbuild" ||
  status=$?
# Back to the cgroups it came from, so that its own can be removed.
for h in $hierarchies; do
  case "$h" in */systemd) home=$home_v1 ;; *) home=$home_v2 ;; esac
  echo $$ >"$h$home/cgroup.procs" 2>/dev/null || echo $$ >"$h/cgroup.procs" || true
done
rm -rf "${plugins:?}"/*
[ "$status" -eq 0 ] && echo "the unit works under systemd $(/lib/systemd/systemd --version | head -1 | cut -d' ' -f2)"
exit "$status"
