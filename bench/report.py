#!/usr/bin/python3
"""Prints the results of one `./run bench` as one Markdown table: every
benchmark's figure beside its floor from the same run, its target and
whether it was met, then the peers side by side.

    report.py RESULTS_DIR
"""
import glob
import json
import os
import platform
import sys


def machine_line():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}"


def us(v):
    return f"{v:.0f} µs" if v < 10000 else f"{v / 1000:.1f} ms"


def verdict(ok):
    return "yes" if ok else "**no**"


def rows_floor(r):
    g, p = r["properties_get"], r["device_proxy"]
    yield ("floor", "Properties.Get round trip",
           f"median {us(g['wall_us']['median'])}, p99 {us(g['wall_us']['p99'])}, CPU {us(g['cpu_us'])}",
           "(is the floor)", "", "")
    yield ("floor", "device proxy new + unref",
           f"median {us(p['wall_us']['median'])}, p99 {us(p['wall_us']['p99'])}, CPU {us(p['cpu_us'])}",
           "(is the floor)", "", "")


def rows_throughput(r):
    f = r["device_proxy"]
    yield ("throughput", f"{r['notices']} RSSI notices, {r['devices']} devices",
           f"{r['notices_per_s']:.0f} notices/s, {us(r['wall_us_per_notice'])} and CPU "
           f"{us(r['cpu_us_per_notice'])} per notice",
           f"proxy {us(f['wall_us']['mean'])}, CPU {us(f['cpu_us'])}",
           f"ratio {r['ratio_to_floor']:.2f} ≤ 1.2 (CPU {r['cpu_ratio_to_floor']:.2f})",
           verdict(r["ratio_to_floor"] <= r["target_ratio"]))


def rows_latency(r):
    s = r["latency_us"]
    case = (f"storm {r['storm_rssi_per_s']:.0f} RSSI/s" if r["storm"] else "quiet") + \
        f", {s['n']} devices"
    result = f"median {us(s['median'])}, p99 {us(s['p99'])}"
    floor = r["device_proxy"]["wall_us"]["mean"]
    if r["saturated"]:
        result += (f"; saturated: one proxy per notice allows {1e6 / floor:.0f} notices/s, "
                   "so a device was not reported within 3 s")
    yield ("device found", case, result, f"proxy {us(floor)}", "", "")


def rows_listing(r):
    yield ("listing", f"{r['devices']} devices",
           f"{us(r['time_us']['median'])}, peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB "
           f"(+{(r['peak_rss_kib'] - r['rss_before_kib']) / 1024:.1f})",
           f"{us(r['floor_us'])} (GetManagedObjects + {r['devices']} × proxy)",
           f"ratio {r['ratio_to_floor']:.2f}", "")


def rows_listing_growth(r):
    yield ("listing", "growth t(5000)/t(500)", f"{r['t5000_over_t500']:.2f}", "", "≤ 11",
           verdict(r["t5000_over_t500"] <= r["target"]))


def rows_connect(r):
    s = r["after_resolved_us"]
    yield ("connect", f"{r['services']} services",
           f"ServicesResolved → return: median {us(s['median'])}, p99 {us(s['p99'])}",
           f"service proxy {us(r['service_proxy']['wall_us']['mean'])}",
           f"≤ 20 ms + {r['services']} × proxy = {us(r['budget_us'])}",
           verdict(s["median"] <= r["budget_us"]))


def rows_memory(r):
    growth = r["growth_kib"]
    yield ("memory", f"{r['notices']} notices, {r['devices']} devices",
           f"RSS {r['rss_after_first_kib'] / 1024:.1f} MiB after the first 1,000, "
           f"{r['rss_after_all_kib'] / 1024:.1f} MiB after all ({growth:+d} KiB)",
           f"registry of {r['devices']} devices {(r['rss_registered_kib'] - r['rss_before_kib']) / 1024:.1f} MiB"
           f" (+{r['marker_devices']} marker devices)",
           "flat: ≤ 1 MiB growth", verdict(growth <= 1024))


ROWS = {
    "floor": rows_floor, "throughput": rows_throughput, "latency": rows_latency,
    "listing": rows_listing, "listing_growth": rows_listing_growth, "connect": rows_connect,
    "memory": rows_memory,
}


def main():
    results = sys.argv[1]
    bench = []
    for path in sorted(glob.glob(os.path.join(results, "bench-*.json"))):
        with open(path) as f:
            bench += json.load(f)
    order = list(ROWS)
    bench.sort(key=lambda r: order.index(r["benchmark"]))
    print(f"Machine: {machine_line()}")
    print()
    print("| benchmark | case | result | floor, same run | target | met |")
    print("|---|---|---|---|---|---|")
    for r in bench:
        for row in ROWS[r["benchmark"]](r):
            print("| " + " | ".join(row) + " |")
    peers_path = os.path.join(results, "peers.json")
    if os.path.exists(peers_path):
        with open(peers_path) as f:
            peers = json.load(f)
        rate = peers[0]["rssi_changes_per_s"] if peers else 0
        for p in peers:
            last = f"{p['seconds_to_last']:.2f} s" if p["seconds_to_last"] is not None else "–"
            result = (f"{p['devices_found']}/{p['devices_expected']} found, last after {last}, "
                      f"{p['cpu_seconds']:.2f} CPU s")
            if p["exit_status"] != 0:
                result += f", exit status {p['exit_status']}"
            yield_row = ("peers", f"{p['peer']} (storm {rate:.0f} RSSI/s)", result, "", "", "")
            print("| " + " | ".join(yield_row) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
