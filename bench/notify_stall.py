#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""`vantle notify` with a reader of its output that pauses: COUNT values
as fast as the simulator sends them while this script does not read the
command's standard output for PAUSE seconds, then reads it all.

For each way of the values (the default, AcquireNotify here, and
--no-acquire, StartNotify): the command's peak RSS (VmHWM), the values
shown and the values it said it dropped, the seconds from the end of the
pause to its exit, and whether the bus daemon kept its connection (the
command ends with status 0 and every value is either shown or counted).

    notify_stall.py --build BUILD_DIR --json OUT [--count N] [--pause S]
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
from notify_peers import ADDRESS, CHARACTERISTIC, gdbus_call, write_scenario  # noqa: E402
from peers import Simulator  # noqa: E402

WAYS = {"vantle notify": [], "vantle notify --no-acquire": ["--no-acquire"]}
DROPPED = re.compile(r"dropped (\d+) values? while standard output was not read")


def peak_rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run(build, scenario, name, count, pause):
    simulator = Simulator(f"{build}/tools/vantle-sim/vantle-sim", scenario)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=simulator.address)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    result = {"way": name, "count": count, "pause_s": pause}
    process = None
    try:
        process = subprocess.Popen(
            [f"{build}/tools/vantle/vantle", "notify", ADDRESS, "2a37", "--count", str(count), "--verbose", "--log",
             "/dev/null", *WAYS[name]], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, bufsize=0)
        ready = threading.Event()
        err = []

        def read_err():
            for line in process.stderr:
                text = line.decode(errors="replace")
                err.append(text)
                if " come from " in text or "StartNotify instead" in text:
                    ready.set()

        threading.Thread(target=read_err, daemon=True).start()
        if not ready.wait(60):
            result["error"] = "not subscribed within 60 s: " + "".join(err[-5:])
            return result
        gdbus_call(simulator, "io.vantle.Simulator", "/io/vantle/Simulator", "io.vantle.Simulator1.NotifyBurst",
                   CHARACTERISTIC, str(count), "0.0", "false")
        # The reader pauses; the peak is read while it does and at the end.
        end = time.monotonic() + pause
        peak = 0
        while time.monotonic() < end:
            peak = max(peak, peak_rss_kb(process.pid) or 0)
            time.sleep(0.05)
        resumed = time.monotonic()
        # Read in large pieces, so that the reader keeps up when it reads.
        shown = 0
        out = process.stdout.fileno()
        while True:
            chunk = os.read(out, 1 << 20)
            if not chunk:
                break
            shown += chunk.count(b"\n")
            peak = max(peak, peak_rss_kb(process.pid) or 0)
        status = process.wait(timeout=60)
        dropped = sum(int(m.group(1)) for line in err for m in [DROPPED.search(line)] if m)
        result.update({"status": status, "shown": shown, "dropped": dropped, "peak_rss_kb": peak,
                       "end_after_pause_s": round(time.monotonic() - resumed, 2),
                       "all_accounted": shown + dropped == count})
    finally:
        if process and process.poll() is None:
            process.kill()
            process.wait()
        simulator.stop()
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--node-modules")  # as run-bench.sh passes it to every peer script
    parser.add_argument("--json", required=True)
    parser.add_argument("--count", type=int, default=200000)
    parser.add_argument("--pause", type=float, default=12)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    results = []
    with tempfile.TemporaryDirectory(prefix="vantle-notify-stall-") as tmp:
        scenario = os.path.join(tmp, "notify.ini")
        write_scenario(scenario)
        # Each way with the pause, and with a reader that keeps up (the
        # floor: what the command holds anyway).
        for name in WAYS:
            for pause in (args.pause, 0):
                result = run(build, scenario, name, args.count, pause)
                print(f"notify stall: {json.dumps(result)}", file=sys.stderr)
                results.append(result)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
