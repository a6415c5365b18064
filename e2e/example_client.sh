#!/bin/bash
# SPDX-License-Identifier: MIT
# BlueZ's example-gatt-client against the device ADDRESS of whatever BlueZ
# DBUS_SYSTEM_BUS_ADDRESS names (the VM's bluetoothd, or vantle-sim serving
# a replica): `vantle connect` holds the connection, the client runs for
# SECONDS once the services are resolved, and its output is printed.
#
#   example_client.sh BUILD_DIR ADDRESS SECONDS
set -uo pipefail
build=$1 address=$2 seconds=$3
# wait_for_bluez, adapter_is_dev and wait_child come from guest.sh, which
# exports them.
dev=/org/bluez/hci0/dev_${address//:/_}
"$build/tools/vantle/vantle" connect "$address" --hold $((seconds + 30)) >/dev/null 2>&1 &
holder=$!
if ! wait_for_bluez 60 adapter_is_dev "$dev" ServicesResolved true; then
  echo "example_client: $address not connected"
  kill $holder 2>/dev/null
  exit 1
fi
timeout -s INT "$seconds" /usr/bin/python3 -u /usr/share/doc/bluez-test-scripts/examples/example-gatt-client 2>&1
kill -INT $holder 2>/dev/null
wait_child $holder 20 || kill -9 $holder 2>/dev/null
exit 0
