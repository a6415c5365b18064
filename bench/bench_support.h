// SPDX-License-Identifier: MIT
/* Pieces shared by the benchmarks: clocks and statistics, process memory,
 * generated scenarios, a bus observer on a thread of its own, a discovery
 * run on a thread of its own, and the JSON report. */
#ifndef VANTLE_BENCH_SUPPORT_H
#define VANTLE_BENCH_SUPPORT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include "glib_handles.h"
#include "tests/support/host_events.h"
#include "vantle/VantleAdapter.h"

namespace vantle_bench {

/* ---- clocks and statistics */

/* Monotonic time in microseconds (the clock GLib and the simulator use). */
inline int64_t now_us()
{
    return g_get_monotonic_time();
}

/* CPU time of the whole process (all threads), user plus system, in
 * microseconds. */
int64_t process_cpu_us();

struct Stats {
    double median = 0, p99 = 0, mean = 0, min = 0, max = 0;
    size_t n = 0;
};
Stats stats_of(std::vector<double> values);

/* ---- memory of this process, in KiB */
long rss_kib();
/* Peak RSS since the last reset_peak_rss(). */
long peak_rss_kib();
void reset_peak_rss();

/* ---- scenarios */

struct DeviceEntry {
    std::string address;
    std::string name; /* empty: no name */
    bool known = true;
    double appear = 0;
    double rssiInterval = 0;       /* > 0: RSSI changes this often while discovering */
    unsigned services = 0;         /* primary services, one characteristic each */
    std::string charUuid = "2a19"; /* of those characteristics */
    std::string charFlags = "read";
    double connectDelay = 0.01;
    double resolveDelay = 0.01;
};

/* The n-th address of a family: "B0:00:00:00:HH:LL" with `prefix` as the
 * first byte. */
std::string bench_address(unsigned prefix, unsigned n);

/* Writes a scenario file with these devices into `dir`; returns its path. */
std::string write_scenario(const std::string &dir, const std::string &name,
                           const std::vector<DeviceEntry> &devices);

/* ---- the floors: plain bus work on the same connection the library uses */

struct Floor {
    Stats wall;       /* microseconds per operation */
    double cpuUs = 0; /* process CPU per operation */
};
/* org_bluez_device1_proxy_new_for_bus_sync + unref, cycling over `paths`. */
Floor floor_device_proxy(const std::vector<std::string> &paths, unsigned iterations);
/* org_bluez_gatt_service1_proxy_new_for_bus_sync + unref. */
Floor floor_service_proxy(const std::string &path, unsigned iterations);
/* One Properties.Get("org.bluez.Device1", "Address") round trip. */
Floor floor_properties_get(const std::vector<std::string> &paths, unsigned iterations);
/* One GetManagedObjects round trip at "/". */
Floor floor_get_managed_objects(unsigned iterations);

/* ---- a GLib main context run on a thread of its own: `setup` runs there,
 * with the context pushed as the thread's default, before the constructor
 * returns; once the loop is quit, `teardown` runs there and what is left
 * on the context is dispatched.  Declare it as its owner's last member, so
 * that what `setup` and `teardown` use lives longer. */
class LoopThread {
public:
    LoopThread(std::function<void()> setup, std::function<void()> teardown);
    ~LoopThread(); /* quits the loop and joins */
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;
    GMainContext *context() const { return context_; }

private:
    GMainContext *context_; /* owned */
    GMainLoop *loop_;       /* owned */
    std::thread thread_;
};

/* ---- when each of some objects (by path) was seen, written on one
 * thread and waited for on another. */
class TimesSeen {
public:
    void record(const std::string &path, int64_t t);
    /* The time recorded for `path`, waiting up to `timeoutMs` for one later
     * than `after`; 0 when none came. */
    int64_t at(const std::string &path, int timeoutMs, int64_t after = 0);

private:
    std::mutex lock_; /* guards times_ */
    std::condition_variable changed_;
    std::map<std::string, int64_t> times_;
};

/* ---- the cheapest client a host could have on the same bus: a bare
 * sd-bus client (vantle-bench-sdbus, sdbus_client.cpp) doing a row's work
 * in a process of its own, so that the CPU it reports is its own. */

/* What the watching client had when a device's InterfacesAdded reached it. */
struct SdBusReceipt {
    int64_t at = 0; /* monotonic µs; 0: not received */
    int64_t cpuUs = 0;
    uint64_t notices = 0; /* Device1 PropertiesChanged received until then */
};

/* "vantle-bench-sdbus watch", started and subscribed by the constructor. */
class SdBusWatcher {
public:
    SdBusWatcher();
    ~SdBusWatcher(); /* ends the client */
    SdBusWatcher(const SdBusWatcher &) = delete;
    SdBusWatcher &operator=(const SdBusWatcher &) = delete;
    bool ready() const { return ready_; }
    /* The receipt of `path`'s InterfacesAdded, waiting up to `timeoutMs`. */
    SdBusReceipt addedAt(const std::string &path, int timeoutMs);

private:
    void read(GInputStream *out);
    vantle_glib::Owned<GSubprocess> process_;
    /* lock_ guards added_, ready_ and ended_, written by reader_. */
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, SdBusReceipt> added_;
    bool ready_ = false, ended_ = false;
    std::thread reader_;
};

/* One run of "vantle-bench-sdbus list COUNT" or "connect PATH COUNT". */
struct SdBusFloor {
    bool ok = false;
    double wallUs = 0; /* median */
    double cpuUs = 0;  /* the client's CPU per operation */
    unsigned long devices = 0;
};
SdBusFloor sdbus_list(unsigned count);
SdBusFloor sdbus_connect(const std::string &path, unsigned count);
void add_sdbus(JsonBuilder *b, const char *name, const SdBusFloor &f);

/* ---- a watcher of org.bluez's signals, on a connection and thread of its
 * own, so that it sees the signals when the bus delivers them, whatever the
 * library's thread is doing.  `member` limits it to one signal: GDBus reads
 * every connection of a process on one worker thread, so a watcher of all
 * signals under a storm would share that thread's load with the library. */
class Observer {
public:
    explicit Observer(const char *member = nullptr);
    Observer(const Observer &) = delete;
    Observer &operator=(const Observer &) = delete;

    /* Time at which InterfacesAdded for `path` was seen, waiting up to
     * `timeoutMs`; 0 when it was not. */
    int64_t addedAt(const std::string &path, int timeoutMs = 5000);
    /* Time of the latest "ServicesResolved" true of `path`, waiting up to
     * `timeoutMs` for one later than `after`; 0 when none came. */
    int64_t resolvedAt(const std::string &path, int64_t after, int timeoutMs = 5000);
    /* RSSI changes seen so far. */
    uint64_t rssiChanges() const { return rssi_.load(); }

private:
    static void onSignal(GDBusConnection *, const gchar *, const gchar *path, const gchar *iface,
                         const gchar *signal, GVariant *params, gpointer self);
    void subscribe(const std::string &member);
    void unsubscribe();

    /* Both touched on the observer thread only. */
    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::Subscription subscription_;
    std::atomic<uint64_t> rssi_{0};
    /* Written on the observer thread, read by the benchmark's thread. */
    TimesSeen added_;
    TimesSeen resolved_;
    LoopThread thread_;
};

/* ---- the floor of what the library must run for every notice: GLib's
 * object-manager client on the shared system-bus connection (as the
 * library's), on a thread of its own, with a handler on every property
 * change that does nothing but count. */
class ManagerFloor {
public:
    ManagerFloor();
    ManagerFloor(const ManagerFloor &) = delete;
    ManagerFloor &operator=(const ManagerFloor &) = delete;
    /* When the client announced the object at `path`, waiting up to
     * `timeoutMs`; 0 when it did not. */
    int64_t addedAt(const std::string &path, int timeoutMs);
    /* What a connect must do with the object list, from the calling
     * thread: take it (a reference of every object), timed; its release,
     * which the library leaves to the teardown, is not.  Microseconds. */
    double takeListUs();

private:
    static void onAdded(GDBusObjectManager *, GDBusObject *object, gpointer self);
    static void onChanged(GDBusObjectManagerClient *, GDBusObjectProxy *, GDBusProxy *, GVariant *,
                          const gchar *const *, gpointer self);

    /* Owned; made and dropped on its thread, listed by takeListUs() from any
     * thread in between (GLib's client locks its list of objects). */
    vantle_glib::Owned<GDBusObjectManager> manager_;
    std::atomic<uint64_t> changes_{0};
    TimesSeen added_; /* written on the client's thread */
    LoopThread thread_;
};

/* ---- one discovery of a VantleAdapter on a thread of its own, with a
 * time-out of `timeoutSeconds` (0: none), ended by its time-out or from the
 * benchmark's thread. */
class DiscoveryRun {
public:
    explicit DiscoveryRun(VantleAdapter &adapter, int timeoutSeconds = 0);
    ~DiscoveryRun(); /* stops it if still running */
    DiscoveryRun(const DiscoveryRun &) = delete;
    DiscoveryRun &operator=(const DiscoveryRun &) = delete;

    /* Waits until `count` devices have been reported. */
    bool waitFound(size_t count, int timeoutMs);
    /* Waits until `address` has been reported; its callback entry time, or
     * 0 on time-out. */
    int64_t waitFor(const std::string &address, int timeoutMs);
    size_t found() const;
    /* When startDiscovery was called. */
    int64_t startedAt() const { return startedAt_; }
    /* Waits until startDiscovery has returned; the time it did, or 0 when
     * it had not within `timeoutMs`. */
    int64_t waitReturned(int timeoutMs);
    /* Asks the discovery to stop and waits until it has returned. */
    void stop();

private:
    VantleAdapter &adapter_;
    vantle_test::HostEvents found_;
    std::thread thread_;
    int64_t startedAt_ = 0;
    bool stopped_ = false;
    /* lock_ guards returnedAt_, written on the discovering thread and read
     * by the benchmark's thread. */
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int64_t returnedAt_ = 0;
};

/* ---- the report: one JSON object per benchmark, collected in an array */
class Report {
public:
    Report();
    ~Report();
    /* An open object; end with end() on the same thread. */
    JsonBuilder *begin(const std::string &name);
    void end();
    /* An entry that says `row` ended without its figures, and why. */
    void error(const std::string &row, const std::string &why);
    bool write(const std::string &path); /* ends the array: call once */

private:
    /* Held from begin() to end(), by error() and write(): a row abandoned
     * from another thread (SimulatorWatch) waits for an entry being
     * written to be whole. */
    std::mutex lock_;
    JsonBuilder *builder_; /* owned */
};

void add_stats(JsonBuilder *b, const char *name, const Stats &s);
void add_floor(JsonBuilder *b, const char *name, const Floor &f);
void add_number(JsonBuilder *b, const char *name, double value);
void add_int(JsonBuilder *b, const char *name, int64_t value);
void add_series(JsonBuilder *b, const char *name, const std::vector<long> &values);

/* Progress on standard error. */
void note(const char *format, ...) G_GNUC_PRINTF(1, 2);

} // namespace vantle_bench

#endif
