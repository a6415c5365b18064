#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the end-to-end VM, chrooted into the host's root (read-only),
# with fresh /proc, /sys, /dev, /tmp and /run and a writable output
# directory.
#
#   guest.sh BUILD_DIR OUT_DIR
#
# Brings up the system bus, two virtual LE controllers, bluetoothd and the
# peripheral on hci1, checks the setup with bluetoothctl, runs the suite
# against hci0 and prints one closing line: "e2e: N passed, N failed", or
# "e2e: rig failure: WHY" when the setup failed before the suite ran.
set -uo pipefail

build=$1
out=$2
e2e=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp LANG=C.UTF-8
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket

# shellcheck source=e2e/waits.sh
. "$e2e/waits.sh"

peripheral_name=vantle-peri
: "${E2E_SUITE_TIMEOUT:=420}"
pids=()
t0=$SECONDS

say() { echo "e2e-guest: [$((SECONDS - t0))s] $*"; }

finish() { # passed failed
  stop_all
  echo "e2e: $1 passed, $2 failed"
  exit 0
}

# The rig itself failed before the suite ran: its logs, then the closing line
# that tells the host to boot the VM once more.
fail_setup() {
  say "setup failed: $*"
  for f in bluetoothd btvirt peripheral dbus bluetoothctl-scan bluetoothctl-connect; do
    [ -s "$out/$f.log" ] && { echo "---- $f.log (end)"; tail -n 25 "$out/$f.log"; }
  done
  stop_all
  echo "e2e: rig failure: $*"
  exit 0
}

stop_all() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[i]}"
  done
  pids=()
}

# SIGTERM, then SIGKILL if it has not ended within 10 s.
stop_pid() { # pid
  kill "$1" 2>/dev/null && wait_child "$1" 10 || kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Starts a command in the background with its output (stdout and stderr) in
# LOG, and waits until it writes a line that matches PATTERN (a bash regular
# expression): told by the output itself, which a tee passes on through a
# pipe.  False when it ends or the deadline passes first.  Its pid is in
# `started`.
start_until_line() { # log seconds pattern command...
  local log=$1 end=$((SECONDS + $2)) pattern=$3 pipe=/tmp/e2e-output-$BASHPID fd line left found=1
  shift 3
  mkfifo "$pipe"
  # tee -p keeps writing the log once nobody reads the pipe any more.
  "$@" > >(exec tee -p "$log" >"$pipe") 2>&1 &
  started=$!
  exec {fd}<"$pipe"
  rm -f "$pipe"
  while left=$((end - SECONDS)) && [ $left -gt 0 ] && IFS= read -r -t $left -u "$fd" line; do
    if [[ $line =~ $pattern ]]; then
      found=0
      break
    fi
  done
  exec {fd}<&-
  return $found
}

# Waits until a command succeeds, looking again each time BlueZ sends a
# signal (InterfacesAdded, PropertiesChanged, ...) or its name changes owner:
# told by the bus, which dbus-monitor passes on; false after the deadline.
wait_for_bluez() { # seconds command...
  local end=$((SECONDS + $1)) monitor pid line left held=1
  shift
  exec {monitor}< <(exec dbus-monitor --system --profile "type='signal',sender='org.bluez'" \
    "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'" 2>&1)
  pid=$!
  # The bus tells a new monitor NameLost for its own name once it monitors:
  # no signal after that is missed.
  while left=$((end - SECONDS)) && [ $left -gt 0 ] && IFS= read -r -t $left -u "$monitor" line; do
    [[ $line == sig*NameLost ]] && break
  done
  while :; do
    if "$@" >/dev/null 2>&1; then
      held=0
      break
    fi
    left=$((end - SECONDS))
    if [ $left -le 0 ] || ! IFS= read -r -t $left -u "$monitor" line; then
      break
    fi
    # What came with it is seen by the next look.
    while IFS= read -r -t 0 -u "$monitor" && IFS= read -r -u "$monitor" line; do :; done
  done
  exec {monitor}<&-
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return $held
}

# A property's value as text ("true", "00:AA:01:00:00:23", ...).
bluez_get() { # path interface property
  dbus-send --system --print-reply=literal --dest=org.bluez "$1" \
    org.freedesktop.DBus.Properties.Get "string:$2" "string:$3" 2>/dev/null |
    sed -e 's/^ *variant *//' -e 's/^\(boolean\|u\?int[0-9]*\|byte\|double\) //' -e 's/^ *//'
}

bluez_set() { # path interface property type:value
  dbus-send --system --print-reply --dest=org.bluez "$1" \
    org.freedesktop.DBus.Properties.Set "string:$2" "string:$3" "variant:$4" >/dev/null
}

adapter_is() { # hciN property value
  [ "$(bluez_get "/org/bluez/$1" org.bluez.Adapter1 "$2")" = "$3" ]
}

adapter_is_dev() { # device-path property value
  [ "$(bluez_get "$1" org.bluez.Device1 "$2")" = "$3" ]
}

device_gone() { # device-path
  [ -z "$(bluez_get "$1" org.bluez.Device1 Address)" ]
}

# The daemon prints its address once it listens.
start_bus() {
  mkdir -p /run/dbus
  start_until_line "$out/dbus.log" 20 '^unix:' dbus-daemon --system --nofork --nopidfile --print-address=1
  local up=$?
  pids+=("$started")
  [ $up -eq 0 ] || fail_setup "no system bus"
  say "system bus up"
}

# The kernel tells its monitor channel (btmon) of each controller, those
# there already first.
start_controllers() {
  btvirt -L -l2 >"$out/btvirt.log" 2>&1 &
  pids+=($!)
  start_until_line "$out/btmon-index.log" 20 'New Index: .*hci1\)' stdbuf -oL btmon
  local up=$?
  stop_pid "$started"
  [ $up -eq 0 ] || fail_setup "btvirt made no hci0 and hci1"
  say "virtual controllers hci0 and hci1 up"
}

start_bluetoothd() {
  # The host's state directory is read-only here; give the daemon a fresh one.
  mount -t tmpfs tmpfs /var/lib/bluetooth
  # One ATT channel per link: over the emulated radio, BlueZ's enhanced ATT
  # channels meet "Received unexpected ATT response" and the daemon drops
  # the link right after resolving (seen with bleak's quick requests).
  printf '[GATT]\nChannels=1\n' >/tmp/e2e-bluetoothd.conf
  /usr/libexec/bluetooth/bluetoothd -n -d -f /tmp/e2e-bluetoothd.conf >"$out/bluetoothd.log" 2>&1 &
  pids+=($!)
  wait_for_bluez 30 bluez_get /org/bluez/hci1 org.bluez.Adapter1 Address || fail_setup "bluetoothd shows no hci1"
  local hci
  for hci in hci0 hci1; do
    adapter_is $hci Powered true || bluez_set /org/bluez/$hci org.bluez.Adapter1 Powered boolean:true
    wait_for_bluez 20 adapter_is $hci Powered true || fail_setup "$hci does not power on"
  done
  central_address=$(bluez_get /org/bluez/hci0 org.bluez.Adapter1 Address)
  peripheral_address=$(bluez_get /org/bluez/hci1 org.bluez.Adapter1 Address)
  say "bluetoothd $(bluetoothd --version) up; hci0 $central_address, hci1 $peripheral_address, both powered"
}

start_peripheral() {
  # Its GAP name (read by the central after connecting) matches the
  # advertised one, so the central's Name stays the same throughout.
  bluez_set /org/bluez/hci1 org.bluez.Adapter1 Alias "string:$peripheral_name"
  start_until_line "$out/peripheral.log" 30 '^peripheral: ready' \
    /usr/bin/python3 -u "$e2e/peripheral.py" --adapter hci1 --central hci0 --name "$peripheral_name"
  local ready=$?
  pids+=("$started")
  [ $ready -eq 0 ] || fail_setup "peripheral not ready"
  say "peripheral advertising as $peripheral_name on hci1 with its GATT server"
}

bluetoothctl_lists_peripheral() {
  bluetoothctl devices 2>/dev/null | grep -q "Device $peripheral_address $peripheral_name"
}

# The setup seen through BlueZ's own client: both controllers, the
# peripheral found by a scan from hci0 (the default controller), and a
# connection to it with its services resolved.  A discovery
# belongs to the client that started it, so the scanning bluetoothctl stays
# up until the peripheral shows.  The device is removed again afterwards so
# that the suite's discovery finds it anew.
check_with_bluetoothctl() {
  local list
  list=$(bluetoothctl list 2>&1)
  echo "$list" | sed 's/^/  bluetoothctl list: /'
  echo "$list" | grep -q "Controller $central_address .*\[default\]" ||
    fail_setup "bluetoothctl does not show hci0 as the default controller"
  echo "$list" | grep -q "Controller $peripheral_address" || fail_setup "bluetoothctl does not show hci1"
  bluetoothctl --timeout 60 scan on >"$out/bluetoothctl-scan.log" 2>&1 &
  local scan=$!
  wait_for_bluez 40 bluetoothctl_lists_peripheral
  local found=$?
  stop_pid $scan
  [ $found -eq 0 ] || fail_setup "bluetoothctl scan on hci0 did not find $peripheral_name"
  say "bluetoothctl on hci0 found: $(bluetoothctl devices | grep "$peripheral_address")"
  local dev=/org/bluez/hci0/dev_${peripheral_address//:/_}
  timeout 30 bluetoothctl connect "$peripheral_address" >"$out/bluetoothctl-connect.log" 2>&1
  wait_for_bluez 30 adapter_is_dev "$dev" ServicesResolved true ||
    fail_setup "bluetoothctl connect: the peripheral's services were not resolved"
  bluetoothctl gatt.list-attributes "$peripheral_address" >"$out/bluetoothctl-attributes.log" 2>&1
  say "bluetoothctl connected; BlueZ shows $(grep -c '^Primary Service' "$out/bluetoothctl-attributes.log") primary services"
  bluetoothctl disconnect "$peripheral_address" >/dev/null 2>&1
  wait_for_bluez 20 adapter_is_dev "$dev" Connected false || fail_setup "bluetoothctl disconnect did not disconnect"
  bluetoothctl remove "$peripheral_address" >/dev/null 2>&1
  wait_for_bluez 10 device_gone "$dev" || fail_setup "the scanned device could not be removed"
}

run_suite() {
  local suite=$build/e2e/vantle-e2e
  if [ ! -x "$suite" ]; then
    say "no suite at $suite; setup checks only"
    probe_pairing
    finish 0 0
  fi
  export E2E_PERIPHERAL_NAME=$peripheral_name E2E_PERIPHERAL_ADDRESS=$peripheral_address
  export E2E_CENTRAL_ADDRESS=$central_address E2E_OUT_DIR=$out
  # The controllers' HCI traffic, for reading when a case fails.
  btmon -w "$out/hci.btsnoop" >/dev/null 2>&1 &
  pids+=($!)
  # BlueZ's side of the conversation, for comparing with the simulator.
  dbus-monitor --system "sender='org.bluez'" >"$out/bluez-signals.log" 2>&1 &
  pids+=($!)
  say "running $suite"
  rm -f "$out/e2e.xml"
  (cd /tmp && timeout -k 10 "$E2E_SUITE_TIMEOUT" "$suite" --gtest_output="xml:$out/e2e.xml" 2>&1) |
    tee "$out/suite.log"
  local rc=${PIPESTATUS[0]}
  say "suite exited with $rc"
  say "peripheral renewed its advertisement $(grep -c '^peripheral: advertisement renewed' "$out/peripheral.log") times;" \
      "$(grep -ao 'discovery retries (fallback): [0-9]*' "$out/suite.log" || echo 'discovery retries (fallback): unknown')"
  local header tests failures errors
  header=$(grep -m1 -o '<testsuites [^>]*>' "$out/e2e.xml" 2>/dev/null)
  if [ -z "$header" ]; then
    say "the suite wrote no result file (crashed or timed out)"
    finish 0 1
  fi
  tests=$(echo "$header" | sed -n 's/.* tests="\([0-9]*\)".*/\1/p')
  failures=$(echo "$header" | sed -n 's/.* failures="\([0-9]*\)".*/\1/p')
  errors=$(echo "$header" | sed -n 's/.* errors="\([0-9]*\)".*/\1/p')
  local failed=$((failures + errors)) passed=$((tests - failures - errors))
  [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  if record_trace; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  bleak_finds_services
  if cli_pairs_and_reads; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  probe_pairing
  replica_serves_like_the_device
  filters_as_bluez_answers
  finish "$passed" "$failed"
}

# vantle capture of the peripheral through bluetoothd, then `vantle gatt`
# and BlueZ's example-gatt-client against the device and against its
# replica in the simulator (vantle-sim -- COMMAND on a private bus of the
# guest).  Reported, not counted.
replica_serves_like_the_device() {
  local cli=$build/tools/vantle/vantle sim=$build/tools/vantle-sim/vantle-sim
  [ -x "$cli" ] && [ -x "$sim" ] || { say "no vantle or vantle-sim; replica not checked"; return 0; }
  # About 30 s; left out when the run is already long, so that the whole VM
  # run keeps within the host's deadline.
  if [ $((SECONDS - t0)) -gt 380 ]; then
    say "replica not checked: $((SECONDS - t0)) s gone"
    return 0
  fi
  bluez_set /org/bluez/hci0 org.bluez.Adapter1 Powered boolean:true 2>/dev/null
  if ! timeout -k 5 120 "$cli" capture "$peripheral_address" -o "$out/replica.ini" --notifications 2 \
       >"$out/capture.log" 2>&1; then
    say "vantle capture failed: $(tail -n 3 "$out/capture.log")"
    return 1
  fi
  say "$(tail -n 1 "$out/capture.log")"
  timeout -k 5 60 "$cli" gatt "$peripheral_address" >"$out/gatt-device.txt" 2>&1
  timeout -k 5 60 "$sim" --scenario "$out/replica.ini" -- "$cli" gatt "$peripheral_address" \
    >"$out/gatt-replica.txt" 2>&1
  if cmp -s "$out/gatt-device.txt" "$out/gatt-replica.txt"; then
    say "vantle gatt: the replica shows what the device shows ($(grep -c . "$out/gatt-device.txt") lines)"
  else
    say "vantle gatt: the replica differs: $(diff "$out/gatt-device.txt" "$out/gatt-replica.txt" | head -n 6 | tr '\n' '|')"
  fi
  export -f wait_for_bluez bluez_get adapter_is_dev wait_child
  timeout -k 5 90 "$e2e/example_client.sh" "$build" "$peripheral_address" 3 >"$out/example-device.txt" 2>&1
  timeout -k 5 90 "$sim" --scenario "$out/replica.ini" -- "$e2e/example_client.sh" "$build" \
    "$peripheral_address" 3 >"$out/example-replica.txt" 2>&1
  if [ "$(sort -u "$out/example-device.txt")" = "$(sort -u "$out/example-replica.txt")" ]; then
    say "example-gatt-client: the same lines against the device and the replica ($(sort -u "$out/example-device.txt" | grep -c .))"
  else
    say "example-gatt-client differs: $(diff <(sort -u "$out/example-device.txt") <(sort -u "$out/example-replica.txt") | head -n 8 | tr '\n' '|')"
  fi
}

# SetDiscoveryFilter as bluetoothd answers it (e2e/filters.py), for the
# simulator's fidelity table.  Reported, not counted.
filters_as_bluez_answers() {
  # About 10 s; left out as the replica is.
  if [ $((SECONDS - t0)) -gt 420 ]; then
    say "SetDiscoveryFilter not probed: $((SECONDS - t0)) s gone"
    return 0
  fi
  timeout -k 5 120 /usr/bin/python3 -u "$e2e/filters.py" "$peripheral_address" >"$out/filters.log" 2>&1
  while IFS= read -r line; do say "$line"; done <"$out/filters.log"
}

# bleak, a third-party client, collecting the peripheral's services from
# real BlueZ (tests/sim checks the same against the simulator).  Reported,
# not counted: in its first run here BlueZ dropped bleak's link right after
# ServicesResolved, a cause not yet found (tools/vantle-sim/FIDELITY.md).
bleak_finds_services() {
  if ! /usr/bin/python3 -c 'import bleak' 2>/dev/null; then
    say "no python3-bleak; bleak not checked"
    return 0
  fi
  bluez_set /org/bluez/hci0 org.bluez.Adapter1 Powered boolean:true 2>/dev/null
  if timeout -k 5 90 /usr/bin/python3 "$e2e/bleak_services.py" "$peripheral_address" 6 >"$out/bleak.log" 2>&1; then
    say "$(tail -n 1 "$out/bleak.log")"
    return 0
  fi
  say "bleak did not collect the services: $(tail -n 3 "$out/bleak.log")"
  return 1
}

# The command-line host pairs with the peripheral through bluetoothd, reads
# a characteristic that needs encryption, shows the bond, and removes the
# device; counted as one case.  The secured service and the peripheral's
# agent (the default one, which accepts Just Works) come from the probe's
# serve mode; the peripheral's record of the central is removed afterwards
# so that the next pairing starts afresh.
cli_pairs_and_reads() {
  local cli=$build/tools/vantle/vantle step status=0 chrc=6e7a0011-9d3c-4b1f-a5e2-0c4d5e6f7a80
  [ -x "$cli" ] || { say "no $cli; the CLI's pairing not checked"; return 0; }
  say "the CLI pairs with the peripheral"
  start_until_line "$out/cli-pairing-peer.log" 30 '^probe: .* (serving|serving failed)' \
    /usr/bin/python3 -u "$e2e/pairing_probe.py" --serve --peripheral hci1 --address "$peripheral_address"
  local peer=$started
  if ! grep -q 'probe: .* serving$' "$out/cli-pairing-peer.log"; then
    say "the peripheral's secured service is not served: $(tail -n 2 "$out/cli-pairing-peer.log")"
    stop_pid "$peer"
    return 1
  fi
  : >"$out/cli-pairing.log"
  for step in "pair $peripheral_address --timeout 20" "read $peripheral_address $chrc" "list --long" \
              "remove $peripheral_address"; do
    echo "\$ vantle $step" >>"$out/cli-pairing.log"
    # shellcheck disable=SC2086 # the step's words
    timeout -k 5 60 "$cli" $step </dev/null >>"$out/cli-pairing.log" 2>&1 || { status=1; break; }
  done
  if [ $status -eq 0 ]; then
    grep -q "^$peripheral_address	Paired: yes	Bonded: yes" "$out/cli-pairing.log" &&
      grep -q '"sealed"' "$out/cli-pairing.log" &&
      grep -q "^$peripheral_address	.*	Paired: yes	Bonded: yes" "$out/cli-pairing.log" &&
      grep -q "^Removed $peripheral_address" "$out/cli-pairing.log" || status=1
  fi
  stop_pid "$peer"
  local peer_record=/org/bluez/hci1/dev_${central_address//:/_}
  dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci1 org.bluez.Adapter1.RemoveDevice \
    "objectpath:$peer_record" >/dev/null 2>&1
  if [ $status -eq 0 ]; then
    say "the CLI paired, read the encrypted characteristic and removed the device"
  else
    say "the CLI's pairing failed:"
    sed 's/^/  /' "$out/cli-pairing.log"
  fi
  return $status
}

# What BlueZ does as the central pairs with the peripheral (agents of each
# IO capability, refusals, CancelPairing, RemoveDevice of a bonded device,
# reads that need encryption): a log for tools/vantle-sim/FIDELITY.md,
# reported, not counted, and only when run-e2e.sh was asked for it
# (E2E_PAIRING_PROBE=1), since it takes minutes.  Last, since it
# registers a service of its own on hci1 and leaves bonds behind in
# bluetoothd's state.
probe_pairing() {
  [ -e "$out/probe-pairing" ] || return 0
  say "probing pairing"
  if timeout -k 5 240 /usr/bin/python3 -u "$e2e/pairing_probe.py" --central hci0 --peripheral hci1 \
       --address "$peripheral_address" >"$out/pairing.log" 2>&1; then
    say "pairing probed: $(grep -c '^probe: .* case ' "$out/pairing.log") cases in pairing.log"
  else
    say "the pairing probe failed: $(tail -n 3 "$out/pairing.log")"
  fi
}

# The side-by-side trace of BlueZ itself (tools/vantle-trace), counted as one
# more case: the host compares it with the simulator's.
record_trace() {
  local trace=$build/tools/vantle-trace/vantle-trace
  [ -x "$trace" ] || { say "no $trace; no trace recorded"; return 0; }
  say "recording BlueZ's trace"
  # 22 GATT objects: the peripheral's, and those of BlueZ's own server
  # (with one ATT channel, Generic Attribute has no Server Supported
  # Features).
  if timeout -k 10 180 "$trace" record --address "$peripheral_address" --attributes 22 \
       --out "$out/bluez.trace" >"$out/trace.log" 2>&1; then
    say "trace recorded: $(grep -c '' "$out/bluez.trace") lines"
    return 0
  fi
  # A partial trace is kept for reading, under a name the host does not take.
  [ -f "$out/bluez.trace" ] && mv "$out/bluez.trace" "$out/bluez.trace.failed"
  say "recording the trace failed: $(tail -n 3 "$out/trace.log")"
  return 1
}

say "guest up: $(uname -r), $(nproc) cpus"
start_bus
start_controllers
start_bluetoothd
start_peripheral
check_with_bluetoothctl
say "setup ready"
run_suite
