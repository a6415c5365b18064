#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Notifications side by side: bleak (start_notify), node-ble
(startNotifications), bluetoothctl (gatt notify on) and the command-line
host's `vantle notify` (its default, AcquireNotify here, and
--no-acquire, StartNotify), each subscribed to
the same characteristic of a fresh simulator on a private bus of its own,
which sends the stamped bursts of vantle-bench's notify benchmark: COUNT
values as fast as it can, then COUNT at RATE values per second.

For every client and burst: values received, values per second (request to
the last value), CPU per value of its whole process over the burst, and
latency (receipt against the stamp of sending, both on the monotonic
clock).  bleak and node-ble take the time of receipt in their callbacks;
bluetoothctl's and vantle's is when its line reaches this script.

    notify_peers.py --build BUILD_DIR --node-modules DIR --json OUT [--count N] [--rate R]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peers import ANSI, HERE, Simulator  # noqa: E402

ADDRESS = "F8:00:00:00:00:01"
DEVICE = "/org/bluez/hci0/dev_" + ADDRESS.replace(":", "_")
CHARACTERISTIC = DEVICE + "/service0010/char0011"
SERVICE_UUID = "0000180d-0000-1000-8000-00805f9b34fb"
CHAR_UUID = "00002a37-0000-1000-8000-00805f9b34fb"
TICK = os.sysconf("SC_CLK_TCK")
HEX_LINE = re.compile(r"^\s*((?:[0-9a-f]{2} ){12})", re.I)
VANTLE_LINE = re.compile(r"^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  ((?:[0-9a-f]{2} ){11}[0-9a-f]{2})$")
VANTLE_WAYS = {"vantle notify": [], "vantle notify --no-acquire": ["--no-acquire"]}


def write_scenario(path):
    with open(path, "w") as f:
        f.write("[adapter]\naddress=00:1A:7D:DA:71:13\nname=vantle-peers\npowered=true\n\n"
                f"[device n]\naddress={ADDRESS}\nname=notifier\nrssi=-50\nknown=true\n"
                "connect-delay=0.01\nresolve-delay=0.01\n\n"
                "[service n/s]\nuuid=180d\nhandle=0x0010\n\n"
                "[characteristic n/s/c]\nuuid=2a37\nhandle=0x0011\nflags=read,notify\nvalue=00\n")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def monotonic_us():
    return time.monotonic_ns() // 1000


class Peer:
    """One client process; `parse(line)` gives (seq, stamp_us, receipt_us)
    for a line that reports a value, else None."""

    def __init__(self, command, env, parse, ready, stdin=None, ready_on_stderr=False):
        self.values = []
        self.lines = []
        self.ready = threading.Event()
        self.changed = threading.Condition()
        self.errors = []
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                        env=env, text=True, errors="replace")
        self.parse = parse
        self.is_ready = ready
        self.ready_on_stderr = ready_on_stderr
        threading.Thread(target=self.read_out, daemon=True).start()
        threading.Thread(target=self.read_err, daemon=True).start()

    def read_out(self):
        for line in self.process.stdout:
            line = ANSI.sub("", line)
            with self.changed:
                if len(self.lines) < 1000:
                    self.lines.append(line)
                    self.changed.notify_all()
            if not self.ready_on_stderr and self.is_ready(line):
                self.ready.set()
            value = self.parse(line)
            if value:
                with self.changed:
                    self.values.append(value)
                    self.changed.notify_all()

    def read_err(self):
        for line in self.process.stderr:
            if self.ready_on_stderr and self.is_ready(line):
                self.ready.set()
            if len(self.errors) < 20:
                self.errors.append(line.rstrip())

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def wait_line(self, text, timeout):
        end = time.monotonic() + timeout
        with self.changed:
            while not any(text in line for line in self.lines) and time.monotonic() < end:
                self.changed.wait(0.2)

    def wait_values(self, n, timeout):
        end = time.monotonic() + timeout
        with self.changed:
            while len(self.values) < n and time.monotonic() < end:
                self.changed.wait(0.2)
            return len(self.values)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def gdbus_call(simulator, dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--address", simulator.address, "--dest", dest, "--object-path", path,
                           "--method", method, *args], check=True, stdout=subprocess.PIPE, text=True).stdout


def daemon_pid(simulator):
    """The simulator's private bus daemon (it answers for its own name)."""
    out = gdbus_call(simulator, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.DBus")
    return int(re.search(r"uint32 (\d+)", out).group(1))


def burst(simulator, peer, count, rate):
    """Timed from the first value's stamp to the last receipt, as
    vantle-bench times its receivers; the simulator's and the bus daemon's
    CPU over the burst beside it."""
    start = len(peer.values)
    daemon = daemon_pid(simulator)
    sim0, daemon0 = cpu_seconds(simulator.process.pid), cpu_seconds(daemon)
    cpu0 = cpu_seconds(peer.process.pid)
    gdbus_call(simulator, "io.vantle.Simulator", "/io/vantle/Simulator", "io.vantle.Simulator1.NotifyBurst",
               CHARACTERISTIC, str(count), str(float(rate)), "true")
    got = peer.wait_values(start + count, (count / rate if rate else 0) + 60) - start
    cpu = cpu_seconds(peer.process.pid) - cpu0
    sim_cpu, daemon_cpu = cpu_seconds(simulator.process.pid) - sim0, cpu_seconds(daemon) - daemon0
    values = peer.values[start:start + count]
    first_sent = min((v[1] for v in values), default=0)
    last_sent = max((v[1] for v in values), default=0)
    last = max((v[2] for v in values), default=first_sent)
    latency = sorted(v[2] - v[1] for v in values)

    def at(q):
        return latency[min(len(latency) - 1, max(0, int(q * len(latency) + 0.999999) - 1))] if latency else None

    seconds = (last - first_sent) / 1e6
    return {"count": count, "rate": rate, "received": got, "seconds": round(seconds, 4),
            "sent_s": round((last_sent - first_sent) / 1e6, 4),
            "per_s": round(got / seconds, 1) if seconds > 0 else 0,
            "cpu_us": round(cpu * 1e6 / got, 2) if got else None,
            "sim_cpu_s": round(sim_cpu, 3), "daemon_cpu_s": round(daemon_cpu, 3),
            "latency_us": {"median": at(0.5), "p99": at(0.99), "n": len(latency)}}


def three_numbers(line):
    parts = line.split()
    if len(parts) == 3 and all(p.isdigit() for p in parts):
        return int(parts[0]), int(parts[1]), int(parts[2])
    return None


def bluetoothctl_value(line):
    match = HEX_LINE.match(line)
    if not match:
        return None
    data = bytes.fromhex(match.group(1).replace(" ", ""))
    return (int.from_bytes(data[8:12], "little"), int.from_bytes(data[:8], "little"), monotonic_us())


def vantle_value(line):
    match = VANTLE_LINE.match(line.rstrip("\n"))
    if not match:
        return None
    data = bytes.fromhex(match.group(1).replace(" ", ""))
    return (int.from_bytes(data[8:12], "little"), int.from_bytes(data[:8], "little"), monotonic_us())


def start_peer(name, simulator, node_modules, seconds, build):
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=simulator.address)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    if name in VANTLE_WAYS:
        # --verbose says how the values come once the subscription is made
        # (on standard error; the library's own lines go to /dev/null).
        return Peer([f"{build}/tools/vantle/vantle", "notify", ADDRESS, "2a37", "--verbose", "--log", "/dev/null",
                     *VANTLE_WAYS[name]], env, vantle_value,
                    lambda line: " come from " in line or "StartNotify instead" in line, ready_on_stderr=True)
    if name == "bleak":
        return Peer(["/usr/bin/python3", f"{HERE}/peers/bleak_notify.py", ADDRESS, CHAR_UUID, str(seconds)],
                    env, three_numbers, lambda line: line.strip() == "ready")
    if name == "node-ble":
        env["NODE_PATH"] = node_modules
        return Peer(["node", f"{HERE}/peers/node_ble_notify.js", ADDRESS, SERVICE_UUID, CHAR_UUID, str(seconds)],
                    env, three_numbers, lambda line: line.strip() == "ready")
    peer = Peer(["bluetoothctl"], env, bluetoothctl_value, lambda line: "Notify started" in line, stdin=True)
    # A known device: connect, wait for its services, then the attribute by
    # its path.
    peer.send(f"connect {ADDRESS}")
    peer.wait_line("ServicesResolved: yes", 30)
    for command, answer in (("menu gatt", "Menu gatt"), (f"select-attribute {CHARACTERISTIC}", "char0011]"),
                            ("notify on", "Notify started")):
        peer.send(command)
        peer.wait_line(answer, 10)
    return peer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--rate", type=float, default=2000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    seconds = args.count / args.rate + 120
    results = []
    with tempfile.TemporaryDirectory(prefix="vantle-notify-peers-") as tmp:
        scenario = os.path.join(tmp, "notify.ini")
        write_scenario(scenario)
        for name in ("bleak", "node-ble", "bluetoothctl", *VANTLE_WAYS):
            simulator = Simulator(f"{build}/tools/vantle-sim/vantle-sim", scenario)
            peer = None
            try:
                peer = start_peer(name, simulator, os.path.abspath(args.node_modules), seconds, build)
                result = {"peer": name, "cli": name in VANTLE_WAYS}
                if not peer.ready.wait(60):
                    result["error"] = "not subscribed within 60 s"
                else:
                    result["max"] = burst(simulator, peer, args.count, 0)
                    result["paced"] = burst(simulator, peer, args.count, args.rate)
            finally:
                if peer:
                    peer.stop()
                simulator.stop()
            if peer.errors and ("error" in result or result["max"]["received"] < args.count):
                result["stderr"] = peer.errors
            print(f"notify peers: {name}: {json.dumps(result)[:300]}", file=sys.stderr)
            results.append(result)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
