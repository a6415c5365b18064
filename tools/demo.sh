#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo behind `./run demo`: starts the simulator with its default
# scenario on a private bus of its own, then runs the command-line host
# against it: a scan, the list of known devices, a connection to the
# heart-rate strap of the scenario, its GATT tree, its Battery Level and
# five of its Heart Rate Measurement notifications (it sends one a second
# while subscribed).  Every process it starts is stopped on the way out,
# however the script ends.
#
# Usage: tools/demo.sh BUILD-DIR        (./run demo passes build/default)
set -euo pipefail

build=${1:-build/default}
sim="$build/tools/vantle-sim/vantle-sim"
cli_dir="$build/tools/vantle"
demo_device=F4:12:FA:6C:3B:01   # "HR Strap 6C3B" in the default scenario

for program in "$sim" "$cli_dir/vantle"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (./run build)" >&2
    exit 1
  fi
done

sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    # The simulator stops its dbus-daemon and exits; give it 5 s.
    for _ in $(seq 50); do
      kill -0 "$sim_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

# The simulator prints one line, DBUS_SYSTEM_BUS_ADDRESS=..., once it is
# ready on the private bus it started.
coproc SIM { exec "$sim" --private-bus; }
sim_pid=$SIM_PID
line=
if ! read -r -t 10 -u "${SIM[0]}" line || [[ $line != DBUS_SYSTEM_BUS_ADDRESS=* ]]; then
  echo "demo: the simulator did not start (got: '${line}')" >&2
  exit 1
fi
address=${line#DBUS_SYSTEM_BUS_ADDRESS=}
address=${address#\'}   # the simulator single-quotes an address that needs it
address=${address%\'}
export DBUS_SYSTEM_BUS_ADDRESS=$address
export PATH="$cli_dir:$PATH"

step() {
  printf '\n$ %s\n' "$*"
  "$@"
}

echo "demo: simulated BlueZ on a private bus ($DBUS_SYSTEM_BUS_ADDRESS)"
step vantle scan --seconds 5
step vantle list
step vantle connect "$demo_device" --hold 2
step vantle gatt "$demo_device"
step vantle read "$demo_device" 2a19          # Battery Level
step vantle notify "$demo_device" 2a37 --count 5   # Heart Rate Measurement
echo
echo "demo: done; stopping the simulator"
