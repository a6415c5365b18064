// SPDX-License-Identifier: MIT
/* The benchmarks of vantle-bench, grouped by file, and what they share: the
 * run's options, its report and the scenarios they generate. */
#ifndef VANTLE_BENCHES_H
#define VANTLE_BENCHES_H

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "harness.h"

namespace vantle_bench {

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
    /* A discovery that does not end cannot be cleaned up after: writes the
     * report as it stands and ends the process at once (status 3); the
     * simulator and the bus daemon end with it. */
    [[noreturn]] void bail();
    /* The same for a row that cannot go on: an error line on standard
     * error naming `row` and `why`, and an error entry in the report. */
    [[noreturn]] void abandon(const std::string &row, const std::string &why);
};

/* The simulator of a row, watched from a connection and a thread of its
 * own: when it did not come up, or when it (or the bus) goes away before
 * the row is done, nothing the row waits for can arrive any more, so the
 * row is abandoned at once (Context::abandon) instead of waiting out each
 * of its deadlines.  Declare it right after the row's Simulator: it stops
 * watching before the simulator is stopped. */
class SimulatorWatch {
public:
    SimulatorWatch(Context &c, std::string row, vantle_test::Simulator &sim);
    ~SimulatorWatch();
    SimulatorWatch(const SimulatorWatch &) = delete;
    SimulatorWatch &operator=(const SimulatorWatch &) = delete;

private:
    static void onVanished(GDBusConnection *, const gchar *, gpointer self);
    Context &c_;
    const std::string row_;
    std::atomic<bool> armed_{true};
    /* Both made and dropped on the watch's thread. */
    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::NameWatch watch_;
    LoopThread thread_;
};

/* Named devices, all known to the simulator before any discovery. */
std::vector<DeviceEntry> known_devices(unsigned count, unsigned prefix, double rssiInterval = 0);
std::vector<std::string> paths_of(const std::vector<DeviceEntry> &devices);
void fail(Context &c, const char *what);

/* Per-notice cost of a burst of RSSI changes, ended by a marker device. */
struct BurstCost {
    uint32_t notices = 0;
    double seconds = 0;
    double wallUs = 0; /* per notice */
    double cpuUs = 0;  /* process CPU per notice */
    bool ok = false;
};
/* Sends `count` RSSI changes over the first `devices` devices of the
 * simulator, then adds a new known named device (marker number `mark`):
 * signals reach a receiver in the order sent, so the marker's arrival, as
 * `arrived(path, address)` reports its time (0: never), ends the burst. */
BurstCost burst_cost(vantle_test::Simulator &sim, uint32_t count, uint32_t devices, unsigned mark,
                     const std::function<int64_t(const std::string &, const std::string &)> &arrived);
/* The median figures of `times` such bursts, markers from `mark` on (the
 * first one that fails ends it). */
BurstCost median_burst(vantle_test::Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark,
                       unsigned times,
                       const std::function<int64_t(const std::string &, const std::string &)> &arrived);
/* `times` such bursts received by a bare GDBus signal subscription (an
 * Observer) and no library in the process, markers from `mark` on. */
BurstCost burst_cost_bare(vantle_test::Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark,
                          unsigned times);
/* `times` such bursts received by the cheapest client (SdBusWatcher), in a
 * process of its own: wall and the client's own CPU per notice. */
BurstCost burst_cost_sdbus(vantle_test::Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark,
                           unsigned times);
/* The same received by GLib's object-manager client with a handler that
 * only counts, and no library in the process: what the library must run
 * for each notice. */
BurstCost burst_cost_manager(vantle_test::Simulator &sim, uint32_t count, uint32_t devices, unsigned &mark,
                             unsigned times);
void add_burst(JsonBuilder *b, const char *name, const BurstCost &cost);

/* A discovery through the entry points until these devices are registered:
 * vantle_connect needs both the registry entry and the object-manager
 * client that a discovery creates. */
bool discover_through_entry_points(const std::vector<std::string> &addresses, int timeoutMs);

/* bench_discovery.cpp */
void bench_storm(Context &c, bool storm);
void bench_storm_rate(Context &c);
void bench_stops(Context &c);
void bench_unreportable(Context &c);
void bench_registered(Context &c);
void bench_backlog(Context &c);
void bench_backlog_first(Context &c);
void bench_backlog_bare(Context &c);
void bench_backlog_manager(Context &c);

/* bench_notify.cpp */
void bench_notify(Context &c);

} // namespace vantle_bench

#endif
