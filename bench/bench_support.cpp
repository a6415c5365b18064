// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cinttypes>
#include <cstring>
#include <numeric>

#include <sys/resource.h>
#include <unistd.h>

#include "harness.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace vantle_bench {

/* ------------------------------------------------------ clocks, statistics */

int64_t process_cpu_us()
{
    struct rusage usage {};
    // RUSAGE_SELF sums the threads of the process, so time spent on background threads counts as
    // well as the caller's own. User and system time are added together.
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Takes the values by copy because it sorts them. Percentiles are nearest-rank, so each one is a
// measured value and not an interpolation: with 4 values the median is index ceil(0.5 * 4) - 1 =
// 1, the second smallest, and with 10 values p99 is index ceil(9.9) - 1 = 9, the largest.
Stats stats_of(std::vector<double> values)
{
    Stats s;
    s.n = values.size();
    // An empty input has to leave here: below, size() - 1 would wrap around and front() and back()
    // would have no element to return.
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double q) {
        size_t i = static_cast<size_t>(std::ceil(q * values.size())) - 1;
        return values[std::min(i, values.size() - 1)];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.mean = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    s.min = values.front();
    s.max = values.back();
    return s;
}

/* ------------------------------------------------------------------ memory */

namespace {

// Reads one number from the kernel's status text. strtol skips the blanks after the field name and
// stops at the unit, so the result is in KiB. It is -1 when the file cannot be read or has no such
// field.
long status_field_kib(const char *field)
{
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents("/proc/self/status", &text, nullptr, nullptr))
        return -1;
    const char *line = strstr(text, field);
    return line ? strtol(line + strlen(field), nullptr, 10) : -1;
}

} // namespace

long rss_kib()
{
    return status_field_kib("VmRSS:");
}

long peak_rss_kib()
{
    return status_field_kib("VmHWM:");
}

void reset_peak_rss()
{
    /* "5" resets the peak resident set size to the current one. */
    g_file_set_contents("/proc/self/clear_refs", "5", 1, nullptr);
}

/* --------------------------------------------------------------- scenarios */

std::string bench_address(unsigned prefix, unsigned n)
{
    // The low 24 bits of n fill the last three octets, so addresses under one prefix repeat after
    // 16777216 values. For example prefix 0xC0 and n 258 give C0:00:00:00:01:02.
    g_autofree gchar *a = g_strdup_printf("%02X:00:00:%02X:%02X:%02X", prefix & 0xff, (n >> 16) & 0xff,
                                          (n >> 8) & 0xff, n & 0xff);
    return a;
}

namespace {

// Writes one device group, then a service group and a characteristic group for each service. The
// index in the group names ties them together: "device d3" owns "service d3/s0" and
// "characteristic d3/s0/c".
void add_device(GKeyFile *file, unsigned index, const DeviceEntry &d)
{
    g_autofree gchar *group = g_strdup_printf("device d%u", index);
    g_key_file_set_string(file, group, "address", d.address.c_str());
    if (!d.name.empty())
        g_key_file_set_string(file, group, "name", d.name.c_str());
    g_key_file_set_boolean(file, group, "known", d.known);
    // Spreads the signal strengths from -60 to -89 and then starts over: index 29 gets -89, index
    // 30 gets -60 again.
    g_key_file_set_integer(file, group, "rssi", -60 - int(index % 30));
    g_key_file_set_double(file, group, "appear", d.appear);
    // An interval of zero or less leaves the key out altogether, as an empty name does above.
    if (d.rssiInterval > 0)
        g_key_file_set_double(file, group, "rssi-interval", d.rssiInterval);
    g_key_file_set_double(file, group, "connect-delay", d.connectDelay);
    g_key_file_set_double(file, group, "resolve-delay", d.resolveDelay);
    for (unsigned s = 0; s < d.services; s++) {
        /* Handles: each service takes three, its characteristic the next. */
        unsigned handle = 0x10 + s * 3;
        g_autofree gchar *sgroup = g_strdup_printf("service d%u/s%u", index, s);
        // The service number sets both identifiers: s = 2 gives uuid "1802", service handle 0x0016
        // and characteristic handle 0x0017.
        g_autofree gchar *uuid = g_strdup_printf("%04x", 0x1800 + s);
        g_autofree gchar *shandle = g_strdup_printf("0x%04x", handle);
        g_key_file_set_string(file, sgroup, "uuid", uuid);
        g_key_file_set_string(file, sgroup, "handle", shandle);
        g_autofree gchar *cgroup = g_strdup_printf("characteristic d%u/s%u/c", index, s);
        g_autofree gchar *chandle = g_strdup_printf("0x%04x", handle + 1);
        g_key_file_set_string(file, cgroup, "uuid", d.charUuid.c_str());
        g_key_file_set_string(file, cgroup, "handle", chandle);
        g_key_file_set_string(file, cgroup, "flags", d.charFlags.c_str());
        g_key_file_set_string(file, cgroup, "value", "01");
    }
}

} // namespace

// Returns the path of the file it wrote, dir/name.ini. Each device's position in the vector
// becomes its index in the group names, so the order of the entries matters.
std::string write_scenario(const std::string &dir, const std::string &name,
                           const std::vector<DeviceEntry> &devices)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_string(file, "adapter", "address", "00:1A:7D:DA:71:13");
    g_key_file_set_string(file, "adapter", "name", "vantle-bench");
    g_key_file_set_boolean(file, "adapter", "powered", TRUE);
    for (unsigned i = 0; i < devices.size(); i++)
        add_device(file, i, devices[i]);
    g_autofree gchar *path = g_build_filename(dir.c_str(), (name + ".ini").c_str(), nullptr);
    g_autoptr(GError) error = nullptr;
    // g_error ends the process, so a caller that gets a path back knows the save succeeded.
    if (!g_key_file_save_to_file(file, path, &error))
        g_error("cannot write %s: %s", path, error->message);
    return path;
}

/* ------------------------------------------------------------------ floors */

namespace {

// Calls op iterations + 1 times, the first time untimed. Wall time is kept for each call, while
// CPU time is taken once around the whole loop and averaged. iterations must be above zero, since
// it divides the CPU total.
template <typename Op> Floor measure(unsigned iterations, Op op)
{
    std::vector<double> wall;
    // Reserved up front so that growing the vector does not add to the CPU time measured around
    // the loop.
    wall.reserve(iterations);
    op(0); /* warm: match rules, type registration, caches */
    const int64_t cpu0 = process_cpu_us();
    for (unsigned i = 0; i < iterations; i++) {
        const int64_t t0 = now_us();
        op(i);
        wall.push_back(double(now_us() - t0));
    }
    Floor f;
    // An average over the loop, which also includes the clock reads and the push_back of each
    // pass. It covers the whole process, so other busy threads raise it.
    f.cpuUs = double(process_cpu_us() - cpu0) / iterations;
    f.wall = stats_of(std::move(wall));
    return f;
}

GDBusConnection *system_bus()
{
    /* The shared connection the library uses; the harness holds a
     * reference for the process lifetime. */
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_object_unref(bus);
    return bus;
}

// Does not return, because g_error aborts. The floors rely on this: they unref their result
// straight after the check without a second test.
void fail_floor(const char *what, GError *error)
{
    g_error("floor %s failed: %s", what, error ? error->message : "no result");
}

} // namespace

// Times building and dropping one proxy. With no flags set, the synchronous constructor also loads
// the properties and subscribes to signals, so its bus traffic is part of the figure. The paths
// are used in turn and must not be empty, because the index is taken modulo their number.
Floor floor_device_proxy(const std::vector<std::string> &paths, unsigned iterations)
{
    return measure(iterations, [&](unsigned i) {
        GError *error = nullptr;
        OrgBluezDevice1 *proxy = org_bluez_device1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, paths[i % paths.size()].c_str(),
            nullptr, &error);
        if (!proxy)
            fail_floor("device proxy", error);
        g_object_unref(proxy);
    });
}

Floor floor_service_proxy(const std::string &path, unsigned iterations)
{
    return measure(iterations, [&](unsigned) {
        GError *error = nullptr;
        OrgBluezGattService1 *proxy = org_bluez_gatt_service1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, path.c_str(), nullptr, &error);
        if (!proxy)
            fail_floor("service proxy", error);
        g_object_unref(proxy);
    });
}

// A single property read with no proxy involved: one method call and its reply on the shared
// connection. As in floor_device_proxy, paths must hold at least one entry.
Floor floor_properties_get(const std::vector<std::string> &paths, unsigned iterations)
{
    GDBusConnection *bus = system_bus();
    return measure(iterations, [&](unsigned i) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            bus, bluez::kBusName, paths[i % paths.size()].c_str(), bluez::kPropertiesInterface, "Get",
            g_variant_new("(ss)", bluez::kDeviceInterface, "Address"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            fail_floor("Properties.Get", error);
        g_variant_unref(reply);
    });
}

// Fetches the whole object tree in one reply, so the cost grows with the number of objects the
// service exports. The reply is checked against its type and released, but its contents are not
// walked.
Floor floor_get_managed_objects(unsigned iterations)
{
    GDBusConnection *bus = system_bus();
    return measure(iterations, [&](unsigned) {
        GError *error = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            bus, bluez::kBusName, "/", bluez::kObjectManagerInterface, "GetManagedObjects", nullptr,
            G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            fail_floor("GetManagedObjects", error);
        g_variant_unref(reply);
    });
}

/* --------------------------------------------------------------- TimesSeen */

void TimesSeen::record(const std::string &path, int64_t t)
{
    // A later record for the same path replaces the earlier time. Waiters for different paths
    // share one condition variable, so all are woken and each checks its own path again.
    std::lock_guard<std::mutex> guard(lock_);
    times_[path] = t;
    changed_.notify_all();
}

// Waits until the path has a time strictly greater than after, and returns 0 if none comes within
// the timeout. With after = 500, a stored 500 keeps waiting while a stored 501 returns at once. An
// entry recorded before the call counts too.
int64_t TimesSeen::at(const std::string &path, int timeoutMs, int64_t after)
{
    std::unique_lock<std::mutex> guard(lock_);
    auto later = [&] {
        auto it = times_.find(path);
        return it != times_.end() && it->second > after;
    };
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), later) ? times_[path] : 0;
}

/* -------------------------------------------------------------- LoopThread */

LoopThread::LoopThread(std::function<void()> setup, std::function<void()> teardown)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE))
{
    std::mutex readyLock;
    std::condition_variable readyChanged;
    bool ready = false;
    thread_ = std::thread([this, &readyLock, &readyChanged, &ready, setup, teardown] {
        // Must come before setup: GDBus delivers signals to the context that is the thread default
        // at the time of subscribing. Pushed here, it makes the callbacks that setup registers run
        // on this thread.
        g_main_context_push_thread_default(context_);
        setup();
        {
            std::lock_guard<std::mutex> guard(readyLock);
            ready = true;
        }
        readyChanged.notify_all();
        g_main_loop_run(loop_);
        // Teardown runs on the same thread as setup and the callbacks, once the loop has stopped,
        // so no callback can be running at the same time.
        teardown();
        // Dispatches what is still pending, including anything teardown queued, without blocking,
        // before the context is popped.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
    std::unique_lock<std::mutex> guard(readyLock);
    // Holds the constructor until setup has finished, so what setup creates is in place when the
    // owner's constructor goes on.
    readyChanged.wait(guard, [&] { return ready; });
}

LoopThread::~LoopThread()
{
    g_main_loop_quit(loop_);
    thread_.join();
    // The thread uses both the loop and the context to its last line, so they are released only
    // after the join.
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

/* ---------------------------------------------------------------- Observer */

Observer::Observer(const char *member)
    : thread_([this, m = std::string(member ? member : "")] { subscribe(m); }, [this] { unsubscribe(); })
{
}

// Runs as the setup step of the loop thread, which is what makes onSignal run there. An empty
// member means no filter on the signal name.
void Observer::subscribe(const std::string &member)
{
    g_autoptr(GError) error = nullptr;
    connection_.reset(vantle_test::PrivateBus::instance().openConnection(&error));
    if (!connection_)
        g_error("observer: %s", error->message);
    // Only the sender, and the member if given, narrow the match. Path and interface are left
    // open, so onSignal has to sort out what arrives.
    subscription_ = vantle_glib::Subscription(
        connection_.get(),
        g_dbus_connection_signal_subscribe(connection_.get(), bluez::kBusName, nullptr,
                                           member.empty() ? nullptr : member.c_str(), nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
    /* A round trip to the daemon: the match rule is in force after it. */
    g_autoptr(GVariant) id = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

void Observer::unsubscribe()
{
    // The subscription was made on this connection, so it is dropped while the connection is still
    // open.
    subscription_.reset();
    g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    connection_.reset();
}

void Observer::onSignal(GDBusConnection *, const gchar *, const gchar *path, const gchar *iface,
                        const gchar *signal, GVariant *params, gpointer data)
{
    // The time is taken before any parsing, so the cost of unpacking the message does not shift
    // it.
    const int64_t t = now_us();
    auto *self = static_cast<Observer *>(data);
    if (strcmp(signal, "InterfacesAdded") == 0) {
        const gchar *object = nullptr;
        g_autoptr(GVariant) interfaces = nullptr;
        // The new object's path is an argument of the signal; the message path belongs to the
        // object manager that sent it. The "&" borrows the string from params, while "@" returns a
        // reference that g_autoptr releases.
        g_variant_get(params, "(&o@a{sa{sv}})", &object, &interfaces);
        // Services, characteristics and other objects without the device interface are skipped, so
        // added_ holds devices only.
        g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
        if (!device)
            return;
        self->added_.record(object, t);
        return;
    }
    if (strcmp(signal, "PropertiesChanged") != 0 || strcmp(iface, bluez::kPropertiesInterface) != 0)
        return;
    const gchar *changedIface = nullptr;
    g_autoptr(GVariant) changed = nullptr;
    g_variant_get(params, "(&s@a{sv}@as)", &changedIface, &changed, nullptr);
    if (strcmp(changedIface, bluez::kDeviceInterface) != 0)
        return;
    // Only asks whether the key is present with the expected type; the value is not read. rssi_
    // therefore counts signals that carry an RSSI.
    if (g_variant_lookup(changed, "RSSI", "n", nullptr))
        self->rssi_++;
    // A change to false is not recorded, so resolved_ keeps the time of the latest change to true.
    gboolean resolved = FALSE;
    if (g_variant_lookup(changed, "ServicesResolved", "b", &resolved) && resolved)
        self->resolved_.record(path, t);
}

int64_t Observer::addedAt(const std::string &path, int timeoutMs)
{
    return added_.at(path, timeoutMs);
}

// Passing the start of a new connection as after ignores a time left from an earlier one. Note
// that TimesSeen::at takes the last two arguments in the opposite order.
int64_t Observer::resolvedAt(const std::string &path, int64_t after, int timeoutMs)
{
    return resolved_.at(path, timeoutMs, after);
}

/* ------------------------------------------------------------ SdBusWatcher */

SdBusWatcher::SdBusWatcher()
{
    g_autoptr(GError) error = nullptr;
    process_.reset(
        g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, VANTLE_BENCH_SDBUS, "watch", nullptr));
    // Without a child there is no reader thread either. The object stays usable, but addedAt then
    // runs into its timeout and returns a default receipt.
    if (!process_) {
        note("sd-bus client: %s", error->message);
        return;
    }
    reader_ = std::thread([this] { read(g_subprocess_get_stdout_pipe(process_.get())); });
    std::unique_lock<std::mutex> guard(lock_);
    // Returns once the child reports ready, so its watch is set up before the caller goes on.
    // ended_ is tested as well so that a child that exits early does not cost the full 30 seconds.
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return ready_ || ended_; });
}

SdBusWatcher::~SdBusWatcher()
{
    if (!process_)
        return;
    // The order matters: ending the child closes its side of the pipe, which makes the blocking
    // read return null and lets the reader finish. Joining first could wait for as long as the
    // child runs.
    g_subprocess_force_exit(process_.get());
    reader_.join();
    g_subprocess_wait(process_.get(), nullptr, nullptr);
}

void SdBusWatcher::read(GInputStream *out)
{
    g_autoptr(GDataInputStream) lines = g_data_input_stream_new(out);
    for (;;) {
        // The blocking read happens before the lock is taken, so addedAt can get at the map while
        // no line is coming in.
        g_autofree gchar *line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);
        std::lock_guard<std::mutex> guard(lock_);
        if (!line) {
            ended_ = true;
            changed_.notify_all();
            return;
        }
        // 255 characters plus the terminator fill the buffer, so the width in the format and this
        // size must change together. A line such as "added /a/b 1200 85 3" stores at 1200, cpuUs
        // 85 and notices 3 under /a/b; a line with fewer fields stores nothing.
        char path[256];
        SdBusReceipt r;
        unsigned long long notices = 0;
        if (strcmp(line, "ready") == 0)
            ready_ = true;
        else if (sscanf(line, "added %255s %" SCNd64 " %" SCNd64 " %llu", path, &r.at, &r.cpuUs, &notices) ==
                 4) {
            r.notices = notices;
            added_[path] = r;
        }
        changed_.notify_all();
    }
}

// Also stops waiting when the child's output ends. A receipt that arrived before that is still
// returned; otherwise the result is a default one.
SdBusReceipt SdBusWatcher::addedAt(const std::string &path, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                      [&] { return ended_ || added_.count(path) > 0; });
    auto it = added_.find(path);
    return it == added_.end() ? SdBusReceipt{} : it->second;
}

namespace {

/* The one line a run of the client prints, split into words. */
std::vector<std::string> sdbus_run(const std::vector<std::string> &args)
{
    // The array borrows the strings in args, which outlive the call, and needs the null entry at
    // its end.
    std::vector<const gchar *> argv{VANTLE_BENCH_SDBUS};
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) p = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    gchar *out = nullptr;
    if (!p || !g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, nullptr, &error)) {
        note("sd-bus client: %s", error->message);
        return {};
    }
    // Takes over the buffer so that both returns below free it. g_strstrip works in place and
    // returns the same pointer, so there is no second buffer to free.
    g_autofree gchar *owned = out;
    // A failed run gives an empty list, which the callers reject by its word count.
    if (!g_subprocess_get_successful(p))
        return {};
    std::vector<std::string> words;
    // Stripping removes the newline that would otherwise stick to the last word. Two spaces in a
    // row would yield an empty word and upset the callers' count.
    g_auto(GStrv) split = g_strsplit_set(g_strstrip(out), " ", -1);
    for (gchar **w = split; *w; w++)
        words.emplace_back(*w);
    return words;
}

} // namespace

// Expects exactly four words: "list 50 1234.5 800" gives 50 devices, 1234.5 us of wall time and
// 800 us of CPU time. Any other shape returns the result with its defaults.
SdBusFloor sdbus_list(unsigned count)
{
    SdBusFloor f;
    const auto w = sdbus_run({"list", std::to_string(count)});
    if (w.size() != 4 || w[0] != "list")
        return f;
    f.ok = true;
    f.devices = std::stoul(w[1]);
    f.wallUs = std::stod(w[2]);
    f.cpuUs = std::stod(w[3]);
    return f;
}

SdBusFloor sdbus_connect(const std::string &path, unsigned count)
{
    SdBusFloor f;
    const auto w = sdbus_run({"connect", path, std::to_string(count)});
    if (w.size() != 3 || w[0] != "connect")
        return f;
    f.ok = true;
    f.wallUs = std::stod(w[1]);
    f.cpuUs = std::stod(w[2]);
    return f;
}

void add_sdbus(JsonBuilder *b, const char *name, const SdBusFloor &f)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    add_int(b, "ok", f.ok);
    add_number(b, "wall_us", f.wallUs);
    add_number(b, "cpu_us", f.cpuUs);
    add_int(b, "devices", int64_t(f.devices));
    json_builder_end_object(b);
}

/* ------------------------------------------------------------ ManagerFloor */

ManagerFloor::ManagerFloor()
    : thread_(
          [this] {
              g_autoptr(GError) error = nullptr;
              // Created on the loop thread, so the client's signals are delivered there. The call
              // returns with the existing objects already loaded.
              manager_.reset(g_dbus_object_manager_client_new_for_bus_sync(
                  G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName, "/", nullptr,
                  nullptr, nullptr, nullptr, &error));
              if (!manager_)
                  g_error("object-manager floor: %s", error->message);
              // Connected after that first load, so onAdded sees only objects that appear later.
              // Unlike the Observer it does not filter by interface, and services are recorded as
              // well as devices.
              g_signal_connect(manager_.get(), "object-added", G_CALLBACK(onAdded), this);
              g_signal_connect(manager_.get(), "interface-proxy-properties-changed", G_CALLBACK(onChanged),
                               this);
          },
          [this] { manager_.reset(); })
{
}

void ManagerFloor::onAdded(GDBusObjectManager *, GDBusObject *object, gpointer data)
{
    const int64_t t = now_us();
    auto *self = static_cast<ManagerFloor *>(data);
    self->added_.record(g_dbus_object_get_object_path(object), t);
}

void ManagerFloor::onChanged(GDBusObjectManagerClient *, GDBusObjectProxy *, GDBusProxy *, GVariant *,
                             const gchar *const *, gpointer data)
{
    static_cast<ManagerFloor *>(data)->changes_++;
}

// Times only the copying of the client's local object list, with no call on the bus. Each element
// carries a reference, and releasing them is left out of the measurement.
double ManagerFloor::takeListUs()
{
    const int64_t t0 = now_us();
    GList *objects = g_dbus_object_manager_get_objects(manager_.get());
    const int64_t t1 = now_us();
    g_list_free_full(objects, g_object_unref);
    return double(t1 - t0);
}

int64_t ManagerFloor::addedAt(const std::string &path, int timeoutMs)
{
    return added_.at(path, timeoutMs);
}

/* ------------------------------------------------------------ DiscoveryRun */

DiscoveryRun::DiscoveryRun(VantleAdapter &adapter, int timeoutSeconds) : adapter_(adapter)
{
    // Taken before the thread is created, so times measured from here include starting the thread.
    startedAt_ = now_us();
    thread_ = std::thread([this, timeoutSeconds] {
        if (!adapter_.startDiscovery(vantle_test::HostEvents::found, &found_, timeoutSeconds))
            g_error("the discovery did not start");
        // Read before locking, so waiting for the mutex does not delay the recorded time.
        const int64_t t = now_us();
        std::lock_guard<std::mutex> guard(lock_);
        returnedAt_ = t;
        changed_.notify_all();
    });
}

DiscoveryRun::~DiscoveryRun()
{
    stop();
}

bool DiscoveryRun::waitFound(size_t count, int timeoutMs)
{
    return found_.waitFound(count, std::chrono::milliseconds(timeoutMs));
}

int64_t DiscoveryRun::waitFor(const std::string &address, int timeoutMs)
{
    return found_.waitFoundAt(address, std::chrono::milliseconds(timeoutMs));
}

// Zero stands for "not returned yet", so that is the result when the timeout passes first.
int64_t DiscoveryRun::waitReturned(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return returnedAt_ != 0; });
    return returnedAt_;
}

size_t DiscoveryRun::found() const
{
    return found_.foundCount();
}

/* Called only once a device has been reported, so the loop runs and the
 * stop cannot come before the discovery has begun. */
void DiscoveryRun::stop()
{
    // Lets the destructor follow an explicit stop() without joining the thread a second time,
    // which would throw.
    if (stopped_)
        return;
    stopped_ = true;
    adapter_.stopDiscovery();
    thread_.join();
}

/* ------------------------------------------------------------------ Report */

Report::Report() : builder_(json_builder_new())
{
    // This array stays open while rows are added and is closed in write(), so write() comes last
    // and is called once.
    json_builder_begin_array(builder_);
}

Report::~Report()
{
    g_object_unref(builder_);
}

// Returns with lock_ held, so rows from different threads do not mix. The caller adds its members
// and then calls end() on the same thread; a second begin() before that would block on its own
// lock.
JsonBuilder *Report::begin(const std::string &name)
{
    lock_.lock();
    json_builder_begin_object(builder_);
    json_builder_set_member_name(builder_, "benchmark");
    json_builder_add_string_value(builder_, name.c_str());
    return builder_;
}

void Report::end()
{
    json_builder_end_object(builder_);
    lock_.unlock();
}

// Writes a complete row through begin() and end(), so it must not be called while the same thread
// has a row open.
void Report::error(const std::string &row, const std::string &why)
{
    JsonBuilder *b = begin("error");
    json_builder_set_member_name(b, "row");
    json_builder_add_string_value(b, row.c_str());
    json_builder_set_member_name(b, "error");
    json_builder_add_string_value(b, why.c_str());
    end();
}

bool Report::write(const std::string &path)
{
    // Waits for a row that another thread still has open, so the array is not closed in the middle
    // of it.
    std::lock_guard<std::mutex> guard(lock_);
    json_builder_end_array(builder_);
    g_autoptr(JsonNode) root = json_builder_get_root(builder_);
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_pretty(generator, TRUE);
    json_generator_set_root(generator, root);
    g_autoptr(GError) error = nullptr;
    if (path == "-") {
        g_autofree gchar *text = json_generator_to_data(generator, nullptr);
        printf("%s\n", text);
        return true;
    }
    if (!json_generator_to_file(generator, path.c_str(), &error)) {
        fprintf(stderr, "vantle-bench: %s\n", error->message);
        return false;
    }
    return true;
}

void add_number(JsonBuilder *b, const char *name, double value)
{
    json_builder_set_member_name(b, name);
    // Rounds to three decimals: 12.34567 becomes 12346 / 1000 = 12.346.
    json_builder_add_double_value(b, std::round(value * 1000) / 1000);
}

void add_int(JsonBuilder *b, const char *name, int64_t value)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, value);
}

void add_series(JsonBuilder *b, const char *name, const std::vector<long> &values)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_array(b);
    for (long v : values)
        json_builder_add_int_value(b, v);
    json_builder_end_array(b);
}

void add_stats(JsonBuilder *b, const char *name, const Stats &s)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    add_number(b, "median", s.median);
    add_number(b, "p99", s.p99);
    add_number(b, "mean", s.mean);
    add_number(b, "min", s.min);
    add_number(b, "max", s.max);
    add_int(b, "n", int64_t(s.n));
    json_builder_end_object(b);
}

// wall_us is an object with the full statistics, while cpu_us is a single average, because
// measure() takes CPU time only around the whole loop.
void add_floor(JsonBuilder *b, const char *name, const Floor &f)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    add_stats(b, "wall_us", f.wall);
    add_number(b, "cpu_us", f.cpuUs);
    json_builder_end_object(b);
}

// Goes to stderr so that messages stay out of the JSON when the report is printed to stdout. The
// newline is added here, so formats should not end with one.
void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("vantle-bench: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

} // namespace vantle_bench
