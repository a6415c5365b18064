#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: the README's package commands (./run package, then
# apt-get installs the three .deb files) run in a scratch directory; lintian
# finds no error and no warning; the symbols file lists exactly what
# libvantle exports; the example host is built against the installed
# libvantle-dev both ways (CMake package, pkg-config) from the examples
# folder libvantle-dev installs, and runs against the installed vantle-sim;
# the installed pkg-config file gives -lvantle alone; libvantle1 runs
# ldconfig through a trigger, without maintainer scripts; the installed
# vantle has its manual page and completion; the README's purge command
# runs. At the end, what the README's install command reported as newly
# installed (the packages and what apt pulled in for them) is purged again,
# and none of those packages nor any file of the three packages is left.
# Packages others install or remove on the machine meanwhile are not
# touched: one of ours that a package installed since needs is kept (and
# named).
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
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
state() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | cut -c1-2 || true; }
# Packages removed but not purged ("rc") before the test: one of them that
# the install brings back is removed again, not purged, so its
# configuration stays.  Not ours: the README's purge purges them.
dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "rc" {print $2}' |
  grep -vxF -f <(printf '%s\n' "${packages[@]}") | sort >"$work/rc-before" || true
# What the README's install command reported as newly installed, from its
# output (empty before it ran).
new_packages() {
  [ -f "$work/command-1.log" ] || return 0
  awk '/^The following NEW packages will be installed:/ {on = 1; next}
       on && /^  / {for (i = 1; i <= NF; i++) print $i; next}
       on {exit}' "$work/command-1.log" | sort -u
}
# What purging package $1 would remove: the package and every installed
# package that needs it.
purge_set() { apt-get -s purge "$1" 2>/dev/null | awk '$1 == "Purg" || $1 == "Remv" {print $2}'; }
sim_pid=
cleanup() {
  local status=$?
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  local ours purge=() remove=() kept=() p
  ours=$(new_packages)
  for p in $ours; do
    case $(state "$p") in ii|iF|iU|iH|rc|rF|rU|rH) ;; *) continue ;; esac
    # One that a package installed by someone else meanwhile needs stays.
    local foreign
    foreign=$(comm -23 <(purge_set "$p" | sort -u) <(echo "$ours") | tr '\n' ' ')
    if [ -n "$foreign" ]; then
      kept+=("$p")
      echo "package test: keeping $p, which $foreign(installed meanwhile) need"
    elif grep -qx "$p" "$work/rc-before"; then
      remove+=("$p")
    else
      purge+=("$p")
    fi
  done
  if [ ${#purge[@]} -gt 0 ]; then
    echo "package test: purging ${purge[*]}"
    apt_get purge -y -q "${purge[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; status=1; }
  fi
  if [ ${#remove[@]} -gt 0 ]; then
    echo "package test: removing ${remove[*]} (configuration kept as before)"
    apt_get remove -y -q "${remove[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; status=1; }
  fi
  # Nothing of ours is left, in any state but the one it was found in.
  for p in $ours; do
    printf '%s\n' "${kept[@]}" | grep -qx "$p" && continue
    local want=un found
    grep -qx "$p" "$work/rc-before" && want=rc
    found=$(state "$p")
    if [ "${found:-un}" != "$want" ]; then
      echo "package test: FAIL: $p is left in state '$found' (was: $want)"
      status=1
    fi
  done
  # ... nor a file of the three packages.
  if [ -f "$work/files" ]; then
    local left
    left=$(while read -r f; do
             if [ -L "$f" ] || { [ -e "$f" ] && [ ! -d "$f" ]; }; then echo "$f"; fi
           done <"$work/files")
    if [ -n "$left" ]; then
      echo "package test: FAIL: files of the packages are left:"
      echo "$left"
      status=1
    fi
  fi
  rm -rf "$work"
  [ "$status" -eq 0 ] && echo "package test: passed"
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
  (cd "$src" && PACKAGE_BUILD=$work/build DEBIAN_FRONTEND=noninteractive LC_ALL=C \
     bash -c "set -euo pipefail; $line" </dev/null) >"$work/command-$1.log" 2>&1 ||
    { tail -n 30 "$work/command-$1.log"; fail "$line"; }
}

run_readme 0
debs=("$work"/build/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected three packages, got: ${debs[*]}"
for p in "${packages[@]}"; do
  [ -f "$work/build/${p}_"*.deb ] || fail "no package $p"
done

# lintian: neither an error nor a warning.
lint_status=0
lint=$(lintian --fail-on error,warning "${debs[@]}" 2>&1) || lint_status=$?
grep -v "running with root privileges" <<<"$lint" || true
[ "$lint_status" -eq 0 ] || fail "lintian reports errors or warnings"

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
dpkg-deb -f "$work"/build/vantle-tools_*.deb Recommends | grep -qw bluez ||
  fail "vantle-tools does not recommend bluez"
# ldconfig runs through dpkg's trigger, not from maintainer scripts.
grep -qx "activate-noawait ldconfig" "$work/lib-control/triggers" || fail "libvantle1 has no ldconfig trigger"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/lib-control/$script" ] || fail "libvantle1 has a $script"
done

run_readme 1
for p in "${packages[@]}"; do
  new_packages | grep -qx "$p" || fail "the install did not report $p as newly installed"
done
for p in "${packages[@]}"; do dpkg -L "$p"; done | sort -u >"$work/files"

# The installed pkg-config file names the system's directories as they
# are, so pkg-config leaves them out.
read -r libs < <(pkg-config --libs vantle)
[ "$libs" = "-lvantle" ] || fail "pkg-config --libs vantle: $libs"
pkg-config --cflags --libs vantle | grep -q '\.\.' && fail "pkg-config: $(pkg-config --cflags --libs vantle)"
[ "$(pkg-config --variable=prefix vantle)" = /usr ] || fail "vantle.pc: prefix $(pkg-config --variable=prefix vantle)"

# The examples libvantle-dev ships, built against the installed kit from
# where they are installed, both ways.
examples=/usr/share/doc/libvantle-dev/examples
for f in minimal_host.cpp heart_rate.cpp CMakeLists.txt Makefile; do
  [ -f "$examples/$f" ] || fail "libvantle-dev has no $examples/$f"
done
cmake -S "$examples" -B "$work/example-cmake" >"$work/example.log" 2>&1 &&
  cmake --build "$work/example-cmake" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build with the CMake package"; }
make -C "$examples" OUT="$work/example-make" >>"$work/example.log" 2>&1 ||
  { cat "$work/example.log"; fail "the example does not build with pkg-config"; }
[ -x "$work/example-make/vantle-heart-rate" ] && [ -x "$work/example-cmake/vantle-heart-rate" ] ||
  fail "the heart-rate example was not built"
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
  [ -z "$(state "$p")" ] || [ "$(state "$p")" = un ] ||
    fail "$p is left in state '$(state "$p")' after the README's purge"
done
exit 0
