/* End-to-end suite: the library against the real BlueZ daemon.
 *
 * Runs inside the VM that e2e/run-e2e.sh boots: bluetoothd drives two
 * virtual LE controllers; hci1 advertises the peripheral (its name and
 * address come in E2E_PERIPHERAL_NAME and E2E_PERIPHERAL_ADDRESS) with a GATT
 * server, and the library drives hci0.  The suite's own D-Bus calls go over
 * a private connection of their own, so they never mix with the library's
 * shared system-bus connection. */

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "vantle/GattConnection.h"
#include "vantle/VantleAdapter.h"
#include "vantle/uuid.h"
#include "vantle/vantle.h"

FILE *kestlog_fd = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kCentral = "/org/bluez/hci0";
constexpr const char *kPeripheralAdapter = "/org/bluez/hci1";
constexpr int kFindSeconds = 25;  // a discovery must be running by then
constexpr int kStateSeconds = 15; // BlueZ state changes (power, connection) must show by then

std::string g_logPath;

std::string env(const char *name)
{
    const char *value = g_getenv(name);
    return value != nullptr ? value : "";
}

std::string peripheralName() { return env("E2E_PERIPHERAL_NAME"); }
std::string peripheralAddress() { return env("E2E_PERIPHERAL_ADDRESS"); }

std::string devicePath(const char *adapter, std::string address)
{
    std::replace(address.begin(), address.end(), ':', '_');
    return std::string(adapter) + "/dev_" + address;
}

/* Polls `condition` until it holds or `seconds` pass. */
bool waitUntil(const std::function<bool()> &condition, double seconds)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* The whole log the library has written so far. */
std::string logText()
{
    std::ifstream in(g_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t countOf(const std::string &haystack, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

/* The suite's own connection to the system bus. */
class Bus {
public:
    Bus()
    {
        g_autoptr(GError) error = nullptr;
        g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address != nullptr)
            mConnection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        if (mConnection == nullptr)
            ADD_FAILURE() << "no system bus: " << (error ? error->message : "?");
    }
    ~Bus() { g_clear_object(&mConnection); }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    /* The reply, or null (with `error` set when given). */
    GVariant *call(const char *dest, const char *path, const char *iface, const char *method,
                   GVariant *params, const char *replyType, std::string *error = nullptr)
    {
        g_autoptr(GError) err = nullptr;
        GVariant *reply = g_dbus_connection_call_sync(
            mConnection, dest, path, iface, method, params,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
            nullptr, &err);
        if (reply == nullptr && error != nullptr)
            *error = err->message;
        return reply;
    }

    GVariant *property(const char *path, const char *iface, const char *name)
    {
        g_autoptr(GVariant) reply = call("org.bluez", path, "org.freedesktop.DBus.Properties", "Get",
                                         g_variant_new("(ss)", iface, name), "(v)");
        if (reply == nullptr)
            return nullptr;
        GVariant *value = nullptr;
        g_variant_get(reply, "(v)", &value);
        return value;
    }

    bool isTrue(const char *path, const char *iface, const char *name)
    {
        g_autoptr(GVariant) value = property(path, iface, name);
        return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
               g_variant_get_boolean(value);
    }

    bool isFalse(const char *path, const char *iface, const char *name)
    {
        g_autoptr(GVariant) value = property(path, iface, name);
        return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
               !g_variant_get_boolean(value);
    }

    bool exists(const char *path) { return !stringProperty(path, "org.bluez.Device1", "Address").empty(); }

    std::string stringProperty(const char *path, const char *iface, const char *name)
    {
        g_autoptr(GVariant) value = property(path, iface, name);
        if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
            return "";
        return g_variant_get_string(value, nullptr);
    }

    bool setPowered(const char *adapter, bool on)
    {
        std::string error;
        g_autoptr(GVariant) reply =
            call("org.bluez", adapter, "org.freedesktop.DBus.Properties", "Set",
                 g_variant_new("(ssv)", "org.bluez.Adapter1", "Powered", g_variant_new_boolean(on)),
                 nullptr, &error);
        if (reply == nullptr)
            ADD_FAILURE() << "Powered=" << on << " on " << adapter << ": " << error;
        return reply != nullptr;
    }

    /* Forgets the peripheral on hci0, so that a discovery finds it anew. */
    void forgetPeripheral()
    {
        const std::string path = devicePath(kCentral, peripheralAddress());
        if (!exists(path.c_str()))
            return;
        g_autoptr(GVariant) reply = call("org.bluez", kCentral, "org.bluez.Adapter1", "RemoveDevice",
                                         g_variant_new("(o)", path.c_str()), nullptr);
        EXPECT_TRUE(waitUntil([&] { return !exists(path.c_str()); }, kStateSeconds));
    }

    GVariant *managedObjects()
    {
        return call("org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                    nullptr, "(a{oa{sa{sv}}})");
    }

    /* Object paths under `prefix` whose `iface` has boolean `property` true. */
    std::vector<std::string> pathsWhere(const std::string &prefix, const char *iface, const char *property)
    {
        std::vector<std::string> paths;
        g_autoptr(GVariant) reply = managedObjects();
        if (reply == nullptr)
            return paths;
        g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
        GVariantIter iter;
        const gchar *path = nullptr;
        GVariant *interfaces = nullptr;
        g_variant_iter_init(&iter, objects);
        while (g_variant_iter_loop(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, iface, G_VARIANT_TYPE_VARDICT);
            gboolean value = FALSE;
            if (props != nullptr && g_str_has_prefix(path, prefix.c_str()) &&
                g_variant_lookup(props, property, "b", &value) && value)
                paths.emplace_back(path);
        }
        return paths;
    }

    /* The match rules the bus holds for the connection `uniqueName`, or -1. */
    int matchRules(const char *uniqueName)
    {
        std::string error;
        g_autoptr(GVariant) reply =
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                 "GetConnectionStats", g_variant_new("(s)", uniqueName), "(a{sv})", &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "GetConnectionStats: " << error;
            return -1;
        }
        g_autoptr(GVariant) stats = g_variant_get_child_value(reply, 0);
        guint32 rules = 0;
        if (!g_variant_lookup(stats, "MatchRules", "u", &rules))
            return -1;
        return static_cast<int>(rules);
    }

private:
    GDBusConnection *mConnection = nullptr;
};

/* What the host callbacks saw; `mutex` guards every member, because the
 * callbacks run on whichever thread dispatches GLib's default context. */
struct HostEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<__vantle_device> found;
    std::vector<std::tuple<std::string, std::string, bool>> connections;

    size_t foundCount(const std::string &address)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(found.begin(), found.end(),
                             [&](const __vantle_device &d) { return d.address == address; });
    }

    bool sawConnection(const std::string &address, bool connected)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(connections.begin(), connections.end(), [&](const auto &c) {
            return std::get<1>(c) == address && std::get<2>(c) == connected;
        });
    }

    /* Blocks until the device `address` was found, at most `seconds`. */
    bool waitFound(const std::string &address, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return std::any_of(found.begin(), found.end(),
                               [&](const __vantle_device &d) { return d.address == address; });
        });
    }
};

void onDeviceFound(__vantle_device *device, void *userData)
{
    auto *events = static_cast<HostEvents *>(userData);
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->found.push_back(*device);
    }
    events->changed.notify_all();
}

void onConnectionChanged(__vantle_device *device, void *userData, bool connected)
{
    auto *events = static_cast<HostEvents *>(userData);
    {
        std::lock_guard<std::mutex> lock(events->mutex);
        events->connections.emplace_back(device->name, device->address, connected);
    }
    events->changed.notify_all();
}

struct DiscoveryResult {
    bool started = false;
    double seconds = 0; // of the last discovery
    bool stopped = false;
    int attempts = 0;
};

/* The emulated radio hands a scanner the advertiser's reports inside the
 * scan-enable command itself; when they come before the kernel has marked its
 * discovery as running, the kernel drops them, and with duplicate filtering
 * the controller sends no more for that scan.  The peripheral therefore
 * advertises anew once the central's discovery runs (e2e/peripheral.py).
 * Should a discovery still see nothing, it is tried again, each time
 * through the same entry points; every such retry is counted and printed at
 * the end of the run. */
constexpr int kDiscoveryAttempts = 6;
constexpr int kAttemptSeconds = 5;
std::atomic<int> g_discoveryRetries{0};

void countRetry(const char *what)
{
    ++g_discoveryRetries;
    fprintf(stderr, "e2e-suite: %s saw no peripheral; trying again (fallback)\n", what);
}

/* Runs blocking discoveries on this thread, up to kDiscoveryAttempts, while
 * another thread waits for the peripheral and then calls `stop` exactly once
 * per discovery (also when the peripheral does not show, so that a miss
 * does not cost the whole 30 seconds). */
DiscoveryResult discoverPeripheral(HostEvents &events, const std::function<bool()> &start,
                                   const std::function<bool()> &stop)
{
    DiscoveryResult result;
    while (result.attempts < kDiscoveryAttempts && events.foundCount(peripheralAddress()) == 0) {
        if (result.attempts > 0)
            countRetry("a discovery");
        ++result.attempts;
        std::thread stopper([&] {
            events.waitFound(peripheralAddress(), kAttemptSeconds);
            result.stopped = stop();
        });
        const auto begin = Clock::now();
        result.started = start();
        result.seconds = secondsSince(begin);
        stopper.join();
        if (!result.started)
            break;
    }
    return result;
}

DiscoveryResult discoverWithEntryPoints(HostEvents &events)
{
    return discoverPeripheral(
        events, [&] { return vantle_start_discovery(onDeviceFound, &events); },
        [] { return vantle_stop_discovery(); });
}

/* The threads of this process, by name ("comm"); the library's event thread
 * carries the process's own name, GLib's workers carry names of their own. */
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

/* Threads besides the main one that carry the process's own name: the
 * threads started with plain pthread_create, such as a connection's. */
int unnamedThreads()
{
    std::ifstream comm("/proc/self/comm");
    std::string self;
    std::getline(comm, self);
    const auto names = threadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), self)) - 1;
}

/* Processes whose parent is this one. */
int childProcesses()
{
    int children = 0;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return -1;
    const std::string self = std::to_string(getpid());
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self)
            ++children;
    }
    closedir(dir);
    return children;
}

/* A UUID record as the full lower-case 128-bit text. */
std::string uuidText(const uuid_t &uuid)
{
    uint8_t bytes[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                         0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    switch (uuid.type) {
    case UUID_DESC_16:
        bytes[2] = uuid.value.u16 >> 8;
        bytes[3] = uuid.value.u16 & 0xff;
        break;
    case UUID_DESC_32:
        for (int i = 0; i < 4; ++i)
            bytes[i] = (uuid.value.u32 >> (24 - 8 * i)) & 0xff;
        break;
    case UUID_DESC_128:
        memcpy(bytes, uuid.value.u128.data, 16);
        break;
    default:
        return "type " + std::to_string(uuid.type);
    }
    char text[37];
    snprintf(text, sizeof text,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
             bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
             bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

using ServiceRow = std::tuple<unsigned, unsigned, std::string>; // start, end, uuid

/* The device's primary services as BlueZ's object tree shows them: the
 * handle is the last four hex digits of an attribute's path, and a service
 * spans up to its last characteristic. */
std::vector<ServiceRow> servicesInBlueZTree(Bus &bus, const std::string &device)
{
    std::vector<ServiceRow> rows;
    g_autoptr(GVariant) reply = bus.managedObjects();
    if (reply == nullptr)
        return rows;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    std::vector<std::string> characteristics;
    std::vector<std::pair<std::string, std::string>> services; // path, uuid
    GVariantIter iter;
    const gchar *path = nullptr;
    GVariant *interfaces = nullptr;
    g_variant_iter_init(&iter, objects);
    while (g_variant_iter_loop(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        g_autoptr(GVariant) chrc =
            g_variant_lookup_value(interfaces, "org.bluez.GattCharacteristic1", G_VARIANT_TYPE_VARDICT);
        if (chrc != nullptr)
            characteristics.emplace_back(path);
        g_autoptr(GVariant) svc =
            g_variant_lookup_value(interfaces, "org.bluez.GattService1", G_VARIANT_TYPE_VARDICT);
        const gchar *owner = nullptr, *uuid = nullptr;
        gboolean primary = FALSE;
        if (svc != nullptr && g_variant_lookup(svc, "Device", "&o", &owner) && device == owner &&
            g_variant_lookup(svc, "Primary", "b", &primary) && primary &&
            g_variant_lookup(svc, "UUID", "&s", &uuid))
            services.emplace_back(path, uuid);
    }
    auto handle = [](const std::string &p) {
        return static_cast<unsigned>(std::stoul(p.substr(p.size() - 4), nullptr, 16));
    };
    for (auto &[servicePath, uuid] : services) {
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), ::tolower);
        unsigned end = handle(servicePath);
        for (const auto &c : characteristics)
            if (c.rfind(servicePath + "/", 0) == 0)
                end = std::max(end, handle(c));
        rows.emplace_back(handle(servicePath), end, uuid);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

/* Each case starts with hci0 powered, nothing connected and the peripheral
 * forgotten, and ends with the library's adapter closed. */
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(peripheralAddress().empty()) << "run inside the VM (e2e/run-e2e.sh)";
        if (!mBus.isTrue(kCentral, "org.bluez.Adapter1", "Powered"))
            mBus.setPowered(kCentral, true);
        ASSERT_TRUE(waitUntil([&] { return mBus.isTrue(kCentral, "org.bluez.Adapter1", "Powered"); },
                              kStateSeconds));
        mBus.forgetPeripheral();
        ASSERT_TRUE(waitUntil([&] { return !mBus.isTrue(kCentral, "org.bluez.Adapter1", "Discovering"); },
                              kStateSeconds));
    }

    void TearDown() override { vantle_close_adapter(); }

    std::string centralDevice() const { return devicePath(kCentral, peripheralAddress()); }

    /* init, then a discovery that finds the peripheral. */
    void initAndDiscover(HostEvents &events)
    {
        ASSERT_TRUE(vantle_init_adapter(onConnectionChanged, &events));
        const DiscoveryResult run = discoverWithEntryPoints(events);
        ASSERT_TRUE(run.started);
        ASSERT_EQ(events.foundCount(peripheralAddress()), 1u) << "peripheral not found";
    }

    Bus mBus;
};

TEST_F(EndToEnd, InitPowersTheCentralAdapterOn)
{
    ASSERT_TRUE(mBus.setPowered(kCentral, false));
    ASSERT_TRUE(waitUntil([&] { return mBus.isFalse(kCentral, "org.bluez.Adapter1", "Powered"); },
                          kStateSeconds));

    HostEvents events;
    EXPECT_TRUE(vantle_init_adapter(onConnectionChanged, &events));
    EXPECT_TRUE(waitUntil([&] { return mBus.isTrue(kCentral, "org.bluez.Adapter1", "Powered"); },
                          kStateSeconds))
        << "hci0 was not powered on";
    // The peripheral's adapter is not the library's business.
    EXPECT_TRUE(mBus.isTrue(kPeripheralAdapter, "org.bluez.Adapter1", "Powered"));
}

TEST_F(EndToEnd, DiscoveryFindsThePeripheralAndStopsOnceFromAnotherThread)
{
    HostEvents events;
    ASSERT_TRUE(vantle_init_adapter(onConnectionChanged, &events));
    const DiscoveryResult run = discoverWithEntryPoints(events);

    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.stopped);
    EXPECT_LT(run.seconds, kAttemptSeconds + 5) << "the stop did not end the discovery";
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        const auto peripheral =
            std::find_if(events.found.begin(), events.found.end(),
                         [](const __vantle_device &d) { return d.address == peripheralAddress(); });
        ASSERT_NE(peripheral, events.found.end());
        EXPECT_EQ(peripheral->name, peripheralName());
        // hci1 is the only other radio in the VM.
        EXPECT_EQ(events.found.size(), 1u);
    }
    EXPECT_EQ(events.foundCount(peripheralAddress()), 1u) << "reported more than once";
    // The library's StopDiscovery ends BlueZ's discovery on hci0.
    EXPECT_TRUE(waitUntil([&] { return mBus.isFalse(kCentral, "org.bluez.Adapter1", "Discovering"); },
                          kStateSeconds));
    EXPECT_TRUE(vantle_stop_discovery()) << "a stop without a discovery still answers true";
    EXPECT_EQ(events.foundCount(peripheralAddress()), 1u);
}

TEST_F(EndToEnd, KnownDevicesListThePeripheralAfterADiscovery)
{
    HostEvents events;
    initAndDiscover(events);

    std::vector<__vantle_device> devices{{"kept", "00:00:00:00:00:00"}};
    ASSERT_TRUE(vantle_load_local_devices(devices));
    ASSERT_GE(devices.size(), 2u);
    EXPECT_EQ(devices.front().name, "kept") << "the vector must not be cleared";
    const auto peripheral = std::find_if(devices.begin(), devices.end(), [](const __vantle_device &d) {
        return d.address == peripheralAddress();
    });
    ASSERT_NE(peripheral, devices.end());
    EXPECT_EQ(peripheral->name, peripheralName());
}

TEST_F(EndToEnd, ConnectReturnsOnceServicesAreResolvedAndDisconnectEndsIt)
{
    HostEvents events;
    initAndDiscover(events);
    const std::string device = centralDevice();
    const size_t stopTimeoutsBefore = countOf(logText(), "---- ---- stop timeout");

    const auto begin = Clock::now();
    ASSERT_TRUE(vantle_connect(peripheralAddress().c_str()));
    const double took = secondsSince(begin);

    EXPECT_TRUE(mBus.isTrue(device.c_str(), "org.bluez.Device1", "Connected"));
    EXPECT_TRUE(mBus.isTrue(device.c_str(), "org.bluez.Device1", "ServicesResolved"))
        << "connect returned before BlueZ resolved the services (after " << took << " s)";
    EXPECT_EQ(countOf(logText(), "---- ---- stop timeout"), stopTimeoutsBefore + 1)
        << "the wait did not end on ServicesResolved";
    EXPECT_EQ(unnamedThreads(), 1) << "one event thread while connected";

    vantle_disconnect();
    EXPECT_TRUE(waitUntil([&] { return mBus.isFalse(device.c_str(), "org.bluez.Device1", "Connected"); },
                          kStateSeconds));
    EXPECT_EQ(unnamedThreads(), 0) << "the event thread outlived the disconnect";
    EXPECT_FALSE(vantle_connect("00:00:00:00:00:00")) << "an unknown address";
}

TEST_F(EndToEnd, CollectedPrimaryServicesMatchBlueZsObjectTree)
{
    // The entry points keep the collected services to themselves, so this
    // case drives the adapter class directly and runs its connection's
    // service walk again over BlueZ's tree.
    HostEvents events;
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(onConnectionChanged, &events));
    const DiscoveryResult run = discoverPeripheral(
        events, [&] { return adapter.startDiscovery(onDeviceFound, &events, 30); },
        [&] {
            adapter.stopDiscovery();
            return true;
        });
    ASSERT_TRUE(run.started);
    ASSERT_EQ(events.foundCount(peripheralAddress()), 1u);
    ASSERT_TRUE(adapter.connect(peripheralAddress().c_str()));
    ASSERT_NE(adapter.mGattConnection, nullptr);

    // BlueZ sets ServicesResolved before it exports the GATT objects, so the
    // object list the connection took when its wait ended may not hold them
    // yet.  Once BlueZ's tree shows the peripheral's services and the
    // adapter's object manager (kept current by the event thread) holds every
    // object BlueZ has, the walk runs over a fresh list of them.
    ASSERT_TRUE(waitUntil([&] { return servicesInBlueZTree(mBus, centralDevice()).size() >= 4; },
                          kStateSeconds));
    auto objectCount = [](GVariant *reply) {
        g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
        return g_variant_n_children(objects);
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            g_autoptr(GVariant) reply = mBus.managedObjects();
            GList *held = g_dbus_object_manager_get_objects(adapter.mObjectManager);
            const bool complete = reply != nullptr && g_list_length(held) == objectCount(reply);
            g_list_free_full(held, g_object_unref);
            return complete;
        },
        kStateSeconds));
    g_list_free_full(adapter.mGattConnection->mObjects, g_object_unref);
    adapter.mGattConnection->mObjects = g_dbus_object_manager_get_objects(adapter.mObjectManager);

    std::vector<primary_service_t> collected;
    ASSERT_TRUE(adapter.mGattConnection->discoverServices(adapter.mObjectManager, collected));
    std::vector<ServiceRow> rows;
    for (const auto &s : collected)
        rows.emplace_back(s.start_handle, s.end_handle, uuidText(s.uuid));
    std::sort(rows.begin(), rows.end());

    const auto tree = servicesInBlueZTree(mBus, centralDevice());
    EXPECT_EQ(rows, tree);

    // The peripheral's own services are among them, each with at least one
    // characteristic.
    for (const char *uuid : {"0000180f-0000-1000-8000-00805f9b34fb", "0000180d-0000-1000-8000-00805f9b34fb",
                             "0000180a-0000-1000-8000-00805f9b34fb", "6e7a0001-9d3c-4b1f-a5e2-0c4d5e6f7a80"}) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const ServiceRow &r) { return std::get<2>(r) == uuid; });
        ASSERT_NE(row, rows.end()) << uuid;
        EXPECT_GT(std::get<1>(*row), std::get<0>(*row)) << uuid;
    }
    adapter.disconnect();
    EXPECT_TRUE(waitUntil(
        [&] { return mBus.isFalse(centralDevice().c_str(), "org.bluez.Device1", "Connected"); },
        kStateSeconds));
}

TEST_F(EndToEnd, PeripheralDroppingTheLinkDuringADiscoveryReachesTheHostAndTearsDown)
{
    HostEvents events;
    initAndDiscover(events);
    ASSERT_TRUE(vantle_connect(peripheralAddress().c_str()));
    ASSERT_EQ(unnamedThreads(), 1);
    const size_t teardownsBefore = countOf(logText(), "---- ---- disconnect");

    std::string dropError;
    bool callbackSeen = false;
    std::thread peripheral([&] {
        Bus bus;
        // Once the discovery runs, hci1 drops its link to hci0.
        if (!waitUntil([&] { return bus.isTrue(kCentral, "org.bluez.Adapter1", "Discovering"); }, kFindSeconds))
            dropError = "the discovery did not start";
        const auto links = bus.pathsWhere(std::string(kPeripheralAdapter) + "/dev_", "org.bluez.Device1", "Connected");
        if (dropError.empty() && links.size() != 1)
            dropError = "hci1 has " + std::to_string(links.size()) + " links";
        if (dropError.empty()) {
            g_autoptr(GVariant) reply = bus.call("org.bluez", links.front().c_str(), "org.bluez.Device1",
                                                 "Disconnect", nullptr, nullptr, &dropError);
        }
        callbackSeen = waitUntil([&] { return events.sawConnection(peripheralAddress(), false); }, kStateSeconds);
        vantle_stop_discovery();
    });
    EXPECT_TRUE(vantle_start_discovery(onDeviceFound, &events));
    peripheral.join();

    EXPECT_EQ(dropError, "");
    EXPECT_TRUE(callbackSeen) << "no connection-changed callback with connected=false";
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        for (const auto &[name, address, connected] : events.connections) {
            if (address == peripheralAddress()) {
                EXPECT_EQ(name, peripheralName());
            }
        }
    }
    EXPECT_EQ(countOf(logText(), "---- ---- disconnect"), teardownsBefore + 1)
        << "the connection was not torn down once";
    EXPECT_TRUE(waitUntil([] { return unnamedThreads() == 0; }, kStateSeconds))
        << "the event thread outlived the teardown";
    EXPECT_TRUE(mBus.isFalse(centralDevice().c_str(), "org.bluez.Device1", "Connected"));
    vantle_disconnect(); // the torn-down connection is only destroyed
    EXPECT_EQ(unnamedThreads(), 0);
}

TEST_F(EndToEnd, DisconnectAndCloseLeaveNoProcessThreadOrMatchRule)
{
    // The library's proxies share GLib's system-bus connection; holding it
    // here keeps it (and its unique name) alive across the close.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    ASSERT_NE(shared, nullptr) << error->message;
    const char *name = g_dbus_connection_get_unique_name(shared);
    const int rulesBefore = mBus.matchRules(name);
    ASSERT_GE(rulesBefore, 0);
    const int threadsBefore = unnamedThreads();

    {
        HostEvents events;
        initAndDiscover(events);
        ASSERT_TRUE(vantle_connect(peripheralAddress().c_str()));
        EXPECT_GT(mBus.matchRules(name), rulesBefore);
        vantle_disconnect();
        vantle_close_adapter();
    }
    EXPECT_TRUE(waitUntil([&] { return mBus.matchRules(name) == rulesBefore; }, kStateSeconds))
        << mBus.matchRules(name) << " match rules left, " << rulesBefore << " before";
    EXPECT_EQ(unnamedThreads(), threadsBefore);
    EXPECT_EQ(childProcesses(), 0);
    EXPECT_TRUE(mBus.isFalse(centralDevice().c_str(), "org.bluez.Device1", "Connected"));
    // Nothing answers any more once closed.
    std::vector<__vantle_device> devices;
    EXPECT_FALSE(vantle_load_local_devices(devices));
    EXPECT_FALSE(vantle_connect(peripheralAddress().c_str()));
}

#ifdef VANTLE_CLI_PATH
struct CliRun {
    int status = -1;
    std::string out;
};

/* Runs the command-line host to its end, at most `seconds`. */
CliRun runCli(const std::vector<std::string> &args, int seconds)
{
    std::vector<const char *> argv{"timeout", "-k", "5", nullptr, VANTLE_CLI_PATH};
    const std::string limit = std::to_string(seconds);
    argv[3] = limit.c_str();
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    CliRun run;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process =
        g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    g_autofree gchar *out = nullptr;
    if (process == nullptr ||
        !g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, nullptr, &error)) {
        ADD_FAILURE() << "cannot run " << VANTLE_CLI_PATH << ": " << error->message;
        return run;
    }
    run.out = out != nullptr ? out : "";
    if (g_subprocess_get_if_exited(process))
        run.status = g_subprocess_get_exit_status(process);
    return run;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

TEST_F(EndToEnd, CliScanPrintsThePeripheral)
{
    // Tried again like the suite's own discoveries (see kDiscoveryAttempts).
    // One line "ADDRESS<tab>NAME<tab>RSSI" for it: the RSSI in dBm, or
    // "none" where the emulated radio reports none.
    const std::string line = peripheralAddress() + "\t" + peripheralName() + "\t";
    CliRun run;
    for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
        if (attempt > 0)
            countRetry("vantle scan");
        run = runCli({"scan", "--seconds", std::to_string(kAttemptSeconds)}, kAttemptSeconds + 30);
        ASSERT_EQ(run.status, 0) << run.out;
        if (run.out.find(line) != std::string::npos)
            break;
    }
    const auto printed = lines(run.out);
    const std::regex rssi("-?[0-9]+|none");
    EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                            [&](const std::string &l) {
                                return l.rfind(line, 0) == 0 &&
                                       std::regex_match(l.substr(line.size()), rssi);
                            }),
              1)
        << run.out;
}

TEST_F(EndToEnd, CliConnectPrintsThePrimaryServicesOfBlueZsTree)
{
    // The handles stay the same from one connection to the next, so the
    // tree is read during a connection of the library's own first.
    std::vector<ServiceRow> tree;
    {
        HostEvents events;
        initAndDiscover(events);
        ASSERT_TRUE(vantle_connect(peripheralAddress().c_str()));
        tree = servicesInBlueZTree(mBus, centralDevice());
        vantle_disconnect();
        vantle_close_adapter();
        ASSERT_TRUE(waitUntil(
            [&] { return mBus.isFalse(centralDevice().c_str(), "org.bluez.Device1", "Connected"); },
            kStateSeconds));
    }
    ASSERT_GE(tree.size(), 4u);
    mBus.forgetPeripheral();

    // Exit status 4 is "device not found": its discovery missed the
    // peripheral (see kDiscoveryAttempts).
    CliRun run;
    for (int attempt = 0; attempt < kDiscoveryAttempts && (attempt == 0 || run.status == 4); ++attempt) {
        if (attempt > 0)
            countRetry("vantle connect");
        run = runCli({"connect", peripheralAddress()}, 90);
    }
    EXPECT_EQ(run.status, 0) << run.out;
    for (const auto &[start, end, uuid] : tree) {
        g_autofree gchar *row = g_strdup_printf("0x%04x  0x%04x  %s", start, end, uuid.c_str());
        EXPECT_NE(run.out.find(row), std::string::npos) << "no row '" << row << "' in:\n" << run.out;
    }
    EXPECT_TRUE(waitUntil(
        [&] { return mBus.isFalse(centralDevice().c_str(), "org.bluez.Device1", "Connected"); },
        kStateSeconds))
        << "the command left the device connected";
}
#endif

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string dir = env("E2E_OUT_DIR").empty() ? g_get_tmp_dir() : env("E2E_OUT_DIR");
    g_logPath = dir + "/vantle.log";
    kestlog_fd = fopen(g_logPath.c_str(), "w");
    if (kestlog_fd == nullptr) {
        perror(g_logPath.c_str());
        return 1;
    }
    setvbuf(kestlog_fd, nullptr, _IOLBF, 0);
    const int result = RUN_ALL_TESTS();
    printf("e2e-suite: discovery retries (fallback): %d\n", g_discoveryRetries.load());
    fclose(kestlog_fd);
    return result;
}
