/* vantle-bench: the library's costs against the bus work it cannot avoid,
 * each measured against the simulator on a private bus, with the floor
 * measured in the same run.  Prints one JSON array (see bench/README.md).
 *
 *   vantle-bench [--json FILE] [--only NAME,...] [--quick]
 *
 * Benchmarks: floor, throughput, latency, listing, connect, memory. */
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include <glib/gstdio.h>

#include "bench_support.h"
#include "harness.h"
#include "vantle/vantle.h"

using namespace vantle_bench;
using vantle_test::Simulator;

namespace {

struct Options {
    std::string json = "-";
    std::set<std::string> only;
    bool quick = false;
};

struct Context {
    Options options;
    std::string dir; /* generated scenarios */
    Report report;
    bool ok = true;
    unsigned scale(unsigned full) const { return options.quick ? std::max(1u, full / 10) : full; }
};

/* Named devices, all known to the simulator before any discovery. */
std::vector<DeviceSpec> known_devices(unsigned count, unsigned prefix, double rssiInterval = 0)
{
    std::vector<DeviceSpec> out;
    for (unsigned i = 0; i < count; i++) {
        DeviceSpec d;
        d.address = bench_address(prefix, i);
        d.name = "bench " + std::to_string(i);
        d.rssiInterval = rssiInterval;
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> paths_of(const std::vector<DeviceSpec> &devices)
{
    std::vector<std::string> out;
    for (const auto &d : devices)
        out.push_back(Simulator::devicePath(d.address));
    return out;
}

void fail(Context &c, const char *what)
{
    note("FAILED: %s", what);
    c.ok = false;
}

/* ------------------------------------------------------------------ floor */

void bench_floor(Context &c)
{
    auto devices = known_devices(100, 0xA0);
    Simulator sim(write_scenario(c.dir, "floor", devices));
    auto paths = paths_of(devices);
    const unsigned n = c.scale(2000);
    Floor get = floor_properties_get(paths, n);
    Floor proxy = floor_device_proxy(paths, n);
    note("floor: Properties.Get %.1f us, device proxy %.1f us (median)", get.wall.median, proxy.wall.median);
    JsonBuilder *b = c.report.begin("floor");
    add_floor(b, "properties_get", get);
    add_floor(b, "device_proxy", proxy);
    c.report.end();
}

/* ------------------------------------------------------------- throughput */

/* Sends `count` RSSI changes over the first `devices` devices, then a new
 * device behind them: notices are handled in order, so its report marks
 * the end of the burst.  Returns the wall time in microseconds, 0 on
 * failure. */
int64_t burst_and_mark(Simulator &sim, DiscoveryRun &run, uint32_t count, uint32_t devices, unsigned mark)
{
    const std::string sentinel = bench_address(0xEE, mark);
    const int64_t t0 = now_us();
    sim.burst(count, devices);
    sim.addDevice(sentinel, "sentinel " + std::to_string(mark));
    const int64_t t1 = run.waitFor(sentinel, 300000);
    return t1 ? t1 - t0 : 0;
}

void bench_throughput(Context &c, unsigned registered)
{
    auto devices = known_devices(registered, 0xB0);
    Simulator sim(write_scenario(c.dir, "throughput-" + std::to_string(registered), devices));
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    DiscoveryRun run(adapter);
    if (!run.waitFound(registered, 120000))
        return fail(c, "throughput: devices not registered");

    /* The floor, on the same bus and connection, while the discovery runs:
     * half before the burst and half after, so that a change in the
     * machine's load during the run shows in both figures alike. */
    auto paths = paths_of(devices);
    const unsigned half = c.scale(1000);
    Floor before = floor_device_proxy(paths, half);
    Floor get = floor_properties_get(paths, c.scale(2000));

    const uint32_t notices = c.scale(20000);
    const int64_t cpu0 = process_cpu_us();
    const int64_t wall = burst_and_mark(sim, run, notices, registered, 0);
    const int64_t cpu = process_cpu_us() - cpu0;
    if (!wall)
        return fail(c, "throughput: burst not handled");
    Floor after = floor_device_proxy(paths, half);
    run.stop();
    Floor proxy = after;
    proxy.wall.mean = (before.wall.mean + after.wall.mean) / 2;
    proxy.wall.median = (before.wall.median + after.wall.median) / 2;
    proxy.wall.p99 = std::max(before.wall.p99, after.wall.p99);
    proxy.wall.min = std::min(before.wall.min, after.wall.min);
    proxy.wall.n = before.wall.n + after.wall.n;
    proxy.cpuUs = (before.cpuUs + after.cpuUs) / 2;

    const double handled = notices + 1; /* the marker is a notice too */
    const double perNotice = wall / handled;
    note("throughput %u devices: %.0f notices/s, %.1f us per notice, floor %.1f us, ratio %.2f", registered,
         handled * 1e6 / wall, perNotice, proxy.wall.mean, perNotice / proxy.wall.mean);
    JsonBuilder *b = c.report.begin("throughput");
    add_int(b, "devices", registered);
    add_int(b, "notices", notices);
    add_number(b, "seconds", wall / 1e6);
    add_number(b, "notices_per_s", handled * 1e6 / wall);
    add_number(b, "wall_us_per_notice", perNotice);
    add_number(b, "cpu_us_per_notice", cpu / handled);
    add_floor(b, "device_proxy", proxy);
    add_floor(b, "device_proxy_before", before);
    add_floor(b, "device_proxy_after", after);
    add_floor(b, "properties_get", get);
    add_number(b, "ratio_to_floor", perNotice / proxy.wall.mean);
    add_number(b, "cpu_ratio_to_floor", (cpu / handled) / proxy.cpuUs);
    add_number(b, "target_ratio", 1.2);
    c.report.end();
}

/* ---------------------------------------------------------------- latency */

/* 100 registered devices, each changing its RSSI every 50 ms: 2,000
 * notices per second. */
constexpr unsigned kStormDevices = 100;
constexpr double kStormInterval = 0.05;
/* A device not reported this long after it appeared: the loop is behind. */
constexpr int kSaturatedMs = 3000;

void bench_latency(Context &c, bool storm)
{
    auto devices = known_devices(storm ? kStormDevices : 10, 0xC0, storm ? kStormInterval : 0);
    Simulator sim(write_scenario(c.dir, storm ? "latency-storm" : "latency-quiet", devices));
    Observer observer;
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    DiscoveryRun run(adapter);
    if (!run.waitFound(devices.size(), 60000))
        return fail(c, "latency: devices not registered");

    Floor proxy = floor_device_proxy(paths_of(devices), c.scale(1000));
    const unsigned rounds = c.scale(200);
    std::vector<double> latency;
    bool saturated = false;
    const uint64_t rssi0 = observer.rssiChanges();
    const int64_t t0 = now_us();
    for (unsigned i = 0; i < rounds && !saturated; i++) {
        const std::string address = bench_address(0xC8, i);
        const std::string path = sim.addDevice(address, "new " + std::to_string(i));
        const int64_t added = observer.addedAt(path);
        if (!added)
            return fail(c, "latency: InterfacesAdded not seen");
        /* A loop that cannot keep up with the storm falls behind without
         * bound: that is recorded, not waited out. */
        const int64_t found = run.waitFor(address, kSaturatedMs);
        if (found)
            latency.push_back(double(found - added));
        saturated = !found;
    }
    const double stormRate = (observer.rssiChanges() - rssi0) * 1e6 / double(now_us() - t0);
    run.stop();
    Stats s = stats_of(latency);
    note("latency %s: median %.0f us, p99 %.0f us over %zu devices%s (storm %.0f/s), floor %.1f us",
         storm ? "storm" : "quiet", s.median, s.p99, s.n, saturated ? ", SATURATED" : "", stormRate,
         proxy.wall.mean);
    JsonBuilder *b = c.report.begin("latency");
    add_int(b, "storm", storm);
    add_number(b, "storm_rssi_per_s", stormRate);
    add_int(b, "saturated", saturated);
    add_stats(b, "latency_us", s);
    add_floor(b, "device_proxy", proxy);
    c.report.end();
}

/* ---------------------------------------------------------------- listing */

void bench_listing(Context &c, unsigned count, std::map<unsigned, double> &medians)
{
    auto devices = known_devices(count, 0xD0);
    Simulator sim(write_scenario(c.dir, "listing-" + std::to_string(count), devices));
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    const unsigned reps = c.options.quick ? 1 : (count >= 5000 ? 3 : 5);

    std::vector<double> times;
    long peak = 0, base = 0;
    for (unsigned r = 0; r < reps; r++) {
        std::vector<__vantle_device> listed;
        base = rss_kib();
        reset_peak_rss();
        const int64_t t0 = now_us();
        const bool ok = adapter.loadDBusDevices(listed);
        times.push_back(double(now_us() - t0));
        peak = std::max(peak, peak_rss_kib());
        if (!ok || listed.size() != count)
            return fail(c, "listing: wrong device count");
    }
    Floor gmo = floor_get_managed_objects(reps);
    Floor proxy = floor_device_proxy(paths_of(devices), std::min(count, c.scale(500)));
    Stats t = stats_of(times);
    const double floor = gmo.wall.median + count * proxy.wall.mean;
    medians[count] = t.median;
    note("listing %u: %.1f ms, floor %.1f ms, peak RSS %ld KiB", count, t.median / 1e3, floor / 1e3, peak);
    JsonBuilder *b = c.report.begin("listing");
    add_int(b, "devices", count);
    add_stats(b, "time_us", t);
    add_floor(b, "get_managed_objects", gmo);
    add_floor(b, "device_proxy", proxy);
    add_number(b, "floor_us", floor);
    add_number(b, "ratio_to_floor", t.median / floor);
    add_int(b, "peak_rss_kib", peak);
    add_int(b, "rss_before_kib", base);
    c.report.end();
}

void bench_listings(Context &c)
{
    std::map<unsigned, double> medians;
    for (unsigned n : {10u, 100u, 500u, 1000u, 5000u})
        bench_listing(c, n, medians);
    if (medians.count(500) && medians.count(5000)) {
        JsonBuilder *b = c.report.begin("listing_growth");
        add_number(b, "t5000_over_t500", medians[5000] / medians[500]);
        add_number(b, "target", 11);
        c.report.end();
    }
}

/* ---------------------------------------------------------------- connect */

struct Found {
    std::mutex lock; /* guards addresses: written on the discovering thread */
    std::set<std::string> addresses;
};

void on_found(__vantle_device *device, void *data)
{
    auto *found = static_cast<Found *>(data);
    std::lock_guard<std::mutex> guard(found->lock);
    found->addresses.insert(device->address);
}

/* A discovery through the entry points until `count` devices are
 * registered: vantle_connect needs both the registry entry and the
 * object-manager client that a discovery creates. */
bool discover_through_entry_points(size_t count)
{
    Found found;
    std::thread discovery([&] { vantle_start_discovery(on_found, &found); });
    bool ok = vantle_test::waitUntilNoIterate(
        [&] {
            std::lock_guard<std::mutex> guard(found.lock);
            return found.addresses.size() >= count;
        },
        std::chrono::milliseconds(30000));
    vantle_stop_discovery();
    discovery.join();
    return ok;
}

void bench_connect(Context &c)
{
    std::vector<DeviceSpec> devices;
    for (unsigned services : {5u, 50u}) {
        DeviceSpec d;
        d.address = bench_address(0xF0, services);
        d.name = "services " + std::to_string(services);
        d.services = services;
        devices.push_back(d);
    }
    Simulator sim(write_scenario(c.dir, "connect", devices));
    Observer observer;
    if (!vantle_init_adapter(nullptr, nullptr) || !discover_through_entry_points(devices.size()))
        return fail(c, "connect: devices not registered");

    const unsigned reps = c.options.quick ? 2 : 10;
    for (const auto &d : devices) {
        const std::string path = Simulator::devicePath(d.address);
        std::vector<double> afterResolved, total;
        for (unsigned r = 0; r < reps; r++) {
            const int64_t t0 = now_us();
            if (!vantle_connect(d.address.c_str()))
                return fail(c, "connect: vantle_connect failed");
            const int64_t t1 = now_us();
            const int64_t resolved = observer.resolvedAt(path, t0, 1000);
            if (!resolved)
                return fail(c, "connect: ServicesResolved not seen");
            afterResolved.push_back(double(t1 - resolved));
            total.push_back(double(t1 - t0));
            if (r + 1 < reps)
                vantle_disconnect();
        }
        /* Still connected: the services are on the bus for their floor. */
        Floor service = floor_service_proxy(path + "/service0010", c.scale(500));
        vantle_disconnect();
        Stats s = stats_of(afterResolved);
        const double budget = 20000 + d.services * service.wall.mean;
        note("connect %u services: %.2f ms after ServicesResolved (budget %.2f ms), service proxy %.1f us",
             d.services, s.median / 1e3, budget / 1e3, service.wall.mean);
        JsonBuilder *b = c.report.begin("connect");
        add_int(b, "services", d.services);
        add_stats(b, "after_resolved_us", s);
        add_stats(b, "total_us", stats_of(total));
        add_floor(b, "service_proxy", service);
        add_number(b, "budget_us", budget);
        c.report.end();
    }
    vantle_close_adapter();
}

/* ----------------------------------------------------------------- memory */

void bench_memory(Context &c)
{
    constexpr unsigned kDevices = 1000;
    auto devices = known_devices(kDevices, 0xE0);
    Simulator sim(write_scenario(c.dir, "memory", devices));
    const long before = rss_kib();
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    DiscoveryRun run(adapter);
    if (!run.waitFound(kDevices, 120000))
        return fail(c, "memory: devices not registered");
    const long registered = rss_kib();

    /* Every burst the same size as the first: a burst is queued whole
     * before the loop has handled it, so a larger one would raise the
     * high-water mark of that queue, not show retention. */
    const uint32_t total = c.scale(100000), first = 1000, step = 1000;
    unsigned mark = 0;
    if (!burst_and_mark(sim, run, first, kDevices, mark++))
        return fail(c, "memory: burst not handled");
    const long afterFirst = rss_kib();
    std::vector<long> series{afterFirst};
    uint32_t sent = first + 1;
    const int64_t t0 = now_us();
    while (sent < total) {
        const uint32_t n = std::min(step, total - sent);
        if (!burst_and_mark(sim, run, n, kDevices, mark++))
            return fail(c, "memory: burst not handled");
        sent += n + 1;
        if (mark % 10 == 0)
            series.push_back(rss_kib());
    }
    const double seconds = (now_us() - t0) / 1e6;
    run.stop();
    const long last = rss_kib();
    series.push_back(last);
    note("memory: RSS %ld KiB after %u notices, %ld KiB after %u (registry: %+ld KiB)", afterFirst, first + 1,
         last, sent, registered - before);
    JsonBuilder *b = c.report.begin("memory");
    add_int(b, "devices", kDevices);
    add_int(b, "notices", sent);
    add_number(b, "seconds", seconds);
    add_int(b, "rss_before_kib", before);
    add_int(b, "rss_registered_kib", registered);
    add_int(b, "rss_after_first_kib", afterFirst);
    add_int(b, "rss_after_all_kib", last);
    add_int(b, "growth_kib", last - afterFirst);
    /* Each burst's marker is a new device: the registry grows by these. */
    add_int(b, "marker_devices", mark);
    json_builder_set_member_name(b, "rss_series_kib");
    json_builder_begin_array(b);
    for (long v : series)
        json_builder_add_int_value(b, v);
    json_builder_end_array(b);
    c.report.end();
}

/* ------------------------------------------------------------------- main */

bool parse(int argc, char **argv, Options &o)
{
    gchar *json = nullptr, *only = nullptr;
    gboolean quick = FALSE;
    GOptionEntry entries[] = {
        {"json", 'j', 0, G_OPTION_ARG_FILENAME, &json, "Write the results to FILE ('-': stdout)", "FILE"},
        {"only", 'o', 0, G_OPTION_ARG_STRING, &only,
         "Run only these (floor,throughput,latency,listing,connect,memory)", "LIST"},
        {"quick", 'q', 0, G_OPTION_ARG_NONE, &quick, "A tenth of the work, for a smoke run", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_autoptr(GOptionContext) context = g_option_context_new("- benchmarks of libvantle against vantle-sim");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "vantle-bench: %s\n", error->message);
        return false;
    }
    if (json)
        o.json = json;
    if (only) {
        g_auto(GStrv) names = g_strsplit(only, ",", -1);
        for (gchar **n = names; *n; n++)
            o.only.insert(*n);
    }
    o.quick = quick;
    g_free(json);
    g_free(only);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Context c;
    if (!parse(argc, argv, c.options))
        return 2;
    /* The library logs as it would for a host: to a stream nobody reads. */
    kestlog_fd = fopen("/dev/null", "w");
    vantle_test::PrivateBus::instance();
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("vantle-bench-XXXXXX", &error);
    if (!dir) {
        fprintf(stderr, "vantle-bench: %s\n", error->message);
        return 1;
    }
    c.dir = dir;

    const std::vector<std::pair<const char *, std::function<void()>>> benches = {
        {"floor", [&] { bench_floor(c); }},
        {"throughput", [&] { bench_throughput(c, 100); bench_throughput(c, 1000); }},
        {"latency", [&] { bench_latency(c, false); bench_latency(c, true); }},
        {"listing", [&] { bench_listings(c); }},
        {"connect", [&] { bench_connect(c); }},
        {"memory", [&] { bench_memory(c); }},
    };
    for (const auto &[name, run] : benches)
        if (c.options.only.empty() || c.options.only.count(name))
            run();

    const bool written = c.report.write(c.options.json);
    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    for (const gchar *f; d && (f = g_dir_read_name(d));) {
        g_autofree gchar *p = g_build_filename(dir, f, nullptr);
        g_unlink(p);
    }
    g_rmdir(dir);
    return c.ok && written ? 0 : 1;
}
