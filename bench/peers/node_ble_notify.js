// SPDX-License-Identifier: MIT
// Connects with node-ble, subscribes with startNotifications and prints one
// line per value: sequence number, stamp and time of receipt (monotonic
// microseconds, the clock the simulator stamps with).  "ready" once
// subscribed; runs for a number of seconds.
//
//   node node_ble_notify.js ADDRESS SERVICE_UUID CHAR_UUID SECONDS
const { createBluetooth } = require('node-ble')

const [address, serviceUuid, charUuid] = process.argv.slice(2, 5)
const seconds = Number(process.argv[5] || 30)

async function main () {
  const { bluetooth, destroy } = createBluetooth()
  const adapter = await bluetooth.defaultAdapter()
  if (!await adapter.isDiscovering()) await adapter.startDiscovery()
  const device = await adapter.waitDevice(address.toUpperCase())
  await adapter.stopDiscovery()
  await device.connect()
  const gatt = await device.gatt()
  const service = await gatt.getPrimaryService(serviceUuid)
  const characteristic = await service.getCharacteristic(charUuid)
  let lines = []
  characteristic.on('valuechanged', buffer => {
    const now = process.hrtime.bigint() / 1000n
    lines.push(`${buffer.readUInt32LE(8)} ${buffer.readBigInt64LE(0)} ${now}`)
  })
  await characteristic.startNotifications()
  console.log('ready')
  // Written in batches, as a program that logs would.
  const flush = setInterval(() => {
    if (lines.length) {
      process.stdout.write(lines.join('\n') + '\n')
      lines = []
    }
  }, 100)
  await new Promise(resolve => setTimeout(resolve, seconds * 1000))
  clearInterval(flush)
  await characteristic.stopNotifications()
  await device.disconnect()
  destroy()
}

main().catch(error => { console.error(error); process.exit(1) })
