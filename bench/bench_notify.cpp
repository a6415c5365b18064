// SPDX-License-Identifier: MIT
/* Notifications after vantle_connect, as a host receives them: the
 * simulator's characteristic sends a burst of stamped values (its
 * NotifyBurst), received (a) through StartNotify and the generated proxy's
 * "g-properties-changed", against a bare GDBus signal subscription, and
 * (b) through AcquireNotify's socket watched from GLib's default context,
 * against a bare read loop on the same socket.  Each burst once as fast as
 * the simulator can send (throughput, CPU per notification) and once at a
 * steady rate (latency: receipt against the stamp of sending). */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "benches.h"
#include "control_names.h"
#include "notify_socket.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/vantle.h"

namespace vantle_bench {

using vantle_test::PrivateBus;
using vantle_test::Simulator;

namespace {

constexpr double kPacedRate = 2000; /* values per second of the latency bursts */

/* The values of one burst as they arrive, on whichever thread delivers
 * them. */
class Arrivals {
public:
    explicit Arrivals(uint32_t expected) : expected_(expected) { latency_.reserve(expected); }

    void add(const guint8 *data, gsize size)
    {
        const int64_t t = now_us();
        int64_t stamp = 0;
        if (size >= 12)
            for (int i = 7; i >= 0; i--)
                stamp = (stamp << 8) | data[i];
        std::lock_guard<std::mutex> guard(lock_);
        received_++;
        last_ = t;
        if (stamp) {
            latency_.push_back(double(t - stamp));
            firstStamp_ = firstStamp_ ? std::min(firstStamp_, stamp) : stamp;
            lastStamp_ = std::max(lastStamp_, stamp);
        }
        if (received_ >= expected_)
            done_.notify_all();
    }
    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return done_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return received_ >= expected_; });
    }
    uint32_t received() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    int64_t last() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return last_;
    }
    /* When the simulator sent the first and the last value (0 unstamped). */
    std::pair<int64_t, int64_t> sent() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return {firstStamp_, lastStamp_};
    }
    Stats latency() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return stats_of(latency_);
    }

private:
    /* lock_ guards everything below: written by the receiving thread, read
     * by the benchmark's. */
    mutable std::mutex lock_;
    std::condition_variable done_;
    uint32_t expected_;
    uint32_t received_ = 0;
    int64_t last_ = 0;
    int64_t firstStamp_ = 0, lastStamp_ = 0;
    std::vector<double> latency_;
};

struct Burst {
    uint32_t count = 0;
    double rate = 0;
    uint32_t received = 0;
    double seconds = 0;     /* from the first value sent to the last received */
    double sentSeconds = 0; /* from the first value sent to the last sent */
    double cpuUs = 0;       /* process CPU per value received */
    /* CPU seconds of the simulator and of the bus daemon over the burst:
     * near `seconds`, one of them was what every receiver waited for. */
    double simCpuS = 0, daemonCpuS = 0;
    Stats latency;
};

GVariant *call_bus(const char *destination, const char *path, const char *interface, const char *method,
                   GVariant *args)
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply =
        g_dbus_connection_call_sync(PrivateBus::instance().connection(), destination, path, interface, method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        g_error("%s: %s", method, error->message);
    return reply;
}

void call_control(const char *method, GVariant *args)
{
    g_autoptr(GVariant) reply = call_bus(vantle_sim::kControlBusName, vantle_sim::kControlPath,
                                         vantle_sim::kControlInterface, method, args);
}

/* The process that owns `name` on the private bus (the bus daemon answers
 * for its own name with its own). */
guint32 owner_pid(const char *name)
{
    g_autoptr(GVariant) reply =
        call_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name));
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    return pid;
}

/* User and system CPU seconds of another process, every thread. */
double cpu_seconds_of(guint32 pid)
{
    g_autofree gchar *file = g_strdup_printf("/proc/%u/stat", pid);
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(file, &text, nullptr, nullptr))
        return 0;
    const char *end = strrchr(text, ')'); /* the command may hold spaces */
    g_auto(GStrv) fields = g_strsplit(end ? end + 2 : text, " ", 0);
    if (g_strv_length(fields) < 13)
        return 0;
    return double(g_ascii_strtoull(fields[11], nullptr, 10) + g_ascii_strtoull(fields[12], nullptr, 10)) /
           double(sysconf(_SC_CLK_TCK));
}

/* One stamped burst into `arrivals`, waiting for its last value.  The run
 * is timed from the first value's stamp (the simulator's monotonic clock,
 * the one every receiver's receipt is taken on), as for the peers. */
Burst burst(const std::string &characteristic, uint32_t count, double rate, Arrivals &arrivals)
{
    Burst b;
    b.count = count;
    b.rate = rate;
    const guint32 sim = owner_pid(bluez::kBusName), daemon = owner_pid("org.freedesktop.DBus");
    const double sim0 = cpu_seconds_of(sim), daemon0 = cpu_seconds_of(daemon);
    const int64_t cpu0 = process_cpu_us();
    const int64_t t0 = now_us();
    call_control("NotifyBurst", g_variant_new("(oudb)", characteristic.c_str(), count, rate, TRUE));
    const int deadline = int((rate > 0 ? count / rate : 0) * 1000) + 60000;
    arrivals.wait(deadline);
    b.received = arrivals.received();
    b.cpuUs = b.received ? double(process_cpu_us() - cpu0) / b.received : 0;
    b.simCpuS = cpu_seconds_of(sim) - sim0;
    b.daemonCpuS = cpu_seconds_of(daemon) - daemon0;
    const int64_t last = arrivals.last();
    const auto [firstSent, lastSent] = arrivals.sent();
    const int64_t start = firstSent ? firstSent : t0;
    b.seconds = last ? (last - start) / 1e6 : 0;
    b.sentSeconds = firstSent ? (lastSent - firstSent) / 1e6 : 0;
    b.latency = arrivals.latency();
    return b;
}

/* The burst of median duration among `times` made by `one`, with the
 * median CPU per value of them all: the machine is shared, a single burst
 * of 20,000 values moves with its load. */
constexpr unsigned kTimes = 3;
constexpr unsigned kTimesOnSocket = 9;

Burst median_burst(std::vector<Burst> runs)
{
    std::vector<double> cpu;
    for (const Burst &r : runs)
        cpu.push_back(r.cpuUs);
    std::sort(runs.begin(), runs.end(), [](const Burst &a, const Burst &b) { return a.seconds < b.seconds; });
    Burst b = runs[runs.size() / 2];
    b.cpuUs = stats_of(cpu).median;
    return b;
}

Burst median_of(const std::function<Burst()> &one, unsigned times = kTimes)
{
    std::vector<Burst> runs;
    for (unsigned i = 0; i < times; i++)
        runs.push_back(one());
    return median_burst(runs);
}

/* Medians of two receivers taking turns, burst by burst, so that both see
 * the same load of the shared machine. */
std::pair<Burst, Burst> medians_in_turn(const std::function<Burst()> &first,
                                        const std::function<Burst()> &second, unsigned times)
{
    std::vector<Burst> a, b;
    for (unsigned i = 0; i < times; i++) {
        a.push_back(first());
        b.push_back(second());
    }
    return {median_burst(a), median_burst(b)};
}

/* ---- (a) through the generated proxy, as a host subscribes */

void on_properties_changed(GDBusProxy *, GVariant *changed, GStrv, gpointer data)
{
    g_autoptr(GVariant) value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
    if (!value)
        return;
    gsize size = 0;
    const auto *bytes = static_cast<const guint8 *>(g_variant_get_fixed_array(value, &size, 1));
    static_cast<Arrivals *>(data)->add(bytes, size);
}

/* A socket read from the default context: where its values go. */
struct Watch {
    int fd;
    Arrivals *arrivals;
    std::vector<guint8> buffer;
};

/* Receivers the event thread may still be inside when a burst is over
 * (a handler being disconnected, a source being destroyed from another
 * thread can still be running): kept until the connection is gone. */
struct Leftovers {
    std::vector<std::unique_ptr<Arrivals>> arrivals;
    std::vector<std::unique_ptr<Watch>> watches;
    Arrivals &add(uint32_t count)
    {
        arrivals.push_back(std::make_unique<Arrivals>(count));
        return *arrivals.back();
    }
};

/* The characteristic's proxy, made and released on a thread of its own
 * that runs its own context: where the proxy's signals are delivered. */
class HostThreadProxy {
public:
    explicit HostThreadProxy(const std::string &path)
        : path_(path), thread_([this] { make(); }, [this] { proxy_.reset(); })
    {
    }
    HostThreadProxy(const HostThreadProxy &) = delete;
    HostThreadProxy &operator=(const HostThreadProxy &) = delete;
    OrgBluezGattCharacteristic1 *proxy() const { return proxy_.get(); }

private:
    void make()
    {
        g_autoptr(GError) error = nullptr;
        proxy_.reset(org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, path_.c_str(), nullptr, &error));
        if (!proxy_)
            note("characteristic proxy: %s", error->message);
    }

    std::string path_;
    /* Owned; made before the constructor returns, released on the thread
     * after its loop. */
    vantle_glib::Owned<OrgBluezGattCharacteristic1> proxy_;
    LoopThread thread_;
};

Burst proxy_burst(OrgBluezGattCharacteristic1 *proxy, const std::string &path, uint32_t count, double rate,
                  Leftovers &keep)
{
    Arrivals &arrivals = keep.add(count);
    vantle_glib::SignalHandler handler(
        proxy, g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(on_properties_changed), &arrivals));
    return burst(path, count, rate, arrivals);
}

/* ---- (a)'s floor: a bare signal subscription, on a connection and a
 * thread of its own, with no library in the process: it connects the
 * device itself, subscribes, and disconnects at the end.  As a filter it
 * is the least any GDBus client can do: a match rule of its own and a
 * filter that reads each value from the message in GDBus's worker thread,
 * with no main context in between (GDBus reading and decoding alone). */
class BareSubscriber {
public:
    /* BesideManager: the subscription with GLib's object-manager client
     * for org.bluez on the same connection and thread, as the library
     * holds one while connected. */
    enum Kind { Subscription, Filter, BesideManager };
    BareSubscriber(const std::string &device, const std::string &path, Kind kind = Subscription)
        : device_(device), path_(path), kind_(kind), thread_([this] { start(); }, [this] { finish(); })
    {
    }
    BareSubscriber(const BareSubscriber &) = delete;
    BareSubscriber &operator=(const BareSubscriber &) = delete;

    Burst run(uint32_t count, double rate)
    {
        Arrivals arrivals(count);
        setTarget(&arrivals);
        Burst b = burst(path_, count, rate, arrivals);
        setTarget(nullptr);
        return b;
    }

private:
    void start()
    {
        g_autoptr(GError) error = nullptr;
        connection_.reset(PrivateBus::instance().openConnection(&error));
        if (!connection_)
            g_error("bare subscriber: %s", error->message);
        if (kind_ == BesideManager)
            manager_.reset(g_dbus_object_manager_client_new_sync(
                connection_.get(), G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName, "/", nullptr,
                nullptr, nullptr, nullptr, &error));
        if (kind_ == BesideManager && !manager_)
            g_error("bare subscriber: object manager: %s", error->message);
        if (kind_ == Filter)
            filter_ = vantle_glib::MessageFilter(
                connection_.get(), g_dbus_connection_add_filter(connection_.get(), onMessage, this, nullptr));
        else
            subscription_ = vantle_glib::Subscription(
                connection_.get(),
                g_dbus_connection_signal_subscribe(connection_.get(), bluez::kBusName,
                                                   bluez::kPropertiesInterface, "PropertiesChanged",
                                                   path_.c_str(), bluez::kGattCharacteristicInterface,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this, nullptr));
        awaitResolved();
        if (kind_ == Filter)
            matchRule("AddMatch");
        call(path_, bluez::kGattCharacteristicInterface, "StartNotify");
    }
    void finish()
    {
        call(path_, bluez::kGattCharacteristicInterface, "StopNotify");
        call(device_, bluez::kDeviceInterface, "Disconnect");
        if (kind_ == Filter) {
            matchRule("RemoveMatch");
            filter_.reset();
        } else {
            subscription_.reset();
        }
        manager_.reset();
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
        connection_.reset();
    }
    /* The filter's match rule: what the bus sends this connection. */
    void matchRule(const char *method)
    {
        g_autofree gchar *rule = g_strdup_printf(
            "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='%s'",
            path_.c_str());
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            method, g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            g_error("bare subscriber: %s: %s", method, error->message);
    }
    void call(const std::string &path, const char *iface, const char *method)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_sync(connection_.get(), bluez::kBusName, path.c_str(), iface, method,
                                        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            g_error("bare subscriber: %s: %s", method, error->message);
    }
    /* Connects the device and waits until BlueZ says its services are
     * resolved: its GATT objects may come only then. */
    void awaitResolved()
    {
        bool resolved = false, late = false;
        vantle_glib::Subscription watch(
            connection_.get(),
            g_dbus_connection_signal_subscribe(
                connection_.get(), bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged",
                device_.c_str(), bluez::kDeviceInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                   GVariant *params, gpointer flag) {
                    g_autoptr(GVariant) changed = g_variant_get_child_value(params, 1);
                    gboolean value = FALSE;
                    if (g_variant_lookup(changed, "ServicesResolved", "b", &value) && value)
                        *static_cast<bool *>(flag) = true;
                },
                &resolved, nullptr));
        vantle_glib::AttachedSource timeout(g_timeout_source_new_seconds(10));
        g_source_set_callback(
            timeout.get(), [](gpointer flag) { return *static_cast<bool *>(flag) = true, G_SOURCE_REMOVE; },
            &late, nullptr);
        GMainContext *context = g_main_context_get_thread_default();
        g_source_attach(timeout.get(), context);
        call(device_, bluez::kDeviceInterface, "Connect");
        while (!resolved && !late)
            g_main_context_iteration(context, TRUE);
        timeout.reset();
        watch.reset();
        if (!resolved)
            g_error("bare subscriber: ServicesResolved did not come");
    }
    void setTarget(Arrivals *target)
    {
        std::lock_guard<std::mutex> guard(lock_);
        target_ = target;
    }
    /* In GDBus's worker thread: takes the values of the characteristic's
     * PropertiesChanged and lets everything else through. */
    static GDBusMessage *onMessage(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
    {
        auto *self = static_cast<BareSubscriber *>(data);
        GVariant *params = g_dbus_message_get_body(message);
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
            g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") != 0 ||
            g_strcmp0(g_dbus_message_get_path(message), self->path_.c_str()) != 0 || !params ||
            !g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)")))
            return message;
        onSignal(nullptr, nullptr, nullptr, nullptr, nullptr, params, self);
        g_object_unref(message);
        return nullptr;
    }
    static void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                         GVariant *params, gpointer data)
    {
        auto *self = static_cast<BareSubscriber *>(data);
        g_autoptr(GVariant) changed = g_variant_get_child_value(params, 1);
        g_autoptr(GVariant) value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
        if (!value)
            return;
        gsize size = 0;
        const auto *bytes = static_cast<const guint8 *>(g_variant_get_fixed_array(value, &size, 1));
        std::lock_guard<std::mutex> guard(self->lock_);
        if (self->target_)
            self->target_->add(bytes, size);
    }

    std::string device_, path_;
    Kind kind_;
    /* All four only touched on the thread; the manager only with BesideManager. */
    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::Subscription subscription_;
    vantle_glib::MessageFilter filter_;
    vantle_glib::Owned<GDBusObjectManager> manager_;
    std::mutex lock_; /* guards target_, set by the benchmark's thread */
    Arrivals *target_ = nullptr;
    LoopThread thread_;
};

/* ---- (b) AcquireNotify: the socket, read as a host reads it (a watch on
 * the default context, which the connection's event thread runs), and as
 * the floor (a blocking read loop on a thread of its own) */

/* The notification socket, or -1. */
int acquire_notify(OrgBluezGattCharacteristic1 *proxy, guint16 &mtu)
{
    g_autoptr(GError) error = nullptr;
    const int fd = vantle_glib::acquire_notify(G_DBUS_PROXY(proxy), -1, nullptr, mtu, &error);
    if (fd < 0)
        note("AcquireNotify: %s", error->message);
    return fd;
}

/* A host's reader: on each wake-up every packet that is there, one value
 * each (the socket keeps the packet boundaries). */
gboolean on_readable(gint fd, GIOCondition, gpointer data)
{
    auto *w = static_cast<Watch *>(data);
    ssize_t n;
    while ((n = recv(fd, w->buffer.data(), w->buffer.size(), MSG_DONTWAIT)) > 0)
        w->arrivals->add(w->buffer.data(), gsize(n));
    return G_SOURCE_CONTINUE;
}

Burst watch_burst(int fd, guint16 mtu, const std::string &path, uint32_t count, double rate, Leftovers &keep)
{
    Arrivals &arrivals = keep.add(count);
    keep.watches.push_back(
        std::make_unique<Watch>(Watch{fd, &arrivals, std::vector<guint8>(std::max<guint16>(mtu, 512))}));
    GSource *source = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_readable), keep.watches.back().get(), nullptr);
    g_source_attach(source, nullptr);
    Burst b = burst(path, count, rate, arrivals);
    g_source_destroy(source);
    g_source_unref(source);
    return b;
}

/* The floor: a thread doing nothing but blocking reads, woken once a
 * tenth of a second to see whether it is done. */
Burst read_loop_burst(int fd, guint16 mtu, const std::string &path, uint32_t count, double rate)
{
    Arrivals arrivals(count);
    std::atomic<bool> stop{false};
    /* The socket comes non-blocking (as BlueZ hands it out); the loop
     * blocks in recv. */
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct timeval tick = {0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    std::thread reader([&] {
        std::vector<guint8> buffer(std::max<guint16>(mtu, 512));
        uint32_t got = 0;
        while (!stop.load() && got < count) {
            const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                arrivals.add(buffer.data(), gsize(n));
                got++;
            }
        }
    });
    Burst b = burst(path, count, rate, arrivals);
    stop = true;
    reader.join();
    return b;
}

void add_burst_result(JsonBuilder *b, const char *name, const Burst &r)
{
    json_builder_set_member_name(b, name);
    json_builder_begin_object(b);
    add_int(b, "count", r.count);
    add_number(b, "rate", r.rate);
    add_int(b, "received", r.received);
    add_number(b, "seconds", r.seconds);
    add_number(b, "sent_s", r.sentSeconds);
    add_number(b, "per_s", r.seconds > 0 ? r.received / r.seconds : 0);
    add_number(b, "cpu_us", r.cpuUs);
    add_number(b, "sim_cpu_s", r.simCpuS);
    add_number(b, "daemon_cpu_s", r.daemonCpuS);
    add_stats(b, "latency_us", r.latency);
    json_builder_end_object(b);
}

void add_receiver(JsonBuilder *b, const char *name, const char *kind, bool floor, const Burst &max,
                  const Burst &paced)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "receiver");
    json_builder_add_string_value(b, name);
    json_builder_set_member_name(b, "kind");
    json_builder_add_string_value(b, kind);
    add_int(b, "floor", floor);
    add_burst_result(b, "max", max);
    add_burst_result(b, "paced", paced);
    json_builder_end_object(b);
}

} // namespace

void bench_notify(Context &c)
{
    DeviceEntry d;
    d.address = bench_address(0xF8, 1);
    d.name = "notifier";
    d.services = 1;
    d.charUuid = "2a37";
    d.charFlags = "read,notify";
    Simulator sim(write_scenario(c.dir, "notify", {d}));
    SimulatorWatch watch(c, "notify", sim);
    const std::string device = Simulator::devicePath(d.address);
    const std::string path = device + "/service0010/char0011";
    const uint32_t count = c.scale(20000);

    /* (a)'s floor first and last, each with no library in the process */
    Burst bareMax1, bareMax2, barePaced, proxyMax, proxyPaced, filterMax;
    {
        BareSubscriber bare(device, path);
        bareMax1 = median_of([&] { return bare.run(count, 0); });
        barePaced = bare.run(count, kPacedRate);
    }
    {
        BareSubscriber filter(device, path, BareSubscriber::Filter);
        filterMax = median_of([&] { return filter.run(count, 0); });
    }
    Burst besideMax;
    {
        BareSubscriber beside(device, path, BareSubscriber::BesideManager);
        besideMax = median_of([&] { return beside.run(count, 0); });
    }

    if (!vantle_init_adapter(nullptr, nullptr) || !discover_through_entry_points({d.address}, 60000) ||
        !vantle_connect(d.address.c_str()))
        return fail(c, "notify: not connected");
    g_autoptr(GError) error = nullptr;
    Leftovers keep; /* outlives the connection's event thread and the host's */
    Burst hostMax;
    {
        /* The proxy made on a thread of the host's own, its context the
         * thread-default one: each value wakes that thread and the event
         * thread (for the library's object manager). */
        HostThreadProxy host(path);
        if (!host.proxy())
            return fail(c, "notify: no characteristic proxy");
        if (!org_bluez_gatt_characteristic1_call_start_notify_sync(host.proxy(), nullptr, &error))
            return fail(c, "notify: StartNotify failed");
        hostMax = median_of([&] { return proxy_burst(host.proxy(), path, count, 0, keep); });
    } /* the subscription is the connection's: it stays */
    /* Made on this thread, which pushed no context of its own: its signals
     * come on the default context, run by the connection's event thread in
     * the same wake-up as the library's object manager. */
    vantle_glib::Owned<OrgBluezGattCharacteristic1> proxy(
        org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, path.c_str(), nullptr, &error));
    if (!proxy)
        return fail(c, "notify: no characteristic proxy");
    proxyMax = median_of([&] { return proxy_burst(proxy.get(), path, count, 0, keep); });
    proxyPaced = proxy_burst(proxy.get(), path, count, kPacedRate, keep);
    org_bluez_gatt_characteristic1_call_stop_notify_sync(proxy.get(), nullptr, nullptr);

    /* (b) on one acquired socket: the floor's loop, the watch, the loop */
    Burst loopMax, loopPaced, watchMax, watchPaced;
    guint16 mtu = 0;
    const int fd = acquire_notify(proxy.get(), mtu);
    if (fd < 0)
        return fail(c, "notify: AcquireNotify failed");
    /* A burst on the socket takes a tenth of a second: many of them, in
     * turn, for CPU figures of a few microseconds per value. */
    std::tie(loopMax, watchMax) =
        medians_in_turn([&] { return read_loop_burst(fd, mtu, path, count, 0); },
                        [&] { return watch_burst(fd, mtu, path, count, 0, keep); }, kTimesOnSocket);
    loopPaced = read_loop_burst(fd, mtu, path, count, kPacedRate);
    watchPaced = watch_burst(fd, mtu, path, count, kPacedRate, keep);
    close(fd);
    proxy.reset();
    vantle_disconnect();
    vantle_close_adapter();
    {
        BareSubscriber bare(device, path);
        bareMax2 = median_of([&] { return bare.run(count, 0); });
    }

    note("notify (a): proxy %.0f/s CPU %.1f us, bare %.0f/s CPU %.1f us; (b) watch %.0f/s CPU %.1f us, loop "
         "%.0f/s CPU %.1f us",
         proxyMax.received / proxyMax.seconds, proxyMax.cpuUs, bareMax1.received / bareMax1.seconds,
         bareMax1.cpuUs, watchMax.received / watchMax.seconds, watchMax.cpuUs,
         loopMax.received / loopMax.seconds, loopMax.cpuUs);
    JsonBuilder *b = c.report.begin("notify");
    add_int(b, "count", count);
    add_number(b, "paced_rate", kPacedRate);
    add_int(b, "mtu", mtu);
    json_builder_set_member_name(b, "receivers");
    json_builder_begin_array(b);
    add_receiver(b, "StartNotify, generated proxy delivered on the library's event thread", "a", false,
                 proxyMax, proxyPaced);
    add_receiver(b, "StartNotify, generated proxy on the host's own thread and context", "a-host", false,
                 hostMax, Burst());
    add_receiver(b, "bare signal subscription (before)", "a", true, bareMax1, barePaced);
    add_receiver(b, "bare signal subscription (after)", "a", true, bareMax2, Burst());
    add_receiver(b, "GDBus filter in the worker thread, own match rule", "a-least", true, filterMax, Burst());
    add_receiver(b, "bare signal subscription beside GLib's object-manager client (the library holds one)",
                 "a-manager", true, besideMax, Burst());
    add_receiver(b, "AcquireNotify, GLib watch on the default context", "b", false, watchMax, watchPaced);
    add_receiver(b, "bare read loop (in turn with the watch)", "b", true, loopMax, loopPaced);
    json_builder_end_array(b);
    c.report.end();
}

} // namespace vantle_bench
