#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# End-to-end run against the real BlueZ daemon.
#
#   e2e/run-e2e.sh BUILD_DIR
#
# This machine's kernel has no Bluetooth, so the run boots the distribution's
# own kernel (extracted from its package, not installed) under QEMU with a
# small busybox initramfs.  The guest shares the host's root read-only over
# 9p, starts a system bus, two virtual LE controllers (btvirt), bluetoothd and
# a peripheral on hci1, and runs BUILD_DIR/e2e/vantle-e2e against hci0.  The
# guest's closing line "e2e: N passed, N failed" is printed here and decides
# the exit status: 0 when every case passed, 1 otherwise.  A rig that fails
# before the suite runs (the VM does not boot, or the guest's own setup check
# with bluetoothctl fails) is reported with its logs and the VM is booted once
# more; failing twice so exits 3.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run-e2e.sh BUILD_DIR}" && pwd)

packages=(qemu-system-x86 bluez bluez-test-tools bluez-test-scripts busybox-static kmod cpio
          python3-dbus python3-gi python3-bleak dbus-daemon dbus-bin)

# Deadlines, in seconds.
: "${E2E_KVM_BOOT_TIMEOUT:=10}"   # until the guest's first line under KVM
: "${E2E_TCG_BOOT_TIMEOUT:=180}"  # the same under software emulation
: "${E2E_RUN_TIMEOUT:=540}"       # the whole VM run, boot included
: "${E2E_ACCEL:=auto}"            # auto, kvm or tcg
# E2E_PAIRING_PROBE=1: after the suite, e2e/pairing_probe.py measures
# BlueZ's pairing (a few minutes more; tools/vantle-sim/FIDELITY.md)

work=$build/e2e-vm
out=$work/out
qemu_pid=

log() { echo "e2e: $*" >&2; }

script_name=e2e
# shellcheck source=tools/packages.sh
. "$here/../tools/packages.sh"
# shellcheck source=e2e/waits.sh
. "$here/waits.sh"

install_packages() {
  local missing=()
  mapfile -t missing < <(missing_packages "${packages[@]}")
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local started=$SECONDS
  apt_install "${missing[@]}"
  log "installed the packages in $((SECONDS - started)) s"
}

# The kernel image package that the distribution's default kernel depends on,
# downloaded and unpacked into $work/kernel (kept between runs).
fetch_kernel() {
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  [ -n "$pkg" ] || { log "no kernel package found (apt-get update?)"; return 1; }
  kernel_root=$work/kernel/$pkg
  if [ ! -f "$kernel_root/.unpacked" ]; then
    log "fetching $pkg"
    rm -rf "$work/kernel" && mkdir -p "$kernel_root"
    local fetch_started=$SECONDS
    (cd "$work/kernel" && apt-get download -qq "$pkg" 2>&1 | grep -v '^W: Download is performed unsandboxed' >&2) || true
    local deb
    deb=$(ls "$work/kernel/${pkg}"_*.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || { log "download of $pkg failed after $((SECONDS - fetch_started)) s"; return 1; }
    log "downloaded $(basename "$deb") ($(du -h "$deb" | cut -f1)) in $((SECONDS - fetch_started)) s"
    dpkg-deb -x "$deb" "$kernel_root"
    rm -f "$deb"
    touch "$kernel_root/.unpacked"
  fi
  kver=$(ls "$kernel_root/lib/modules" | head -n 1)
  vmlinuz=$kernel_root/boot/vmlinuz-$kver
  [ -f "$vmlinuz" ] || { log "no kernel image in $pkg"; return 1; }
  depmod -b "$kernel_root" "$kver"
}

# Modules the guest loads, in an order that satisfies their dependencies:
# virtio and 9p for the shared directories; the ciphers LE security uses
# (without ecb(aes) the virtual HCI device fails) and the kernel's random
# number generator built on them (without it the ECDH self-test fails and the
# controllers cannot make LE keys); the Bluetooth core and the virtual
# controller driver; and the AF_ALG socket API that bluetoothd uses.
guest_modules=(virtio_pci 9pnet_virtio 9p
               ecb ctr ccm cmac hmac sha512_generic sha3_generic jitterentropy_rng drbg
               bluetooth hci_vhci af_alg algif_hash algif_skcipher)

build_initramfs() {
  local stage=$work/initramfs m path rel
  rm -rf "$stage" && mkdir -p "$stage"/{bin,dev,proc,sys,lib/modules}
  cp /bin/busybox "$stage/bin/busybox"
  cp "$here/initramfs-init.sh" "$stage/init" && chmod 755 "$stage/init"
  : >"$stage/modules.list"
  for m in "${guest_modules[@]}"; do
    modprobe -d "$kernel_root" -S "$kver" --show-depends "$m" | while read -r kind path _; do
      [ "$kind" = insmod ] || continue
      rel=${path#"$kernel_root"/lib/modules/}
      grep -qxF "$rel" "$stage/modules.list" && continue
      mkdir -p "$stage/lib/modules/$(dirname "$rel")"
      cp "$path" "$stage/lib/modules/$rel"
      echo "$rel" >>"$stage/modules.list"
    done
  done
  cat >"$stage/e2e.env" <<EOF
E2E_GUEST_SCRIPT='$here/guest.sh'
E2E_BUILD_DIR='$build'
E2E_OUT_DIR='$out'
EOF
  (cd "$stage" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/initramfs.cpio.gz"
}

stop_qemu() {
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid" 2>/dev/null || true
    wait_child "$qemu_pid" 10 || kill -9 "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
  fi
  qemu_pid=
}
trap 'stop_qemu; [ -z "$wait_timer" ] || kill "$wait_timer" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM

start_qemu() { # accel
  local accel=$1 cpu=max
  [ "$accel" = kvm ] && cpu=host
  rm -rf "$out" && mkdir -p "$out"
  # Asked for, the guest also probes BlueZ's pairing (pairing.log).
  if [ -n "${E2E_PAIRING_PROBE:-}" ]; then : >"$out/probe-pairing"; fi
  : >"$out/console.log"
  qemu-system-x86_64 \
    -accel "$accel" -cpu "$cpu" -smp 2 -m 1024 \
    -nodefaults -display none -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 loglevel=4 panic=-1 rdinit=/init" \
    -serial "file:$out/console.log" \
    -virtfs "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap" \
    -virtfs "local,path=$out,mount_tag=e2eout,security_model=none,multidevs=remap" \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
}

# Waits until the console shows the guest's first line, told by QEMU's writes
# to the console log (which tail follows through inotify); false when QEMU
# ends (tail looks for that once a second) or the deadline passes first.
wait_for_boot() { # seconds
  local console follower booted=1
  exec {console}< <(exec tail -n +1 -f --pid="$qemu_pid" "$out/console.log" 2>/dev/null)
  follower=$!
  timeout "$1" grep -q -m1 '^e2e-init: kernel up' <&"$console" && booted=0
  exec {console}<&-
  kill "$follower" 2>/dev/null || true
  wait "$follower" 2>/dev/null || true
  return $booted
}

boot() {
  local started=$SECONDS
  if [ "$E2E_ACCEL" != tcg ] && [ -w /dev/kvm ]; then
    start_qemu kvm
    if wait_for_boot "$E2E_KVM_BOOT_TIMEOUT"; then
      log "booted with KVM in $((SECONDS - started)) s"
      accel=kvm
      return 0
    fi
    log "no boot under KVM within ${E2E_KVM_BOOT_TIMEOUT} s; falling back to software emulation"
    stop_qemu
    [ "$E2E_ACCEL" = kvm ] && return 1
  fi
  started=$SECONDS
  start_qemu tcg
  if wait_for_boot "$E2E_TCG_BOOT_TIMEOUT"; then
    log "booted with TCG in $((SECONDS - started)) s"
    accel=tcg
    return 0
  fi
  log "the VM did not boot within ${E2E_TCG_BOOT_TIMEOUT} s"
  return 1
}

wait_for_qemu() { # deadline (in $SECONDS)
  wait_child "$qemu_pid" $(($1 - SECONDS)) || return 1
  qemu_pid=
}

# One boot of the VM.  Sets `verdict`: "rig" when the rig failed before the
# suite ran (the VM did not boot, or the guest's setup failed), "pass" or
# "fail" from the suite's result line (a suite that ended without one
# failed), and `result` to that line.
vm_run() {
  local started=$SECONDS
  local run_deadline=$((SECONDS + E2E_RUN_TIMEOUT))
  verdict=rig result=
  if ! boot; then
    log "rig failure: the VM did not boot; the end of the console log:"
    tail -n 40 "$out/console.log" >&2 || true
    return
  fi
  if ! wait_for_qemu "$run_deadline"; then
    log "the VM run passed its ${E2E_RUN_TIMEOUT} s deadline; stopping it"
    stop_qemu
  fi
  log "VM run took $((SECONDS - started)) s (accel $accel); logs in $out"
  local console=$out/console.log rig
  rig=$(grep -a '^e2e: rig failure: ' "$console" | tail -n 1 || true)
  if [ -z "$rig" ] && ! grep -aq 'e2e-guest: .* setup ready' "$console"; then
    rig="e2e: rig failure: the guest stopped before its setup was ready"
  fi
  if [ -n "$rig" ]; then
    log "${rig#e2e: }; the end of the console log:"
    tail -n 80 "$console" >&2
    return
  fi
  grep -ao 'e2e-guest: .*discovery retries (fallback): .*' "$console" | sed 's/^e2e-guest: \[[0-9]*s\] /e2e: /' >&2 || true
  result=$(grep -a '^e2e: [0-9]* passed, [0-9]* failed' "$console" | tail -n 1 || true)
  if [ -z "$result" ]; then
    log "the suite gave no result line; the end of the console log:"
    tail -n 60 "$console" >&2
    result="e2e: 0 passed, 1 failed"
  fi
  verdict=fail
  [[ "$result" =~ ^e2e:\ ([0-9]+)\ passed,\ 0\ failed ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] && verdict=pass
  return 0
}

# BlueZ's trace of the side-by-side script (tools/vantle-trace), recorded
# in the VM: compared with the one kept in the tree, written there, and the
# simulator's trace checked against it (the ctest case Fidelity.*, which
# ./run test runs against the kept trace).  BlueZ itself is not always the
# same from one run to the next (tools/vantle-sim/FIDELITY.md), so what this
# finds is reported and left to a developer to read; it does not decide the
# run.
refresh_trace() {
  local recorded=$out/bluez.trace kept=$here/../tools/vantle-sim/bluez-5.66.trace
  local tool=$build/tools/vantle-trace/vantle-trace
  [ -s "$recorded" ] && [ -x "$tool" ] || { log "no BlueZ trace recorded"; return 0; }
  if "$tool" compare "$kept" "$recorded" >"$out/trace-changes.txt" 2>&1; then
    log "BlueZ's trace is the one kept in tools/vantle-sim/bluez-5.66.trace"
  else
    log "BlueZ's trace differs from the kept one ($(grep -c '^DIFF' "$out/trace-changes.txt") lines, in $out/trace-changes.txt); written to tools/vantle-sim/bluez-5.66.trace"
    cp "$recorded" "$kept"
  fi
  local checked=$out/fidelity.log
  ctest --test-dir "$build" -R '^Fidelity\.' --output-on-failure >"$checked" 2>&1
  if grep -q '^100% tests passed, 0 tests failed out of [1-9]' "$checked"; then
    log "the simulator differs from this BlueZ trace only where tools/vantle-sim/FIDELITY.md says"
  elif grep -aq 'not in FIDELITY.md\|no longer a difference' "$checked"; then
    log "the simulator differs from this BlueZ trace beyond tools/vantle-sim/FIDELITY.md:"
    grep -a 'not in FIDELITY.md\|no longer a difference' "$checked" | sed 's/^/  /' >&2
  else
    log "the simulator's side-by-side case did not run (see $checked)"
  fi
}

main() {
  local t0=$SECONDS
  install_packages
  [ -x "$build/e2e/vantle-e2e" ] || log "warning: $build/e2e/vantle-e2e is not built; only the setup checks run"
  mkdir -p "$work"
  fetch_kernel
  build_initramfs
  log "kernel $kver, initramfs $(du -h "$work/initramfs.cpio.gz" | cut -f1)"
  # A rig failure is not the suite's: its logs are kept aside and the VM is
  # booted once more.  A second one fails the run as a rig failure.
  vm_run
  if [ "$verdict" = rig ]; then
    rm -rf "$work/out.rig-failure" && mv "$out" "$work/out.rig-failure"
    log "rig failure; its logs are in $work/out.rig-failure; booting the VM once more"
    vm_run
  fi
  [ "$verdict" = rig ] || refresh_trace
  log "$((SECONDS - t0)) s in all"
  if [ "$verdict" = rig ]; then
    echo "e2e: rig failure twice; no result"
    return 3
  fi
  echo "$result"
  [ "$verdict" = pass ]
}

main
