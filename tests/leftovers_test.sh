#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/leftovers, as scripts/test uses it, on two scratch directories in
# place of /tmp and /var/tmp: while another process creates and removes
# entries there (its own, and as root another user's), what the run itself
# left is listed, and only that.
#   leftovers_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/durudur-leftovers-XXXXXX")
other=""
trap '[ -n "$other" ] && kill "$other" 2>/dev/null; rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir "$scratch/tmp" "$scratch/var-tmp" "$scratch/state"
chmod 1777 "$scratch/tmp" "$scratch/var-tmp"
export DURUDUR_TMP_DIRS="$scratch/tmp $scratch/var-tmp"
unset DURUDUR_TEST_PRIVATE_TMP
touch "$scratch/tmp/there-before" "$scratch/var-tmp/removed-meanwhile"
"$src/scripts/leftovers" mark "$scratch/state"

# Another program at work in the same directories. It runs while the flag
# file is there, so that it ends between two rounds, never with a touch of
# its own still to come after the clean-up.
as_other=""
[ "$(id -u)" -eq 0 ] && as_other="runuser -u nobody --"
touch "$scratch/busy-while"
$as_other sh -c 'while [ -e "$2" ]; do touch "$1/busy.$$"; rm -f "$1/busy.$$"; done' \
  sh "$scratch/tmp" "$scratch/busy-while" &
other=$!
[ -n "$as_other" ] && $as_other touch "$scratch/tmp/someone-elses"
rm "$scratch/var-tmp/removed-meanwhile"
# What the run leaves.
touch "$scratch/var-tmp/left-by-the-run"

# The other program stops at the end of its round, having cleaned up.
rm "$scratch/busy-while"
wait "$other"
other=""
left=$("$src/scripts/leftovers" list "$scratch/state")
[ "$left" = "$scratch/var-tmp/left-by-the-run" ] ||
  { echo "listed instead of the one entry left:"; echo "$left"; exit 1; }
rm "$scratch/var-tmp/left-by-the-run"
left=$("$src/scripts/leftovers" list "$scratch/state")
[ -z "$left" ] || { echo "listed though nothing was left:"; echo "$left"; exit 1; }
echo "leftovers: the run's one entry named, nothing else"
