// SPDX-License-Identifier: MIT
/* Listing the devices BlueZ already knows, reading single properties and
 * dumping all of an object's properties, against the simulator. */
#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "vantle/GattConnection.h"
#include "vantle/VantleAdapter.h"
#include "vantle/bluez_names.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The tests that load known.ini expect its devices under these addresses, so the two have to be
// changed together.
const char *const SENSOR = "AA:BB:CC:00:01:01";
// Has no Name to read, so listings leave it out.
const char *const NAMELESS = "AA:BB:CC:00:01:02";
const char *const LAMP = "AA:BB:CC:00:01:03";
// Not part of the listing of known.ini; it turns up only during a discovery.
const char *const NEWCOMER = "AA:BB:CC:00:01:04";
const char *const ADAPTER_ADDRESS = "00:1A:7D:DA:71:13";

/* The object path BlueZ gives the device with this address. */
std::string pathOf(const char *address)
{
    // AA:BB:CC:00:01:01 becomes /org/bluez/hci0/dev_AA_BB_CC_00_01_01. Replacing over the whole
    // path is fine because the prefix has no colon.
    std::string path = std::string("/org/bluez/hci0/dev_") + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

using Record = std::pair<std::string, std::string>; /* name, address */

// Keeps the order of the vector, so tests can check what was there before apart from what was
// appended.
std::vector<Record> records(const std::vector<__vantle_device> &devices)
{
    std::vector<Record> out;
    for (const auto &d : devices)
        out.emplace_back(d.name, d.address);
    return out;
}

/* The two listing routes differ only in the member and its first line. */
struct Route {
    const char *name;
    bool (VantleAdapter::*list)(std::vector<__vantle_device> &);
    // Logged before anything can fail: the tests for a missing connection and for a failed request
    // expect it too.
    const char *firstLine;
};

// FailedObjectListKeepsTheError picks its expected lines by index, so the connection route has to
// stay first and the proxy route second.
const Route ROUTES[] = {
    {"Connection", &VantleAdapter::loadDBusDevices, "INFO: Load DBus Device by 【 GDBusConnection 】。"},
    {"Proxy", &VantleAdapter::loadDBusDevicesByProxy, "INFO: Load DBus Device by 【 GDBusProxy 】。"},
};

// GoogleTest makes this part of the test name, so route names have to be unique and free of spaces
// and punctuation.
std::string routeName(const ::testing::TestParamInfo<Route> &info)
{
    return info.param.name;
}

// GoogleTest finds this by argument lookup and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Route &route, std::ostream *os)
{
    *os << route.name;
}

/* An adapter with its bus connection, as vantle_init_adapter leaves it. */
class KnownDevicesTest : public SimTest {
protected:
    // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // otherwise the test would carry on without a connection.
    void start(const char *file)
    {
        startSim(file);
        ASSERT_TRUE(adapter_.initDbusConnection(nullptr));
    }
    VantleAdapter &adapter() { return adapter_; }

private:
    // Being a member of the derived fixture, it is destroyed before the members of SimTest.
    VantleAdapter adapter_;
};

/* ---- listing ------------------------------------------------------------- */

class Listing : public KnownDevicesTest, public ::testing::WithParamInterface<Route> {
protected:
    // The parentheses around the member access are needed, as a call binds tighter than ".*".
    bool list(std::vector<__vantle_device> &devices) { return (adapter().*GetParam().list)(devices); }
};

TEST_P(Listing, EmptyBlueZAppendsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    // An entry put in beforehand shows that the listing appends and does not clear the vector.
    std::vector<__vantle_device> devices{{"Kept", "00:00:00:00:00:01"}};
    EXPECT_TRUE(list(devices));
    EXPECT_THAT(records(devices), ElementsAre(Record{"Kept", "00:00:00:00:00:01"}));
    EXPECT_TRUE(adapter().mGattDevices.empty());
    EXPECT_THAT(log().messages(), ElementsAre(GetParam().firstLine));
}

/* Named devices are appended after what the vector held and registered;
 * the nameless one, the adapter and the GATT objects are not. */
TEST_P(Listing, RegistersAndAppendsNamedDevices)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    {
        /* A connection makes BlueZ export the sensor's GATT objects. */
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusObjectManager) manager = g_dbus_object_manager_client_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName, "/", nullptr,
            nullptr, nullptr, nullptr, &error);
        ASSERT_NE(manager, nullptr) << (error ? error->message : "");
        GattConnection connection;
        ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager));
        // Waits until the exported service has been read. Were that still going on, its GetAll
        // calls could land after clearCalls() and be taken for calls of the listing in the loop
        // below.
        ASSERT_TRUE(sim().waitForCalls("GetAll", 1, 5000ms, pathOf(SENSOR) + "/service000c"));
        std::vector<__vantle_device> devices{{"Kept", "00:00:00:00:00:01"}};
        sim().clearCalls();
        log().clear();
        EXPECT_TRUE(list(devices));

        std::vector<Record> listed = records(devices);
        ASSERT_EQ(listed.size(), 3u);
        EXPECT_EQ(listed[0], (Record{"Kept", "00:00:00:00:00:01"}));
        // Only the old entry has a fixed place; the two devices may come in either order.
        EXPECT_THAT(std::vector<Record>(listed.begin() + 1, listed.end()),
                    UnorderedElementsAre(Record{"Sensor", SENSOR}, Record{"Lamp", LAMP}));
        EXPECT_THAT(log().messages(), ElementsAre(GetParam().firstLine));

        /* Identities are read from the device objects only. */
        for (const SimCall &call : sim().calls()) {
            // GetAll on a service or characteristic path would mean that the listing asks GATT
            // objects for an identity. The nameless device is allowed here, since it has to be
            // asked before it can be left out.
            if (call.method == "GetAll") {
                EXPECT_THAT(call.path, ::testing::AnyOf("/", pathOf(SENSOR), pathOf(NAMELESS), pathOf(LAMP)));
            }
        }
        EXPECT_TRUE(connection.disconnect());
    }

    std::string sensor = SENSOR, lamp = LAMP, nameless = NAMELESS;
    ASSERT_NE(adapter().getGattDevice(sensor), nullptr);
    EXPECT_EQ(adapter().getGattDevice(sensor)->mName, "Sensor");
    EXPECT_EQ(adapter().getGattDevice(sensor)->mObjectPath, pathOf(SENSOR));
    // Listing records the identity and the path but leaves no device proxy in the entry.
    EXPECT_EQ(adapter().getGattDevice(sensor)->mDeviceProxy, nullptr);
    ASSERT_NE(adapter().getGattDevice(lamp), nullptr);
    EXPECT_EQ(adapter().getGattDevice(nameless), nullptr);
    EXPECT_EQ(adapter().mGattDevices.size(), 2u);
}

/* A second listing appends again and replaces each registry entry. */
TEST_P(Listing, TwiceAppendsTwiceAndKeepsOneEntryPerAddress)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    std::vector<__vantle_device> devices;
    ASSERT_TRUE(list(devices));
    // The new name tells a replaced registry entry from one that was merely kept: the vector holds
    // both "Lamp" and "Desk Lamp", the registry only the latter.
    sim().setProperty(pathOf(LAMP), bluez::kDeviceInterface, "Name", g_variant_new_string("Desk Lamp"));
    ASSERT_TRUE(list(devices));

    EXPECT_THAT(records(devices), UnorderedElementsAre(Record{"Sensor", SENSOR}, Record{"Lamp", LAMP},
                                                       Record{"Sensor", SENSOR}, Record{"Desk Lamp", LAMP}));
    EXPECT_EQ(adapter().mGattDevices.size(), 2u);
    std::string lamp = LAMP;
    ASSERT_NE(adapter().getGattDevice(lamp), nullptr);
    EXPECT_EQ(adapter().getGattDevice(lamp)->mName, "Desk Lamp");
}

TEST_P(Listing, WithoutBusConnectionFails)
{
    // This adapter never had initDbusConnection() called, and the test needs no simulator either.
    VantleAdapter unopened;
    std::vector<__vantle_device> devices;
    EXPECT_FALSE((unopened.*GetParam().list)(devices));
    EXPECT_TRUE(devices.empty());
    EXPECT_THAT(log().messages(),
                ElementsAre(GetParam().firstLine, "ERROR: DBUS: org.bluez 初始化失败!", ""));
}

INSTANTIATE_TEST_SUITE_P(Routes, Listing, ::testing::ValuesIn(ROUTES), routeName);

/* A failed object-list request: logged over the connection only; the
 * error stays in the slot either way. */
/* The listing's device proxies leave nothing on the default main context,
 * which this host never iterates: after a first listing (a round trip that
 * brings in whatever the bus had queued) and a drain, a second listing of
 * ten devices leaves no source pending there.  (The proxy route keeps its
 * object-manager proxy in the adapter's slot, on the default context like
 * any proxy of the host's.) */
TEST_F(KnownDevicesTest, ListingLeavesTheDefaultContextAsFound)
{
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    // The index is the last digit of the address, which works for 0 to 9 only.
    for (int i = 0; i < 10; i++)
        sim().addDevice("AA:BB:CC:00:09:0" + std::to_string(i), "Known " + std::to_string(i), -60, true);
    std::vector<__vantle_device> devices;
    ASSERT_TRUE(adapter().loadDBusDevices(devices));
    // Sources still pending from the first listing would otherwise be blamed on the second.
    ASSERT_TRUE(waitUntil([] { return !g_main_context_pending(nullptr); }));
    ASSERT_TRUE(adapter().loadDBusDevices(devices));
    // Ten devices, appended by each of the two listings.
    EXPECT_EQ(devices.size(), 20u);
    EXPECT_FALSE(g_main_context_pending(nullptr));
}

/* How many match rules the bus daemon holds for the library's connection:
 * each live device proxy holds one for its object's signals.  Asked on that
 * connection itself, after whatever it sent before. */
uint32_t libraryMatchRules()
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
        "GetConnectionStats", g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(reply, nullptr) << error->message;
    uint32_t rules = 0;
    if (reply != nullptr) {
        g_autoptr(GVariant) stats = g_variant_get_child_value(reply, 0);
        EXPECT_TRUE(g_variant_lookup(stats, "MatchRules", "u", &rules));
    }
    return rules;
}

/* The listing's temporary device proxies are gone when it returns: the bus
 * holds no more match rules for the library's connection than before it.
 * (The connection shares one rule among the proxies of one object, so each
 * listing has devices of its own.) */
TEST_F(KnownDevicesTest, ListingReleasesItsDeviceProxiesBeforeItReturns)
{
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    std::vector<__vantle_device> devices;
    /* The proxy route keeps its object-manager proxy in the adapter's slot,
     * as the next one replaces it: measured once it is there. */
    ASSERT_TRUE(adapter().loadDBusDevicesByProxy(devices));
    const uint32_t before = libraryMatchRules();
    int next = 0;
    for (const Route &route : ROUTES) {
        SCOPED_TRACE(route.name);
        for (int i = 0; i < 5; i++, next++)
            sim().addDevice("AA:BB:CC:00:0A:0" + std::to_string(next), "Known " + std::to_string(next), -60,
                            true);
        devices.clear();
        ASSERT_TRUE((adapter().*route.list)(devices));
        EXPECT_EQ(devices.size(), static_cast<size_t>(next));
        EXPECT_EQ(libraryMatchRules(), before);
    }
}

/* A device whose "Name" is the empty text has a name: it is listed and
 * registered, as one without a "Name" is not. */
TEST_F(KnownDevicesTest, EmptyNameIsListedAndRegistered)
{
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    const std::string path = sim().addDevice(NEWCOMER, "", -60, true);
    sim().setProperty(path, bluez::kDeviceInterface, "Name", g_variant_new_string(""));
    std::vector<__vantle_device> devices;
    ASSERT_TRUE(adapter().loadDBusDevices(devices));
    EXPECT_THAT(records(devices), ElementsAre(Record{"", NEWCOMER}));
    std::string address = NEWCOMER;
    ASSERT_NE(adapter().getGattDevice(address), nullptr);
    EXPECT_EQ(adapter().getGattDevice(address)->mName, "");
}

TEST_F(KnownDevicesTest, FailedObjectListKeepsTheError)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    std::vector<__vantle_device> devices;
    // Armed again before the second route, because it applies to the next call only.
    sim().failNext("GetManagedObjects", "org.freedesktop.DBus.Error.Failed", "object tree busy");
    EXPECT_FALSE(adapter().loadDBusDevices(devices));
    // Code 0 is G_DBUS_ERROR_FAILED, to which GDBus maps this error name; GDBus also puts
    // "GDBus.Error:" and the name in front of the message.
    EXPECT_THAT(log().messages(),
                ElementsAre(ROUTES[0].firstLine, "ERROR: GDBusConnection 打开失败(code=0)！",
                            "ERROR: GDBus.Error:org.freedesktop.DBus.Error.Failed: object tree busy"));
    ASSERT_NE(adapter().mError, nullptr);

    log().clear();
    sim().failNext("GetManagedObjects", "org.freedesktop.DBus.Error.Failed", "object tree busy");
    EXPECT_FALSE(adapter().loadDBusDevicesByProxy(devices));
    EXPECT_THAT(log().messages(), ElementsAre(ROUTES[1].firstLine));
    ASSERT_NE(adapter().mError, nullptr);
    // The proxy itself was created before its call failed, and it stays in the adapter.
    EXPECT_NE(adapter().mObjectManagerProxy, nullptr);
    EXPECT_TRUE(devices.empty());
}

/* What the listing and the property reads log, line by line (file,
 * function, level, text): every line of a listing under the listing
 * function, whichever helper writes it; the readers write none. */
LogRow adapterRow(const char *function, const char *level, const std::string &text)
{
    return LogRow{"VantleAdapter.cpp", function, level, text};
}

TEST_F(KnownDevicesTest, ListingAndPropertyReadFlows)
{
    const LogRow byConnection =
        adapterRow("loadDBusDevices", "INFO", "Load DBus Device by 【 GDBusConnection 】。");
    const LogRow byProxy =
        adapterRow("loadDBusDevicesByProxy", "INFO", "Load DBus Device by 【 GDBusProxy 】。");
    {
        VantleAdapter unopened;
        std::vector<__vantle_device> devices;
        EXPECT_FALSE(unopened.loadDBusDevices(devices));
        EXPECT_FALSE(unopened.loadDBusDevicesByProxy(devices));
        EXPECT_THAT(log().rows(),
                    ElementsAre(byConnection,
                                adapterRow("loadDBusDevices", "ERROR", "DBUS: org.bluez 初始化失败!"),
                                LogRow{"", "", "", ""}, byProxy,
                                adapterRow("loadDBusDevicesByProxy", "ERROR", "DBUS: org.bluez 初始化失败!"),
                                LogRow{"", "", "", ""}));
    }
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    log().clear();
    std::vector<__vantle_device> devices;
    EXPECT_TRUE(adapter().loadDBusDevices(devices));
    EXPECT_TRUE(adapter().loadDBusDevicesByProxy(devices));
    sim().failNext("GetManagedObjects", "org.freedesktop.DBus.Error.Failed", "object tree busy");
    EXPECT_FALSE(adapter().loadDBusDevices(devices));
    sim().failNext("GetManagedObjects", "org.freedesktop.DBus.Error.Failed", "object tree busy");
    EXPECT_FALSE(adapter().loadDBusDevicesByProxy(devices));
    EXPECT_FALSE(adapter().parseDevices(nullptr, devices));
    std::string value;
    EXPECT_TRUE(adapter().getDeviceProperty("Name", pathOf(SENSOR).c_str(), value));
    EXPECT_FALSE(adapter().getDevicePropertyByProxy("Name", pathOf(NAMELESS).c_str(), value));
    EXPECT_FALSE(adapter().getProperty(nullptr, pathOf(SENSOR).c_str(), bluez::kDeviceInterface, value));
    EXPECT_THAT(log().rows(),
                ElementsAre(byConnection, byProxy, byConnection,
                            adapterRow("loadDBusDevices", "ERROR", "GDBusConnection 打开失败(code=0)！"),
                            adapterRow("loadDBusDevices", "ERROR",
                                       "GDBus.Error:org.freedesktop.DBus.Error.Failed: object tree busy"),
                            byProxy, adapterRow("parseDevices", "ERROR", "参数错误！")));
}

TEST_F(KnownDevicesTest, ParseDevicesRefusesNoReply)
{
    std::vector<__vantle_device> devices;
    // The null reply is refused without a bus connection, which is why start() is not called.
    EXPECT_FALSE(adapter().parseDevices(nullptr, devices));
    EXPECT_THAT(log().messages(), ElementsAre("ERROR: 参数错误！"));
}

/* Through the entry point: a listed device is not reported by a later
 * discovery, although the discovery keeps seeing it. */
void stopOnNewcomer(__vantle_device *device, void *found)
{
    // Every report is recorded, the newcomer's included, before the discovery is stopped. A listed
    // device reported by mistake would therefore show up in the final check.
    static_cast<std::vector<std::string> *>(found)->push_back(device->address);
    if (device->address == NEWCOMER)
        vantle_stop_discovery();
}

TEST_F(KnownDevicesTest, ListedDeviceIsNotReportedByALaterDiscovery)
{
    // The entry points below take no adapter argument, so the fixture's adapter stays unused and
    // only the simulator is started.
    startSim("known.ini");
    std::vector<__vantle_device> devices;
    // Loading before vantle_init_adapter() has to fail; the same call succeeds after it.
    EXPECT_FALSE(vantle_load_local_devices(devices));
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    ASSERT_TRUE(vantle_load_local_devices(devices));
    EXPECT_EQ(devices.size(), 2u);

    std::vector<std::string> found;
    EXPECT_TRUE(vantle_start_discovery(stopOnNewcomer, &found));
    vantle_close_adapter();
    // Sensor and Lamp were registered by the listing, so the discovery passes over them in
    // silence.
    EXPECT_THAT(found, ElementsAre(NEWCOMER));
}

/* ---- single properties --------------------------------------------------- */

struct PropertyCase {
    const char *name;
    const char *property;
    std::string path;
    // Expected return value: true only when the property exists and holds text or an object path.
    bool found;
    const char *value; /* expected output; "unchanged" when not found */
    bool error;        /* the call itself failed */
};

// Not found has two forms. For the boolean the call succeeds but the value is no text, so no error
// is set; for a missing property or object the call itself fails and leaves an error.
const PropertyCase PROPERTY_CASES[] = {
    {"Text", "Name", pathOf(SENSOR), true, "Sensor", false},
    {"ObjectPath", "Adapter", pathOf(SENSOR), true, bluez::kAdapterPath, false},
    {"Boolean", "Connected", pathOf(SENSOR), false, "unchanged", false},
    {"Absent", "Name", pathOf(NAMELESS), false, "unchanged", true},
    {"UnknownObject", "Name", "/org/bluez/hci0/dev_00_00_00_00_00_00", false, "unchanged", true},
};

void PrintTo(const PropertyCase &c, std::ostream *os)
{
    *os << c.name;
}

struct PropertyRoute {
    const char *name;
    // Takes the property name first, then the object path; the last argument is written only on
    // success.
    bool (VantleAdapter::*read)(const char *, const char *, std::string &);
};

void PrintTo(const PropertyRoute &route, std::ostream *os)
{
    *os << route.name;
}

const PropertyRoute PROPERTY_ROUTES[] = {
    {"Connection", &VantleAdapter::getDeviceProperty},
    {"Proxy", &VantleAdapter::getDevicePropertyByProxy},
};

// Runs each of the five cases over both routes, ten tests in all, so the two readers are held to
// the same results.
class DeviceProperty : public KnownDevicesTest,
                       public ::testing::WithParamInterface<std::tuple<PropertyRoute, PropertyCase>> {};

TEST_P(DeviceProperty, ReadsTextValuesOnly)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    auto [route, c] = GetParam();
    // A marker that no property holds, to show that a failed read leaves the output alone.
    std::string value = "unchanged";
    EXPECT_EQ((adapter().*route.read)(c.property, c.path.c_str(), value), c.found);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(adapter().mError != nullptr, c.error);
    // Unlike the listings, these readers log nothing on failure; the error slot is the only trace.
    EXPECT_TRUE(log().messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceProperty,
                         ::testing::Combine(::testing::ValuesIn(PROPERTY_ROUTES),
                                            ::testing::ValuesIn(PROPERTY_CASES)),
                         [](const auto &info) {
                             // Route and case are joined, for example "ConnectionText". The first
                             // part is made a std::string so that "+" joins text.
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

TEST_F(KnownDevicesTest, AdapterPropertyAndMissingConnection)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    std::string value;
    // Reading through a proxy also leaves the object-manager proxy in the adapter, as checked
    // below.
    EXPECT_TRUE(adapter().getAdapterPropertyByProxy("Address", bluez::kAdapterPath, value));
    EXPECT_EQ(value, ADAPTER_ADDRESS);
    EXPECT_NE(adapter().mObjectManagerProxy, nullptr);

    VantleAdapter unopened;
    value = "unchanged";
    // Without a connection both readers fail quietly: no log line, and the output keeps its
    // marker.
    EXPECT_FALSE(unopened.getDeviceProperty("Name", pathOf(SENSOR).c_str(), value));
    EXPECT_FALSE(unopened.getPropertyByProxy("Name", pathOf(SENSOR).c_str(), bluez::kDeviceInterface, value));
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(log().messages().empty());
}

/* A refused path or name comes after the reader has let go of the error
 * (and, through a proxy, of the proxy) of the call before: what is in the
 * slots then belongs to this call, as after a call that GLib refused. */
struct RefusalCase {
    const char *name;
    const char *property;
    const char *path;
    const char *interface;
};

const RefusalCase REFUSAL_CASES[] = {
    {"NullName", nullptr, "/org/bluez/hci0", bluez::kAdapterInterface},
    {"NullPath", "Address", nullptr, bluez::kAdapterInterface},
    {"MalformedPath", "Address", "/org/bluez/hci0/", bluez::kAdapterInterface},
    {"NullInterface", "Address", "/org/bluez/hci0", nullptr},
};

TEST_F(KnownDevicesTest, RefusedInputFreesTheOldErrorAndProxyFirst)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    const std::string unknown = "/org/bluez/hci0/dev_00_00_00_00_00_00";
    for (const RefusalCase &c : REFUSAL_CASES) {
        SCOPED_TRACE(c.name);
        std::string value = "unchanged";
        ASSERT_FALSE(adapter().getPropertyByProxy("Name", unknown.c_str(), bluez::kDeviceInterface, value));
        ASSERT_NE(adapter().mError, nullptr);
        ASSERT_NE(adapter().mObjectManagerProxy, nullptr);
        EXPECT_FALSE(adapter().getPropertyByProxy(c.property, c.path, c.interface, value));
        EXPECT_EQ(adapter().mError, nullptr);
        EXPECT_EQ(adapter().mObjectManagerProxy, nullptr);

        ASSERT_FALSE(adapter().getProperty("Name", unknown.c_str(), bluez::kDeviceInterface, value));
        ASSERT_NE(adapter().mError, nullptr);
        EXPECT_FALSE(adapter().getProperty(c.property, c.path, c.interface, value));
        EXPECT_EQ(adapter().mError, nullptr);
        EXPECT_EQ(value, "unchanged");

        if (c.property != nullptr) { /* the dump takes no property name */
            adapter().loadProperties(unknown.c_str(), bluez::kDeviceInterface);
            ASSERT_NE(adapter().mError, nullptr);
            adapter().loadProperties(c.path, c.interface);
            EXPECT_EQ(adapter().mError, nullptr);
        }
    }
    EXPECT_TRUE(log().messages().empty());
}

/* ---- the property dump --------------------------------------------------- */

std::string printed;

// A GLib print handler gets no user data, so the text has to be gathered in a global.
void capturePrint(const gchar *text)
{
    printed += text;
}

// Catches g_print() output for the length of a scope and restores the previous handler even when
// an ASSERT leaves the test early. There is one buffer for all instances, and each new one empties
// it.
class PrintCapture {
public:
    PrintCapture() : previous_(g_set_print_handler(capturePrint)) { printed.clear(); }
    ~PrintCapture() { g_set_print_handler(previous_); }

private:
    GPrintFunc previous_;
};

// Printed even when the reply holds no properties, as the "Empty" case expects.
const char HEADER[] = "\n\nUsing \"GetAll\":\n";

struct DumpCase {
    const char *name;
    // The comma before the closing parenthesis makes a tuple of one element, the shape of a GetAll
    // reply.
    const char *reply;   /* GVariant text of a "GetAll" reply */
    const char *printed; /* after the header */
};

// The type of a value decides its form: booleans print as 1 or 0, and 4294967295 has to come out
// unsigned, not as -1. Arrays of text print one element per line; other arrays print only the
// name, and the remaining types here print "Other". The empty dictionary needs "@a{sv}" because
// nothing in it shows its type.
const DumpCase DUMP_CASES[] = {
    {"Empty", "(@a{sv} {},)", ""},
    {"Booleans", "({'Powered': <true>, 'Pairable': <false>},)", "\tPowered : 1\n\tPairable : 0\n"},
    {"Text", "({'Name': <'vantle-sim'>},)", "\tName : vantle-sim\n"},
    {"Unsigned", "({'Class': <uint32 7995660>, 'Max': <uint32 4294967295>},)",
     "\tClass : 7995660\n\tMax : 4294967295\n"},
    {"TextArray", "({'UUIDs': <['0000180f-0000-1000-8000-00805f9b34fb', 'x']>},)",
     "\tUUIDs : \n\t\t0000180f-0000-1000-8000-00805f9b34fb\n\t\tx\n"},
    {"OtherArrays", "({'Data': <@a{qv} {76: <[byte 1]>}>, 'Paths': <[objectpath '/a']>},)",
     "\tData : \n\tPaths : \n"},
    {"OtherTypes", "({'Adapter': <objectpath '/org/bluez/hci0'>, 'RSSI': <int16 -60>, 'B': <byte 7>},)",
     "\tAdapter : Other\n\tRSSI : Other\n\tB : Other\n"},
};

void PrintTo(const DumpCase &c, std::ostream *os)
{
    *os << c.name;
}

class PropertyDump : public KnownDevicesTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(PropertyDump, PrintsEachEntryByItsType)
{
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    g_autoptr(GError) error = nullptr;
    // No type is given, so the text alone determines it.
    g_autoptr(GVariant) reply = g_variant_parse(nullptr, GetParam().reply, nullptr, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;

    PrintCapture capture;
    EXPECT_TRUE(adapter().parseAllProperties(reply));
    // Compares the whole output, so a stray line or a changed order of entries fails too.
    EXPECT_EQ(printed, std::string(HEADER) + GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Cases, PropertyDump, ::testing::ValuesIn(DUMP_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KnownDevicesTest, DumpNeedsConnectionAndReply)
{
    g_autoptr(GVariant) reply =
        g_variant_parse(G_VARIANT_TYPE("(a{sv})"), "({'Name': <'x'>},)", nullptr, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    PrintCapture capture;
    VantleAdapter unopened;
    // Runs before start(), with a valid reply, so the missing connection is the only reason to
    // fail. The second call turns this round: an open adapter and no reply.
    EXPECT_FALSE(unopened.parseAllProperties(reply));
    ASSERT_NO_FATAL_FAILURE(start("empty.ini"));
    EXPECT_FALSE(adapter().parseAllProperties(nullptr));
    // Neither refusal may print even the header.
    EXPECT_EQ(printed, "");
}

TEST_F(KnownDevicesTest, LoadsTheDefaultAdapterProperties)
{
    ASSERT_NO_FATAL_FAILURE(start("known.ini"));
    PrintCapture capture;
    adapter().loadDefaultAdapterPropertys();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // output begins with the header.
    EXPECT_EQ(printed.rfind(HEADER, 0), 0u) << printed;
    // Single lines are searched for, since the reply holds further properties and their order is
    // not fixed here.
    EXPECT_NE(printed.find(std::string("\tAddress : ") + ADAPTER_ADDRESS + "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\tPowered : 1\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\tDiscovering : 0\n"), std::string::npos) << printed;
    EXPECT_EQ(adapter().mError, nullptr);

    // The same capture is still active, so its text has to be emptied by hand before the next
    // dump.
    printed.clear();
    // No object has this path: the request fails, nothing is printed, and the error stays in the
    // slot that was null just before.
    adapter().loadProperties("/org/bluez/hci0/dev_00_00_00_00_00_00", bluez::kDeviceInterface);
    EXPECT_EQ(printed, "");
    EXPECT_NE(adapter().mError, nullptr);
}

} // namespace
