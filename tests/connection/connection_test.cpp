// SPDX-License-Identifier: MIT
/* Connecting to a device, the bounded wait for its services, the event
 * thread, the primary-service walk and the teardown, against the simulator.
 *
 * GattConnection is driven directly with an object-manager client of the
 * test's own; the entry points are driven after a discovery has created the
 * adapter's client. */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/connection/connection_support.h"
#include "tests/support/discovery_thread.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/GattConnection.h"
#include "vantle/VantleAdapter.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"
#include "vantle/uuid.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using namespace connection_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;

const char *const REFUSED = "AA:BB:CC:00:00:01";
const char *const GONE = "AA:BB:CC:00:00:02";
const char *const SENSOR = "AA:BB:CC:00:00:03";
const char *const SILENT = "AA:BB:CC:00:00:04";
const char *const FLAKY = "AA:BB:CC:00:00:05";
const char *const NEWCOMER = "AA:BB:CC:00:00:06";

const char *const STOP_TIMEOUT = "INFO: ---- ---- stop timeout";
const char *const TEARDOWN = "INFO: ---- ---- disconnect";

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* True when the lines hold `wanted` in this order (others may lie between);
 * a wanted line ending in '*' matches as a prefix. */
bool inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted)
{
    auto line = lines.begin();
    for (const std::string &want : wanted) {
        bool prefix = !want.empty() && want.back() == '*';
        std::string text = prefix ? want.substr(0, want.size() - 1) : want;
        line = std::find_if(line, lines.end(), [&](const std::string &l) {
            return prefix ? l.compare(0, text.size(), text) == 0 : l == text;
        });
        if (line == lines.end())
            return false;
        ++line;
    }
    return true;
}

/* A service record as (start, end, UUID text) for comparisons. */
using ServiceView = std::tuple<uint16_t, uint16_t, std::string>;

std::vector<ServiceView> view(const std::vector<primary_service_t> &services)
{
    std::vector<ServiceView> out;
    for (const primary_service_t &s : services) {
        char text[64];
        gatt_uuid_to_string(&s.uuid, text, sizeof text);
        out.emplace_back(s.start_handle, s.end_handle, text);
    }
    return out;
}

primary_service_t junkRecord()
{
    primary_service_t record;
    memset(&record, 0, sizeof record);
    record.start_handle = 0x4242;
    record.end_handle = 0x4343;
    record.uuid.type = UUID_DESC_16;
    record.uuid.value.u16 = 0x4444;
    return record;
}

class ConnectionTest : public ManagedSimTest {};

/* ---- the connect request and the bounded wait ---------------------------- */

struct WaitCase {
    const char *name;
    const char *address;
    bool connected;
    double minSeconds;
    double maxSeconds;
    bool resolvedEarly;
    std::vector<std::string> log; /* in this order */
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << c.name;
}

class ConnectWait : public ConnectionTest, public ::testing::WithParamInterface<WaitCase> {};

/* GLib's seconds time-outs fire within a second of their interval. */
const WaitCase WAIT_CASES[] = {
    {"Refused",
     REFUSED,
     false,
     3.0,
     5.5,
     false,
     {"ERROR: Device connect failed",
      "ERROR: Error message: GDBus.Error:org.bluez.Error.Failed: Software caused connection abort",
      "ERROR: BLE 设备链接失败！"}},
    {"ObjectGone",
     GONE,
     false,
     3.0,
     5.5,
     false,
     {"ERROR: Device cannot be found",
      "ERROR: Error message: GDBus.Error:org.freedesktop.DBus.Error.UnknownObject: *",
      "ERROR: BLE 设备链接失败！"}},
    {"ResolvedEarly",
     SENSOR,
     true,
     0.0,
     2.5,
     true,
     {"INFO: ---- ---- device_property_change: Connected: true",
      "INFO: ---- ---- device_property_change: ServicesResolved: true", STOP_TIMEOUT}},
    {"NeverResolved",
     SILENT,
     true,
     3.0,
     5.5,
     false,
     {"INFO: ---- ---- device_property_change: Connected: true"}},
};

TEST_P(ConnectWait, WaitsAtMostFourSeconds)
{
    const WaitCase &c = GetParam();
    GattConnection connection;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(connection.connect(pathOf(c.address).c_str(), manager()), c.connected);
    double elapsed = secondsSince(start);

    EXPECT_GE(elapsed, c.minSeconds);
    EXPECT_LE(elapsed, c.maxSeconds);
    EXPECT_EQ(sim().callCount("Connect", pathOf(c.address)), 1u);
    EXPECT_TRUE(inOrder(log().messages(), c.log)) << ::testing::PrintToString(log().messages());
    if (!c.resolvedEarly) {
        EXPECT_THAT(log().messages(), Not(Contains(STOP_TIMEOUT)));
    }
    EXPECT_EQ(connection.mTimeoutId, 0);

    if (!c.connected) {
        /* A refused request leaves only the proxy, until destruction. */
        EXPECT_NE(connection.mDeviceProxy, nullptr);
        EXPECT_EQ(connection.mEventThread, 0u);
        EXPECT_EQ(connection.mLoop, nullptr);
        EXPECT_EQ(connection.mObjects, nullptr);
        return;
    }
    EXPECT_NE(connection.mEventThread, 0u);
    EXPECT_NE(connection.mLoop, nullptr);
    EXPECT_NE(connection.mObjects, nullptr);

    gpointer proxy = connection.mDeviceProxy;
    g_object_add_weak_pointer(G_OBJECT(proxy), &proxy);
    EXPECT_TRUE(connection.disconnect());
    EXPECT_EQ(proxy, nullptr) << "the device proxy outlived the teardown";
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(c.address)), 1u);
    EXPECT_EQ(connection.mDeviceProxy, nullptr);
    EXPECT_EQ(connection.mObjects, nullptr);
    EXPECT_EQ(connection.mLoop, nullptr);
    EXPECT_EQ(connection.mEventThread, 0u);
    EXPECT_FALSE(connection.disconnect());
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(c.address)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectWait, ::testing::ValuesIn(WAIT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* "ServicesResolved" true already in the new proxy's cache as the wait
 * begins (a notice that another thread dispatched before there was a wait
 * to end looks the same): after an accepted request it ends the wait at
 * once; after a refused one the wait runs its 4 seconds all the same. */
struct CachedCase {
    const char *name;
    bool refuse;
    bool connected;
    double minSeconds;
    double maxSeconds;
};

const CachedCase CACHED_CASES[] = {
    {"Accepted", false, true, 0.0, 2.5},
    {"Refused", true, false, 3.0, 5.5},
};

TEST_F(ConnectionTest, CachedServicesResolvedEndsTheWaitOnlyAfterAnAcceptedRequest)
{
    for (const CachedCase &c : CACHED_CASES) {
        SCOPED_TRACE(c.name);
        /* The silent device never resolves by itself. */
        sim().setProperty(pathOf(SILENT), bluez::kDeviceInterface, "ServicesResolved",
                          g_variant_new_boolean(TRUE));
        if (c.refuse)
            sim().failNext("Connect", "org.bluez.Error.Failed", "Page timeout", pathOf(SILENT));
        GattConnection connection;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(connection.connect(pathOf(SILENT).c_str(), manager()), c.connected);
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, c.minSeconds);
        EXPECT_LE(elapsed, c.maxSeconds);
        EXPECT_EQ(connection.mTimeoutId, 0);
        if (c.connected) {
            EXPECT_TRUE(connection.disconnect());
        }
    }
}

/* A notice queued for the connection's proxy before its Connect request
 * (BlueZ announces a disconnect's "Connected" false after answering the
 * Disconnect, so a connect right after one finds it on its new proxy) is
 * not taken for news of the request: it is dispatched before the
 * connection's handler is connected, and the connect goes on. */
TEST_F(ConnectionTest, NoticeQueuedBeforeTheRequestDoesNotEndTheConnection)
{
    GattConnection connection;
    ASSERT_TRUE(connection.getProxy(pathOf(SENSOR).c_str()));
    sim().emitPropertiesChanged(pathOf(SENSOR), bluez::kDeviceInterface,
                                g_variant_new_parsed("{'Connected': <false>}"));
    /* BlueZ's signals come before its answer: after a round trip on the
     * library's connection, the notice is queued on the default context. */
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, bluez::kBusName, pathOf(SENSOR).c_str(), bluez::kPropertiesInterface,
                                    "Get", g_variant_new("(ss)", bluez::kDeviceInterface, "Address"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(g_main_context_pending(nullptr));

    log().clear();
    EXPECT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    EXPECT_THAT(log().messages(), Not(Contains(TEARDOWN)));
    EXPECT_NE(connection.mDeviceProxy, nullptr);
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(SENSOR)), 0u);
    EXPECT_TRUE(connection.disconnect());
}

/* After the wait, a "ServicesResolved" true is logged and changes nothing:
 * the connection stays open and tears down normally. */
TEST_F(ConnectionTest, ServicesResolvedAfterTheWaitOnlyLogs)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SILENT).c_str(), manager()));
    log().clear();
    sim().setProperty(pathOf(SILENT), bluez::kDeviceInterface, "ServicesResolved",
                      g_variant_new_boolean(TRUE));
    ASSERT_TRUE(log().waitForMessage(STOP_TIMEOUT));
    EXPECT_THAT(log().messages(),
                ElementsAre("INFO: ---- ---- device_property_change: ServicesResolved: true", STOP_TIMEOUT));
    EXPECT_TRUE(connection.disconnect());
}

TEST_F(ConnectionTest, RefusesWithoutProxyOrManager)
{
    GattConnection invalid;
    EXPECT_FALSE(invalid.connect("not a path", manager()));
    EXPECT_THAT(log().messages(), ElementsAre("ERROR: Failed to new device_proxy: not a path"));
    EXPECT_FALSE(invalid.getProxy(nullptr));

    /* Without an object manager nothing is requested; the proxy stays. */
    GattConnection unmanaged;
    EXPECT_FALSE(unmanaged.connect(pathOf(SENSOR).c_str(), nullptr));
    EXPECT_NE(unmanaged.mDeviceProxy, nullptr);
    EXPECT_EQ(unmanaged.mObjectPath, pathOf(SENSOR));
    EXPECT_TRUE(unmanaged.getProxy(nullptr));
    EXPECT_EQ(sim().callCount("Connect"), 0u);

    unmanaged.freeProxy();
    EXPECT_EQ(unmanaged.mDeviceProxy, nullptr);
    unmanaged.freeProxy();
}

/* ---- teardown by the device ---------------------------------------------- */

/* "Connected" false during the wait: the teardown runs on the connecting
 * thread and ends the wait, and connect fails with the connect-failure
 * lines: nothing is held, no event thread started. */
TEST_F(ConnectionTest, DropDuringTheWaitTearsDownAndFails)
{
    GattConnection connection;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(connection.connect(pathOf(FLAKY).c_str(), manager()));
    EXPECT_LT(secondsSince(start), 2.5);

    EXPECT_TRUE(inOrder(log().messages(), {"INFO: ---- ---- device_property_change: Connected: false",
                                           TEARDOWN, "ERROR: Device connect failed",
                                           "ERROR: Error message: *", "ERROR: BLE 设备链接失败！"}))
        << ::testing::PrintToString(log().messages());
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(FLAKY)), 1u);
    EXPECT_EQ(connection.mDeviceProxy, nullptr);
    EXPECT_EQ(connection.mEventThread, 0u);
    EXPECT_EQ(connection.mObjects, nullptr);

    std::vector<primary_service_t> services{junkRecord()};
    EXPECT_FALSE(connection.discoverServices(manager(), services));
    EXPECT_EQ(services.size(), 1u);
    EXPECT_FALSE(connection.disconnect());
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(FLAKY)), 1u);
}

/* Two teardowns of an open connection meet: the device's "Connected" false,
 * which the event thread tears down on itself, and the host's disconnect or
 * destruction.  BlueZ holds its answer to the first Disconnect for a
 * second, so the second teardown comes while the first waits for BlueZ.
 * BlueZ is asked once, the first teardown releases everything, the host's
 * disconnect is true only when its own request did it, and destruction
 * reclaims the event thread, which held the last reference of the proxy
 * while it delivered the change. */
enum class Second { HostDisconnect, Destruction };

struct MeetingCase {
    const char *name;
    bool hostFirst; /* the host's Disconnect ends the link; else the device drops it */
    Second second;  /* what the host does (after the device, or first) */
    bool result;    /* of the host's disconnect */
};

void PrintTo(const MeetingCase &c, std::ostream *os)
{
    *os << c.name;
}

const MeetingCase MEETINGS[] = {
    {"HostDisconnectsWhileTheLinkDrops", true, Second::HostDisconnect, true},
    {"LinkDropsThenHostDisconnects", false, Second::HostDisconnect, false},
    {"LinkDropsThenDestruction", false, Second::Destruction, false},
};

class TeardownsMeet : public ConnectionTest, public ::testing::WithParamInterface<MeetingCase> {};

TEST_P(TeardownsMeet, BlueZIsAskedOnceAndTheFirstReleases)
{
    const MeetingCase &c = GetParam();
    gpointer proxy = nullptr;
    auto connection = std::make_unique<GattConnection>();
    ASSERT_TRUE(connection->connect(pathOf(SENSOR).c_str(), manager()));
    proxy = connection->mDeviceProxy;
    g_object_add_weak_pointer(G_OBJECT(proxy), &proxy);
    sim().clearCalls();
    sim().delayNext("Disconnect", 1000, pathOf(SENSOR));
    if (!c.hostFirst) {
        sim().dropConnection(SENSOR);
        ASSERT_TRUE(sim().waitForCalls("Disconnect", 1));
    }
    if (c.second == Second::HostDisconnect) {
        /* BlueZ ends the link as it takes the host's Disconnect, so the
         * "Connected" false reaches the event thread while the host waits:
         * once the proxy is released no handler is left to log it. */
        EXPECT_EQ(connection->disconnect(), c.result);
        EXPECT_THAT(log().messages(), Contains(TEARDOWN));
        EXPECT_EQ(connection->mDeviceProxy, nullptr);
        EXPECT_EQ(connection->mObjects, nullptr);
        EXPECT_EQ(connection->mLoop, nullptr);
    }
    connection.reset();
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
    EXPECT_EQ(proxy, nullptr) << "the device proxy outlived the connection";
}

INSTANTIATE_TEST_SUITE_P(Teardowns, TeardownsMeet, ::testing::ValuesIn(MEETINGS),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- the primary-service walk -------------------------------------------- */

/* Battery (000c) has characteristics 000d and 0010; info has none; vendor's
 * path ends in no handle.  The non-primary service and the one of another
 * device are left out. */
const ServiceView SENSOR_SERVICES[] = {
    {0x000C, 0x0010, "0x180f"},
    {0x0020, 0x0020, "0x180a"},
    {0xFFFF, 0xFFFF, "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
};

TEST_F(ConnectionTest, WalkCollectsThePrimaryServicesOfTheDevice)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));

    std::vector<primary_service_t> services{junkRecord()};
    EXPECT_TRUE(connection.discoverServices(manager(), services));
    EXPECT_THAT(view(services), UnorderedElementsAreArray(SENSOR_SERVICES));

    /* From "GattServices": appended, no handles, every primary one listed
     * under the device (the foreign one included). */
    std::vector<primary_service_t> listed{junkRecord()};
    EXPECT_TRUE(connection.discoverServices_vlow(listed));
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(view({listed[0]}), view({junkRecord()}));
    listed.erase(listed.begin());
    EXPECT_THAT(view(listed), UnorderedElementsAreArray(
                                  std::vector<ServiceView>{{0, 0, "0x180f"},
                                                           {0, 0, "0x180a"},
                                                           {0, 0, "6e400001-b5a3-f393-e0a9-e50e24dcca9e"},
                                                           {0, 0, "0x1800"}}));
    EXPECT_TRUE(connection.disconnect());
}

/* BlueZ 5.66 exports a device's GATT objects mostly before it sets
 * "ServicesResolved" true, now and then right after; the simulator can
 * serve either order.  The walk must find every service in both. */
struct ExportOrder {
    const char *name;
    const char *gattExport;
};

const ExportOrder EXPORT_ORDERS[] = {
    {"BeforeResolve", "before-resolve"},
    {"AfterResolve", "after-resolve"},
};

void PrintTo(const ExportOrder &order, std::ostream *os)
{
    *os << order.name;
}

/* connect.ini with `gatt-export` set in every device group, as a file of
 * the fixture's own. */
class ScenarioInOrder {
public:
    explicit ScenarioInOrder(const char *gattExport)
    {
        g_autoptr(GKeyFile) file = g_key_file_new();
        g_autoptr(GError) error = nullptr;
        if (!g_key_file_load_from_file(file, vantle_test::scenario("connect.ini").c_str(),
                                       G_KEY_FILE_KEEP_COMMENTS, &error)) {
            ADD_FAILURE() << error->message;
            return;
        }
        gsize count = 0;
        g_auto(GStrv) groups = g_key_file_get_groups(file, &count);
        for (gsize i = 0; i < count; i++)
            if (g_str_has_prefix(groups[i], "device "))
                g_key_file_set_string(file, groups[i], "gatt-export", gattExport);
        g_autofree gchar *dir = g_dir_make_tmp("vantle-order-XXXXXX", &error);
        if (dir == nullptr) {
            ADD_FAILURE() << error->message;
            return;
        }
        dir_ = dir;
        path_ = dir_ + "/connect.ini";
        if (!g_key_file_save_to_file(file, path_.c_str(), &error))
            ADD_FAILURE() << error->message;
    }
    ~ScenarioInOrder()
    {
        if (dir_.empty())
            return;
        g_remove(path_.c_str());
        g_rmdir(dir_.c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

class ServiceWalk : public SimTest, public ::testing::WithParamInterface<ExportOrder> {
protected:
    void SetUp() override
    {
        scenario_ = std::make_unique<ScenarioInOrder>(GetParam().gattExport);
        startSim(scenario_->path());
    }
    void TearDown() override
    {
        SimTest::TearDown();
        scenario_.reset();
    }

private:
    std::unique_ptr<ScenarioInOrder> scenario_;
};

bool holdsObject(GList *objects, const std::string &path)
{
    for (GList *item = objects; item != nullptr; item = item->next)
        if (path == g_dbus_object_get_object_path(G_DBUS_OBJECT(item->data)))
            return true;
    return false;
}

/* The object list taken at connect holds the services, and the walk over it
 * collects them, with "ServicesResolved" true before or after the export. */
TEST_P(ServiceWalk, FindsEveryServiceInEitherOrder)
{
    vantle_glib::Owned<GDBusObjectManager> manager = bluezManager();
    ASSERT_NE(manager, nullptr);
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager.get()));
    EXPECT_THAT(log().messages(), Contains(STOP_TIMEOUT));
    EXPECT_TRUE(holdsObject(connection.mObjects, pathOf(SENSOR) + "/service000c"));
    EXPECT_TRUE(holdsObject(connection.mObjects, pathOf(SENSOR) + "/service000c/char0010"));

    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(manager.get(), services));
    EXPECT_THAT(view(services), UnorderedElementsAreArray(SENSOR_SERVICES));
    EXPECT_TRUE(connection.disconnect());
}

/* A host that runs its own loop on the default context in a thread of its
 * own, and whose own handler of the device's "ServicesResolved" true,
 * subscribed once the connect is under way, takes its time: it returns
 * once the connect has returned, or after a second.  The notices behind it
 * (the services' export, with after-resolve) reach the object manager only
 * then. */
class SlowHost {
public:
    explicit SlowHost(Simulator &sim, const std::string &device)
        : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_.get()); })
    {
        subscriber_ = std::thread([this, &sim, device] {
            if (!sim.waitForCalls("Connect", 1))
                return;
            g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
            std::lock_guard<std::mutex> guard(mutex_);
            bus_.reset(G_DBUS_CONNECTION(g_object_ref(bus)));
            subscription_ = vantle_glib::Subscription(
                bus, g_dbus_connection_signal_subscribe(bus, nullptr, bluez::kPropertiesInterface,
                                                        "PropertiesChanged", device.c_str(), nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, onChanged, this, nullptr));
        });
    }
    ~SlowHost()
    {
        connectReturned();
        subscriber_.join();
        g_main_loop_quit(loop_.get());
        thread_.join();
        /* The subscription, the bus and the loop go with the members. */
    }
    void connectReturned()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            returned_ = true;
        }
        changed_.notify_all();
    }

private:
    static void onChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                          GVariant *parameters, gpointer self)
    {
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        gboolean resolved = FALSE;
        if (!g_variant_lookup(changed, "ServicesResolved", "b", &resolved) || !resolved)
            return;
        auto *host = static_cast<SlowHost *>(self);
        std::unique_lock<std::mutex> lock(host->mutex_);
        host->changed_.wait_for(lock, std::chrono::seconds(1), [host] { return host->returned_; });
    }

    vantle_glib::Owned<GMainLoop> loop_;
    std::thread thread_;
    std::thread subscriber_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;                   /* guarded by mutex_ */
    vantle_glib::Owned<GDBusConnection> bus_; /* guarded by mutex_ */
    vantle_glib::Subscription subscription_;  /* guarded by mutex_ */
};

/* The connecting thread cannot dispatch while the host's loop owns the
 * default context: the walk still waits until the notices queued before
 * its settling round trip have been dispatched there. */
TEST_P(ServiceWalk, FindsEveryServiceWhileAHostLoopElsewhereLags)
{
    vantle_glib::Owned<GDBusObjectManager> manager = bluezManager();
    ASSERT_NE(manager, nullptr);
    std::vector<primary_service_t> services;
    {
        SlowHost host(sim(), pathOf(SENSOR));
        GattConnection connection;
        const bool connected = connection.connect(pathOf(SENSOR).c_str(), manager.get());
        host.connectReturned();
        ASSERT_TRUE(connected);
        EXPECT_TRUE(connection.discoverServices(manager.get(), services));
        EXPECT_TRUE(connection.disconnect());
    }
    EXPECT_THAT(view(services), UnorderedElementsAreArray(SENSOR_SERVICES));
}

/* Through the adapter: the connection it holds took its object list after
 * the device's services were exported. */
void stopAdapterOnNewcomer(__vantle_device *device, void *adapter)
{
    if (device->address == NEWCOMER)
        static_cast<VantleAdapter *>(adapter)->stopDiscovery();
}

TEST_P(ServiceWalk, AdapterConnectionHoldsTheServices)
{
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    ASSERT_TRUE(adapter.startDiscovery(stopAdapterOnNewcomer, &adapter, 10));
    ASSERT_TRUE(adapter.connect(NEWCOMER));
    ASSERT_NE(adapter.mGattConnection, nullptr);
    EXPECT_TRUE(holdsObject(adapter.mGattConnection->mObjects, pathOf(NEWCOMER) + "/service0008"));
    EXPECT_TRUE(holdsObject(adapter.mGattConnection->mObjects, pathOf(NEWCOMER) + "/service0008/char0009"));
    adapter.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Orders, ServiceWalk, ::testing::ValuesIn(EXPORT_ORDERS),
                         [](const auto &info) { return std::string(info.param.name); });

/* A manager made after the device's GATT objects were exported (they stay
 * once a connection has brought them) never announces them: the walk over
 * its list must find them all the same. */
TEST_F(ConnectionTest, WalkFindsServicesTheManagerHeldFromItsStart)
{
    {
        GattConnection first;
        ASSERT_TRUE(first.connect(pathOf(SENSOR).c_str(), manager()));
        EXPECT_TRUE(first.disconnect());
    }
    vantle_glib::Owned<GDBusObjectManager> later = bluezManager();
    ASSERT_NE(later, nullptr);
    g_autoptr(GDBusInterface) held = g_dbus_object_manager_get_interface(
        later.get(), (pathOf(SENSOR) + "/service000c").c_str(), bluez::kGattServiceInterface);
    ASSERT_NE(held, nullptr) << "the simulator no longer keeps the GATT objects";

    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), later.get()));
    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(later.get(), services));
    EXPECT_THAT(view(services), UnorderedElementsAreArray(SENSOR_SERVICES));
    EXPECT_TRUE(connection.disconnect());
}

/* A service under another device that names the connected one as its own:
 * collected, its end handle read from the characteristic below it, outside
 * the connected device's path.  Its objects stay once the lender's
 * connection brought them. */
class LentService : public SimTest {
protected:
    void SetUp() override { startSim("lent.ini"); }
};

TEST_F(LentService, WalkTakesItsEndHandleFromOutsideTheDevice)
{
    const char *const LENDER = "AA:BB:CC:00:01:01";
    const char *const BORROWER = "AA:BB:CC:00:01:02";
    vantle_glib::Owned<GDBusObjectManager> manager = bluezManager();
    ASSERT_NE(manager, nullptr);
    {
        GattConnection lender;
        ASSERT_TRUE(lender.connect(pathOf(LENDER).c_str(), manager.get()));
        EXPECT_TRUE(lender.disconnect());
    }
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(BORROWER).c_str(), manager.get()));
    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(manager.get(), services));
    EXPECT_THAT(view(services), UnorderedElementsAreArray(std::vector<ServiceView>{
                                    {0x0010, 0x0013, "0x180f"}, {0x0020, 0x0020, "0x180a"}}));
    EXPECT_TRUE(connection.disconnect());
}

/* A UUID text that does not parse leaves an unspecified, zeroed UUID. */
TEST_F(ConnectionTest, UnparseableServiceUuidIsUnspecified)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    sim().setProperty(pathOf(SENSOR) + "/service000c", bluez::kGattServiceInterface, "UUID",
                      g_variant_new_string("battery"));

    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(manager(), services));
    auto battery = std::find_if(services.begin(), services.end(),
                                [](const primary_service_t &s) { return s.start_handle == 0x000C; });
    ASSERT_NE(battery, services.end());
    EXPECT_EQ(battery->uuid.type, UUID_DESC_UNSPEC);
    const uint8_t zero[sizeof battery->uuid.value] = {};
    EXPECT_EQ(memcmp(&battery->uuid.value, zero, sizeof zero), 0);
    EXPECT_TRUE(connection.disconnect());
}

/* Without a cached "UUIDs" value the list is emptied and nothing walked,
 * even with service objects in the list. */
TEST_F(ConnectionTest, WalkWithoutCachedUuidsEmptiesTheList)
{
    GattConnection open;
    ASSERT_TRUE(open.connect(pathOf(SENSOR).c_str(), manager()));

    GattConnection bare;
    bare.mObjectPath = pathOf(SENSOR);
    g_autoptr(GError) error = nullptr;
    bare.mDeviceProxy =
        org_bluez_device1_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                                 bluez::kBusName, bare.mObjectPath.c_str(), nullptr, &error);
    ASSERT_NE(bare.mDeviceProxy, nullptr) << (error ? error->message : "");
    bare.mObjects = g_dbus_object_manager_get_objects(manager());

    std::vector<primary_service_t> services{junkRecord()};
    EXPECT_TRUE(bare.discoverServices(manager(), services));
    EXPECT_TRUE(services.empty());
    EXPECT_TRUE(open.disconnect());
}

TEST_F(ConnectionTest, WalkWithoutProxyLeavesTheListAlone)
{
    GattConnection connection;
    std::vector<primary_service_t> services{junkRecord()};
    EXPECT_FALSE(connection.discoverServices(manager(), services));
    EXPECT_FALSE(connection.discoverServices_vlow(services));
    EXPECT_EQ(services.size(), 1u);
    EXPECT_FALSE(connection.disconnect());
    connection.stopTimeout();
    EXPECT_EQ(sim().callCount("Disconnect"), 0u);
}

/* The walk asks the manager it is given about every listed path, not the
 * listed objects: a manager of the host's own that holds a service where
 * the list has only the device, and none of the device's services. */
TEST_F(ConnectionTest, WalkAsksTheManagerItIsGiven)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));

    g_autoptr(GDBusObjectManagerServer) own = g_dbus_object_manager_server_new("/");
    g_autoptr(GDBusObjectSkeleton) object = g_dbus_object_skeleton_new(pathOf(SENSOR).c_str());
    g_autoptr(OrgBluezGattService1Skeleton) service =
        ORG_BLUEZ_GATT_SERVICE1_SKELETON(org_bluez_gatt_service1_skeleton_new());
    g_dbus_object_skeleton_add_interface(object, G_DBUS_INTERFACE_SKELETON(service));
    g_dbus_object_manager_server_export(own, object);

    std::vector<primary_service_t> services{junkRecord()};
    EXPECT_TRUE(connection.discoverServices(G_DBUS_OBJECT_MANAGER(own), services));
    EXPECT_TRUE(services.empty()) << ::testing::PrintToString(view(services));
    /* BlueZ's device object carries no service: its "Device" is absent. */
    EXPECT_THAT(log().messages(),
                Contains("ERROR: Failed to get service property '" + pathOf(SENSOR) + "'."));
    EXPECT_TRUE(connection.disconnect());
}

/* ---- through the entry points -------------------------------------------- */

void stopOnNewcomer(__vantle_device *device, void *found)
{
    static_cast<std::vector<std::string> *>(found)->push_back(device->address);
    if (device->address == NEWCOMER)
        vantle_stop_discovery();
}

class EntryPoints : public SimTest {
protected:
    void SetUp() override
    {
        startSim("connect.ini");
        ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    }
    void TearDown() override
    {
        vantle_close_adapter();
        SimTest::TearDown();
    }
    /* A discovery that ends as soon as the newcomer is found: it creates
     * the adapter's object-manager client and registers the newcomer. */
    void discoverNewcomer()
    {
        std::vector<std::string> found;
        ASSERT_TRUE(vantle_start_discovery(stopOnNewcomer, &found));
        ASSERT_THAT(found, Contains(NEWCOMER));
    }
    std::vector<std::string> deviceCalls()
    {
        std::vector<std::string> out;
        for (const SimCall &call : sim().calls())
            if (call.interface == bluez::kDeviceInterface &&
                (call.method == "Connect" || call.method == "Disconnect"))
                out.push_back(call.method);
        return out;
    }
};

TEST_F(EntryPoints, ConnectNeedsAFirstDiscovery)
{
    std::vector<__vantle_device> devices;
    ASSERT_TRUE(vantle_load_local_devices(devices));
    EXPECT_FALSE(vantle_connect(SENSOR));
    EXPECT_EQ(sim().callCount("Connect"), 0u);
}

TEST_F(EntryPoints, ConnectRefusesNullAndUnknownAddresses)
{
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    EXPECT_FALSE(vantle_connect(nullptr));
    EXPECT_FALSE(vantle_connect("11:22:33:44:55:66"));
    EXPECT_FALSE(vantle_connect("aa:bb:cc:00:00:06"));
    EXPECT_EQ(sim().callCount("Connect"), 0u);
}

TEST_F(EntryPoints, DisconnectWithNothingHeldDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    log().clear();
    vantle_disconnect();
    EXPECT_TRUE(log().messages().empty());
    EXPECT_EQ(sim().callCount("Disconnect"), 0u);
}

/* Discover, connect, disconnect, connect again, then close while
 * connected: each teardown sends one Disconnect, and each connect's walk
 * reads the device's service (its proxy loads the properties): the first
 * over objects that came during the connect, the second over objects the
 * adapter's manager already held. */
TEST_F(EntryPoints, ConnectDisconnectConnectAgainAndClose)
{
    const std::string service = pathOf(NEWCOMER) + "/service0008";
    auto serviceReads = [&] {
        size_t reads = 0;
        for (const SimCall &call : sim().calls())
            reads += call.method == "GetAll" && call.path == service;
        return reads;
    };
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    ASSERT_TRUE(vantle_connect(NEWCOMER));
    EXPECT_THAT(log().messages(), Contains(STOP_TIMEOUT));
    EXPECT_EQ(serviceReads(), 1u);
    vantle_disconnect();
    EXPECT_THAT(deviceCalls(), ElementsAre("Connect", "Disconnect"));

    ASSERT_TRUE(vantle_connect(NEWCOMER));
    EXPECT_EQ(serviceReads(), 2u);
    vantle_close_adapter();
    EXPECT_THAT(deviceCalls(), ElementsAre("Connect", "Disconnect", "Connect", "Disconnect"));
    EXPECT_FALSE(vantle_connect(NEWCOMER));
}

/* A connect while a connection is held tears the held one down first. */
TEST_F(EntryPoints, ConnectWhileHeldTearsTheHeldOneDownFirst)
{
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    ASSERT_TRUE(vantle_connect(NEWCOMER));
    ASSERT_TRUE(vantle_connect(NEWCOMER));
    EXPECT_THAT(deviceCalls(), ElementsAre("Connect", "Disconnect", "Connect"));
    vantle_disconnect();
    EXPECT_THAT(deviceCalls(), ElementsAre("Connect", "Disconnect", "Connect", "Disconnect"));
}

/* The device ends the connection: the event thread tears it down; the
 * host's disconnect then finds no proxy and sends nothing more. */
TEST_F(EntryPoints, DeviceDropThenHostDisconnect)
{
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    ASSERT_TRUE(vantle_connect(NEWCOMER));
    sim().dropConnection(NEWCOMER);
    ASSERT_TRUE(sim().waitForCalls("Disconnect", 1));
    vantle_disconnect();
    EXPECT_THAT(log().messages(), Contains(TEARDOWN));
    EXPECT_THAT(deviceCalls(), ElementsAre("Connect", "Disconnect"));
}

/* The device drops the link while a discovery runs: BlueZ announces it as
 * one notice, ServicesResolved false then Connected false, and the host's
 * connection-changed callback hears of it while the event thread tears the
 * connection down. */
TEST_F(EntryPoints, DeviceDropDuringADiscoveryReachesTheHost)
{
    ASSERT_NO_FATAL_FAILURE(discoverNewcomer());
    HostEvents record;
    ASSERT_TRUE(vantle_init_adapter(HostEvents::changed, &record));
    ASSERT_TRUE(vantle_connect(NEWCOMER));

    log().clear();
    DiscoveryThread discovery([&] { return vantle_start_discovery(nullptr, &record); });
    EXPECT_TRUE(log().waitForMessage("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
    sim().dropConnection(NEWCOMER);
    EXPECT_TRUE(record.waitChanged(NEWCOMER, false));
    EXPECT_TRUE(log().waitForMessage(TEARDOWN));
    vantle_stop_discovery();
    ASSERT_TRUE(discovery.join());
    EXPECT_TRUE(discovery.result());
    EXPECT_FALSE(record.sawChange(NEWCOMER, true));
}

} // namespace
