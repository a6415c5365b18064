// SPDX-License-Identifier: MIT
/* Discovery under load: a crowded radio of nameless devices (its bounds,
 * stops, new devices, memory), the cost of a notice that cannot lead to a
 * report, and the cost of notices of registered devices as the registry
 * grows, each against a bare GDBus subscriber receiving the same signals. */
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "benches.h"
#include "vantle/bluez_names.h"

namespace vantle_bench {

using vantle_test::PrivateBus;
using vantle_test::Simulator;

namespace {

/* The crowd: kNameless devices that never tell a name, each changing its
 * RSSI every kNamelessInterval (10,000 notices/s together), and kNamed
 * named known devices every kNamedInterval (1,000/s), which the first
 * discovery registers. */
constexpr unsigned kNameless = 200;
constexpr double kNamelessInterval = 0.02;
constexpr unsigned kNamed = 100;
constexpr double kNamedInterval = 0.1;

/* Bursts per receiver in the per-notice rows: their medians are shown. */
constexpr unsigned kTimes = 3;

std::vector<DeviceEntry> crowd(bool storm)
{
    std::vector<DeviceEntry> out;
    for (unsigned i = 0; i < kNameless; i++) {
        DeviceEntry d;
        d.address = bench_address(0x50, i);
        d.known = false;
        d.rssiInterval = storm ? kNamelessInterval : 0;
        out.push_back(d);
    }
    for (unsigned i = 0; i < kNamed; i++) {
        DeviceEntry d;
        d.address = bench_address(0x51, i);
        d.name = "crowd " + std::to_string(i);
        d.rssiInterval = storm ? kNamedInterval : 0;
        out.push_back(d);
    }
    return out;
}

/* Waits until the discovery's StartDiscovery has reached the simulator:
 * the library subscribes before it sends it, so every signal from now on
 * reaches its handlers. */
void started(Simulator &sim)
{
    if (!sim.waitForCalls("StartDiscovery", 1, std::chrono::seconds(60)))
        g_error("the discovery did not reach the simulator");
}

/* What a row shows of a latency list in which a device never reported
 * counts as later than any reported. */
Stats latency_with_missing(std::vector<double> latency, size_t missing, double missingUs)
{
    latency.insert(latency.end(), missing, missingUs);
    return stats_of(std::move(latency));
}

} // namespace

/* ---- (a), (c), (d): one discovery of 30 s, not stopped, in the crowd
 * (or in the same crowd keeping still, for the quiet figures), with a new
 * named device appearing every 100 ms. */
void bench_storm(Context &c, bool storm)
{
    const char *name = storm ? "storm" : "storm_quiet";
    Simulator sim(write_scenario(c.dir, name, crowd(storm)));
    SimulatorWatch watch(c, name, sim);
    Observer observer("InterfacesAdded"); /* the zero point of each new device */
    Observer bare("InterfacesAdded");     /* the floor: a second bare subscriber */
    reset_peak_rss();
    const long rssBefore = rss_kib();
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);

    constexpr int kTimeoutSeconds = 30;
    const unsigned additions = c.options.quick ? 25 : 250;
    /* The floor of (a): GLib's seconds timer, which the discovery's
     * time-out is, fires on a whole second of the process's own offset,
     * from a quarter of a second early to three quarters late.  One made
     * on a thread of its own as the discovery starts shows when. */
    struct Fired {
        std::atomic<int64_t> at{0};
        vantle_test::Latch told;
    } timerFired;
    vantle_glib::AttachedSource timer(g_timeout_source_new_seconds(kTimeoutSeconds));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) {
            auto *fired = static_cast<Fired *>(data);
            fired->at = now_us();
            fired->told.set();
            return G_SOURCE_REMOVE;
        },
        &timerFired, nullptr);
    LoopThread timerThread([&] { g_source_attach(timer.get(), g_main_context_get_thread_default()); },
                           [&] { timer.reset(); });
    DiscoveryRun run(adapter, kTimeoutSeconds);
    started(sim);
    std::vector<std::pair<std::string, std::string>> added; /* address, path */
    for (unsigned i = 0; i < additions; i++) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::microseconds(run.startedAt() + int64_t(i + 1) * 100000)));
        const std::string address = bench_address(0x52, i);
        added.emplace_back(address, sim.addDevice(address, "new " + std::to_string(i)));
    }

    /* The time-out ends it; a discovery that has not ended long after
     * is left behind. */
    constexpr int kGiveUpMs = 120000;
    int64_t returned = run.waitReturned(kGiveUpMs);
    const bool ended = returned != 0;
    if (ended)
        run.stop();
    const double seconds = ended ? (returned - run.startedAt()) / 1e6 : kGiveUpMs / 1e3;

    std::vector<double> latency, floor;
    size_t missing = 0;
    for (const auto &[address, path] : added) {
        const int64_t seen = observer.addedAt(path, 0);
        const int64_t found = run.waitFor(address, 0);
        const int64_t bareSeen = bare.addedAt(path, 0);
        if (seen && bareSeen)
            floor.push_back(double(std::max<int64_t>(0, bareSeen - seen)));
        if (seen && found)
            latency.push_back(double(found - seen));
        else
            missing++;
    }
    const long rssAfter = rss_kib(), peak = peak_rss_kib();
    /* The reference may come a little after the library's own timer. */
    timerFired.told.wait(std::chrono::seconds(2));
    const int64_t fired = timerFired.at.load();
    const double timerSeconds = fired ? (fired - run.startedAt()) / 1e6 : 0;
    Stats lat = latency_with_missing(latency, missing, seconds * 1e6);
    note("%s: returned after %.2f s%s, new device p99 %.1f ms (%zu of %u not reported), peak RSS %ld KiB",
         name, seconds, ended ? "" : " (NOT ENDED)", lat.p99 / 1e3, missing, additions, peak);
    JsonBuilder *b = c.report.begin(name);
    add_int(b, "nameless", kNameless);
    add_int(b, "named", kNamed);
    add_int(b, "timeout_s", kTimeoutSeconds);
    add_int(b, "ended", ended);
    add_number(b, "seconds_to_return", seconds);
    add_number(b, "seconds_timer_fired", timerSeconds);
    add_int(b, "new_devices", additions);
    add_int(b, "new_devices_not_reported", int64_t(missing));
    add_stats(b, "new_device_latency_us", lat);
    add_stats(b, "bare_subscriber_latency_us", stats_of(floor));
    add_int(b, "rss_before_kib", rssBefore);
    add_int(b, "rss_after_kib", rssAfter);
    add_int(b, "peak_rss_kib", peak);
    c.report.end();
    if (!ended)
        c.bail();
}

/* ---- the crowd's rate as a bare subscriber of every signal counts it,
 * in a run of its own: a discovery of the harness's own connection, no
 * library in the process. */
void bench_storm_rate(Context &c)
{
    Simulator sim(write_scenario(c.dir, "storm-rate", crowd(true)));
    SimulatorWatch watch(c, "storm_rate", sim);
    Observer counter;
    GDBusConnection *bus = PrivateBus::instance().connection();
    auto adapterCall = [&](const char *method) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface, method, nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            g_error("%s: %s", method, error->message);
    };
    adapterCall("StartDiscovery");
    /* The first second holds every device's first sighting. */
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t n0 = counter.rssiChanges();
    const int64_t t0 = now_us();
    std::this_thread::sleep_for(std::chrono::seconds(c.options.quick ? 2 : 5));
    const double rate = (counter.rssiChanges() - n0) * 1e6 / double(now_us() - t0);
    adapterCall("StopDiscovery");
    note("storm rate: %.0f RSSI changes/s (nominal %.0f)", rate,
         kNameless / kNamelessInterval + kNamed / kNamedInterval);
    JsonBuilder *b = c.report.begin("storm_rate");
    add_number(b, "rssi_per_s", rate);
    add_number(b, "nominal_per_s", kNameless / kNamelessInterval + kNamed / kNamedInterval);
    c.report.end();
}

/* ---- (b): 20 discoveries in the crowd, each stopped from this thread
 * after a second of storm; from the stop request to startDiscovery's
 * return. */
void bench_stops(Context &c)
{
    Simulator sim(write_scenario(c.dir, "stops", crowd(true)));
    SimulatorWatch watch(c, "stops", sim);
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    const unsigned rounds = c.options.quick ? 5 : 20;
    constexpr int kGiveUpMs = 60000;
    std::vector<double> latency;
    const auto record = [&](bool stuck) {
        Stats s = stats_of(latency);
        note("stops: median %.1f ms, p99 %.1f ms over %zu stops%s", s.median / 1e3, s.p99 / 1e3, s.n,
             stuck ? " (a stop did not end its discovery)" : "");
        JsonBuilder *b = c.report.begin("stops");
        add_int(b, "rounds", rounds);
        add_int(b, "stuck", stuck);
        add_number(b, "rssi_per_s", kNameless / kNamelessInterval + kNamed / kNamedInterval);
        add_stats(b, "stop_us", s);
        add_int(b, "give_up_ms", kGiveUpMs);
        c.report.end();
    };
    for (unsigned i = 0; i < rounds; i++) {
        DiscoveryRun run(adapter);
        /* The storm's load phase: the crowd's notices pile up meanwhile
         * as fast as the discovery falls behind. */
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int64_t t0 = now_us();
        adapter.stopDiscovery();
        const int64_t returned = run.waitReturned(kGiveUpMs);
        if (!returned) {
            latency.push_back(kGiveUpMs * 1e3);
            record(true);
            c.bail();
        }
        latency.push_back(double(returned - t0));
        run.stop();
    }
    record(false);
}

/* ---- per-notice cost of a notice that cannot report: 20,000 RSSI changes
 * of the nameless devices, against a bare subscriber before and after. */
void bench_unreportable(Context &c)
{
    std::vector<DeviceEntry> devices;
    for (unsigned i = 0; i < kNameless; i++) {
        DeviceEntry d;
        d.address = bench_address(0x53, i);
        devices.push_back(d); /* known: present before any discovery, the burst's targets */
    }
    Simulator sim(write_scenario(c.dir, "unreportable", devices));
    SimulatorWatch watch(c, "unreportable", sim);
    const uint32_t notices = c.scale(20000);
    unsigned mark = 0;
    const BurstCost before = burst_cost_bare(sim, notices, kNameless, mark, kTimes);
    const BurstCost manager = burst_cost_manager(sim, notices, kNameless, mark, kTimes);
    const BurstCost sdbus = burst_cost_sdbus(sim, notices, kNameless, mark, kTimes);
    BurstCost lib, after;
    const auto record = [&] {
        note("unreportable: library %.1f us wall, %.1f us CPU per notice; bare %.1f / %.1f us", lib.wallUs,
             lib.cpuUs, before.wallUs, before.cpuUs);
        JsonBuilder *b = c.report.begin("unreportable");
        add_int(b, "devices", kNameless);
        add_burst(b, "library", lib);
        add_burst(b, "bare_before", before);
        add_burst(b, "bare_after", after);
        add_burst(b, "object_manager", manager);
        add_burst(b, "sdbus", sdbus);
        add_number(b, "bound_ratio", 2);
        c.report.end();
    };
    {
        VantleAdapter adapter;
        adapter.initDefaultAdapter(nullptr, nullptr);
        DiscoveryRun run(adapter);
        started(sim);
        /* Whatever the start brought (every device's RSSI) is behind the
         * first marker. */
        const std::string first = bench_address(0xEE, mark++);
        sim.addDevice(first, "marker", -60, true);
        if (!run.waitFor(first, 300000)) {
            record();
            c.bail();
        }
        lib = median_burst(sim, notices, kNameless, mark, kTimes,
                           [&](const std::string &, const std::string &a) { return run.waitFor(a, 300000); });
        if (!lib.ok) {
            record();
            c.bail();
        }
    }
    after = burst_cost_bare(sim, notices, kNameless, mark, kTimes);
    record();
}

/* ---- notices of registered devices as the registry grows, and how long
 * registering them takes. */
namespace {

void bench_registered_at(Context &c, unsigned count)
{
    auto devices = known_devices(count, 0x60);
    Simulator sim(write_scenario(c.dir, "registered-" + std::to_string(count), devices));
    SimulatorWatch watch(c, "registered " + std::to_string(count), sim);
    const uint32_t notices = c.scale(20000);
    unsigned mark = 0;
    const BurstCost before = burst_cost_bare(sim, notices, count, mark, kTimes);
    const BurstCost manager = burst_cost_manager(sim, notices, count, mark, kTimes);
    const BurstCost sdbus = burst_cost_sdbus(sim, notices, count, mark, kTimes);
    BurstCost lib, after;
    double registerSeconds = 0;
    size_t registered = 0;
    const auto record = [&] {
        note("registered %u: %zu registered in %.1f s; library %.1f us wall, %.1f us CPU per notice; "
             "bare %.1f / %.1f us",
             count, registered, registerSeconds, lib.wallUs, lib.cpuUs, before.wallUs, before.cpuUs);
        JsonBuilder *b = c.report.begin("registered");
        add_int(b, "devices", count);
        add_int(b, "registered", int64_t(registered));
        add_number(b, "register_seconds", registerSeconds);
        add_burst(b, "library", lib);
        add_burst(b, "bare_before", before);
        add_burst(b, "bare_after", after);
        add_burst(b, "object_manager", manager);
        add_burst(b, "sdbus", sdbus);
        add_number(b, "bound_ratio", count >= 50000 ? 1.1 : 0);
        c.report.end();
    };
    {
        VantleAdapter adapter;
        adapter.initDefaultAdapter(nullptr, nullptr);
        DiscoveryRun run(adapter);
        started(sim);
        /* The discovery's start gives each device its RSSI, which is a
         * notice only where the floor's burst left another value: one more
         * change of each device makes sure every one is sighted. */
        sim.burst(count, count);
        /* Registering takes one device proxy per device at the least;
         * beyond this the registration is recorded as it stands. */
        const int giveUpMs = 60000 + int(count) * 2;
        /* The floors' markers are known named devices too. */
        const bool all = run.waitFound(count + mark, giveUpMs);
        registered = std::min<size_t>(run.found(), count);
        registerSeconds = (now_us() - run.startedAt()) / 1e6;
        if (all)
            lib = median_burst(
                sim, notices, count, mark, kTimes,
                [&](const std::string &, const std::string &a) { return run.waitFor(a, 300000); });
        if (!all || !lib.ok) {
            record();
            c.bail();
        }
    }
    after = burst_cost_bare(sim, notices, count, mark, kTimes);
    record();
}

} // namespace

void bench_registered(Context &c)
{
    for (unsigned n : {100u, 10000u, 50000u})
        bench_registered_at(c, c.options.quick ? n / 10 : n);
}


/* ---- a backlog at the stop: kBacklogDevices nameless devices; 0.2 s into
 * a discovery the simulator sends kBacklogNotices RSSI changes as fast as
 * it can, and at 2 s another thread stops the discovery.  BlueZ answers
 * StopDiscovery only after the whole burst.  What the process keeps
 * afterwards, and when the discovery returns, against a bare GDBus client
 * doing the same in a process of its own (`backlog_bare`): its subscription
 * dispatched on a thread of its own, StartDiscovery and StopDiscovery on
 * the same shared connection. */
namespace {

constexpr unsigned kBacklogDevices = 2000;
constexpr unsigned kBacklogNotices = 200000;
constexpr int64_t kBurstAtUs = 200000;
constexpr int64_t kStopAtUs = 2000000;

void sleep_until_us(int64_t t)
{
    const int64_t left = t - now_us();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(left));
}

/* The burst, sent from a thread of its own at `at`; joined by the
 * destructor. */
class BurstAt {
public:
    BurstAt(Simulator &sim, int64_t at, uint32_t count, uint32_t devices)
        : thread_([&sim, at, count, devices, this] {
              sleep_until_us(at);
              sim.burst(count, devices);
              sentAt_ = now_us();
          })
    {
    }
    ~BurstAt()
    {
        if (thread_.joinable())
            thread_.join();
    }
    BurstAt(const BurstAt &) = delete;
    BurstAt &operator=(const BurstAt &) = delete;
    /* When the simulator had answered the burst: every signal was sent. */
    int64_t sentAt()
    {
        thread_.join();
        thread_ = std::thread();
        return sentAt_;
    }

private:
    std::thread thread_;
    int64_t sentAt_ = 0;
};

std::vector<DeviceEntry> backlog_crowd()
{
    std::vector<DeviceEntry> devices;
    for (unsigned i = 0; i < kBacklogDevices; i++) {
        DeviceEntry d;
        d.address = bench_address(0x5B, i);
        devices.push_back(d); /* known and nameless: the burst's targets */
    }
    return devices;
}

/* Dispatches what the default context still holds, counting the
 * iterations that had something to dispatch. */
unsigned drain_default_context()
{
    unsigned busy = 0;
    while (g_main_context_iteration(nullptr, FALSE))
        busy++;
    return busy;
}

void report_backlog(Context &c, const char *name, int64_t started, int64_t stopAt, int64_t returned,
                    int64_t burstSent, long rssBefore, long rssAfter, long peak, bool pending,
                    unsigned drained, uint64_t received)
{
    note(
        "%s: returned %.2f s after the start (stop at %.2f s; burst sent by %.2f s), RSS %+ld KiB kept, peak "
        "%+ld KiB, %s left queued",
        name, (returned - started) / 1e6, (stopAt - started) / 1e6, (burstSent - started) / 1e6,
        rssAfter - rssBefore, peak - rssBefore, pending ? "something" : "nothing");
    JsonBuilder *b = c.report.begin(name);
    add_int(b, "devices", kBacklogDevices);
    add_int(b, "notices", c.scale(kBacklogNotices));
    add_number(b, "returned_s", (returned - started) / 1e6);
    add_number(b, "stop_s", (stopAt - started) / 1e6);
    add_number(b, "burst_sent_s", (burstSent - started) / 1e6);
    add_int(b, "rss_before_kib", rssBefore);
    add_int(b, "rss_after_kib", rssAfter);
    add_int(b, "peak_rss_kib", peak);
    add_int(b, "pending_after", pending);
    add_int(b, "drained_iterations", drained);
    add_int(b, "received", static_cast<int64_t>(received));
    c.report.end();
}

} // namespace

/* `first`: the measured discovery is the adapter's first, which makes the
 * object-manager client; its GetManagedObjects may then be answered only
 * after the burst.  Otherwise a first discovery, stopped at once, makes
 * the client beforehand. */
void backlog_run(Context &c, bool first)
{
    const char *name = first ? "backlog_first" : "backlog";
    Simulator sim(write_scenario(c.dir, name, backlog_crowd()));
    VantleAdapter adapter;
    adapter.initDefaultAdapter(nullptr, nullptr);
    if (!first) {
        DiscoveryRun earlier(adapter, 30);
        started(sim);
        earlier.stop();
    }
    sim.clearCalls();
    const long rssBefore = rss_kib();
    reset_peak_rss();
    DiscoveryRun run(adapter, 30);
    const int64_t started = run.startedAt();

    BurstAt burst(sim, started + kBurstAtUs, c.scale(kBacklogNotices), kBacklogDevices);
    sleep_until_us(started + kStopAtUs);
    const int64_t stopAt = now_us();
    adapter.stopDiscovery();
    const int64_t returned = run.waitReturned(600000);
    if (returned == 0) {
        fail(c, "backlog: the discovery did not return within 600 s");
        c.bail();
    }
    /* Read before anything else touches the default context. */
    const bool pending = g_main_context_pending(nullptr);
    const long rssAfter = rss_kib();
    const long peak = peak_rss_kib();
    const int64_t burstSent = burst.sentAt();
    const unsigned drained = drain_default_context();
    report_backlog(c, name, started, stopAt, returned, burstSent, rssBefore, rssAfter, peak, pending, drained,
                   0);
}

void bench_backlog(Context &c)
{
    backlog_run(c, false);
}

void bench_backlog_first(Context &c)
{
    backlog_run(c, true);
}

/* The floors of the backlog: `manager` false, a bare subscription; true,
 * GLib's object-manager client (what the library must run), each dispatched
 * on a thread of its own, on the shared connection that also carries
 * StartDiscovery and StopDiscovery. */
void backlog_floor(Context &c, bool manager)
{
    const char *name = manager ? "backlog_manager" : "backlog_bare";
    Simulator sim(write_scenario(c.dir, name, backlog_crowd()));
    vantle_glib::Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    std::atomic<uint64_t> received{0};
    vantle_glib::Subscription subscription;
    std::unique_ptr<ManagerFloor> client;
    std::unique_ptr<LoopThread> loop;
    if (manager) {
        client = std::make_unique<ManagerFloor>();
    } else {
        loop = std::make_unique<LoopThread>(
            [&] {
                subscription = vantle_glib::Subscription(
                    bus.get(),
                    g_dbus_connection_signal_subscribe(
                        bus.get(), bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged", nullptr,
                        bluez::kDeviceInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                        [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *, gpointer count) { (*static_cast<std::atomic<uint64_t> *>(count))++; },
                        &received, nullptr));
            },
            [&] { subscription.reset(); });
    }
    const auto call = [&](const char *method) {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus.get(), bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface, method, nullptr,
            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        return reply != nullptr;
    };
    const long rssBefore = rss_kib();
    reset_peak_rss();
    const int64_t started = now_us();
    if (!call("StartDiscovery")) {
        fail(c, "backlog floor: StartDiscovery failed");
        return;
    }
    BurstAt burst(sim, started + kBurstAtUs, c.scale(kBacklogNotices), kBacklogDevices);
    sleep_until_us(started + kStopAtUs);
    const int64_t stopAt = now_us();
    call("StopDiscovery");
    const int64_t returned = now_us();
    const long rssAfter = rss_kib();
    const long peak = peak_rss_kib();
    const int64_t burstSent = burst.sentAt();
    report_backlog(c, name, started, stopAt, returned, burstSent, rssBefore, rssAfter, peak, false, 0,
                   received.load());
}

void bench_backlog_bare(Context &c)
{
    backlog_floor(c, false);
}

void bench_backlog_manager(Context &c)
{
    backlog_floor(c, true);
}

} // namespace vantle_bench
