#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Prints the results of one `./run bench` as one Markdown table: every
benchmark's figure beside its floor from the same run, its bound and
whether it was met, then the peers side by side.

    report.py RESULTS_DIR
"""
import glob
import json
import os
import platform
import statistics
import sys

# "5 MB", "1 MB" of the bounds, in KiB, read strictly as 10^6 bytes.
MB_KIB = 1e6 / 1024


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
    try:
        load = " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        load = "?"
    return f"{os.cpu_count()} cores, {model}, Linux {platform.release()}, load average {load} at the end"


def us(v):
    if v is None:
        return "–"
    if v >= 1e6:
        return f"{v / 1e6:.2f} s"
    return f"{v:.1f} µs" if v < 100 else f"{v:.0f} µs" if v < 10000 else f"{v / 1000:.1f} ms"


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def verdict(ok):
    return "yes" if ok else "**no**"


def ratio(a, b):
    return a / b if b else float("inf")


def rows_floor(r, _):
    g, p = r["properties_get"], r["device_proxy"]
    yield ("floor", "Properties.Get round trip",
           f"median {us(g['wall_us']['median'])}, p99 {us(g['wall_us']['p99'])}, CPU {us(g['cpu_us'])}",
           "(is a floor)", "", "")
    yield ("floor", "device proxy new + unref (the library's read of a device)",
           f"median {us(p['wall_us']['median'])}, p99 {us(p['wall_us']['p99'])}, CPU {us(p['cpu_us'])}",
           "(is a floor)", "", "")


def rows_storm(r, all_results):
    quiet = next((q for q in all_results if q["benchmark"] == "storm_quiet"), None)
    crowd = f"{r['nameless']} nameless + {r['named']} registered devices"
    returned = f"returned after {r['seconds_to_return']:.2f} s" if r["ended"] else \
        f"had not returned after {r['seconds_to_return']:.0f} s"
    floor = ""
    if r.get("seconds_timer_fired"):
        floor = f"GLib's seconds timer made at the start fired after {r['seconds_timer_fired']:.2f} s"
    if quiet:
        floor += (f"; quiet run: returned after {quiet['seconds_to_return']:.2f} s"
                  + (f", its timer {quiet['seconds_timer_fired']:.2f} s" if quiet.get("seconds_timer_fired") else ""))
    late = r["seconds_to_return"] - r["seconds_timer_fired"] if r.get("seconds_timer_fired") else None
    bound = "≤ 30.2 s" + (f"; {late * 1000:.0f} ms after the timer" if late is not None else "")
    yield ("storm (a)", f"discovery of {r['timeout_s']} s, not stopped; {crowd}", returned, floor,
           bound, verdict(r["ended"] and r["seconds_to_return"] <= 30.2))
    lat, bare = r["new_device_latency_us"], r["bare_subscriber_latency_us"]
    missing = r["new_devices_not_reported"]
    result = f"median {us(lat['median'])}, p99 {us(lat['p99'])} over {r['new_devices']}"
    if missing:
        result += f"; {missing} never reported (counted as the whole run)"
    floor = f"bare subscriber p99 {us(bare['p99'])}"
    if quiet:
        floor += f"; quiet run p99 {us(quiet['new_device_latency_us']['p99'])}"
    yield ("storm (c)", "new named device, one every 100 ms: InterfacesAdded → reported", result, floor,
           "p99 ≤ 50 ms", verdict(not missing and lat["p99"] <= 50000))
    if quiet:
        d = r["peak_rss_kib"] - quiet["peak_rss_kib"]
        yield ("storm (d)", "peak RSS of the process", f"{mib(r['peak_rss_kib'])} ({d:+.0f} KiB)",
               f"quiet run {mib(quiet['peak_rss_kib'])}", "within 5 MB",
               verdict(abs(d) <= 5 * MB_KIB))


def rows_storm_rate(r, _):
    yield ("storm", "the crowd's rate, counted by a bare subscriber in a run of its own",
           f"{r['rssi_per_s']:.0f} RSSI changes/s", f"nominal {r['nominal_per_s']:.0f}/s", "", "")


def rows_stops(r, _):
    s = r["stop_us"]
    result = f"median {us(s['median'])}, p99 {us(s['p99'])} over {s['n']} stops"
    if r["stuck"]:
        result += f"; one did not end within {r['give_up_ms'] / 1000:.0f} s"
    yield ("storm (b)", f"stop from another thread after 1 s of the storm",
           result, "", "p99 ≤ 200 ms", verdict(not r["stuck"] and s["n"] >= r["rounds"] and s["p99"] <= 200000))


def bare_mean(r, key):
    vals = [r[k][key] for k in ("bare_before", "bare_after") if r[k]["ok"]]
    return sum(vals) / len(vals) if vals else None


def burst_row(r, label, case, bound):
    lib = r["library"]
    wall, cpu = bare_mean(r, "wall_us_per_notice"), bare_mean(r, "cpu_us_per_notice")
    # The GDBus floor: the GDBus parts the library must run (a bare
    # subscription, GLib's object-manager client); the cheapest client: the
    # sd-bus one, its own CPU in a process of its own.
    floor = f"GDBus: bare subscriber {us(wall)}, CPU {us(cpu)}"
    manager = r.get("object_manager")
    if manager and manager["ok"]:
        floor += (f"; GLib's object-manager client alone {us(manager['wall_us_per_notice'])}, "
                  f"CPU {us(manager['cpu_us_per_notice'])}")
    sd = r.get("sdbus")
    if sd and sd["ok"]:
        floor += (f"; cheapest client (sd-bus) {us(sd['wall_us_per_notice'])}, "
                  f"CPU {us(sd['cpu_us_per_notice'])}")
    if not lib["ok"]:
        return (label, case, "not measured (see the note)", floor, f"≤ {bound}×" if bound else "", "")
    rw, rc = ratio(lib["wall_us_per_notice"], wall), ratio(lib["cpu_us_per_notice"], cpu)
    result = (f"{us(lib['wall_us_per_notice'])}, CPU {us(lib['cpu_us_per_notice'])} per notice "
              f"(median of 3 bursts of {lib['notices']})")
    if bound:
        return (label, case, result, floor, f"ratio {rw:.2f}, CPU {rc:.2f}; ≤ {bound}×",
                verdict(rw <= bound and rc <= bound))
    return (label, case, result, floor, f"ratio {rw:.2f}, CPU {rc:.2f}", "")


def rows_unreportable(r, _):
    yield burst_row(r, "notice that cannot report", f"RSSI changes of {r['devices']} nameless devices",
                    r["bound_ratio"])


def rows_registered(r, _):
    yield burst_row(r, "registered device notice", f"{r['devices']} registered devices",
                    r["bound_ratio"] or None)
    done = r["registered"] == r["devices"]
    yield ("registering", f"{r['devices']} known devices by one discovery",
           f"{r['register_seconds']:.1f} s" if done else
           f"{r['registered']} of {r['devices']} after {r['register_seconds']:.0f} s",
           "", "", "")


def rows_latency(r, _):
    s = r["latency_us"]
    case = (f"storm {r['storm_rssi_per_s']:.0f} RSSI/s" if r["storm"] else "quiet") + \
        f", {s['n']} devices"
    result = f"median {us(s['median'])}, p99 {us(s['p99'])}"
    if r["saturated"]:
        result += "; saturated: a device was not reported within 3 s"
    floor = f"GDBus: device proxy {us(r['device_proxy']['wall_us']['mean'])}"
    if r.get("sdbus_devices"):
        floor += f"; cheapest client (sd-bus): CPU {us(r['sdbus_cpu_us_per_device'])} per device"
    yield ("device found", case, result, floor, "", "")


def sdbus_text(f):
    if not f or not f["ok"]:
        return ""
    return f"; cheapest client (sd-bus) {us(f['wall_us'])}, CPU {us(f['cpu_us'])}"


def rows_listing(r, _):
    left = r.get("rss_left_kib", 0)
    yield ("listing", f"{r['devices']} known devices",
           f"{us(r['time_us']['median'])}, peak RSS {mib(r['peak_rss_kib'])}, "
           f"{left:+d} KiB left after {r['repetitions']}",
           f"GDBus: GetManagedObjects {us(r['get_managed_objects']['wall_us']['median'])}; "
           f"+ {r['devices']} × proxy = {us(r['floor_us'])}" + sdbus_text(r.get("sdbus_list")),
           f"ratio {r['ratio_to_floor']:.2f} to GetManagedObjects + proxies", "")


def rows_listing_growth(r, _):
    yield ("listing", f"growth t({r['large']})/t({r['small']})", f"{r['growth']:.2f}", "",
           f"≤ {r['bound']:.0f}", verdict(r["growth"] <= r["bound"]))


def rows_listings(r, _):
    g = r["growth_kib"]
    yield ("listing", f"{r['listings']} listings of {r['devices']}, default context never iterated",
           f"RSS {mib(r['rss_after_10_kib'])} after 10, {mib(r['rss_after_all_kib'])} after "
           f"{r['listings']} ({g:+d} KiB)", "", "within 1 MB", verdict(abs(g) <= MB_KIB))


def connect_runs(all_results, services, others):
    return sorted((a for a in all_results if a["benchmark"] == "connect" and a["services"] == services
                   and a["others"] == others), key=lambda a: a["round"])


def spread(values, unit):
    """The median of the rounds, with their range when there are several."""
    text = unit(statistics.median(values))
    return text + (f" ({unit(min(values))}–{unit(max(values))})" if len(values) > 1 else "")


def rows_connect(r, all_results):
    # One row for all rounds of a case: the medians of the rounds (each the
    # median of its connects), and the spread of the rounds.
    mine = connect_runs(all_results, r["services"], r["others"])
    if r is not mine[0]:
        return
    med = statistics.median
    total = [a["total_us"]["median"] for a in mine]
    listed = [a["object_list_us"]["median"] for a in mine if "object_list_us" in a]
    list_text = f" + object list {us(med(listed))}" if listed else ""
    floor = med([a["floor_us"] for a in mine])
    bound, met = "", ""
    if r["others"]:
        alone = {a["round"]: a for a in connect_runs(all_results, r["services"], 0)}
        pairs = [(a, alone[a["round"]]) for a in mine if a["round"] in alone]
        if pairs:
            times = lambda v: f"{v:.2f}×"
            g = [ratio(a["total_us"]["median"], b["total_us"]["median"]) for a, b in pairs]
            # The floor grows with the other devices too: the object list
            # the library takes holds them all.
            fg = [ratio(a["floor_us"], b["floor_us"]) for a, b in pairs]
            bound = f"{spread(g, times)} the time alone, floor {spread(fg, times)}; ≤ 1.1×"
            met = verdict(med(g) <= 1.1)
    rounds = f"; {len(mine)} runs {us(min(total))}–{us(max(total))}" if len(mine) > 1 else ""
    cheap = [a["sdbus_connect"] for a in mine if a.get("sdbus_connect", {}).get("ok")]
    cheap_text = ""
    if cheap:
        cheap_text = (f"; cheapest client (sd-bus) {us(med([x['wall_us'] for x in cheap]))}, "
                      f"CPU {us(med([x['cpu_us'] for x in cheap]))}")
    yield ("connect", f"{r['services']} services, {r['others']} other devices",
           f"vantle_connect median {us(med(total))}, p99 {us(med([a['total_us']['p99'] for a in mine]))}{rounds}",
           f"GDBus: bare client's connect {us(med([a['bare_connect_us']['median'] for a in mine]))} + {r['services']} × "
           f"service proxy {us(med([a['service_proxy']['wall_us']['median'] for a in mine]))}{list_text} = "
           f"{us(floor)} (ratio {ratio(med(total), floor):.2f}){cheap_text}", bound, met)


def rows_memory(r, _):
    growth = r["growth_kib"]
    yield ("memory", f"{r['notices']} notices, {r['devices']} devices",
           f"RSS {mib(r['rss_after_first_kib'])} after the first 1,000, "
           f"{mib(r['rss_after_all_kib'])} after all ({growth:+d} KiB)",
           f"registry of {r['devices']} devices {mib(r['rss_registered_kib'] - r['rss_before_kib'])}"
           f" (+{r['marker_devices']} marker devices)",
           "flat: ≤ 1 MiB growth", verdict(growth <= 1024))


def notify_peers(results):
    path = os.path.join(results, "notify-peers.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)


def lat_text(burst):
    lat = burst.get("latency_us") or {}
    if not lat.get("median"):
        return ""
    return f"latency median {us(lat['median'])}, p99 {us(lat['p99'])}"


def burst_text(burst):
    text = f"{burst['per_s']:.0f}/s, CPU {us(burst['cpu_us'])} each"
    if burst["received"] < burst["count"]:
        text += f", {burst['received']} of {burst['count']} received"
    if burst.get("sent_s") and not burst.get("rate"):
        # What the receiver waited for: the simulator sending, or the bus
        # daemon passing the values on (CPU seconds near the run's own).
        text += (f" (sent over {burst['sent_s']:.2f} s of {burst['seconds']:.2f} s; CPU simulator"
                 f" {burst['sim_cpu_s']:.2f} s, bus daemon {burst['daemon_cpu_s']:.2f} s)")
    return text


def rows_notify(r, _, everyone=()):
    receivers = r["receivers"]
    # The command-line host's notify is measured beside the peers, but it
    # is ours: the library is compared with the peers only.
    peers = [p for p in everyone if not p.get("cli")]
    clis = [p for p in everyone if p.get("cli")]
    for kind, label in (("a", "(a) StartNotify"), ("b", "(b) AcquireNotify")):
        mine = next(x for x in receivers if x["kind"] == kind and not x["floor"])
        floors = [x for x in receivers if x["kind"] == kind and x["floor"]]
        fmax = [x["max"] for x in floors if x["max"]["received"]]
        f_per_s = sum(x["per_s"] for x in fmax) / len(fmax)
        f_cpu = sum(x["cpu_us"] for x in fmax) / len(fmax)
        m = mine["max"]
        wall_ratio = ratio(f_per_s, m["per_s"])
        cpu_ratio = ratio(m["cpu_us"], f_cpu)
        ok = m["received"] == m["count"] and wall_ratio <= 1.2 and cpu_ratio <= 1.2
        ahead = all(m["per_s"] > p["max"]["per_s"] and m["cpu_us"] < (p["max"]["cpu_us"] or float("inf"))
                    for p in peers if "max" in p)
        bound = f"per value {wall_ratio:.2f}×, CPU {cpu_ratio:.2f}× the floor; ≤ 1.2×"
        if peers:
            bound += "; ahead of every peer" + ("" if ahead else " (not)")
        yield ("notify", f"{label}: {mine['receiver']}, {r['count']} values as fast as sent",
               f"{burst_text(m)}; {lat_text(m)}",
               f"{floors[0]['receiver'].split(' (')[0]}: {f_per_s:.0f}/s, CPU {us(f_cpu)}",
               bound, verdict(ok and (ahead or not peers)))
        p, fp = mine["paced"], floors[0]["paced"]
        yield ("notify", f"{label}: {r['count']} values at {r['paced_rate']:.0f}/s", f"{burst_text(p)}; {lat_text(p)}",
               f"{burst_text(fp)}; {lat_text(fp)}", "p99 reported", "")
        # Beside them: the same proxy on the library's event thread, and the
        # least a GDBus client can do (where GDBus itself stands against the
        # peers).
        for other in (x for x in receivers if x["kind"].startswith(kind + "-")):
            yield ("notify", f"{label}: {other['receiver']}, {r['count']} values as fast as sent",
                   f"{burst_text(other['max'])}; {lat_text(other['max'])}",
                   "(is a floor)" if other["floor"] else "", "", "")
    for p in peers:
        if "max" not in p:
            yield ("notify", f"peer {p['peer']}", p.get("error", "failed"), "", "", "")
            continue
        for key, what in (("max", "as fast as sent"), ("paced", f"at {r['paced_rate']:.0f}/s")):
            b = p[key]
            yield ("notify", f"peer {p['peer']}, {b['count']} values {what}",
                   f"{burst_text(b)}; {lat_text(b)}", "", "", "")
    yield from rows_notify_cli(r, receivers, peers, clis)


def rows_notify_cli(r, receivers, peers, clis):
    """`vantle notify` against the peers at the paced rate (CPU per value
    and p99), and its StartNotify path against the bare GDBus subscription
    of the same run (CPU per value at the paced rate)."""
    paced_peers = [p["paced"] for p in peers if "paced" in p and p["paced"]["received"]]
    bare = next((x for x in receivers if x["kind"] == "a" and x["floor"]), None)
    for c in clis:
        if "max" not in c:
            yield ("notify", c["peer"], c.get("error", "failed"), "", "", "")
            continue
        yield ("notify", f"{c['peer']}, {c['max']['count']} values as fast as sent",
               f"{burst_text(c['max'])}; {lat_text(c['max'])}", "", "", "")
        p = c["paced"]
        p99 = (p.get("latency_us") or {}).get("p99")
        whole = p["received"] == p["count"] and p99 is not None and p["cpu_us"] is not None
        if c["peer"] == "vantle notify --no-acquire" and bare:
            floor = bare["paced"]
            cpu_ratio = ratio(p["cpu_us"], floor["cpu_us"]) if whole else float("inf")
            yield ("notify", f"{c['peer']}, {p['count']} values at {r['paced_rate']:.0f}/s",
                   f"{burst_text(p)}; {lat_text(p)}", f"{bare['receiver'].split(' (')[0]}: {burst_text(floor)}",
                   f"CPU {cpu_ratio:.2f}× the bare subscription; ≤ 1.2×", verdict(whole and cpu_ratio <= 1.2))
            continue
        best_cpu = min((b["cpu_us"] for b in paced_peers if b["cpu_us"]), default=None)
        best_p99 = min(((b.get("latency_us") or {}).get("p99") or float("inf") for b in paced_peers),
                       default=None)
        ahead = whole and best_cpu is not None and p["cpu_us"] < best_cpu and p99 < best_p99
        yield ("notify", f"{c['peer']}, {p['count']} values at {r['paced_rate']:.0f}/s",
               f"{burst_text(p)}; {lat_text(p)}",
               f"best peer: CPU {us(best_cpu) if best_cpu else '?'}, p99 {us(best_p99) if best_p99 else '?'}",
               "ahead of every peer in CPU per value and p99", verdict(ahead))


def rows_error(r, _):
    # A row that ended without its figures: its simulator or a peer was
    # gone, or its process ended early (see run-bench.sh).
    yield (r["row"], "", f"**error**: {r['error']}", "", "", "")


def rows_backlog(r, all_results):
    bare = next((b for b in all_results if b["benchmark"] == "backlog_bare"), None)
    kept = r["rss_after_kib"] - r["rss_before_kib"]
    peak = r["peak_rss_kib"] - r["rss_before_kib"]
    result = (f"returned after {r['returned_s']:.2f} s (stop at {r['stop_s']:.2f} s); RSS {kept:+d} KiB kept, "
              f"peak {peak:+d} KiB; {'something' if r['pending_after'] else 'nothing'} left queued")
    floor = ""
    ok = kept < 50 * MB_KIB and peak < 50 * MB_KIB and not r["pending_after"]
    if bare:
        floor = (f"bare GDBus client: returned after {bare['returned_s']:.2f} s, RSS "
                 f"{bare['rss_after_kib'] - bare['rss_before_kib']:+d} KiB kept, peak "
                 f"{bare['peak_rss_kib'] - bare['rss_before_kib']:+d} KiB")
        ok = ok and r["returned_s"] <= bare["returned_s"]
    manager = next((m for m in all_results if m["benchmark"] == "backlog_manager"), None)
    if manager:
        floor += ("; " if floor else "") + (
            f"GLib's object-manager client: returned after {manager['returned_s']:.2f} s, RSS "
            f"{manager['rss_after_kib'] - manager['rss_before_kib']:+d} KiB kept, peak "
            f"{manager['peak_rss_kib'] - manager['rss_before_kib']:+d} KiB")
    first = r["benchmark"] == "backlog_first"
    yield ("backlog", f"{r['notices']} RSSI changes of {r['devices']} nameless devices from 0.2 s, "
           f"stopped from another thread at 2 s{', in the first discovery' if first else ''}", result, floor,
           "growth < 50 MB, nothing queued, return ≤ the bare client's", verdict(ok))


ROWS = {
    "floor": rows_floor, "storm_rate": rows_storm_rate, "storm": rows_storm, "stops": rows_stops,
    "backlog": rows_backlog, "backlog_first": rows_backlog, "unreportable": rows_unreportable,
    "registered": rows_registered, "latency": rows_latency, "listing": rows_listing,
    "listing_growth": rows_listing_growth, "listings": rows_listings, "connect": rows_connect,
    "memory": rows_memory, "notify": rows_notify, "error": rows_error,
}


def place(r):
    """Where a record shows in the table: an error where its row would."""
    name = r["row"].split()[0] if r["benchmark"] == "error" else r["benchmark"]
    return list(ROWS).index(name) if name in ROWS else len(ROWS)


def peer_rows(peers, proxy_us):
    for p in (p for p in peers if p.get("crowd")):
        result = (f"{p['devices_found']}/{p['devices_expected']} shown, CPU {us(p['cpu_us_per_notice'])} per notice "
                  f"({p['cpu_seconds']:.2f} CPU s over {p['seconds_run']:.1f} s)")
        if "error" in p:
            result += f"; **error**: {p['error']}"
        yield ("peers", f"{p['peer']}, crowd of {p['devices_expected']} changing RSSI "
               f"({p['notices_per_s']:.0f}/s)", result, "", "", "")
    peers = [p for p in peers if not p.get("crowd")]
    for p in peers:
        n = p["devices_expected"]
        last = f"{p['seconds_to_last']:.2f} s" if p["seconds_to_last"] is not None else "–"
        result = (f"{p['devices_found']}/{n}, last after {last}, {p['cpu_seconds']:.2f} CPU s "
                  f"({us(p['cpu_us_per_device'])} per device)")
        if "error" in p:
            result += f"; **error**: {p['error']}"
        yield ("peers", f"{p['peer']}, {n} new devices at once", result, "", "", "")
    sizes = sorted({p["devices_expected"] for p in peers})
    if proxy_us:
        for n in sizes:
            yield ("peers", f"device proxy per new device × {n} (the library's read)",
                   f"{us(n * proxy_us)}", "", "", "")


def main():
    results = sys.argv[1]
    bench = []
    for path in sorted(glob.glob(os.path.join(results, "bench-*.json"))):
        with open(path) as f:
            records = json.load(f)
        # The rounds of one benchmark (bench-NAME-N.json) are told apart.
        name = os.path.basename(path)[len("bench-"):-len(".json")].rsplit("-", 1)
        for r in records:
            r["round"] = int(name[1]) if len(name) == 2 and name[1].isdigit() else 0
        bench += records
    shown = [r for r in bench if r["benchmark"] in ROWS]
    shown.sort(key=place)
    print(f"Machine: {machine_line()}")
    print()
    print("| benchmark | case | result | floor, same run | bound | met |")
    print("|---|---|---|---|---|---|")
    for r in shown:
        if r["benchmark"] == "notify":
            rows = rows_notify(r, bench, notify_peers(results))
        else:
            rows = ROWS[r["benchmark"]](r, bench)
        for row in rows:
            print("| " + " | ".join(row) + " |")
    proxy = next((r["device_proxy"]["wall_us"]["median"] for r in bench if r["benchmark"] == "floor"), None)
    peers_path = os.path.join(results, "peers.json")
    if os.path.exists(peers_path):
        with open(peers_path) as f:
            peers = json.load(f)
        for row in peer_rows(peers, proxy):
            print("| " + " | ".join(row) + " |")
    stall_path = os.path.join(results, "notify-stall.json")
    if os.path.exists(stall_path):
        with open(stall_path) as f:
            for row in stall_rows(json.load(f)):
                print("| " + " | ".join(row) + " |")
    return 0


def stall_rows(runs):
    """`vantle notify` with a reader that pauses, beside the same burst
    with a reader that keeps up (notify_stall.py)."""
    for r in runs:
        if r.get("pause_s", 0) == 0:
            continue
        floor = next((f for f in runs if f["way"] == r["way"] and f.get("pause_s") == 0), {})
        case = f"{r['way']}, {r['count']} values, the reader pausing {r['pause_s']:.0f} s"
        if "error" in r:
            yield ("notify stall", case, f"**error**: {r['error']}", "", "", "")
            continue
        held = (r["peak_rss_kb"] - floor.get("peak_rss_kb", 0)) / 1024
        ok = r["status"] == 0 and r["all_accounted"] and held < 8
        yield ("notify stall", case,
               f"peak RSS {r['peak_rss_kb'] / 1024:.1f} MiB; {r['shown']} shown, {r['dropped']} dropped and told; "
               f"status {r['status']}, ended {r['end_after_pause_s']:.1f} s after the pause",
               f"reader keeping up: peak RSS {floor.get('peak_rss_kb', 0) / 1024:.1f} MiB, "
               f"{floor.get('shown', '?')} shown",
               "a few MB held (< 8 MiB over the floor); every value shown or told", verdict(ok))


if __name__ == "__main__":
    sys.exit(main())
