#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""bleak, a third-party BlueZ client, against whatever owns org.bluez on the
system bus: connects to ADDRESS through hci0 and prints the services it
collected.  Exits 0 when it found at least MIN services.

    bleak_services.py ADDRESS [MIN]
"""
import asyncio
import sys

from bleak import BleakClient


async def main(address, minimum):
    async with BleakClient(address, adapter="hci0", timeout=30.0) as client:
        uuids = sorted(s.uuid for s in client.services)
        print("bleak: %d services: %s" % (len(uuids), " ".join(uuids)), flush=True)
        return 0 if len(uuids) >= minimum else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1)))
