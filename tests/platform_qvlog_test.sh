#!/bin/sh
# SPDX-License-Identifier: MIT
# The daemon built against the platform's libqvlog instead of our own sink.
# A stand-in is made here, in a scratch prefix: a shared library whose
# qv_log_stdout() installs a GLib log handler that writes each message to
# standard output (all that the daemon may rely on), its header and its
# pkg-config file. The build must pick it, and the daemon's messages must
# reach standard output through it, marked with their levels by it.
#   platform_qvlog_test.sh <source dir> <scratch dir>
set -eu
src=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work/prefix/lib/pkgconfig" "$work/prefix/include" "$work/plugins"
chmod 0755 "$work" "$work/plugins"
pid=""
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; exec 3<&- 2>/dev/null; rm -rf "$work"' EXIT

cat >"$work/qvlog.c" <<'SOURCE'
#include <glib.h>
#include <stdio.h>
#include <unistd.h>

static void to_stdout(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer data)
{
    (void)domain;
    (void)data;
    char line[4096];
    int n = snprintf(line, sizeof line, "qvlog(%d): %s\n", (int)(level & ~G_LOG_FLAG_FATAL),
                     message);
    if (n > 0 && n < (int)sizeof line && write(STDOUT_FILENO, line, (size_t)n) < 0)
        return;
}

void qv_log_stdout(void)
{
    g_log_set_default_handler(to_stdout, NULL);
}
SOURCE
cat >"$work/prefix/include/qvlog.h" <<'HEADER'
#ifdef __cplusplus
extern "C" {
#endif
void qv_log_stdout(void);
#ifdef __cplusplus
}
#endif
HEADER
cat >"$work/prefix/lib/pkgconfig/libqvlog.pc" <<PC
prefix=$work/prefix
Name: libqvlog
Description: stand-in for the platform's logging library
Version: 1.0
Requires.private: glib-2.0
Libs: -L\${prefix}/lib -lqvlog
Cflags: -I\${prefix}/include
PC
# shellcheck disable=SC2046 # pkg-config's flags are words
cc -shared -fPIC -o "$work/prefix/lib/libqvlog.so" "$work/qvlog.c" $(pkg-config --cflags --libs glib-2.0)

PKG_CONFIG_PATH=$work/prefix/lib/pkgconfig cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF \
  -DDURUDUR_PLUGIN_DIR="$work/plugins" -DDURUDUR_RUNTIME_DIR="$work/run" \
  -DDURUDUR_CACHE_DIR="$work/cache" -DDURUDUR_LOCK_FILE="$work/durudur.lock" \
  -DDURUDUR_AUDIT_MODULE="$work/build/src/audit/durudur-audit.so" >"$work/configure.log"
grep -q "Using the platform's libqvlog" "$work/configure.log" ||
  { cat "$work/configure.log"; echo "the build did not pick the stand-in"; exit 1; }
cmake --build "$work/build" --target durudur -j "$(nproc)" >/dev/null
ldd "$work/build/durudur" | grep -q "$work/prefix/lib/libqvlog.so" ||
  LD_LIBRARY_PATH=$work/prefix/lib ldd "$work/build/durudur" | grep -q "$work/prefix/lib/libqvlog.so" ||
  { echo "the daemon is not linked with the stand-in"; exit 1; }

# A file that fails to load gives a warning; a SIGHUP and a SIGTERM give
# the two notices. Each is sent once the line before it has come.
printf 'not a shared object\n' >"$work/plugins/bad.so"
mkfifo "$work/out"
LD_LIBRARY_PATH=$work/prefix/lib "$work/build/durudur" >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
expect() {
  if ! IFS= read -r line <&3; then
    echo "the output ended; expected: $1"; cat "$work/err"; exit 1
  fi
  case "$line" in
    $1) ;;
    *) echo "got:      $line"; echo "expected: $1"; exit 1 ;;
  esac
}
expect "qvlog(16): Failed to load plugin $work/plugins/bad.so: *"
kill -HUP "$pid"
expect "qvlog(64): Received sighup, reloading.."
kill -TERM "$pid"
expect "qvlog(64): Received sigterm, exiting.."
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
if IFS= read -r line <&3; then echo "more output: $line"; exit 1; fi
[ ! -s "$work/err" ] || { echo "standard error:"; cat "$work/err"; exit 1; }
echo "the daemon's messages reached standard output through the stand-in libqvlog"
