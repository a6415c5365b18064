#!/usr/bin/env bash
# The Debian packages: the README's package commands (./run package, then
# apt-get installs the three .deb files) run in a scratch directory;
# lintian finds no error; the symbols file lists exactly what libvantle
# exports; the example host is built against the installed libvantle-dev
# both ways (CMake package, pkg-config) and runs against the installed
# vantle-sim; the installed vantle has its manual page and completion; the
# README's removal command runs, and the machine's package set is then what
# it was before: whatever apt pulled in for the packages is purged too.
#
# Needs root (apt).  Exit 77 (skipped) without root, or when one of the
# packages is installed already (the test will not replace a user's own).
#
# Usage: package_test.sh SOURCE-DIR
set -euo pipefail
src=$(cd "$1" && pwd)
packages=(libvantle1 libvantle-dev vantle-tools)

if [ "$(id -u)" -ne 0 ]; then
  echo "package test: skipped, needs root to install with apt"
  exit 77
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package test: skipped, $p is installed on this machine already"
    exit 77
  fi
done

work=$(mktemp -d /tmp/vantle-package-XXXXXX)
# Every package dpkg knows of in any state but "not installed": one that was
# removed but not purged ("rc") counts too.
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 !~ /^un/ {print $2}' | sort; }
before=$work/before
installed >"$before"
sim_pid=
cleanup() {
  local status=$?
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  # Whatever is installed now and was not before goes again.
  local extra
  extra=$(comm -13 "$before" <(installed) | tr '\n' ' ')
  if [ -n "$extra" ]; then
    echo "package test: purging $extra"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 purge -y -q $extra >/dev/null
  fi
  if ! cmp -s "$before" <(installed); then
    echo "package test: FAIL: the machine's package set differs from before:"
    diff "$before" <(installed) || true
    status=1
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

fail() { echo "package test: FAIL: $*"; exit 1; }

# The README's commands, with build/package in the scratch directory.
block=$(awk '/<!-- package commands, run by tests\/package -->/ {on=1; next}
             on && /^```/ {n++; if (n == 2) exit; next}
             on && /^\$ / {print substr($0, 3)}' "$src/README.md")
[ -n "$block" ] || fail "the README's package commands are missing"
mapfile -t commands <<<"$block"
[ ${#commands[@]} -eq 3 ] || fail "expected 3 package commands in the README, got ${#commands[@]}"
run_readme() { # index
  local line=${commands[$1]}
  line=${line#sudo }
  line=${line//.\/build\/package/$work/build}
  line=${line//build\/package/$work/build}
  echo "package test: \$ $line"
  (cd "$src" && PACKAGE_BUILD=$work/build DEBIAN_FRONTEND=noninteractive \
     bash -c "set -euo pipefail; $line" </dev/null) >"$work/command-$1.log" 2>&1 ||
    { tail -n 30 "$work/command-$1.log"; fail "$line"; }
}

run_readme 0
debs=("$work"/build/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"
for p in "${packages[@]}"; do
  [ -f "$work/build/${p}_"*.deb ] || fail "no package $p"
done

# lintian: no error (warnings are listed).
lint_status=0
lint=$(lintian --fail-on error "${debs[@]}" 2>&1) || lint_status=$?
grep -v "running with root privileges" <<<"$lint" || true
[ "$lint_status" -eq 0 ] || fail "lintian reports errors"

# The symbols file names exactly what the library exports.
dpkg-deb -x "$work"/build/libvantle1_*.deb "$work/lib"
dpkg-deb -e "$work"/build/libvantle1_*.deb "$work/lib-control"
lib=$(find "$work/lib" -name 'libvantle.so.1.*' -type f)
diff <(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u) \
     <(tail -n +2 "$work/lib-control/symbols" | sed 's/^ //; s/@Base .*//' | sort -u) ||
  fail "the symbols file and the library's exports differ"
dpkg-deb -f "$work"/build/vantle-tools_*.deb Depends | grep -q "libvantle1 (= " ||
  fail "vantle-tools does not depend on libvantle1"
dpkg-deb -f "$work"/build/libvantle1_*.deb Depends | grep -q "libglib2.0-0" ||
  fail "libvantle1's dependencies (dpkg-shlibdeps) lack GLib"

run_readme 1

# The example against the installed kit, both ways.
cmake -S "$src/examples" -B "$work/example-cmake" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example-cmake" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build with the CMake package"; }
make -C "$src/examples" OUT="$work/example-make" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build with pkg-config"; }
readelf -d "$work/example-make/vantle-example" | grep -q "R.*PATH" &&
  fail "the example built against /usr carries a search path"

# ... and run against the installed simulator on a private bus.
coproc SIM { exec /usr/bin/vantle-sim --private-bus --scenario "$src/tests/cli/cli.ini"; }
sim_pid=$SIM_PID
read -r -t 10 -u "${SIM[0]}" line || fail "vantle-sim did not start"
export DBUS_SYSTEM_BUS_ADDRESS=${line#DBUS_SYSTEM_BUS_ADDRESS=}
DBUS_SYSTEM_BUS_ADDRESS=${DBUS_SYSTEM_BUS_ADDRESS#\'}
DBUS_SYSTEM_BUS_ADDRESS=${DBUS_SYSTEM_BUS_ADDRESS%\'}
for build in example-cmake example-make; do
  out=$(timeout 60 "$work/$build/vantle-example" A0:00:00:00:00:01) || fail "$build: $out"
  grep -qx "connected to A0:00:00:00:00:01" <<<"$out" || fail "$build did not connect: $out"
  [ "$(tail -n 1 <<<"$out")" = disconnected ] || fail "$build did not disconnect: $out"
done
list=$(timeout 30 vantle list) || fail "vantle list: $list"
grep -q $'^A0:00:00:00:00:03\tLamp$' <<<"$list" || fail "vantle list: $list"
man -w vantle >/dev/null && man -w vantle-sim >/dev/null && man -w 5 vantle-sim.ini >/dev/null ||
  fail "a manual page is missing"
[ -f /usr/share/bash-completion/completions/vantle ] || fail "no bash completion"
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null || true; sim_pid=

run_readme 2
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" &&
    fail "$p is still installed after the README's removal command"
done
echo "package test: passed"
