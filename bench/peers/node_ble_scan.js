// SPDX-License-Identifier: MIT
// Scans with node-ble for a number of seconds; prints each device's address
// once, when it first shows up among the adapter's devices.  node-ble has
// no found-device event: its own way is to poll the adapter's device list.
const { createBluetooth } = require('node-ble')

const seconds = Number(process.argv[2] || 5)
const pollMs = 50

async function scan () {
  const { bluetooth, destroy } = createBluetooth()
  const adapter = await bluetooth.defaultAdapter()
  if (!await adapter.isDiscovering()) await adapter.startDiscovery()
  const seen = new Set()
  const end = Date.now() + seconds * 1000
  while (Date.now() < end) {
    for (const address of await adapter.devices()) {
      if (!seen.has(address)) {
        seen.add(address)
        console.log(address)
      }
    }
    await new Promise(resolve => setTimeout(resolve, pollMs))
  }
  await adapter.stopDiscovery()
  destroy()
}

scan().catch(error => { console.error(error); process.exit(1) })
