#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Side by side: `vantle scan`, other BlueZ clients and a bare subscriber
scanning the same simulated crowd, one after the other, each against a
fresh simulator on a private bus of its own: N new named devices that all
appear the moment the discovery starts.

For every client: devices found, seconds from its start to the last device
found, and the CPU seconds its whole process used (user + system) until
then; a client is ended as soon as it has reported every device.

    peers.py --build BUILD_DIR --node-modules DIR --json OUT [--sizes N,...] [--seconds S]
             [--clients NAME,...]
"""
import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Colour codes, and the markers readline puts around them.
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]|[\x01\x02]")
ADDRESS = re.compile(r"\b([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5})\b")

# The crowd: `count` named devices, all appearing as the discovery starts,
# each changing its RSSI every `rssi_interval` seconds while it runs when
# one is given.
def write_scenario(path, count, rssi_interval=None):
    with open(path, "w") as f:
        f.write("[adapter]\naddress=00:1A:7D:DA:71:13\nname=vantle-peers\npowered=true\n")
        for i in range(count):
            f.write(
                f"\n[device p{i}]\naddress=A4:C1:{i >> 16:02X}:00:{(i >> 8) & 0xff:02X}:{i & 0xff:02X}\n"
                f"name=Crowd {i}\nrssi={-50 - i % 40}\n")
            if rssi_interval:
                f.write(f"rssi-interval={rssi_interval}\n")


class Simulator:
    """vantle-sim with a private dbus-daemon of its own."""

    def __init__(self, binary, scenario):
        self.process = subprocess.Popen(
            [binary, "--private-bus", "--scenario", scenario],
            stdout=subprocess.PIPE, text=True, start_new_session=True)
        line = self.process.stdout.readline().strip()
        if not line.startswith("DBUS_SYSTEM_BUS_ADDRESS="):
            self.stop()
            raise RuntimeError(f"vantle-sim did not come up: {line!r}")
        self.address = shlex.split(line)[0].split("=", 1)[1]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_peer(name, command, counts, simulator, seconds, env_extra, expected, commands=None):
    """Runs one client until it has reported `expected` devices or
    `seconds` have passed; `counts(line)` gives the address a line
    reports, or None."""
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=simulator.address, **env_extra)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    start = time.monotonic()
    try:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
                                   env=env, text=True, errors="replace")
    except OSError as e:
        # A client that cannot start still leaves its row, saying why.
        return {"peer": name, "command": " ".join(shlex.quote(c) for c in command), "exit_status": None,
                "devices_found": 0, "devices_expected": expected, "seconds_to_last": None,
                "cpu_seconds": 0.0, "cpu_us_per_device": 0.0, "error": f"the client did not start: {e}"}
    if commands:
        process.stdin.write(commands)
        process.stdin.flush()
    found = {}
    errors = []

    def read_out():
        for line in process.stdout:
            address = counts(ANSI.sub("", line))
            if address and address.upper() not in found:
                found[address.upper()] = time.monotonic() - start
                if len(found) == expected:
                    process.terminate()

    def read_err():
        for line in process.stderr:
            if len(errors) < 20:
                errors.append(line.rstrip())

    # A simulator that goes away ends the client at once: nothing it waits
    # for can come any more.
    simulator_gone = threading.Event()
    done = threading.Event()

    def watch_simulator():
        simulator.process.wait()
        if not done.is_set():
            simulator_gone.set()
            process.terminate()

    readers = [threading.Thread(target=read_out), threading.Thread(target=read_err)]
    for r in readers:
        r.start()
    # It returns once the simulator is stopped after the client, at the latest.
    watcher = threading.Thread(target=watch_simulator, daemon=True)
    watcher.start()
    timer = threading.Timer(seconds, process.terminate)
    timer.start()
    _, status, usage = os.wait4(process.pid, 0)
    timer.cancel()
    done.set()
    process.returncode = os.waitstatus_to_exitcode(status)
    for r in readers:
        r.join()
    cpu = usage.ru_utime + usage.ru_stime
    result = {
        "peer": name,
        "command": " ".join(shlex.quote(c) for c in command),
        "exit_status": process.returncode,
        "devices_found": len(found),
        "devices_expected": expected,
        "seconds_to_last": round(max(found.values()), 3) if found else None,
        "seconds_run": round(time.monotonic() - start, 3),
        "cpu_seconds": round(cpu, 3),
        "cpu_us_per_device": round(cpu * 1e6 / max(1, len(found)), 1),
    }
    # Ended by us once complete (SIGTERM) is the ordinary end.
    if len(found) < expected:
        result["stderr"] = errors
        if simulator_gone.is_set():
            result["error"] = f"the simulator ended (status {simulator.process.returncode}) before the client was done"
        elif process.returncode not in (0, -signal.SIGTERM):
            result["error"] = f"the client ended with status {process.returncode} before it was done"
    return result


def first_address(line):
    match = ADDRESS.search(line)
    return match.group(1) if match else None


def bluetoothctl_new(line):
    return first_address(line) if "[NEW] Device" in line else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--sizes", default="1000,10000")
    parser.add_argument("--seconds", type=float, default=90)
    parser.add_argument("--clients", help="only these clients (names, comma-separated)")
    parser.add_argument("--crowd", type=int, default=100,
                        help="named devices of the crowd row, each changing its RSSI every 10 ms (0: no row)")
    parser.add_argument("--crowd-seconds", type=float, default=8)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    def clients(seconds):
        whole = str(int(seconds))
        every = [
            # vantle scan takes at most 30 s (a discovery's time-out).
            ("vantle scan", [f"{build}/tools/vantle/vantle", "scan", "--seconds", str(min(30, int(seconds)))],
             first_address, {}),
            # Interactive, as its users run it: its command mode holds the
            # output back until it exits.
            ("bluetoothctl", ["bluetoothctl"], bluetoothctl_new, {}, "scan on\n"),
            ("bleak", ["/usr/bin/python3", f"{HERE}/peers/bleak_scan.py", whole], first_address, {}),
            ("node-ble", ["node", f"{HERE}/peers/node_ble_scan.js", whole], first_address,
             {"NODE_PATH": os.path.abspath(args.node_modules)}),
            ("bare subscriber", [f"{build}/bench/vantle-bench-bare-scan", whole], first_address, {}),
            # The library alone: the least a host of its entry points does.
            ("library (minimal host)", [f"{build}/bench/vantle-bench-host-scan", whole], first_address, {}),
        ]
        if args.clients:
            wanted = args.clients.split(",")
            every = [p for p in every if p[0] in wanted]
        return every

    peers = clients(args.seconds)
    results = []
    with tempfile.TemporaryDirectory(prefix="vantle-peers-") as tmp:
        if args.crowd:
            # The crowd row: every client shows the same named devices
            # while each changes its RSSI every 10 ms, for the same time
            # (never done early: one device more is expected than there
            # are); CPU per notice of the simulator's nominal rate.
            interval = 0.01
            scenario = os.path.join(tmp, f"noisy-{args.crowd}.ini")
            write_scenario(scenario, args.crowd, interval)
            for name, command, counts, env, *commands in clients(args.crowd_seconds):
                simulator = Simulator(f"{build}/tools/vantle-sim/vantle-sim", scenario)
                try:
                    result = run_peer(name, command, counts, simulator, args.crowd_seconds, env, args.crowd + 1,
                                      commands[0] if commands else None)
                finally:
                    simulator.stop()
                result.pop("stderr", None)
                result["crowd"] = True
                result["devices_expected"] = args.crowd
                result["notices_per_s"] = args.crowd / interval
                result["cpu_us_per_notice"] = round(
                    result["cpu_seconds"] * 1e6 / (result["notices_per_s"] * max(result["seconds_run"], 1e-3)), 1)
                print(f"peers: {name}, crowd of {args.crowd}: {result['devices_found']} shown, "
                      f"{result['cpu_us_per_notice']} us CPU per notice", file=sys.stderr)
                results.append(result)
        for count in (int(n) for n in args.sizes.split(",")):
            scenario = os.path.join(tmp, f"crowd-{count}.ini")
            write_scenario(scenario, count)
            for name, command, counts, env, *commands in peers:
                simulator = Simulator(f"{build}/tools/vantle-sim/vantle-sim", scenario)
                try:
                    result = run_peer(name, command, counts, simulator, args.seconds, env, count,
                                      commands[0] if commands else None)
                finally:
                    simulator.stop()
                print(f"peers: {name}, {count} devices: {result['devices_found']} found, last after "
                      f"{result['seconds_to_last']} s, {result['cpu_seconds']} CPU s", file=sys.stderr)
                if "error" in result:
                    print(f"peers: {name}, {count} devices: ERROR: {result['error']}", file=sys.stderr)
                for line in result.get("stderr", []):
                    print(f"peers:   {name}: {line}", file=sys.stderr)
                results.append(result)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
