#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/run-example as a user who is not root and has no sudo, with a login
# environment (no sbin directories in PATH): it must run
# the example through a user namespace of its own, stop on SIGINT with every
# plug-in stopped and cleaned up, and leave no mount or directory behind.
# Runs on a copy of the source tree that the user owns. Exit 77 (skipped)
# where unprivileged user namespaces are not allowed.
#   run_example_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
user=nobody
# run-example installs what building needs when it is missing; a test must
# not, so it runs only where that is all there.
for package in build-essential cmake pkg-config libglib2.0-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    { echo "skipped: $package is not installed"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to run it as $user (runuser)"; exit 77; }
if ! why=$(runuser -u "$user" -- unshare --map-root-user --mount true 2>&1); then
  # In a chroot the kernel makes none for anyone, root included.
  if unshare --user true 2>/dev/null; then
    echo "skipped: this kernel lets root but not $user make a user namespace: $why"
  else
    echo "skipped: here the kernel makes no user namespace, not even for root (a chroot, or a" \
      "container that forbids them): $why"
  fi
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-run-example-XXXXXX")
runner=""
trap '[ -n "$runner" ] && kill "$runner" 2>/dev/null; rm -rf "$work"' EXIT
chmod 0755 "$work"
tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work" -xf -
chown -R "$user" "$work"

out=$work/out
# With the environment a login gives an ordinary user: /etc/profile's PATH,
# which has no sbin directories.
runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games \
  HOME=/nonexistent LANG=C.UTF-8 sh "$work/scripts/run-example" >"$out" 2>&1 &
runner=$!

# Waits (up to 300 s: the first build) until the output has a line matching $1.
wait_for() {
  for _ in $(seq 3000); do
    grep -q "$1" "$out" && return 0
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
  done
  echo "no line matching '$1':"; cat "$out"; exit 1
}
wait_for '^hello: start$'
pid=$(sed -n 's/^durudur runs as PID \([0-9]*\) .*/\1/p' "$out")
[ -n "$pid" ] || { echo "no PID line"; cat "$out"; exit 1; }
# The daemon runs as the user, not as root.
[ "$(stat -c %u /proc/"$pid")" = "$(id -u "$user")" ] || { echo "the daemon is not $user's"; exit 1; }
kill -INT "$pid"
wait "$runner" || { echo "run-example failed:"; cat "$out"; exit 1; }
runner=""
for line in 'hello: stop' 'hello: cleanup' 'Received sigterm, exiting..'; do
  grep -qx "$line" "$out" || { echo "missing '$line':"; cat "$out"; exit 1; }
done
# The tmpfs went with the namespace: its mount point is an empty directory.
[ -z "$(ls -A "$work/build-example/run-example")" ] || { echo "run-example left files behind"; exit 1; }
! grep -q "$work" /proc/mounts || { echo "a mount is left"; exit 1; }
cat "$out"
echo "run-example ran as $user and stopped cleanly"
