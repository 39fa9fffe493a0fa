#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages as an administrator meets them: a Debian 12 root
# booted with systemd as PID 1 (systemd-nspawn --boot), the packages built
# from this tree (scripts/package) installed there with apt, plug-ins built
# there against durudur-dev with pkg-config, as the guide says. Checks:
#   the service runs after the install, with its state directory;
#   `systemctl reload` returns only after a 2-s reload, 20 times over;
#   a plug-in hung in start is named in the status, a reload then fails at
#   TimeoutStartSec=, and the stop ends within TimeoutStopSec= in a line
#   naming the plug-in and the callback;
#   a plug-in whose init ends the daemon: held out at the next start, which
#   runs, the journal and durudur-inspect --running saying why; then 10
#   restarts in a row, and 10 installs of a plug-in package (apt's output
#   saying what the daemon refused), leave the unit active;
#   where plug-ins may write, without and with the sandbox drop-in;
#   durudur-inspect --running; a second daemon refused; purge removes what
#   the package made.
# The root (debootstrap --variant=minbase bookworm with systemd and a C
# tool chain) is made once and kept as a tarball in $DURUDUR_BOOTED_CACHE
# (default /var/cache/durudur-booted-test); every run unpacks it afresh.
# Exit 77 (skipped) without root, systemd-nspawn or debootstrap, without
# a cgroup hierarchy (a chroot), or where systemd-nspawn cannot boot the
# root.
#   booted_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: booting a container needs root"; exit 77; }
for tool in systemd-nspawn debootstrap; do
  command -v $tool >/dev/null || { echo "skipped: no $tool (scripts/deps installs it)"; exit 77; }
done
# systemd-nspawn boots a container in a cgroup tree of its own; where none
# is mounted it cannot, and elsewhere the boot itself tells (below).
[ -f /sys/fs/cgroup/cgroup.controllers ] || [ -d /sys/fs/cgroup/systemd ] || {
  echo "skipped: no cgroup hierarchy mounted at /sys/fs/cgroup, in which systemd-nspawn" \
    "boots a container (a chroot, or a container without one)"
  exit 77
}

cache=${DURUDUR_BOOTED_CACHE:-/var/cache/durudur-booted-test}
mirror=${DURUDUR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-booted-XXXXXX")
root=$work/root
nspawn=""
cleanup() {
  if [ -n "$nspawn" ]; then
    # SIGTERM powers the container off; its PID 1 goes with the namespace.
    kill -TERM "$nspawn" 2>/dev/null || true
    timeout 60 sh -c "while kill -0 $nspawn 2>/dev/null; do sleep 0.2; done" ||
      kill -KILL "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a Debian 12 root with systemd"
if [ ! -f "$cache/bookworm-booted.tar" ]; then
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,procps,libglib2.0-0,libjson-glib-1.0-0,gcc,libc6-dev,pkg-config,libglib2.0-dev \
    bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  mkdir -p "$cache"
  tar -C "$work/base" -cf "$cache/bookworm-booted.tar.part" .
  mv "$cache/bookworm-booted.tar.part" "$cache/bookworm-booted.tar"
  rm -rf "$work/base"
fi
mkdir "$root"
tar -C "$root" -xf "$cache/bookworm-booted.tar"
"$src/scripts/package" --no-deps "$work/debs" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log"; exit 1; }
mkdir "$root/test"
cp "$work"/debs/durudur_*.deb "$work"/debs/durudur-dev_*.deb "$src/tests/plugins/booted.c" "$root/test/"

# --keep-unit and --register=no: the machine's own service manager, if
# any, is neither asked nor changed.
systemd-nspawn --boot --keep-unit --register=no --quiet -D "$root" >"$work/boot.log" 2>&1 </dev/null &
nspawn=$!
container=""
for _ in $(seq 300); do
  container=$(pgrep -P "$nspawn" || true)
  [ -n "$container" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
inside() {
  nsenter -t "$container" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Until its manager answers, and then until its start-up has ended.
state=""
for _ in $(seq 300); do
  [ -n "$container" ] && kill -0 "$nspawn" 2>/dev/null || break
  state=$(inside timeout 120 systemctl is-system-running --wait 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.2
done
case "$state" in
  running | degraded) ;;
  *)
    echo "skipped: systemd-nspawn could not boot the root here (state '$state'):"
    tail -5 "$work/boot.log"
    exit 77
    ;;
esac
echo "booted, $state, systemd $(inside systemctl --version | head -1 | cut -d' ' -f2)"

# Everything else runs in the booted root.
cat >"$root/test/checks.sh" <<'CHECKS'
set -eu
cd /test
fail() { echo "FAIL: $*"; journalctl -u durudur --no-pager -n 30; exit 1; }
prop() { systemctl show -P "$1" durudur; }
# Waits (up to 60 s) until property $1 reads $2.
wait_prop() {
  for _ in $(seq 600); do [ "$(prop "$1")" = "$2" ] && return 0; sleep 0.1; done
  fail "$1 is '$(prop "$1")', not '$2'"
}
# Waits (up to 60 s) until the journal of this boot has the message $1.
wait_journal() {
  for _ in $(seq 600); do journalctl -b -o cat --no-pager | grep -qxF "$1" && return 0; sleep 0.1; done
  fail "no journal line '$1'"
}
ms() { echo $(($(date +%s%N) / 1000000)); }
plugins=/usr/lib/ombrel
use() {
  rm -f "$plugins"/*.so
  for p in "$@"; do install -m 0644 "$p.so" "$plugins/"; done
}

echo "== apt installs the packages, and the service runs"
apt-get install -y -q ./durudur_*.deb ./durudur-dev_*.deb >apt.log 2>&1 || { cat apt.log; exit 1; }
wait_prop ActiveState active
[ "$(prop StatusText)" = "Running with 0 plug-ins" ] || fail "status '$(prop StatusText)'"
[ -d /var/lib/durudur ] && [ -d /var/cache/durudur ] || fail "no state or cache directory"
for p in slow-reload hang-start fail-init writer; do
  define=$(echo "$p" | tr a-z- A-Z_)
  # shellcheck disable=SC2046 # pkg-config prints words
  gcc -Wall -Werror -fPIC -D"$define" -DNAME="\"$p\"" -o "$p.so" booted.c \
    $(pkg-config --cflags durudur) $(pkg-config --variable=plugin_ldflags durudur)
done
echo ok

echo "== systemctl reload returns only once the 2-s reload has returned"
use slow-reload
systemctl restart durudur
for round in $(seq 20); do
  t0=$(ms)
  systemctl reload durudur
  took=$(($(ms) - t0))
  [ "$took" -ge 2000 ] || fail "systemctl reload returned after $took ms, in round $round"
done
echo "ok: 20 of 20 waited"

echo "== a plug-in hung in start: named, a reload fails at TimeoutStartSec=, a stop ends in a line"
mkdir -p /etc/systemd/system/durudur.service.d
printf '[Service]\nTimeoutStartSec=5s\n' >/etc/systemd/system/durudur.service.d/test.conf
systemctl daemon-reload
use hang-start
systemctl restart durudur
wait_prop StatusText "Plugin $plugins/hang-start.so has been busy in start for 2 s"
t0=$(ms)
systemctl reload durudur 2>/dev/null && fail "the reload of a daemon hung in start succeeded"
took=$(($(ms) - t0))
[ "$took" -lt 30000 ] || fail "the reload failed only after $took ms"
[ "$(prop ActiveState)" = active ] || fail "ActiveState=$(prop ActiveState) after the failed reload"
systemctl stop durudur
wait_journal "Plugin $plugins/hang-start.so was stopped in start by SIGABRT from process 1"
[ "$(prop ActiveState)" = failed ] || fail "ActiveState=$(prop ActiveState) after the stop"
echo "ok: the reload failed after $took ms"
rm /etc/systemd/system/durudur.service.d/test.conf
systemctl daemon-reload
systemctl reset-failed durudur

echo "== a plug-in whose init ends the daemon: held out at the next start, the unit active"
use fail-init
systemctl restart durudur || true
wait_journal "Plugin $plugins/fail-init.so ended the daemon in init (exit)"
wait_prop ActiveState active
wait_prop StatusText "Running with 0 plug-ins; 1 refused"
[ "$(prop NRestarts)" = 1 ] || fail "NRestarts=$(prop NRestarts)"
journalctl -b -o cat --no-pager | grep -qF "Plugin $plugins/fail-init.so is held out: it ended the last run (Plugin $plugins/fail-init.so ended the daemon in init (exit)); replace the file to try it again, or let it back in with: rm /var/lib/durudur/held-out" ||
  fail "no line that says fail-init.so is held out"
durudur-inspect --running | grep -qF "refused: $plugins/fail-init.so: held out: " ||
  fail "durudur-inspect --running does not list fail-init.so as held out"
use
rm /var/lib/durudur/held-out
echo "ok: up again after one restart, without it"

echo "== 10 restarts in a row leave the unit active"
systemctl reset-failed durudur
for _ in $(seq 10); do systemctl restart durudur; done
wait_prop ActiveState active
echo ok

echo "== 10 installs of a plug-in package in a row: active, and apt says what was refused"
systemctl reset-failed durudur
mkdir -p badpkg/DEBIAN badpkg/usr/lib/ombrel
printf 'Package: durudur-plugin-bad\nVersion: 1\nArchitecture: all\nMaintainer: test <test@example.org>\nDescription: a plug-in package whose file is no module\n' \
  >badpkg/DEBIAN/control
echo "not a module" >badpkg/usr/lib/ombrel/bad.so
dpkg-deb --root-owner-group --build badpkg bad.deb >/dev/null
for round in $(seq 10); do
  apt-get install -y -q --reinstall ./bad.deb >install.log 2>&1 || { cat install.log; fail "install $round failed"; }
  grep -q "^durudur: refused: $plugins/bad.so: " install.log ||
    { cat install.log; fail "install $round did not say what the daemon refused"; }
done
wait_prop ActiveState active
apt-get purge -y -q durudur-plugin-bad >/dev/null 2>&1
echo "ok: $(grep "^durudur: refused: " install.log)"

echo "== where a plug-in may write, without and with the sandbox drop-in"
use writer
systemctl restart durudur
wait_journal "writer: wrote /var/lib/durudur/writer"
wait_journal "writer: wrote /etc/durudur-writer"
ln -s /usr/share/durudur/durudur-sandbox.conf /etc/systemd/system/durudur.service.d/
systemctl daemon-reload
rm /var/lib/durudur/writer /etc/durudur-writer
systemctl restart durudur
wait_journal "writer: cannot write /etc/durudur-writer: Read-only file system"
[ "$(stat -c %a /var/lib/durudur/writer)" = 600 ] || fail "the state file's mode is $(stat -c %a /var/lib/durudur/writer)"
echo ok

echo "== the author's tools, as an ordinary user: the root daemon's verdicts"
useradd -m author
as_author() { runuser -u author -- sh -c "cd /home/author && $*"; }
as_author durudur-inspect >inspect.out || { cat inspect.out; fail "durudur-inspect as the author failed"; }
[ "$(sed -n 1p inspect.out)" = "verdicts for durudur running as root (uid 0)" ] &&
  sed -n 2p inspect.out | grep -qF "only root can tell" &&
  grep -qF "$plugins/writer.so: loaded; " inspect.out ||
  { cat inspect.out; fail "durudur-inspect as the author does not give the root daemon's verdicts"; }
cp booted.c /home/author/
# shellcheck disable=SC2016 # expanded by the author's shell
as_author 'gcc -Wall -Werror -fPIC -DWRITER -DNAME=\"mine\" -o mine.so booted.c $(pkg-config --cflags durudur) $(pkg-config --variable=plugin_ldflags durudur)'
as_author durudur-inspect --run ./mine.so >trial.out || { cat trial.out; fail "the author's trial failed"; }
grep -qF "  owned by you: install it as root, e.g. install -m 0644 -o root /home/author/mine.so $plugins/" trial.out &&
  grep -q "mine: wrote /tmp/durudur-inspect-.*/state/writer" trial.out ||
  { cat trial.out; fail "the author's trial does not say how to install, or gave no state directory"; }
install -m 0644 -o author /home/author/mine.so "$plugins/"
status=0
as_author durudur-inspect >mine.out || status=$?
[ "$status" -eq 1 ] && grep -qF "$plugins/mine.so: refused: owned by uid $(id -u author), but only root may own code" mine.out ||
  { cat mine.out; fail "the author's file in $plugins was not refused (exit $status)"; }
rm "$plugins/mine.so"
echo ok

echo "== durudur-inspect --running, and a second daemon"
durudur-inspect --running >running.out
grep -q "$plugins/writer.so" running.out || { cat running.out; fail "--running does not list writer.so"; }
status=0
/usr/sbin/durudur >second.out 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -qxF "Another durudur, pid $(prop MainPID), is running with the plug-ins in $plugins: not starting a second one" second.out ||
  { cat second.out; fail "a second daemon was not refused (exit $status)"; }
grep -q "^writer: " second.out && { cat second.out; fail "the second daemon ran the writer"; }
echo ok

echo "== purge removes what the package made"
apt-get purge -y -q durudur-dev durudur >purge.log 2>&1 || { cat purge.log; exit 1; }
for gone in /var/lib/durudur /var/cache/durudur /etc/systemd/system/durudur.service.d \
  /lib/systemd/system/durudur.service /usr/sbin/durudur; do
  [ ! -e "$gone" ] && [ ! -L "$gone" ] || fail "$gone is left after purge"
done
systemctl is-active durudur >/dev/null && fail "still running after purge"
echo ok
CHECKS
inside sh /test/checks.sh
