#!/bin/sh
# SPDX-License-Identifier: MIT
# Package test: builds durudur, durudur-dev and durudur-dbgsym from a clean
# copy of the tree (scripts/package), checks them with lintian (no tag that
# is not overridden) and hardening-check, checks their file lists, then
# installs them with dpkg into a throwaway root and purges them again.
#
# The throwaway root is an overlay of this machine's root file system in a
# private mount namespace, chrooted into: the packages' dependencies are
# there and the maintainer scripts run for real, while every change lands in
# a tmpfs that vanishes with the namespace. No service manager runs there, so
# systemctl is replaced by a recorder and /run/systemd/system is made to
# exist: what deb-systemd-helper does is checked on the files it writes, and
# what deb-systemd-invoke asks of systemd in the recorder's log.
#   package_test.sh <source dir>
set -eu
src=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/durudur-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

"$src/scripts/package" --no-deps "$work/debs" >"$work/package.log" 2>&1 || { cat "$work/package.log"; exit 1; }
cd "$work/debs"
daemon=$(ls durudur_*.deb) dev=$(ls durudur-dev_*_all.deb) dbgsym=$(ls durudur-dbgsym_*.deb)

echo "== lintian"
# Overridden tags are not shown; anything shown, down to info and
# pedantic, fails the test.
TMPDIR="$work" lintian --pedantic --display-info --color never "$daemon" "$dev" "$dbgsym" >"$work/lintian" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian" | grep . && fail "lintian has tags"

echo "== hardening-check"
dpkg-deb -x "$daemon" "$work/daemon"
# Control-flow protection is not asked for: Debian 12's C start files carry
# no CET marking, so no executable of the release has it (systemctl neither).
hardening-check --quiet --nocfprotection "$work/daemon/usr/bin/durudur-inspect"
# The daemon has no call a fortified libc would check at run time (see the
# lintian override); everything else must be there.
hardening-check --quiet --nocfprotection --nofortify "$work/daemon/usr/sbin/durudur"
file "$work/daemon/usr/sbin/durudur" | grep -q ', stripped' || fail "the daemon is not stripped"
# Plug-ins are opened with global binding: a symbol the package's daemon
# exported (a copy-relocated GLib variable, say) is one they could bind to.
exported=$(nm -D --defined-only "$work/daemon/usr/sbin/durudur" |
  awk '$3 != "_IO_stdin_used" && $3 != "__bss_start" && $3 != "_edata" && $3 != "_end"')
[ -z "$exported" ] || fail "the package's daemon exports symbols: $exported"
[ "$(dpkg-deb -c "$dbgsym" | grep -c '\.debug$')" -gt 0 ] || fail "no debug information in $dbgsym"

echo "== versions"
# A build of a commit between releases carries a version that sorts after
# the commit before it (scripts/version); the package built here, this one.
version=$(dpkg-deb -f "$daemon" Version)
[ "$version" = "$("$src/scripts/version")" ] || fail "the package's version is $version, not $("$src/scripts/version")"
if git -C "$src" rev-parse -q --verify HEAD~1 >/dev/null 2>&1; then
  before=$("$src/scripts/version" HEAD~1)
  dpkg --compare-versions "$version" gt "$before" || fail "$version does not sort after $before"
fi

echo "== file lists"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||; s|/$||' | grep -v '^$' | sort; }
contents "$daemon" >"$work/daemon.files"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
sed "s|MULTIARCH|$multiarch|" <<'LIST' | sort | diff -u - "$work/daemon.files"
lib
lib/systemd
lib/systemd/system
lib/systemd/system/durudur.service
usr
usr/bin
usr/bin/durudur-inspect
usr/lib
usr/lib/ombrel
usr/lib/MULTIARCH
usr/lib/MULTIARCH/durudur
usr/lib/MULTIARCH/durudur/durudur-audit.so
usr/libexec
usr/libexec/durudur
usr/libexec/durudur/durudur-reload
usr/sbin
usr/sbin/durudur
usr/share
usr/share/doc
usr/share/doc/durudur
usr/share/doc/durudur/NEWS.gz
usr/share/doc/durudur/README.Debian
usr/share/doc/durudur/changelog.gz
usr/share/doc/durudur/copyright
usr/share/durudur
usr/share/durudur/durudur-sandbox.conf
usr/share/lintian
usr/share/lintian/overrides
usr/share/lintian/overrides/durudur
usr/share/man
usr/share/man/man1
usr/share/man/man1/durudur-inspect.1.gz
usr/share/man/man8
usr/share/man/man8/durudur.8.gz
LIST
contents "$dev" >"$work/dev.files"
diff -u - "$work/dev.files" <<'LIST'
usr
usr/include
usr/include/durudur
usr/include/durudur/plugin.h
usr/share
usr/share/cmake
usr/share/cmake/durudur
usr/share/cmake/durudur/durudur-plugin.map
usr/share/cmake/durudur/durudurConfig.cmake
usr/share/cmake/durudur/durudurConfigVersion.cmake
usr/share/cmake/durudur/durudurPlugin.cmake
usr/share/doc
usr/share/doc/durudur-dev
usr/share/doc/durudur-dev/changelog.gz
usr/share/doc/durudur-dev/copyright
usr/share/doc/durudur-dev/examples
usr/share/doc/durudur-dev/examples/CMakeLists.txt
usr/share/doc/durudur-dev/examples/hello.c
usr/share/doc/durudur-dev/examples/uptime.cpp
usr/share/doc/durudur-dev/writing-plugins.md.gz
usr/share/pkgconfig
usr/share/pkgconfig/durudur.pc
LIST
depends=$(dpkg-deb -f "$daemon" Depends)
for needed in libglib2.0-0 procps; do
  case "$depends" in *"$needed"*) ;; *) fail "Depends lacks $needed: $depends" ;; esac
done
# The daemon speaks the notification protocol itself.
case "$depends" in *libsystemd*) fail "Depends names libsystemd: $depends" ;; esac

# Two plug-in packages, each dropping a module into the plug-in directory.
for n in 1 2; do
  mkdir -p "$work/plugin$n/DEBIAN" "$work/plugin$n/usr/lib/ombrel"
  printf 'Package: durudur-plugin-test%s\nVersion: 1\nArchitecture: all\nMaintainer: test <test@example.org>\nDescription: test plug-in\n' \
    "$n" >"$work/plugin$n/DEBIAN/control"
  echo "not really a module" >"$work/plugin$n/usr/lib/ombrel/test$n.so"
  dpkg-deb --root-owner-group --build "$work/plugin$n" "$work/debs/plugin$n.deb" >/dev/null
done

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: install, trigger and purge in a throwaway root (needs root)"
  exit 0
fi
echo "== install, trigger and purge in a throwaway root"
unshare --mount --propagation private sh -eu -c '
  work=$1 layers=$1/layers root=$1/layers/root
  mkdir "$layers"
  mount -t tmpfs durudur-package-test "$layers"
  mkdir "$layers/upper" "$layers/work" "$root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
  mount -t tmpfs run "$root/run"
  mkdir -p "$root/run/systemd/system" "$root/debs"
  cp "$work"/debs/*.deb "$root/debs/"
  systemctl_path=$(command -v systemctl)
  # The recorder answers as for an enabled, running service.
  cat >"$root$systemctl_path" <<"FAKE"
#!/bin/sh
echo "$*" >>/systemctl.log
case "$*" in
  *is-enabled*) echo enabled ;;
  *is-active*) echo active ;;
esac
FAKE
  chmod 0755 "$root$systemctl_path"
  in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
  fail() { echo "$*"; exit 1; }
  # How many systemctl calls asked for $1 (the end of the command line,
  # after the options).
  calls() {
    awk -v want="$1" '"'"'$0 == want || substr($0, length($0) - length(want)) == " " want { n++ }
                        END { print n + 0 }'"'"' "$root/systemctl.log"
  }

  # A container build host may forbid starting services (policy-rc.d);
  # the throwaway root allows it until the policy is tried below.
  rm -f "$root/usr/sbin/policy-rc.d"
  in_root dpkg -i /debs/'"$daemon"' /debs/'"$dev"' >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  # deb-systemd-helper enables through systemctl preset where systemctl is
  # installed, and deb-systemd-invoke starts the service.
  [ "$(calls "--preset-mode=enable-only preset durudur.service")" = 1 ] ||
    { cat "$root/systemctl.log"; fail "the service was not enabled on installation"; }
  [ -e "$root/var/lib/systemd/deb-systemd-helper-enabled/durudur.service.dsh-also" ] ||
    fail "deb-systemd-helper keeps no state of the service"
  [ "$(calls "start durudur.service")" = 1 ] ||
    { cat "$root/systemctl.log"; fail "the service was not started once on installation"; }

  # The autopkgtest, by hand: a plug-in built against the installed
  # durudur-dev runs under the installed daemon.
  mkdir "$root/autopkgtest"
  cp -r "$work/debs/durudur/debian/tests/." "$root/autopkgtest/"
  in_root env AUTOPKGTEST_TMP=/autopkgtest/tmp sh -c "mkdir -p /autopkgtest/tmp && /autopkgtest/plugin-lifecycle" \
    >"$work/autopkgtest.log" 2>&1 || { cat "$work/autopkgtest.log"; fail "the autopkgtest failed"; }
  tail -1 "$work/autopkgtest.log"
  rm -rf "$root/autopkgtest"

  : >"$root/systemctl.log"
  in_root dpkg -i /debs/plugin1.deb /debs/plugin2.deb >"$work/plugins.log" 2>&1 ||
    { cat "$work/plugins.log"; exit 1; }
  [ "$(grep -c "^Processing triggers for durudur " "$work/plugins.log")" = 1 ] ||
    { cat "$work/plugins.log"; fail "two plug-in packages in one run: not one trigger"; }
  [ "$(calls "try-restart durudur.service")" = 1 ] ||
    { cat "$root/systemctl.log"; fail "the trigger did not restart a running daemon once"; }

  : >"$root/systemctl.log"
  in_root dpkg --purge durudur-plugin-test1 >"$work/remove.log" 2>&1
  [ "$(grep -c "^Processing triggers for durudur " "$work/remove.log")" = 1 ] &&
    [ "$(calls "try-restart durudur.service")" = 1 ] ||
    { cat "$work/remove.log" "$root/systemctl.log"; fail "removing a plug-in did not restart the daemon"; }

  # A policy that forbids service actions is honoured by the trigger too.
  printf "#!/bin/sh\nexit 101\n" >"$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  : >"$root/systemctl.log"
  in_root dpkg -i /debs/plugin1.deb >"$work/policy.log" 2>&1
  [ "$(grep -c "^Processing triggers for durudur " "$work/policy.log")" = 1 ] &&
    [ "$(calls "try-restart durudur.service")" = 0 ] ||
    { cat "$work/policy.log" "$root/systemctl.log"; fail "policy-rc.d was not honoured"; }
  rm "$root/usr/sbin/policy-rc.d"

  # Without systemd as the init system (a chroot, a container), the trigger
  # asks nothing of it and says nothing.
  rmdir "$root/run/systemd/system"
  : >"$root/systemctl.log"
  in_root dpkg -i /debs/plugin1.deb >"$work/no-systemd.log" 2>&1
  [ "$(grep -c "^Processing triggers for durudur " "$work/no-systemd.log")" = 1 ] &&
    [ "$(calls "try-restart durudur.service")" = 0 ] &&
    ! grep -q "has not been booted with systemd\|Failed to connect to bus" "$work/no-systemd.log" ||
    { cat "$work/no-systemd.log" "$root/systemctl.log"; fail "the trigger acted without systemd"; }
  mkdir "$root/run/systemd/system"

  # What a running unit makes (StateDirectory=, CacheDirectory=) and an
  # administrator who turned the sandbox on: purge takes them too.
  mkdir -p "$root/var/lib/durudur" "$root/var/cache/durudur" "$root/etc/systemd/system/durudur.service.d"
  echo state >"$root/var/lib/durudur/a-plugin.state"
  ln -s /usr/share/durudur/durudur-sandbox.conf "$root/etc/systemd/system/durudur.service.d/"
  : >"$root/systemctl.log"
  in_root dpkg --purge durudur-plugin-test1 durudur-plugin-test2 durudur-dev durudur >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; exit 1; }
  [ "$(calls "stop durudur.service")" = 1 ] || { cat "$root/systemctl.log"; fail "not stopped on removal"; }
  # Nothing of the packages is left: no path that names them outside the
  # package database, its log and the copied packages.
  left=$(cd "$layers/upper" && find . -path ./var/lib/dpkg -prune -o -path ./var/log -prune \
         -o -path ./debs -prune -o \( -name "*durudur*" -o -name ombrel \) -print)
  [ -z "$left" ] || fail "left after purge: $left"
' package-test "$work"
echo "packages build, pass lintian, install, trigger and purge cleanly"
