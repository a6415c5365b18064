// SPDX-License-Identifier: MIT
/* vantle-bench: the library's costs against the bus work it cannot avoid,
 * each measured against the simulator on a private bus, with the floor
 * measured in the same run.  Prints one JSON array (see bench/README.md).
 *
 *   vantle-bench [--json FILE] [--only NAME,...] [--quick]
 *
 * Benchmarks: floor, storm, storm_quiet, storm_rate, stops, backlog, backlog_first, backlog_bare, backlog_manager, unreportable, registered,
 * latency, listing, listings, connect, memory, notify. */
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

#include <glib/gstdio.h>
#include <unistd.h>

#include "benches.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"
#include "vantle/vantle.h"

using namespace vantle_bench;
using vantle_test::Simulator;

namespace vantle_bench {

// Addresses come from prefix and index, so two groups in one scenario need different prefixes:
// bench_connect keeps its targets under 0xF0 and the crowd under 0xF1. Every device gets the same
// rssiInterval, in seconds between RSSI changes; the quiet latency run passes 0.
std::vector<DeviceEntry> known_devices(unsigned count, unsigned prefix, double rssiInterval)
{
    std::vector<DeviceEntry> out;
    for (unsigned i = 0; i < count; i++) {
        DeviceEntry d;
        d.address = bench_address(prefix, i);
        d.name = "bench " + std::to_string(i);
        d.rssiInterval = rssiInterval;
        out.push_back(d);
    }
    return out;
}

// The order is kept, so the path at index i belongs to devices[i].
std::vector<std::string> paths_of(const std::vector<DeviceEntry> &devices)
{
    std::vector<std::string> out;
    for (const auto &d : devices)
        out.push_back(Simulator::devicePath(d.address));
    return out;
}

// _exit runs no destructors and no exit handlers, so nothing here waits for the discovery that is
// still running. For the same reason stdio has to be flushed by hand first, and the scenario
// directory stays behind because the clean-up in main is not reached.
void Context::bail()
{
    note("a discovery did not end: the report as it stands, and the end of this process");
    report.write(options.json);
    fflush(nullptr);
    _exit(3);
}

// Does not return, which callers rely on: up_or_abandon and the watch's start function go on as if
// their check had passed. It differs from bail in adding an error entry for the row before the
// report is written, so a reader of the JSON sees which benchmark was cut short.
void Context::abandon(const std::string &row, const std::string &why)
{
    note("%s: ERROR: %s; the report as it stands, and the end of this process", row.c_str(), why.c_str());
    report.error(row, why);
    report.write(options.json);
    fflush(nullptr);
    _exit(3);
}

namespace {

/* `row`, once its simulator is known to be up (before anything watches). */
std::string up_or_abandon(Context &c, std::string row, Simulator &sim)
{
    // Checked while row_ is being initialised, so that a simulator which never started is reported
    // as such and not as one that vanished later.
    if (!sim.running())
        c.abandon(row, "the simulator did not come up");
    return row;
}

} // namespace

// Members are initialised in the order of their declaration, so row_ must be declared ahead of
// thread_: the thread's start function uses c_ and row_ and may abandon at once. Each benchmark
// declares its watch after its Simulator, so the watch is destroyed first and the simulator's
// normal end is not taken for a loss.
SimulatorWatch::SimulatorWatch(Context &c, std::string row, Simulator &sim)
    : c_(c), row_(up_or_abandon(c, std::move(row), sim)),
      thread_(
          [this] {
              g_autoptr(GError) error = nullptr;
              connection_.reset(vantle_test::PrivateBus::instance().openConnection(&error));
              if (!connection_)
                  c_.abandon(row_, std::string("the bus is gone: ") + error->message);
              /* Told at once when the name has no owner. */
              watch_ = vantle_glib::NameWatch(g_bus_watch_name_on_connection(
                  connection_.get(), bluez::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, onVanished,
                  this, nullptr));
          },
          [this] {
              // The watch was registered on this connection, so it is dropped while the connection
              // still exists.
              watch_.reset();
              connection_.reset();
          })
{
}

SimulatorWatch::~SimulatorWatch()
{
    // Disarmed first, because the thread is still there until the members are destroyed, and a
    // vanished callback may yet run in that time. With the flag cleared it does nothing instead of
    // ending the process.
    armed_ = false;
}

void SimulatorWatch::onVanished(GDBusConnection *, const gchar *, gpointer data)
{
    auto *self = static_cast<SimulatorWatch *>(data);
    if (self->armed_)
        self->c_.abandon(self->row_, "the simulator is gone (org.bluez has no owner on the bus)");
}

// For use as "return fail(...)" in a benchmark. The remaining benchmarks still run and the report
// is still written; the cleared flag makes main return 1 at the end.
void fail(Context &c, const char *what)
{
    note("FAILED: %s", what);
    c.ok = false;
}

// Sends the burst and then adds one new device, the marker. D-Bus keeps the order of messages from
// one sender, so once the marker has arrived the client has received the burst before it. The
// callback waits for the marker and returns its arrival time, or 0 if it did not come. The mark
// must be fresh for each call on the same simulator, as the marker's address is built from it and
// has to be new there.
BurstCost burst_cost(Simulator &sim, uint32_t count, uint32_t devices, unsigned mark,
                     const std::function<int64_t(const std::string &, const std::string &)> &arrived)
{
    const std::string marker = bench_address(0xEE, mark);
    BurstCost cost;
    // With count 1000 the divisor is 1001, so a marker that arrives 20,020 us after t0 gives 20 us
    // of wall time per notice.
    cost.notices = count + 1; /* the marker is a notice too */
    const int64_t cpu0 = process_cpu_us();
    const int64_t t0 = now_us();
    sim.burst(count, devices);
    const std::string path = sim.addDevice(marker, "marker " + std::to_string(mark), -60, true);
    const int64_t t1 = arrived(path, marker);
    // Process CPU time is read after the callback returns, so it covers the work of all threads in
    // this process, the waiting included, and not just the client's.
    const int64_t cpu = process_cpu_us() - cpu0;
    // The cost goes back without ok being set, and callers must test ok before they use the
    // figures.
    if (!t1)
        return cost;
    cost.ok = true;
    cost.seconds = (t1 - t0) / 1e6;
    cost.wallUs = double(t1 - t0) / cost.notices;
    cost.cpuUs = double(cpu) / cost.notices;
    return cost;
}

// The mark is advanced through the reference, so later calls on the same simulator go on with
// unused marker addresses. One failed burst ends the series and its result is returned, without a
// median of those before it. The three medians are taken separately and may come from different
// bursts; notices is the same for each because count does not change.
BurstCost median_burst(Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark, unsigned times,
                       const std::function<int64_t(const std::string &, const std::string &)> &arrived)
{
    std::vector<double> seconds, wall, cpu;
    BurstCost out;
    for (unsigned i = 0; i < times; i++) {
        const BurstCost cost = burst_cost(sim, count, devices, mark++, arrived);
        if (!cost.ok)
            return cost;
        out.notices = cost.notices;
        seconds.push_back(cost.seconds);
        wall.push_back(cost.wallUs);
        cpu.push_back(cost.cpuUs);
    }
    out.ok = true;
    out.seconds = stats_of(seconds).median;
    out.wallUs = stats_of(wall).median;
    out.cpuUs = stats_of(cpu).median;
    return out;
}

// One Observer serves the whole series, so setting it up is not part of any burst's figures.
BurstCost burst_cost_bare(Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark, unsigned times)
{
    Observer bare;
    return median_burst(sim, count, devices, mark, times, [&](const std::string &path, const std::string &) {
        return bare.addedAt(path, 300000);
    });
}

// Measures like median_burst, but CPU and notice counts come from the client's own receipts, as
// differences between one marker and the next. The other threads of this process therefore do not
// enter the CPU figure, and the divisor is what the client counted, not what was asked for.
BurstCost burst_cost_sdbus(Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark, unsigned times)
{
    BurstCost out;
    SdBusWatcher client;
    if (!client.ready())
        return out;
    /* A first marker: the receipt the first burst's CPU counts from. */
    const std::string first = bench_address(0xEE, mark);
    SdBusReceipt before =
        client.addedAt(sim.addDevice(first, "marker " + std::to_string(mark++), -60, true), 300000);
    // Without this receipt there is no baseline to subtract, so the result is returned without ok.
    if (!before.at)
        return out;
    std::vector<double> seconds, wall, cpu;
    for (unsigned i = 0; i < times; i++) {
        // The address is built before mark is advanced in the addDevice call below, so the
        // marker's address and its name carry the same number.
        const std::string marker = bench_address(0xEE, mark);
        const int64_t t0 = now_us();
        sim.burst(count, devices);
        const SdBusReceipt r =
            client.addedAt(sim.addDevice(marker, "marker " + std::to_string(mark++), -60, true), 300000);
        if (!r.at)
            return out;
        /* The marker is a notice too. */
        const double notices = double(r.notices - before.notices + 1);
        // If the client's count rose from 5 to 1005, this gives 1001, the divisor for both wall
        // and CPU time.
        out.notices = uint32_t(notices);
        seconds.push_back((r.at - t0) / 1e6);
        wall.push_back(double(r.at - t0) / notices);
        cpu.push_back(double(r.cpuUs - before.cpuUs) / notices);
        // The next burst's CPU time and notices count from this receipt, while its wall time
        // starts at its own t0.
        before = r;
    }
    out.ok = true;
    out.seconds = stats_of(seconds).median;
    out.wallUs = stats_of(wall).median;
    out.cpuUs = stats_of(cpu).median;
    return out;
}

// The object-manager client is built before the first burst, so its start-up and first object list
// stay out of the figures.
BurstCost burst_cost_manager(Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark, unsigned times)
{
    ManagerFloor manager;
    return median_burst(sim, count, devices, mark, times, [&](const std::string &path, const std::string &) {
        return manager.addedAt(path, 300000);
    });
}

// Failed bursts are written too, with ok as 0, so a reader has to look at ok before the numbers.
void add_burst(JsonBuilder *b, const char *name, const BurstCost &cost)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    add_int(b, "ok", cost.ok);
    add_int(b, "notices", cost.notices);
    add_number(b, "seconds", cost.seconds);
    add_number(b, "wall_us_per_notice", cost.wallUs);
    add_number(b, "cpu_us_per_notice", cost.cpuUs);
    json_builder_end_object(b);
}

/* A discovery through the entry points until these devices are registered:
 * vantle_connect needs both the registry entry and the object-manager client
 * that a discovery creates. */
bool discover_through_entry_points(const std::vector<std::string> &addresses, int timeoutMs)
{
    // This object is handed to the other thread by address, so the join below has to come before
    // it goes out of scope.
    vantle_test::HostEvents found;
    std::thread discovery([&] { vantle_start_discovery(vantle_test::HostEvents::found, &found); });
    bool ok = found.waitFound(addresses, std::chrono::milliseconds(timeoutMs));
    // Called whether or not the devices were found in time: the join waits for
    // vantle_start_discovery to return, and without the stop a timeout would leave it waiting.
    vantle_stop_discovery();
    discovery.join();
    return ok;
}

} // namespace vantle_bench

namespace {

/* ------------------------------------------------------------------ floor */

void bench_floor(Context &c)
{
    auto devices = known_devices(100, 0xA0);
    Simulator sim(write_scenario(c.dir, "floor", devices));
    SimulatorWatch watch(c, "floor", sim);
    auto paths = paths_of(devices);
    // Both floors use the same paths and the same number of calls, so their medians can be
    // compared directly.
    const unsigned n = c.scale(2000);
    Floor get = floor_properties_get(paths, n);
    Floor proxy = floor_device_proxy(paths, n);
    note("floor: Properties.Get %.1f us, device proxy %.1f us (median)", get.wall.median, proxy.wall.median);
    JsonBuilder *b = c.report.begin("floor");
    add_floor(b, "properties_get", get);
    add_floor(b, "device_proxy", proxy);
    c.report.end();
}

/* ---------------------------------------------------------------- latency */

/* 100 registered devices, each changing its RSSI every 50 ms: 2,000
 * notices per second. */
constexpr unsigned kStormDevices = 100;
constexpr double kStormInterval = 0.05;
/* A device not reported this long after it appeared: the loop is behind. */
constexpr int kSaturatedMs = 3000;

// For each new device the latency is the time from the Observer seeing InterfacesAdded to the
// library's discovery reporting it. Quiet and storm runs differ in the number of known devices and
// whether their RSSI keeps changing.
void bench_latency(Context &c, bool storm)
{
    auto devices = known_devices(storm ? kStormDevices : 10, 0xC0, storm ? kStormInterval : 0);
    Simulator sim(write_scenario(c.dir, storm ? "latency-storm" : "latency-quiet", devices));
    SimulatorWatch watch(c, storm ? "latency storm" : "latency quiet", sim);
    Observer observer("InterfacesAdded");
    /* The cheapest client's own cost of each new device (and, under the
     * storm, of the notices it receives in between). */
    SdBusWatcher cheapest;
    if (!cheapest.ready())
        return fail(c, "latency: the sd-bus client did not start");
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    DiscoveryRun run(adapter);
    // All known devices must be registered before the first round, or their registration would be
    // mixed into the latencies of the new ones.
    if (!run.waitFound(devices.size(), 60000))
        return fail(c, "latency: devices not registered");

    // Measured while the storm, if there is one, is still going, so that the floor is taken under
    // the same load as the latencies.
    Floor proxy = floor_device_proxy(paths_of(devices), c.scale(1000));
    const unsigned rounds = c.scale(200);
    std::vector<double> latency;
    std::vector<SdBusReceipt> receipts;
    bool saturated = false;
    for (unsigned i = 0; i < rounds && !saturated; i++) {
        const std::string address = bench_address(0xC8, i);
        const std::string path = sim.addDevice(address, "new " + std::to_string(i));
        const int64_t added = observer.addedAt(path);
        if (!added)
            return fail(c, "latency: InterfacesAdded not seen");
        /* A loop that cannot keep up with the storm falls behind without
         * bound: that is recorded, not waited out. */
        const int64_t found = run.waitFor(address, kSaturatedMs);
        // A device that was not reported in time adds no sample. The statistics then describe just
        // the devices reported before the loop fell behind, and must be read together with the
        // saturated field.
        if (found)
            latency.push_back(double(found - added));
        // A receipt that does not come is skipped and does not fail the benchmark, so there may be
        // fewer receipts than rounds; sdbus_devices records how many there were.
        if (const SdBusReceipt r = cheapest.addedAt(path, 5000); r.at)
            receipts.push_back(r);
        saturated = !found;
    }
    // The receipts hold a running total, so n of them span n - 1 devices: totals of 1000, 1300 and
    // 1600 us give 600 / 2 = 300 us per device. Fewer than two receipts give 0.
    const double cheapestCpuUs =
        receipts.size() > 1
            ? double(receipts.back().cpuUs - receipts.front().cpuUs) / double(receipts.size() - 1)
            : 0;
    /* Nominal: a watcher counting them would share GDBus's worker thread
     * with the library (see Observer). */
    const double stormRate = storm ? kStormDevices / kStormInterval : 0;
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
    add_number(b, "sdbus_cpu_us_per_device", cheapestCpuUs);
    add_int(b, "sdbus_devices", int64_t(receipts.size()));
    add_floor(b, "device_proxy", proxy);
    c.report.end();
}

/* ---------------------------------------------------------------- listing */

void bench_listing(Context &c, unsigned count, std::map<unsigned, double> &medians)
{
    // The median is stored in medians after all repetitions have succeeded; a failure leaves no
    // entry, which is how bench_listings knows that it cannot compute the growth.
    auto devices = known_devices(count, 0xD0);
    Simulator sim(write_scenario(c.dir, "listing-" + std::to_string(count), devices));
    SimulatorWatch watch(c, "listing " + std::to_string(count), sim);
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    // In a full run 10 and 100 devices are listed 5 times, 2,000 three times and 20,000 twice.
    const unsigned reps = c.options.quick ? 1 : (count >= 20000 ? 2 : count >= 2000 ? 3 : 5);

    std::vector<double> times;
    long peak = 0, base = 0;
    const long first = rss_kib();
    for (unsigned r = 0; r < reps; r++) {
        // Declared inside the loop so that each repetition starts with the previous list freed.
        // The peak is reset for each repetition too: peak ends as the highest of them, while base
        // keeps the reading before the last one.
        std::vector<__vantle_device> listed;
        base = rss_kib();
        reset_peak_rss();
        const int64_t t0 = now_us();
        const bool ok = adapter.loadDBusDevices(listed);
        times.push_back(double(now_us() - t0));
        // Read while the list is still alive, so the result itself is part of the peak.
        peak = std::max(peak, peak_rss_kib());
        if (!ok || listed.size() != count)
            return fail(c, "listing: wrong device count");
    }
    /* What the listing leaves behind when nobody iterates the default
     * context, as most hosts that only list never do. */
    const long left = rss_kib() - first;
    // At least three calls, even where the listing ran once or twice, so that the median does not
    // rest on one sample.
    Floor gmo = floor_get_managed_objects(std::max(reps, 3u));
    const SdBusFloor cheapest = sdbus_list(std::max(reps, 3u));
    // At most 500 proxies are timed, and the floor scales their cost up to the full device count.
    Floor proxy = floor_device_proxy(paths_of(devices), std::min(count, c.scale(500)));
    Stats t = stats_of(times);
    // The proxy's mean is used because this stands for a sum over all devices. One object list of
    // 8,000 us and 2,000 proxies at 50 us each give 108,000 us.
    const double floor = gmo.wall.median + count * proxy.wall.mean;
    medians[count] = t.median;
    note("listing %u: %.1f ms, floor %.1f ms, peak RSS %ld KiB", count, t.median / 1e3, floor / 1e3, peak);
    JsonBuilder *b = c.report.begin("listing");
    add_int(b, "devices", count);
    add_stats(b, "time_us", t);
    add_floor(b, "get_managed_objects", gmo);
    add_floor(b, "device_proxy", proxy);
    add_sdbus(b, "sdbus_list", cheapest);
    add_number(b, "floor_us", floor);
    add_number(b, "ratio_to_floor", t.median / floor);
    add_number(b, "ratio_to_get_managed_objects", t.median / gmo.wall.median);
    add_int(b, "peak_rss_kib", peak);
    add_int(b, "rss_before_kib", base);
    add_int(b, "repetitions", reps);
    add_int(b, "rss_left_kib", left);
    c.report.end();
}

void bench_listings(Context &c)
{
    std::map<unsigned, double> medians;
    const unsigned small = c.options.quick ? 200 : 2000, large = c.options.quick ? 2000 : 20000;
    for (unsigned n : {10u, 100u, small, large})
        bench_listing(c, n, medians);
    // Both entries must exist: operator[] would insert a 0 for a size that failed, and the ratio
    // would be meaningless.
    if (medians.count(small) && medians.count(large)) {
        JsonBuilder *b = c.report.begin("listing_growth");
        add_int(b, "small", small);
        add_int(b, "large", large);
        add_number(b, "growth", medians[large] / medians[small]);
        // The two sizes differ by a factor of 10, so a listing that grows linearly gives about 10
        // and the bound leaves a tenth more. It is recorded for the reader of the report; nothing
        // here compares against it.
        add_number(b, "bound", 11);
        c.report.end();
    }
}

/* 1,000 listings of 10 devices by a host that never iterates the default
 * context: what each listing leaves there shows as RSS growth. */
void bench_repeated_listings(Context &c)
{
    auto devices = known_devices(10, 0xD8);
    Simulator sim(write_scenario(c.dir, "listings", devices));
    SimulatorWatch watch(c, "listings", sim);
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    const unsigned total = c.options.quick ? 100 : 1000;
    long after10 = 0;
    std::vector<long> series;
    const int64_t t0 = now_us();
    for (unsigned i = 1; i <= total; i++) {
        std::vector<__vantle_device> listed;
        if (!adapter.loadDBusDevices(listed) || listed.size() != devices.size())
            return fail(c, "listings: wrong device count");
        // Growth is counted from here, so that what is allocated once during the first listings is
        // not taken for a leak. A full run also puts ten readings into the series, one per 100
        // listings.
        if (i == 10)
            after10 = rss_kib();
        if (i % 100 == 0)
            series.push_back(rss_kib());
    }
    const double seconds = (now_us() - t0) / 1e6;
    const long last = rss_kib();
    note("listings: RSS %ld KiB after 10, %ld KiB after %u", after10, last, total);
    JsonBuilder *b = c.report.begin("listings");
    add_int(b, "devices", int64_t(devices.size()));
    add_int(b, "listings", total);
    add_number(b, "seconds", seconds);
    add_int(b, "rss_after_10_kib", after10);
    add_int(b, "rss_after_all_kib", last);
    add_int(b, "growth_kib", last - after10);
    add_series(b, "rss_series_kib", series);
    c.report.end();
}

/* ---------------------------------------------------------------- connect */

/* The cheapest client's connect on the same bus: its device proxy, the
 * Connect round trip and the wait for ServicesResolved as the proxy hears
 * of it.  Microseconds, 0 on failure.  Disconnects after. */
double bare_connect(const std::string &path)
{
    const int64_t t0 = now_us();
    g_autoptr(GError) error = nullptr;
    vantle_glib::Owned<OrgBluezDevice1> device(org_bluez_device1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, path.c_str(), nullptr, &error));
    if (!device || !org_bluez_device1_call_connect_sync(device.get(), nullptr, &error))
        return 0;
    // The getter reads the proxy's cached property, which changes when a PropertiesChanged signal
    // is dispatched in the main context. The context therefore has to be iterated while waiting; a
    // plain loop over the getter would not see the change.
    if (!vantle_test::iterateUntil(
            [&] { return bool(org_bluez_device1_get_services_resolved(device.get())); },
            std::chrono::milliseconds(4000)))
        return 0;
    // Read before the disconnect, so that the time covers the proxy, the Connect call and the
    // wait, and nothing of what follows.
    const int64_t t1 = now_us();
    if (!org_bluez_device1_call_disconnect_sync(device.get(), nullptr, &error))
        return 0;
    // Waits so that the next connect to this device starts from a disconnected state. The result
    // is not checked, and the time already taken stands either way.
    vantle_test::iterateUntil([&] { return !org_bluez_device1_get_connected(device.get()); },
                              std::chrono::milliseconds(4000));
    return double(t1 - t0);
}

/* Connect to a device with 5 and one with 50 services, beside `others`
 * other known devices that the object manager holds too; the floor is the
 * bare client's connect plus one service proxy per service plus the object
 * list taken once. */
void bench_connect(Context &c, unsigned others)
{
    // The two targets go in first, because the measuring loop below picks them as devices[0] and
    // devices[1]. The other devices must be appended after them.
    std::vector<DeviceEntry> devices;
    std::vector<std::string> targets;
    for (unsigned services : {5u, 50u}) {
        DeviceEntry d;
        d.address = bench_address(0xF0, services);
        d.name = "services " + std::to_string(services);
        d.services = services;
        devices.push_back(d);
        targets.push_back(d.address);
    }
    for (const auto &d : known_devices(others, 0xF1))
        devices.push_back(d);
    Simulator sim(write_scenario(c.dir, "connect-" + std::to_string(others), devices));
    SimulatorWatch watch(c, "connect beside " + std::to_string(others), sim);
    Observer observer;
    // Waits for the two targets alone; the crowd does not have to be reported before the
    // measurements begin.
    if (!vantle_init_adapter(nullptr, nullptr) || !discover_through_entry_points(targets, 120000))
        return fail(c, "connect: devices not registered");

    /* A bare object-manager client of its own thread, holding what the
     * library's holds: the other devices too. */
    ManagerFloor lister;
    const unsigned reps = c.options.quick ? 2 : 10;
    for (unsigned t = 0; t < 2; t++) {
        const DeviceEntry &d = devices[t];
        const std::string path = Simulator::devicePath(d.address);
        std::vector<double> afterResolved, total, floor, lists;
        for (unsigned r = 0; r < reps; r++) {
            const int64_t t0 = now_us();
            if (!vantle_connect(d.address.c_str()))
                return fail(c, "connect: vantle_connect failed");
            const int64_t t1 = now_us();
            const int64_t resolved = observer.resolvedAt(path, t0, 1000);
            if (!resolved)
                return fail(c, "connect: ServicesResolved not seen");
            // The part of vantle_connect that comes after the services were resolved, which is the
            // library's own work and not the simulated device's.
            afterResolved.push_back(double(t1 - resolved));
            total.push_back(double(t1 - t0));
            // The bare client connects to the same device next, so the library has to let go of it
            // first or that connect would not start from the same state.
            vantle_disconnect();
            const double bare = bare_connect(path);
            if (bare == 0)
                return fail(c, "connect: the bare client's connect failed");
            floor.push_back(bare);
            /* What a connect must do with that object list, as cold as the
             * library's list after its connect. */
            lists.push_back(lister.takeListUs());
        }
        /* What the library reads of each service: one proxy, measured while
         * the services are on the bus. */
        if (!vantle_connect(d.address.c_str()))
            return fail(c, "connect: vantle_connect failed");
        // The path is that of one service, present with 5 services as with 50. The measurement
        // stands between connect and disconnect because the service has to be on the bus.
        Floor service = floor_service_proxy(path + "/service0010", c.scale(500));
        vantle_disconnect();
        const SdBusFloor cheapest = sdbus_connect(path, reps);
        Stats s = stats_of(total), f = stats_of(floor), w = stats_of(lists);
        // With a bare connect of 3,000 us, service proxies at 100 us and an object list of 200 us,
        // 5 services give 3,700 us and 50 give 8,200 us.
        const double floorUs = f.median + d.services * service.wall.median + w.median;
        note("connect %u services, %u others: %.2f ms, floor %.2f ms", d.services, others, s.median / 1e3,
             floorUs / 1e3);
        JsonBuilder *b = c.report.begin("connect");
        add_int(b, "services", d.services);
        add_int(b, "others", others);
        add_stats(b, "after_resolved_us", stats_of(afterResolved));
        add_stats(b, "total_us", s);
        add_stats(b, "bare_connect_us", f);
        add_floor(b, "service_proxy", service);
        add_stats(b, "object_list_us", w);
        add_sdbus(b, "sdbus_connect", cheapest);
        add_number(b, "floor_us", floorUs);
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
    SimulatorWatch watch(c, "memory", sim);
    // Read with the simulator and the device list already in place, so the difference to
    // registered is what the adapter, the discovery and its registry add.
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
    // The marker counts as arrived when the library's discovery reports it, so a burst is over
    // when the library has handled it and not merely when the bus delivered it.
    auto reported = [&](const std::string &, const std::string &a) { return run.waitFor(a, 300000); };
    if (!burst_cost(sim, first, kDevices, mark++, reported).ok)
        return fail(c, "memory: burst not handled");
    const long afterFirst = rss_kib();
    std::vector<long> series{afterFirst};
    // The marker is counted as well, so the first burst makes 1,001 notices.
    uint32_t sent = first + 1;
    const int64_t t0 = now_us();
    while (sent < total) {
        // With a total of 100,000, 99 bursts of 1,001 notices make 99,099. The last one is cut to
        // 901 and with its marker ends at 100,001, so the total may be passed by one.
        const uint32_t n = std::min(step, total - sent);
        if (!burst_cost(sim, n, kDevices, mark++, reported).ok)
            return fail(c, "memory: burst not handled");
        sent += n + 1;
        // The mark has already been advanced for the burst just sent, so a reading is taken after
        // the 10th, 20th and so on, the first burst included.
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
    // Counted from the first burst and not from the registration, so that the queue's high-water
    // mark, reached once, does not show as growth.
    add_int(b, "growth_kib", last - afterFirst);
    /* Each burst's marker is a new device: the registry grows by these. */
    add_int(b, "marker_devices", mark);
    add_series(b, "rss_series_kib", series);
    c.report.end();
}

/* ------------------------------------------------------------------- main */

bool parse(int argc, char **argv, Options &o)
{
    // GLib allocates these strings. They are copied into the options below and then freed here.
    gchar *json = nullptr, *only = nullptr;
    gboolean quick = FALSE;
    GOptionEntry entries[] = {
        {"json", 'j', 0, G_OPTION_ARG_FILENAME, &json, "Write the results to FILE ('-': stdout)", "FILE"},
        {"only", 'o', 0, G_OPTION_ARG_STRING, &only,
         "Run only these (floor,storm_quiet,storm,storm_rate,stops,backlog,backlog_first,backlog_bare,backlog_manager,unreportable,registered,latency,listing,listings,"
         "connect,connect_crowd,memory,notify)",
         "LIST"},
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
    // The list is split at commas and nothing is trimmed: "storm,stops" selects two benchmarks,
    // while a space after the comma would become part of the name. Names have to match the table
    // in main exactly, and one that does not selects nothing.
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

// Returns 0 when every benchmark that ran succeeded and the report was written, 1 for a failed
// benchmark, directory or report, and 2 for bad options. Status 3 comes from Context::bail and
// Context::abandon, which end the process from within a benchmark.
int main(int argc, char **argv)
{
    Context c;
    if (!parse(argc, argv, c.options))
        return 2;
    /* The library logs as it would for a host: to a stream nobody reads. */
    kestlog_fd = fopen("/dev/null", "w");
    // Called for its effect, ahead of every simulator and client. GLib shares one system bus
    // connection within a process, so the bus has to be settled before anything asks for it.
    vantle_test::PrivateBus::instance();
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *dir = g_dir_make_tmp("vantle-bench-XXXXXX", &error);
    if (!dir) {
        fprintf(stderr, "vantle-bench: %s\n", error->message);
        return 1;
    }
    c.dir = dir;

    // The benchmarks run in the order of this table, whatever the order of the names in --only. A
    // name may stand for several report rows, as latency does with its quiet and storm runs, and
    // connect and connect_crowd share one function.
    const std::vector<std::pair<const char *, std::function<void()>>> benches = {
        {"floor", [&] { bench_floor(c); }},
        {"storm_quiet", [&] { bench_storm(c, false); }},
        {"storm", [&] { bench_storm(c, true); }},
        {"storm_rate", [&] { bench_storm_rate(c); }},
        {"stops", [&] { bench_stops(c); }},
        {"backlog", [&] { bench_backlog(c); }},
        {"backlog_first", [&] { bench_backlog_first(c); }},
        {"backlog_bare", [&] { bench_backlog_bare(c); }},
        {"backlog_manager", [&] { bench_backlog_manager(c); }},
        {"unreportable", [&] { bench_unreportable(c); }},
        {"registered", [&] { bench_registered(c); }},
        {"latency",
         [&] {
             bench_latency(c, false);
             bench_latency(c, true);
         }},
        {"listing", [&] { bench_listings(c); }},
        {"listings", [&] { bench_repeated_listings(c); }},
        {"connect", [&] { bench_connect(c, 0); }},
        {"connect_crowd", [&] { bench_connect(c, c.options.quick ? 1000 : 10000); }},
        {"memory", [&] { bench_memory(c); }},
        {"notify", [&] { bench_notify(c); }},
    };
    for (const auto &[name, run] : benches)
        if (c.options.only.empty() || c.options.only.count(name))
            run();

    // Reached after failed benchmarks as well, so the results of the others are kept.
    const bool written = c.report.write(c.options.json);
    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    // The directory has to be emptied first, since g_rmdir removes only an empty one. If it could
    // not be opened the loop is skipped, and a failure to clean up does not change the exit
    // status.
    for (const gchar *f; d && (f = g_dir_read_name(d));) {
        g_autofree gchar *p = g_build_filename(dir, f, nullptr);
        g_unlink(p);
    }
    g_rmdir(dir);
    return c.ok && written ? 0 : 1;
}
