#!/bin/sh
# SPDX-License-Identifier: MIT
# Install test: installs durudur into a temporary DESTDIR, builds the example
# plug-ins out of tree against that install three times (pkg-config, CMake's
# find_package, Meson's dependency()), then runs an installed daemon against
# them and checks that it loads, starts, reloads and stops them. A C++ plug-in that uses the
# standard containers, built both ways, must export create_plugin alone.
#   install_test.sh <source dir> <durudur_tests binary>
set -eu
src=$(cd "$1" && pwd)
tests_bin=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
quiet() { "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log"; exit 1; }; }

echo "== install into DESTDIR"
quiet cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
quiet cmake --build "$work/build" -j "$(nproc)"
root=$work/root
DESTDIR=$root quiet cmake --install "$work/build"
for f in usr/sbin/durudur usr/bin/durudur-inspect usr/include/durudur/plugin.h \
         usr/share/pkgconfig/durudur.pc usr/share/cmake/durudur/durudurConfig.cmake \
         usr/share/cmake/durudur/durudur-plugin.map usr/lib/systemd/system/durudur.service \
         usr/share/man/man8/durudur.8 usr/share/man/man1/durudur-inspect.1 \
         usr/share/durudur/durudur-sandbox.conf usr/libexec/durudur/durudur-reload; do
  [ -f "$root/$f" ] || { echo "missing: /$f"; exit 1; }
done
# The audit module where the installed programs name it.
for exe in usr/sbin/durudur usr/bin/durudur-inspect; do
  audit=$(readelf -d "$root/$exe" | sed -n 's/.*Audit library: \[\(.*\)\]/\1/p')
  [ -n "$audit" ] && [ -f "$root$audit" ] || { echo "/$exe names no installed audit module ('$audit')"; exit 1; }
done
grep -qx 'ExecReload=/usr/libexec/durudur/durudur-reload $MAINPID' "$root/usr/lib/systemd/system/durudur.service"
[ -d "$root/usr/lib/ombrel" ] && [ -z "$(ls -A "$root/usr/lib/ombrel")" ] ||
  { echo "/usr/lib/ombrel is not an empty directory"; exit 1; }
grep -qx 'ExecStart=/usr/sbin/durudur' "$root/usr/lib/systemd/system/durudur.service"
man -l "$root/usr/share/man/man8/durudur.8" >/dev/null

# The only symbol in a module's dynamic symbol table must be create_plugin.
exports_only_create_plugin() {
  exports=$(nm -D --defined-only "$1" | awk '{print $NF}')
  [ "$exports" = create_plugin ] || { echo "$1 exports more than create_plugin:"; echo "$exports"; exit 1; }
}

echo "== plug-ins built with pkg-config"
# durudur.pc is relocatable: PKG_CONFIG_PATH alone finds the DESTDIR copy.
export PKG_CONFIG_PATH="$root/usr/share/pkgconfig"
plugindir=$(pkg-config --variable=plugindir durudur)
[ "$plugindir" = /usr/lib/ombrel ] || { echo "plugindir is '$plugindir'"; exit 1; }
includedir=$(pkg-config --variable=includedir durudur)
[ -f "$includedir/durudur/plugin.h" ] || { echo "no header below includedir $includedir"; exit 1; }
mkdir "$work/pc"
cc -fPIC -fvisibility=hidden -Wall -Werror $(pkg-config --cflags durudur) \
   -o "$work/pc/hello.so" "$src/examples/hello.c" \
   $(pkg-config --variable=plugin_ldflags durudur) $(pkg-config --libs durudur)
c++ -fPIC -fvisibility=hidden -fvisibility-inlines-hidden -Wall -Werror $(pkg-config --cflags durudur) \
   -o "$work/pc/leaky.so" "$src/tests/plugins/leaky.cpp" \
   $(pkg-config --variable=plugin_ldflags durudur) $(pkg-config --libs durudur)
exports_only_create_plugin "$work/pc/hello.so"
exports_only_create_plugin "$work/pc/leaky.so"

echo "== a plug-in built with Meson"
# The guide's recipe, as it stands there.
mkdir "$work/meson-src"
cp "$src/examples/hello.c" "$work/meson-src/my-plugin.c"
cat >"$work/meson-src/meson.build" <<'EOF'
project('my-plugin', 'c')
dur = dependency('durudur')
shared_module('my-plugin', 'my-plugin.c',
  name_prefix: '',
  dependencies: dur,
  gnu_symbol_visibility: 'hidden',
  link_args: dur.get_variable(pkgconfig: 'plugin_ldflags').split(),
  install: true,
  install_dir: dur.get_variable(pkgconfig: 'plugindir'))
EOF
quiet meson setup "$work/meson" "$work/meson-src"
quiet meson compile -C "$work/meson"
exports_only_create_plugin "$work/meson/my-plugin.so"
DESTDIR=$work/meson-root quiet meson install -C "$work/meson"
[ -f "$work/meson-root/usr/lib/ombrel/my-plugin.so" ] ||
  { echo "meson install did not put the plug-in into /usr/lib/ombrel"; exit 1; }
unset PKG_CONFIG_PATH

echo "== plug-ins built with find_package"
quiet cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$root/usr"
quiet cmake --build "$work/examples"
grep -rq -- "$root/usr/include" "$work/examples/CMakeFiles" ||
  { echo "the examples were not built against the installed header"; exit 1; }
mkdir "$work/leaky-src"
cp "$src/tests/plugins/leaky.cpp" "$work/leaky-src/"
cat >"$work/leaky-src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(leaky CXX)
find_package(durudur REQUIRED)
durudur_add_plugin(leaky leaky.cpp)
EOF
# Installed below a scratch prefix: nothing outside it.
quiet cmake --install "$work/examples" --prefix "$work/local"
[ -f "$work/local/lib/ombrel/hello.so" ] && [ -f "$work/local/lib/ombrel/uptime.so" ] ||
  { echo "durudur_install_plugin did not install below the prefix"; exit 1; }
quiet cmake -S "$work/leaky-src" -B "$work/leaky" -DCMAKE_PREFIX_PATH="$root/usr"
quiet cmake --build "$work/leaky"
for module in "$work/leaky/leaky.so" "$work/examples/hello.so" "$work/examples/uptime.so"; do
  exports_only_create_plugin "$module"
done

echo "== installed test build of the daemon"
# The same install, with the compiled-in plug-in directory inside the
# scratch tree instead of /usr/lib/ombrel, and its runtime and cache
# directories and its lock there too (not made: this machine's are not
# touched).
testroot=$work/testroot
quiet cmake -S "$src" -B "$work/testbuild" -DCMAKE_INSTALL_PREFIX="$testroot" \
  -DDURUDUR_PLUGIN_DIR="$testroot/lib/ombrel" -DDURUDUR_RUNTIME_DIR="$testroot/run/durudur" \
  -DDURUDUR_CACHE_DIR="$testroot/var/cache/durudur" -DDURUDUR_LOCK_FILE="$work/durudur.lock" \
  -DBUILD_TESTING=OFF
quiet cmake --build "$work/testbuild" -j "$(nproc)" --target durudur durudur-inspect durudur-reload
quiet cmake --install "$work/testbuild"
cp "$work/pc/hello.so" "$testroot/lib/ombrel/hello-pkgconfig.so"
cp "$work/examples/hello.so" "$testroot/lib/ombrel/hello-cmake.so"
cp "$work/examples/uptime.so" "$testroot/lib/ombrel/uptime.so"
cp "$work/meson/my-plugin.so" "$testroot/lib/ombrel/hello-meson.so"

DURUDUR_INSTALLED_EXE="$testroot/sbin/durudur" DURUDUR_INSTALLED_PLUGIN_DIR="$testroot/lib/ombrel" \
  "$tests_bin" --gtest_filter='Installed.*' --gtest_brief=1
