# SPDX-License-Identifier: MIT
"""Connects with bleak, subscribes with start_notify and prints one line
per value: sequence number, stamp and time of receipt (monotonic
microseconds, the clock the simulator stamps with).  "ready" once
subscribed; runs for a number of seconds.

    bleak_notify.py ADDRESS UUID SECONDS
"""
import asyncio
import sys
import time

from bleak import BleakClient


async def main(address, uuid, seconds):
    async with BleakClient(address, timeout=30) as client:
        out = sys.stdout

        def received(_, data):
            now = time.monotonic_ns() // 1000
            out.write(f"{int.from_bytes(data[8:12], 'little')} {int.from_bytes(data[:8], 'little')} {now}\n")

        await client.start_notify(uuid, received)
        print("ready", flush=True)
        end = time.monotonic() + seconds
        # Written in batches, as a program that logs would: a line per
        # value through the pipe would cost a system call each.
        while time.monotonic() < end:
            await asyncio.sleep(0.1)
            out.flush()
        await client.stop_notify(uuid)


asyncio.run(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
