# SPDX-License-Identifier: MIT
"""Scans with bleak for a number of seconds; prints each device's address
once, when it is first detected."""
import asyncio
import sys

from bleak import BleakScanner


async def scan(seconds):
    seen = set()

    def detected(device, advertisement):
        if device.address not in seen:
            seen.add(device.address)
            print(device.address, advertisement.local_name or device.name or "", flush=True)

    async with BleakScanner(detected):
        await asyncio.sleep(seconds)


asyncio.run(scan(float(sys.argv[1])))
