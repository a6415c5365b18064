// SPDX-License-Identifier: MIT
/* End-to-end suite: the library against the real BlueZ daemon.
 *
 * Runs inside the VM that e2e/run-e2e.sh boots: bluetoothd drives two
 * virtual LE controllers; hci1 advertises the peripheral (its name and
 * address come in E2E_PERIPHERAL_NAME and E2E_PERIPHERAL_ADDRESS) with a GATT
 * server, and the library drives hci0.  The suite's own D-Bus calls go over
 * a private connection of their own, so they never mix with the library's
 * shared system-bus connection. */

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "glib_bytes.h"
#include "glib_handles.h"
#include "notify_socket.h"
#include "object_list.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/GattConnection.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/VantleAdapter.h"
#include "vantle/uuid.h"
#include "vantle/vantle.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kPeripheralAdapter = "/org/bluez/hci1";
constexpr int kFindSeconds = 25;  // a discovery must be running by then
constexpr int kStateSeconds = 15; // BlueZ state changes (power, connection) must show by then

std::string g_logPath;

std::string env(const char *name)
{
    const char *value = g_getenv(name);
    return value != nullptr ? value : "";
}

std::string peripheralName()
{
    return env("E2E_PERIPHERAL_NAME");
}
std::string peripheralAddress()
{
    return env("E2E_PERIPHERAL_ADDRESS");
}

/* The waits for what nothing announces (this process's threads, the bus's
 * match rules): they look again and again until the deadline. */
bool lookUntil(const std::function<bool()> &condition, int seconds)
{
    return vantle_test::waitUntilNoIterate(condition, std::chrono::seconds(seconds));
}

/* What one filter of the suite's connection waits for: a signal `member` of
 * `iface` from `path` (any object when empty).  GDBus runs filters on its
 * worker thread, so the wait is told without a main context, whichever
 * thread runs the library's; the filter owns this record and frees it when
 * GDBus is done with it. */
struct SignalSeen {
    std::string iface, member, path;
    std::shared_ptr<vantle_test::Latch> told;

    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
    {
        const auto *self = static_cast<const SignalSeen *>(data);
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(self->iface.c_str(), g_dbus_message_get_interface(message)) == 0 &&
            g_strcmp0(self->member.c_str(), g_dbus_message_get_member(message)) == 0 &&
            (self->path.empty() || g_strcmp0(self->path.c_str(), g_dbus_message_get_path(message)) == 0))
            self->told->set();
        return message;
    }
    static void forget(gpointer data) { delete static_cast<SignalSeen *>(data); }
};

/* Waits until `condition` holds, looking again each time `manager` adds or
 * removes an object or an interface: it tells so on the thread that runs
 * its context (the library's event thread), and each handler owns a
 * reference to the latch it sets until GLib is done with it. */
bool waitObjectManager(GDBusObjectManager *manager, const std::function<bool()> &condition, int seconds)
{
    using Told = std::shared_ptr<vantle_test::Latch>;
    const GCallback onObject = G_CALLBACK(
        +[](GDBusObjectManager *, GDBusObject *, gpointer told) { (*static_cast<Told *>(told))->set(); });
    const GCallback onInterface = G_CALLBACK(+[](GDBusObjectManager *, GDBusObject *, GDBusInterface *,
                                                 gpointer told) { (*static_cast<Told *>(told))->set(); });
    const std::pair<const char *, GCallback> signals[] = {{"object-added", onObject},
                                                          {"object-removed", onObject},
                                                          {"interface-added", onInterface},
                                                          {"interface-removed", onInterface}};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto told = std::make_shared<vantle_test::Latch>();
        std::vector<vantle_glib::SignalHandler> handlers;
        for (const auto &[name, callback] : signals)
            handlers.emplace_back(manager, g_signal_connect_data(
                                               manager, name, callback, new Told(told),
                                               [](gpointer t, GClosure *) { delete static_cast<Told *>(t); },
                                               GConnectFlags(0)));
        if (condition())
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !told->wait(left))
            return condition();
    }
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
        GVariant *reply = g_dbus_connection_call_sync(mConnection, dest, path, iface, method, params,
                                                      replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
        if (reply == nullptr && error != nullptr)
            *error = err->message;
        return reply;
    }

    GVariant *property(const char *path, const char *iface, const char *name)
    {
        g_autoptr(GVariant) reply = call(bluez::kBusName, path, bluez::kPropertiesInterface, "Get",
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

    /* Waits until `condition` holds, told by BlueZ: it looks once now and
     * again after each signal `member` of `iface` that BlueZ sends from
     * `path` (from any object when empty).  The signal's match rule and
     * filter are in place before each look, so no change falls between the
     * look and the wait; `condition` runs on the calling thread and may call
     * the bus. */
    bool waitTold(const char *iface, const char *member, const std::string &path,
                  const std::function<bool()> &condition, int seconds)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        SignalRule rule(*this, iface, member, path);
        for (;;) {
            auto told = std::make_shared<vantle_test::Latch>();
            vantle_glib::MessageFilter filter(
                mConnection,
                g_dbus_connection_add_filter(mConnection, SignalSeen::filter,
                                             new SignalSeen{iface, member, path, told}, SignalSeen::forget));
            if (condition())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !told->wait(left))
                return condition();
        }
    }

    /* Waits until boolean `name` of `iface` at `path` is `wanted`, told by
     * the object's PropertiesChanged. */
    bool waitProperty(const std::string &path, const char *iface, const char *name, bool wanted, int seconds)
    {
        return waitTold(
            bluez::kPropertiesInterface, "PropertiesChanged", path,
            [&] { return wanted ? isTrue(path.c_str(), iface, name) : isFalse(path.c_str(), iface, name); },
            seconds);
    }

    /* Waits until `condition` holds over BlueZ's object tree, told by its
     * object manager's `member` (InterfacesAdded or InterfacesRemoved). */
    bool waitTree(const char *member, const std::function<bool()> &condition, int seconds)
    {
        return waitTold(bluez::kObjectManagerInterface, member, "/", condition, seconds);
    }

    bool exists(const char *path)
    {
        return !stringProperty(path, bluez::kDeviceInterface, "Address").empty();
    }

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
            call(bluez::kBusName, adapter, bluez::kPropertiesInterface, "Set",
                 g_variant_new("(ssv)", bluez::kAdapterInterface, "Powered", g_variant_new_boolean(on)),
                 nullptr, &error);
        if (reply == nullptr)
            ADD_FAILURE() << "Powered=" << on << " on " << adapter << ": " << error;
        return reply != nullptr;
    }

    /* Forgets the peripheral on hci0, so that a discovery finds it anew. */
    void forgetPeripheral()
    {
        const std::string path = bluez::devicePath(peripheralAddress());
        if (!exists(path.c_str()))
            return;
        g_autoptr(GVariant) reply = call(bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface,
                                         "RemoveDevice", g_variant_new("(o)", path.c_str()), nullptr);
        EXPECT_TRUE(waitTree(
            "InterfacesRemoved", [&] { return !exists(path.c_str()); }, kStateSeconds));
    }

    GVariant *managedObjects()
    {
        return call(bluez::kBusName, "/", bluez::kObjectManagerInterface, "GetManagedObjects", nullptr,
                    "(a{oa{sa{sv}}})");
    }

    /* Object paths under `prefix` whose `iface` has boolean `property` true. */
    std::vector<std::string> pathsWhere(const std::string &prefix, const char *iface, const char *property)
    {
        return pathsMatching(prefix, iface, [&](GVariant *props) {
            gboolean value = FALSE;
            return g_variant_lookup(props, property, "b", &value) && value;
        });
    }

    /* Object paths under `prefix` whose `iface` properties satisfy `match`. */
    std::vector<std::string> pathsMatching(const std::string &prefix, const char *iface,
                                           const std::function<bool(GVariant *)> &match)
    {
        std::vector<std::string> paths;
        g_autoptr(GVariant) reply = managedObjects();
        if (reply == nullptr)
            return paths;
        g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
        vantle_glib::for_each_object(objects, [&](const char *path, GVariant *interfaces) {
            g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, iface, G_VARIANT_TYPE_VARDICT);
            if (props != nullptr && g_str_has_prefix(path, prefix.c_str()) && match(props))
                paths.emplace_back(path);
            return true;
        });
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
    /* A match rule of the suite's connection, held while it lives: the bus
     * sends the connection BlueZ's signals that fit it. */
    class SignalRule {
    public:
        SignalRule(Bus &bus, const char *iface, const char *member, const std::string &path) : mBus(bus)
        {
            mRule = std::string("type='signal',sender='") + bluez::kBusName + "',interface='" + iface +
                    "',member='" + member + "'" + (path.empty() ? "" : ",path='" + path + "'");
            change("AddMatch");
        }
        ~SignalRule() { change("RemoveMatch"); }
        SignalRule(const SignalRule &) = delete;
        SignalRule &operator=(const SignalRule &) = delete;

    private:
        void change(const char *method)
        {
            std::string error;
            g_autoptr(GVariant) reply =
                mBus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                          g_variant_new("(s)", mRule.c_str()), nullptr, &error);
            if (reply == nullptr)
                ADD_FAILURE() << method << " " << mRule << ": " << error;
        }
        Bus &mBus;
        std::string mRule;
    };

    GDBusConnection *mConnection = nullptr;
};

using vantle_test::HostEvents;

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
            events.waitFound(peripheralAddress(), std::chrono::seconds(kAttemptSeconds));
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
        events, [&] { return vantle_start_discovery(HostEvents::found, &events); },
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
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
             bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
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
    vantle_glib::for_each_object(objects, [&](const char *path, GVariant *interfaces) {
        g_autoptr(GVariant) chrc =
            g_variant_lookup_value(interfaces, bluez::kGattCharacteristicInterface, G_VARIANT_TYPE_VARDICT);
        if (chrc != nullptr)
            characteristics.emplace_back(path);
        g_autoptr(GVariant) svc =
            g_variant_lookup_value(interfaces, bluez::kGattServiceInterface, G_VARIANT_TYPE_VARDICT);
        const gchar *owner = nullptr, *uuid = nullptr;
        gboolean primary = FALSE;
        if (svc != nullptr && g_variant_lookup(svc, "Device", "&o", &owner) && device == owner &&
            g_variant_lookup(svc, "Primary", "b", &primary) && primary &&
            g_variant_lookup(svc, "UUID", "&s", &uuid))
            services.emplace_back(path, uuid);
        return true;
    });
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
        if (!mBus.isTrue(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered"))
            mBus.setPowered(bluez::kAdapterPath, true);
        ASSERT_TRUE(
            mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", true, kStateSeconds));
        mBus.forgetPeripheral();
        ASSERT_TRUE(mBus.waitTold(
            bluez::kPropertiesInterface, "PropertiesChanged", bluez::kAdapterPath,
            [&] { return !mBus.isTrue(bluez::kAdapterPath, bluez::kAdapterInterface, "Discovering"); },
            kStateSeconds));
    }

    void TearDown() override { vantle_close_adapter(); }

    std::string centralDevice() const { return bluez::devicePath(peripheralAddress()); }

    /* init, then a discovery that finds the peripheral. */
    void initAndDiscover(HostEvents &events)
    {
        ASSERT_TRUE(vantle_init_adapter(HostEvents::changed, &events));
        const DiscoveryResult run = discoverWithEntryPoints(events);
        ASSERT_TRUE(run.started);
        ASSERT_EQ(events.foundCount(peripheralAddress()), 1u) << "peripheral not found";
    }

    Bus mBus;
};

TEST_F(EndToEnd, InitPowersTheCentralAdapterOn)
{
    ASSERT_TRUE(mBus.setPowered(bluez::kAdapterPath, false));
    ASSERT_TRUE(
        mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", false, kStateSeconds));

    HostEvents events;
    EXPECT_TRUE(vantle_init_adapter(HostEvents::changed, &events));
    EXPECT_TRUE(
        mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", true, kStateSeconds))
        << "hci0 was not powered on";
    // The peripheral's adapter is not the library's business.
    EXPECT_TRUE(mBus.isTrue(kPeripheralAdapter, bluez::kAdapterInterface, "Powered"));
}

TEST_F(EndToEnd, DiscoveryFindsThePeripheralAndStopsOnceFromAnotherThread)
{
    HostEvents events;
    ASSERT_TRUE(vantle_init_adapter(HostEvents::changed, &events));
    const DiscoveryResult run = discoverWithEntryPoints(events);

    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.stopped);
    EXPECT_LT(run.seconds, kAttemptSeconds + 5) << "the stop did not end the discovery";
    {
        const auto found = events.foundEvents();
        const auto peripheral = std::find_if(found.begin(), found.end(), [](const vantle_test::HostEvent &d) {
            return d.address == peripheralAddress();
        });
        ASSERT_NE(peripheral, found.end());
        EXPECT_EQ(peripheral->name, peripheralName());
        // hci1 is the only other radio in the VM.
        EXPECT_EQ(found.size(), 1u);
    }
    EXPECT_EQ(events.foundCount(peripheralAddress()), 1u) << "reported more than once";
    // The library's StopDiscovery ends BlueZ's discovery on hci0.
    EXPECT_TRUE(mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Discovering", false,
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

    EXPECT_TRUE(mBus.isTrue(device.c_str(), bluez::kDeviceInterface, "Connected"));
    EXPECT_TRUE(mBus.isTrue(device.c_str(), bluez::kDeviceInterface, "ServicesResolved"))
        << "connect returned before BlueZ resolved the services (after " << took << " s)";
    EXPECT_EQ(countOf(logText(), "---- ---- stop timeout"), stopTimeoutsBefore + 1)
        << "the wait did not end on ServicesResolved";
    EXPECT_EQ(unnamedThreads(), 1) << "one event thread while connected";

    vantle_disconnect();
    EXPECT_TRUE(mBus.waitProperty(device, bluez::kDeviceInterface, "Connected", false, kStateSeconds));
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
    ASSERT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &events));
    const DiscoveryResult run = discoverPeripheral(
        events, [&] { return adapter.startDiscovery(HostEvents::found, &events, 30); },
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
    ASSERT_TRUE(mBus.waitTree(
        "InterfacesAdded", [&] { return servicesInBlueZTree(mBus, centralDevice()).size() >= 4; },
        kStateSeconds));
    auto objectCount = [](GVariant *reply) {
        g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
        return g_variant_n_children(objects);
    };
    // The object manager takes BlueZ's signals on the library's event
    // thread; what it adds tells this wait to look again.
    ASSERT_TRUE(waitObjectManager(
        adapter.mObjectManager,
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
    for (const char *uuid :
         {"0000180f-0000-1000-8000-00805f9b34fb", "0000180d-0000-1000-8000-00805f9b34fb",
          "0000180a-0000-1000-8000-00805f9b34fb", "6e7a0001-9d3c-4b1f-a5e2-0c4d5e6f7a80"}) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const ServiceRow &r) { return std::get<2>(r) == uuid; });
        ASSERT_NE(row, rows.end()) << uuid;
        EXPECT_GT(std::get<1>(*row), std::get<0>(*row)) << uuid;
    }
    adapter.disconnect();
    EXPECT_TRUE(
        mBus.waitProperty(centralDevice(), bluez::kDeviceInterface, "Connected", false, kStateSeconds));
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
        if (!bus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Discovering", true,
                              kFindSeconds))
            dropError = "the discovery did not start";
        const auto links =
            bus.pathsWhere(std::string(kPeripheralAdapter) + "/dev_", bluez::kDeviceInterface, "Connected");
        if (dropError.empty() && links.size() != 1)
            dropError = "hci1 has " + std::to_string(links.size()) + " links";
        if (dropError.empty()) {
            g_autoptr(GVariant) reply =
                bus.call(bluez::kBusName, links.front().c_str(), bluez::kDeviceInterface, "Disconnect",
                         nullptr, nullptr, &dropError);
        }
        callbackSeen = events.waitChanged(peripheralAddress(), false, std::chrono::seconds(kStateSeconds));
        vantle_stop_discovery();
    });
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &events));
    peripheral.join();

    EXPECT_EQ(dropError, "");
    EXPECT_TRUE(callbackSeen) << "no connection-changed callback with connected=false";
    for (const auto &change : events.changedEvents()) {
        if (change.address == peripheralAddress()) {
            EXPECT_EQ(change.name, peripheralName());
        }
    }
    EXPECT_EQ(countOf(logText(), "---- ---- disconnect"), teardownsBefore + 1)
        << "the connection was not torn down once";
    // A thread's end is announced to nobody but its joiner.
    EXPECT_TRUE(lookUntil([] { return unnamedThreads() == 0; }, kStateSeconds))
        << "the event thread outlived the teardown";
    EXPECT_TRUE(mBus.isFalse(centralDevice().c_str(), bluez::kDeviceInterface, "Connected"));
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
    // The bus announces no change of a connection's match rules.
    EXPECT_TRUE(lookUntil([&] { return mBus.matchRules(name) == rulesBefore; }, kStateSeconds))
        << mBus.matchRules(name) << " match rules left, " << rulesBefore << " before";
    EXPECT_EQ(unnamedThreads(), threadsBefore);
    EXPECT_EQ(childProcesses(), 0);
    EXPECT_TRUE(mBus.isFalse(centralDevice().c_str(), bluez::kDeviceInterface, "Connected"));
    // Nothing answers any more once closed.
    std::vector<__vantle_device> devices;
    EXPECT_FALSE(vantle_load_local_devices(devices));
    EXPECT_FALSE(vantle_connect(peripheralAddress().c_str()));
}

/* ---- GATT through the library's typed bindings, with BlueZ's own answers.
 * The bindings are exported for hosts; these cases use them as a host
 * would, on a connection made through the entry points. */

constexpr const char *kCustomChar = "6e7a0002-9d3c-4b1f-a5e2-0c4d5e6f7a80";

using Bytes = std::vector<uint8_t>;

using vantle_glib::bytes_variant;
using vantle_glib::variant_bytes;

std::string fullUuid(const char *uuid16)
{
    return std::string("0000") + uuid16 + "-0000-1000-8000-00805f9b34fb";
}

/* The path of the attribute with `iface` and `uuid` below `under`, once
 * BlueZ has exported it (after ServicesResolved); empty after the deadline. */
std::string attributePath(Bus &bus, const std::string &under, const char *iface, const std::string &uuid)
{
    std::vector<std::string> found;
    bus.waitTree(
        "InterfacesAdded",
        [&] {
            found = bus.pathsMatching(under + "/", iface, [&](GVariant *props) {
                const gchar *u = nullptr;
                return g_variant_lookup(props, "UUID", "&s", &u) && uuid == u;
            });
            return !found.empty();
        },
        kStateSeconds);
    return found.empty() ? "" : found.front();
}

using vantle_glib::Owned;

/* The error's D-Bus name and message, "" without one. */
std::string errorText(GError *error)
{
    if (error == nullptr)
        return "";
    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    return std::string(name ? name : "?") + ": " + error->message;
}

/* Values announced on a characteristic proxy's "g-properties-changed" (each
 * announcement wakes the waits),
 * which runs on the thread dispatching the default main context: while a
 * connection is held, the library's event thread.  `mutex` guards the
 * members. */
struct Notifications {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> values;

    static void onChanged(GDBusProxy *, GVariant *props, GStrv, gpointer self)
    {
        auto *n = static_cast<Notifications *>(self);
        g_autoptr(GVariant) value = g_variant_lookup_value(props, "Value", G_VARIANT_TYPE_BYTESTRING);
        {
            std::lock_guard<std::mutex> lock(n->mutex);
            if (value != nullptr)
                n->values.push_back(variant_bytes(value));
        }
        n->changed.notify_all();
    }
    /* Until `condition` holds over the proxy's cached properties, which the
     * proxy updates before it announces them. */
    bool waitUntil(const std::function<bool()> &condition, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), condition);
    }
    bool waitFor(size_t count, int seconds)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return values.size() >= count; });
    }
};

/* The heart-rate notifier of e2e/peripheral.py sends these, round and
 * round, while subscribed. */
const Bytes kHeartRates[] = {{0x06, 72}, {0x06, 74}, {0x07, 76, 0x00}, {0x06, 75}};

/* Values of a subscription arrive in the notifier's order: consecutive
 * ones follow each other in kHeartRates. */
void expectHeartRateSequence(const std::vector<Bytes> &values)
{
    auto index = [](const Bytes &v) {
        return std::find(std::begin(kHeartRates), std::end(kHeartRates), v) - std::begin(kHeartRates);
    };
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_LT(index(values[i]), 4) << "value " << i << " is no heart rate of the peripheral";
        if (i > 0) {
            EXPECT_EQ(index(values[i]), (index(values[i - 1]) + 1) % 4) << "value " << i << " out of order";
        }
    }
}

/* Each case: connected through the entry points, proxies made by the test
 * thread. */
class GattEndToEnd : public EndToEnd {
protected:
    void SetUp() override
    {
        EndToEnd::SetUp();
        if (HasFatalFailure())
            return;
        initAndDiscover(mEvents);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(vantle_connect(peripheralAddress().c_str()));
    }
    void TearDown() override
    {
        vantle_disconnect();
        EndToEnd::TearDown();
    }

    Owned<OrgBluezGattCharacteristic1> characteristic(const std::string &uuid)
    {
        const std::string path =
            attributePath(mBus, centralDevice(), bluez::kGattCharacteristicInterface, uuid);
        EXPECT_FALSE(path.empty()) << "no characteristic " << uuid;
        g_autoptr(GError) error = nullptr;
        OrgBluezGattCharacteristic1 *p = path.empty() ? nullptr
                                                      : org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
                                                            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                            bluez::kBusName, path.c_str(), nullptr, &error);
        EXPECT_NE(p, nullptr) << errorText(error);
        return Owned<OrgBluezGattCharacteristic1>(p);
    }

    Owned<OrgBluezGattDescriptor1> descriptor(const std::string &characteristicUuid, const std::string &uuid)
    {
        const std::string chr =
            attributePath(mBus, centralDevice(), bluez::kGattCharacteristicInterface, characteristicUuid);
        const std::string path =
            chr.empty() ? "" : attributePath(mBus, chr, bluez::kGattDescriptorInterface, uuid);
        EXPECT_FALSE(path.empty()) << "no descriptor " << uuid << " of " << characteristicUuid;
        g_autoptr(GError) error = nullptr;
        OrgBluezGattDescriptor1 *p = path.empty() ? nullptr
                                                  : org_bluez_gatt_descriptor1_proxy_new_for_bus_sync(
                                                        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                        bluez::kBusName, path.c_str(), nullptr, &error);
        EXPECT_NE(p, nullptr) << errorText(error);
        return Owned<OrgBluezGattDescriptor1>(p);
    }

    HostEvents mEvents;
};

Bytes readCharacteristic(OrgBluezGattCharacteristic1 *c, GVariant *options, std::string &error)
{
    g_autoptr(GError) e = nullptr;
    g_autoptr(GVariant) value = nullptr;
    if (!org_bluez_gatt_characteristic1_call_read_value_sync(c, options, &value, nullptr, &e)) {
        error = errorText(e);
        return {};
    }
    error.clear();
    return variant_bytes(value);
}

GVariant *noOptions()
{
    return g_variant_new_parsed("@a{sv} {}");
}

TEST_F(GattEndToEnd, ReadsBatteryLevelAndADescriptor)
{
    auto battery = characteristic(fullUuid("2a19"));
    ASSERT_NE(battery, nullptr);
    std::string error;
    EXPECT_EQ(readCharacteristic(battery.get(), noOptions(), error), Bytes{87});
    EXPECT_EQ(error, "");
    // BlueZ keeps what it read as the Value property.
    g_autoptr(GVariant) cached = mBus.property(g_dbus_proxy_get_object_path(G_DBUS_PROXY(battery.get())),
                                               bluez::kGattCharacteristicInterface, "Value");
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(variant_bytes(cached), Bytes{87});

    // The descriptor's typed ReadValue hands a byte string (its rule cuts a
    // value without a final zero to ""); the exact bytes come from the
    // proxy's plain call.
    auto description = descriptor(kCustomChar, fullUuid("2901"));
    ASSERT_NE(description, nullptr);
    g_autoptr(GError) e = nullptr;
    g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(G_DBUS_PROXY(description.get()), "ReadValue",
                                                       g_variant_new("(@a{sv})", noOptions()),
                                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
    ASSERT_NE(reply, nullptr) << errorText(e);
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    const std::string text = "vantle test value";
    EXPECT_EQ(variant_bytes(bytes), Bytes(text.begin(), text.end()));
    g_autofree gchar *typed = nullptr;
    EXPECT_TRUE(
        org_bluez_gatt_descriptor1_call_read_value_sync(description.get(), noOptions(), &typed, nullptr, &e))
        << errorText(e);
    EXPECT_STREQ(typed, "");
}

TEST_F(GattEndToEnd, WritesACharacteristicAndReadsItBack)
{
    auto custom = characteristic(kCustomChar);
    ASSERT_NE(custom, nullptr);
    g_autoptr(GError) e = nullptr;
    const Bytes written{0x61, 0x00, 0x62, 0x00, 0x00};
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_write_value_sync(
        custom.get(), bytes_variant(written), g_variant_new_parsed("{'type': <'request'>}"), nullptr, &e))
        << errorText(e);
    std::string error;
    EXPECT_EQ(readCharacteristic(custom.get(), noOptions(), error), written)
        << "zero bytes inside travel exactly";
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_write_value_sync(
        custom.get(), bytes_variant({0x7a}), g_variant_new_parsed("{'offset': <@q 2>}"), nullptr, &e))
        << errorText(e);
    EXPECT_EQ(readCharacteristic(custom.get(), noOptions(), error), (Bytes{0x61, 0x00, 0x7a}));
    EXPECT_EQ(readCharacteristic(custom.get(), g_variant_new_parsed("{'offset': <@q 1>}"), error),
              (Bytes{0x00, 0x7a}));
}

/* BlueZ's refusals, the same table the simulator's tests hold it to. */
TEST_F(GattEndToEnd, RefusalsAreBlueZsOwn)
{
    auto call = [](GDBusProxy *proxy, const char *method, GVariant *params) {
        g_autoptr(GError) e = nullptr;
        g_autoptr(GVariant) r =
            g_dbus_proxy_call_sync(proxy, method, params, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
        return errorText(e);
    };
    auto rate = characteristic(fullUuid("2a37"));
    auto location = characteristic(fullUuid("2a38"));
    auto battery = characteristic(fullUuid("2a19"));
    auto custom = characteristic(kCustomChar);
    auto ccc = descriptor(fullUuid("2a37"), fullUuid("2902"));
    ASSERT_TRUE(rate && location && battery && custom && ccc);
    auto p = [](auto &proxy) { return G_DBUS_PROXY(proxy.get()); };
    const std::tuple<const char *, GDBusProxy *, const char *, GVariant *, const char *> rows[] = {
        {"read of notify only", p(rate), "ReadValue", g_variant_new_parsed("(@a{sv} {},)"),
         "org.bluez.Error.NotPermitted: Read not permitted"},
        {"read beyond", p(battery), "ReadValue", g_variant_new_parsed("({'offset': <@q 2>},)"),
         "org.bluez.Error.InvalidArguments: Invalid offset"},
        {"offset of the wrong type", p(battery), "ReadValue", g_variant_new_parsed("({'offset': <@u 0>},)"),
         "org.bluez.Error.InvalidArguments: Invalid arguments in method call"},
        {"write to read only", p(location), "WriteValue", g_variant_new_parsed("([byte 0x02], @a{sv} {})"),
         "org.bluez.Error.NotSupported: Operation is not supported"},
        {"request to read only", p(location), "WriteValue",
         g_variant_new_parsed("([byte 0x02], {'type': <'request'>})"),
         "org.bluez.Error.NotPermitted: Write not permitted"},
        {"unknown type", p(custom), "WriteValue", g_variant_new_parsed("([byte 0x02], {'type': <'bogus'>})"),
         "org.bluez.Error.NotSupported: Operation is not supported"},
        {"empty type", p(custom), "WriteValue", g_variant_new_parsed("([byte 0x02], {'type': <''>})"),
         "org.bluez.Error.NotSupported: Operation is not supported"},
        {"type in any case", p(custom), "WriteValue",
         g_variant_new_parsed("([byte 0x02], {'Type': <'Request'>})"), ""},
        {"command with an offset", p(custom), "WriteValue",
         g_variant_new_parsed("([byte 0x02], {'type': <'command'>, 'offset': <@q 1>})"),
         "org.bluez.Error.NotSupported: Operation is not supported"},
        {"configuration descriptor", p(ccc), "WriteValue",
         g_variant_new_parsed("([byte 0x01, 0x00], @a{sv} {})"),
         "org.bluez.Error.NotPermitted: Write not permitted"},
        {"StartNotify without notify", p(location), "StartNotify", nullptr,
         "org.bluez.Error.NotSupported: Operation is not supported"},
        {"StopNotify without a session", p(battery), "StopNotify", nullptr,
         "org.bluez.Error.Failed: No notify session started"},
        {"AcquireWrite without write-without-response", p(custom), "AcquireWrite",
         g_variant_new_parsed("(@a{sv} {},)"), "org.bluez.Error.NotSupported: Operation is not supported"},
    };
    for (const auto &[what, proxy, method, params, expected] : rows)
        EXPECT_EQ(call(proxy, method, params), expected) << what;
}

TEST_F(GattEndToEnd, TenHeartRateNotificationsThroughStartNotify)
{
    auto rate = characteristic(fullUuid("2a37"));
    ASSERT_NE(rate, nullptr);
    Notifications n;
    g_signal_connect(rate.get(), "g-properties-changed", G_CALLBACK(Notifications::onChanged), &n);
    g_autoptr(GError) e = nullptr;
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_start_notify_sync(rate.get(), nullptr, &e))
        << errorText(e);
    EXPECT_TRUE(n.waitFor(10, kStateSeconds)) << n.values.size() << " notifications";
    EXPECT_TRUE(
        n.waitUntil([&] { return org_bluez_gatt_characteristic1_get_notifying(rate.get()); }, kStateSeconds));
    EXPECT_TRUE(org_bluez_gatt_characteristic1_call_stop_notify_sync(rate.get(), nullptr, &e))
        << errorText(e);
    g_signal_handlers_disconnect_by_data(rate.get(), &n);
    std::lock_guard<std::mutex> lock(n.mutex);
    expectHeartRateSequence(n.values);
}

TEST_F(GattEndToEnd, TenHeartRateNotificationsThroughAcquireNotify)
{
    auto rate = characteristic(fullUuid("2a37"));
    ASSERT_NE(rate, nullptr);
    g_autoptr(GError) e = nullptr;
    guint16 mtu = 0;
    const int fd = vantle_glib::acquire_notify(G_DBUS_PROXY(rate.get()), -1, nullptr, mtu, &e);
    ASSERT_GE(fd, 0) << errorText(e);
    EXPECT_EQ(mtu, 517);
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_SEQPACKET);
    const std::string ratePath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(rate.get()));
    EXPECT_TRUE(mBus.waitProperty(ratePath, bluez::kGattCharacteristicInterface, "NotifyAcquired", true,
                                  kStateSeconds));
    std::vector<Bytes> values;
    while (values.size() < 10) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, kStateSeconds * 1000) != 1)
            break;
        Bytes packet;
        if (vantle_glib::read_packet(fd, packet) != vantle_glib::PacketRead::Packet)
            break;
        values.push_back(packet);
    }
    EXPECT_EQ(values.size(), 10u);
    expectHeartRateSequence(values);
    close(fd);
    EXPECT_TRUE(mBus.waitProperty(ratePath, bluez::kGattCharacteristicInterface, "NotifyAcquired", false,
                                  kStateSeconds))
        << "closing the socket ends the acquired notifications";
}

#ifdef VANTLE_CLI_PATH
struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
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
    g_autoptr(GSubprocess) process = g_subprocess_newv(
        argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
    g_autofree gchar *out = nullptr;
    g_autofree gchar *err = nullptr;
    if (process == nullptr || !g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, &error)) {
        ADD_FAILURE() << "cannot run " << VANTLE_CLI_PATH << ": " << error->message;
        return run;
    }
    run.out = out != nullptr ? out : "";
    run.err = err != nullptr ? err : "";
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
                                return l.rfind(line, 0) == 0 && std::regex_match(l.substr(line.size()), rssi);
                            }),
              1)
        << run.out;
}

/* The soft block of hci0's rfkill switch, set for the life of the guard
 * and lifted at its end. */
class RfkillBlock {
public:
    explicit RfkillBlock(const std::string &device)
    {
        DIR *dir = opendir("/sys/class/rfkill");
        for (struct dirent *e; dir != nullptr && (e = readdir(dir)) != nullptr;) {
            const std::string base = std::string("/sys/class/rfkill/") + e->d_name;
            std::ifstream name(base + "/name");
            std::string text;
            if (std::getline(name, text) && text == device)
                soft_ = base + "/soft";
        }
        if (dir != nullptr)
            closedir(dir);
        blocked_ = write("1");
    }
    ~RfkillBlock()
    {
        if (blocked_)
            write("0");
    }
    bool blocked() const { return blocked_; }

private:
    bool write(const char *value)
    {
        std::ofstream out(soft_);
        out << value;
        out.flush();
        return !soft_.empty() && out.good();
    }
    std::string soft_;
    bool blocked_ = false;
};

/* hci0 blocked by rfkill: BlueZ powers it off and refuses to power it on
 * again, so the library's power-on does not help, and BlueZ answers
 * StartDiscovery with NotReady; the tool says so in its one sentence.
 * (hci0 merely powered off is powered on by the library before its
 * StartDiscovery arrives.) */
TEST_F(EndToEnd, CliScanWithTheAdapterBlockedSaysSo)
{
    {
        RfkillBlock block("hci0");
        ASSERT_TRUE(block.blocked()) << "no rfkill switch of hci0 to block";
        ASSERT_TRUE(mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", false,
                                      kStateSeconds));
        const CliRun run = runCli({"scan", "--seconds", "2"}, 30);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(run.err,
                  "vantle: the discovery could not start: the adapter hci0 is off or blocked by rfkill "
                  "(BlueZ answered org.bluez.Error.NotReady: Resource Not Ready)\n")
            << run.out;
    }
    // Unblocked, BlueZ powers hci0 on again by itself (a Powered=true of
    // ours meanwhile gets org.bluez.Error.Busy).
    if (!mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", true, kStateSeconds)) {
        ASSERT_TRUE(mBus.setPowered(bluez::kAdapterPath, true));
    }
    EXPECT_TRUE(
        mBus.waitProperty(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered", true, kStateSeconds));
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
        ASSERT_TRUE(
            mBus.waitProperty(centralDevice(), bluez::kDeviceInterface, "Connected", false, kStateSeconds));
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
    EXPECT_TRUE(
        mBus.waitProperty(centralDevice(), bluez::kDeviceInterface, "Connected", false, kStateSeconds))
        << "the command left the device connected";
}

/* Runs `args` until its exit status is not 4 ("device not found": its
 * discovery missed the peripheral, see kDiscoveryAttempts). */
CliRun runCliFinding(const std::vector<std::string> &args, int seconds)
{
    CliRun run;
    for (int attempt = 0; attempt < kDiscoveryAttempts && (attempt == 0 || run.status == 4); ++attempt) {
        if (attempt > 0)
            countRetry(("vantle " + args.front()).c_str());
        run = runCli(args, seconds);
    }
    return run;
}

/* The values of `vantle notify`'s lines "HH:MM:SS.mmm  06 48". */
std::vector<Bytes> notifiedValues(const std::string &out)
{
    std::vector<Bytes> values;
    const std::regex line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  ((?:[0-9a-f]{2} ?)+)");
    for (const auto &l : lines(out)) {
        std::smatch m;
        if (!std::regex_match(l, m, line))
            continue;
        Bytes v;
        std::istringstream hex(m[1]);
        for (unsigned b; hex >> std::hex >> b;)
            v.push_back(static_cast<uint8_t>(b));
        values.push_back(v);
    }
    return values;
}

TEST_F(EndToEnd, CliReadsWritesAndNotifiesThroughBlueZ)
{
    const std::string address = peripheralAddress();
    CliRun battery = runCliFinding({"read", address, "2a19"}, 60);
    EXPECT_EQ(battery.status, 0) << battery.out;
    EXPECT_EQ(battery.out, "57  \"W\"\n") << "Battery Level 87";
    CliRun description = runCliFinding({"read", address, "2901"}, 60);
    EXPECT_EQ(description.status, 0) << description.out;
    EXPECT_NE(description.out.find("\"vantle test value\""), std::string::npos) << description.out;

    CliRun write = runCliFinding({"write", address, kCustomChar, "61:00:62:00:00"}, 60);
    EXPECT_EQ(write.status, 0) << write.out;
    CliRun back = runCliFinding({"read", address, kCustomChar}, 60);
    EXPECT_EQ(back.status, 0) << back.out;
    EXPECT_EQ(back.out.rfind("61 00 62 00 00", 0), 0u) << back.out;

    /* StartNotify, AcquireNotify, and the choice of the two. */
    for (const char *way : {"--no-acquire", "--acquire", ""}) {
        const bool acquire = std::string(way) != "--no-acquire";
        std::vector<std::string> args{"notify", address, "2a37", "--count", "10"};
        if (*way)
            args.push_back(way);
        CliRun notify = runCliFinding(args, 90);
        EXPECT_EQ(notify.status, 0) << "acquire " << acquire << "\n" << notify.out;
        const auto values = notifiedValues(notify.out);
        EXPECT_EQ(values.size(), 10u) << "acquire " << acquire << "\n" << notify.out;
        expectHeartRateSequence(values);
    }
    EXPECT_TRUE(
        mBus.waitProperty(centralDevice(), bluez::kDeviceInterface, "Connected", false, kStateSeconds))
        << "a command left the device connected";
}
#endif

/* The two ways of notifications exclude each other: AcquireNotify is
 * refused while a StartNotify session (of any client) runs, and StartNotify
 * while the notifications are acquired.  The command-line host's notify
 * chooses by the same rule (see its test in the CLI section). */
TEST_F(GattEndToEnd, AcquireNotifyAndStartNotifyExcludeEachOther)
{
    auto rate = characteristic(fullUuid("2a37"));
    ASSERT_NE(rate, nullptr);
    const std::string ratePath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(rate.get()));
    g_autoptr(GError) e = nullptr;
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_start_notify_sync(rate.get(), nullptr, &e))
        << errorText(e);
    EXPECT_TRUE(
        mBus.waitProperty(ratePath, bluez::kGattCharacteristicInterface, "Notifying", true, kStateSeconds));
    guint16 mtu = 0;
    int fd = vantle_glib::acquire_notify(G_DBUS_PROXY(rate.get()), -1, nullptr, mtu, &e);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errorText(e), "org.bluez.Error.InProgress: In Progress") << "AcquireNotify beside a session";
    g_clear_error(&e);
    if (fd >= 0)
        close(fd);
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_stop_notify_sync(rate.get(), nullptr, &e))
        << errorText(e);
    EXPECT_TRUE(
        mBus.waitProperty(ratePath, bluez::kGattCharacteristicInterface, "Notifying", false, kStateSeconds));

    fd = vantle_glib::acquire_notify(G_DBUS_PROXY(rate.get()), -1, nullptr, mtu, &e);
    ASSERT_GE(fd, 0) << errorText(e);
    EXPECT_FALSE(org_bluez_gatt_characteristic1_call_start_notify_sync(rate.get(), nullptr, &e));
    EXPECT_EQ(errorText(e), "org.bluez.Error.NotPermitted: Notify acquired") << "StartNotify while acquired";
    g_clear_error(&e);
    close(fd);
    EXPECT_TRUE(mBus.waitProperty(ratePath, bluez::kGattCharacteristicInterface, "NotifyAcquired", false,
                                  kStateSeconds));
#ifdef VANTLE_CLI_PATH
    /* Beside this client's session, the command's notify takes StartNotify
     * and gets its values (its end disconnects the device, so it is last). */
    ASSERT_TRUE(org_bluez_gatt_characteristic1_call_start_notify_sync(rate.get(), nullptr, &e))
        << errorText(e);
    CliRun notify = runCli({"notify", peripheralAddress(), "2a37", "--count", "3"}, 60);
    EXPECT_EQ(notify.status, 0) << notify.out;
    EXPECT_EQ(notifiedValues(notify.out).size(), 3u) << notify.out;
#endif
}


#if defined(VANTLE_HEART_RATE_PATH) && defined(VANTLE_CLI_PATH)
/* A program run while the case reads its output as it comes. */
class Child {
public:
    explicit Child(const std::vector<std::string> &args)
    {
        std::vector<const char *> argv;
        for (const auto &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        g_autoptr(GError) error = nullptr;
        mProcess = g_subprocess_newv(
            argv.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
            &error);
        if (mProcess == nullptr)
            ADD_FAILURE() << "cannot run " << args.front() << ": " << error->message;
    }
    ~Child()
    {
        if (mProcess == nullptr)
            return;
        if (!exited())
            g_subprocess_force_exit(mProcess);
        g_subprocess_wait(mProcess, nullptr, nullptr);
        g_object_unref(mProcess);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    /* Reads until the output holds `count` lines starting with `prefix`,
     * or the program ends, or `seconds` pass. */
    bool waitForLines(const std::string &prefix, size_t count, int seconds)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (linesWith(prefix) < count) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (mProcess == nullptr || left <= 0 || !readSome(left))
                return false;
        }
        return true;
    }
    size_t linesWith(const std::string &prefix) const
    {
        const auto all = lines(mOut);
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }
    void interrupt() { g_subprocess_send_signal(mProcess, SIGINT); }
    /* The exit status once it ended (its output read to the end), -1 after
     * `seconds`. */
    int finish(int seconds)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0)
                return -1;
            if (!readSome(left))
                break;
        }
        g_subprocess_wait(mProcess, nullptr, nullptr);
        return g_subprocess_get_if_exited(mProcess) ? g_subprocess_get_exit_status(mProcess) : -1;
    }
    const std::string &out() const { return mOut; }

private:
    bool exited() { return g_subprocess_get_identifier(mProcess) == nullptr; }
    /* False at the end of the output or when nothing came in time. */
    bool readSome(int ms)
    {
        GInputStream *in = g_subprocess_get_stdout_pipe(mProcess);
        pollfd p{g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(in)), POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return false;
        char buffer[1024];
        const gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            return false;
        mOut.append(buffer, static_cast<size_t>(n));
        return true;
    }

    GSubprocess *mProcess = nullptr; /* owned */
    std::string mOut;
};

/* examples/heart_rate.cpp against the peripheral: its battery level, ten
 * rates in the notifier's order, and a clean end on Ctrl-C. */
TEST_F(EndToEnd, ExampleHeartRateHostPrintsTheRatesAndEndsOnCtrlC)
{
    const int rates[] = {72, 74, 76, 75}; // kHeartRates decoded, 8- and 16-bit
    std::unique_ptr<Child> host;
    for (int attempt = 0; attempt < kDiscoveryAttempts; ++attempt) {
        if (attempt > 0)
            countRetry("vantle-heart-rate");
        host = std::make_unique<Child>(std::vector<std::string>{VANTLE_HEART_RATE_PATH, peripheralAddress()});
        if (host->waitForLines("heart rate: ", 10, 60))
            break;
        if (host->out().find("no heart-rate device was found") == std::string::npos)
            break;
    }
    ASSERT_GE(host->linesWith("heart rate: "), 10u) << host->out();
    host->interrupt();
    EXPECT_EQ(host->finish(30), 0) << host->out();
    const std::string &out = host->out();
    EXPECT_NE(out.find("battery level: 87 %\n"), std::string::npos) << out;
    EXPECT_EQ(out.size() >= 13 ? out.substr(out.size() - 13) : out, "disconnected\n") << out;
    int previous = -1;
    for (const auto &l : lines(out)) {
        unsigned bpm = 0;
        if (sscanf(l.c_str(), "heart rate: %u bpm", &bpm) != 1)
            continue;
        const int at =
            static_cast<int>(std::find(std::begin(rates), std::end(rates), int(bpm)) - std::begin(rates));
        ASSERT_LT(at, 4) << l;
        if (previous >= 0) {
            EXPECT_EQ(at, (previous + 1) % 4) << l << " out of order";
        }
        previous = at;
    }
    EXPECT_TRUE(
        mBus.waitProperty(centralDevice(), bluez::kDeviceInterface, "Connected", false, kStateSeconds))
        << "the host left the device connected";
}
#endif

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string dir = env("E2E_OUT_DIR").empty() ? g_get_tmp_dir() : env("E2E_OUT_DIR");
    g_logPath = dir + "/vantle.log";
    kestlog_fd = fopen(g_logPath.c_str(), "w"); /* the harness's stream, the suite's log file here */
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
