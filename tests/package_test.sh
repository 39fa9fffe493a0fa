#!/bin/sh
# Builds the .deb with scripts/package and checks that it holds exactly what
# a DESTDIR install of the same build puts in place, and that it declares
# its runtime dependencies and maintainer scripts.
#   package_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$src/scripts/package" "$work/build" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
deb=$(ls "$work"/build/durudur_*.deb)
DESTDIR="$work/root" cmake --install "$work/build" --prefix /usr >/dev/null

(cd "$work/root" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$work/installed"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||; s|/$||' | grep -v '^$' | sort >"$work/packaged"
diff -u "$work/installed" "$work/packaged"
echo "$(wc -l <"$work/packaged") entries match the install"

depends=$(dpkg-deb -f "$deb" Depends)
for needed in libglib2.0-0 procps; do
  case "$depends" in *"$needed"*) ;; *) echo "Depends lacks $needed: $depends"; exit 1 ;; esac
done
# The daemon speaks the notification protocol itself.
case "$depends" in *libsystemd*) echo "Depends names libsystemd: $depends"; exit 1 ;; esac
dpkg-deb -I "$deb" postinst prerm postrm >/dev/null
