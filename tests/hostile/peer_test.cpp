// SPDX-License-Identifier: MIT
/* A BlueZ peer made by hand for the cases the simulator cannot make: a
 * backlog of notices that reaches the library ahead of StartDiscovery's
 * answer, replies of the wrong shape to GetManagedObjects, and devices of
 * another adapter. */
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/raw_bluez.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/VantleAdapter.h"
#include "vantle/bluez_names.h"

namespace {

using namespace vantle_test;
using namespace hostile_test;
using ::testing::ElementsAre;

const char *const ADAPTER = "'/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}";

/* The Device1 properties of a named device. */
std::string named(const std::string &address, const std::string &name, const std::string &extra = "")
{
    return "{'Address': <'" + address + "'>, 'Name': <'" + name + "'>" + extra + "}";
}

std::string object(const std::string &path, const std::string &properties)
{
    return "'" + path + "': {'org.bluez.Device1': " + properties + "}";
}

RawSignal added(const std::string &path, const std::string &properties)
{
    return {"/", bluez::kObjectManagerInterface, "InterfacesAdded",
            "(objectpath '" + path + "', {'org.bluez.Device1': " + properties + "})"};
}

class HostilePeer : public SimTest {};

/* ---- a backlog after the discovery has ended ---------------------------- */

/* Fifty named devices are announced ahead of StartDiscovery's answer, so
 * the discovery's first main-context iteration dispatches them together.
 * The first report stops the discovery; the rest of that backlog is passed
 * over at once: no device is read from BlueZ or registered after the stop. */
TEST_F(HostilePeer, BacklogAfterAStopIsPassedOverWithoutReads)
{
    const unsigned count = 50;
    std::vector<std::string> objects{ADAPTER};
    std::vector<RawSignal> signals;
    for (unsigned i = 0; i < count; i++) {
        char address[18];
        snprintf(address, sizeof address, "74:00:00:00:00:%02X", i);
        const std::string path = "/org/bluez/hci0/dev_backlog" + std::to_string(i);
        const std::string properties = named(address, "Backlog " + std::to_string(i));
        objects.push_back(object(path, properties));
        signals.push_back(added(path, properties));
    }
    RawBlueZ peer(tree(objects), tree({ADAPTER}));
    ASSERT_TRUE(peer.ok());
    peer.afterStartDiscovery(signals);
    peer.signalsBeforeReply();

    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    const unsigned readsBefore = peer.calls("GetAll");
    HostEvents reports;
    reports.onFound = [&](const __vantle_device &) { adapter.stopDiscovery(); };
    ASSERT_TRUE(adapter.startDiscovery(HostEvents::found, &reports, 0));

    EXPECT_THAT(addressesOf(reports.foundEvents()), ElementsAre("74:00:00:00:00:00"));
    EXPECT_EQ(peer.calls("GetAll") - readsBefore, 1u);
    EXPECT_EQ(adapter.mGattDevices.size(), 1u);
    EXPECT_EQ(peer.calls("StopDiscovery"), 1u);
}

/* ---- devices of another adapter ----------------------------------------- */

const char *const SECOND_ADAPTER = "'/org/bluez/hci1': {'org.bluez.Adapter1': {'Powered': <true>}}";
const char *const HCI0 = ", 'Adapter': <objectpath '/org/bluez/hci0'>";
const char *const HCI1 = ", 'Adapter': <objectpath '/org/bluez/hci1'>";
const char *const HCI01 = ", 'Adapter': <objectpath '/org/bluez/hci01'>";

/* One device each: under hci0; the same address under hci1; one under hci1
 * only; one without "Adapter" (taken as before); one under hci0 whose path
 * spells another address (listed under its "Address"); one under hci01. */
struct AdapterCase {
    const char *path;
    const char *address;
    const char *name;
    const char *extra;
    bool ours;
};

const AdapterCase kAdapterCases[] = {
    {"/org/bluez/hci0/dev_75_00_00_00_00_01", "75:00:00:00:00:01", "Shared0", HCI0, true},
    {"/org/bluez/hci1/dev_75_00_00_00_00_01", "75:00:00:00:00:01", "Shared1", HCI1, false},
    {"/org/bluez/hci1/dev_75_00_00_00_00_02", "75:00:00:00:00:02", "Other", HCI1, false},
    {"/org/bluez/hci0/dev_75_00_00_00_00_03", "75:00:00:00:00:03", "NoAdapter", "", true},
    {"/org/bluez/hci0/dev_75_00_00_00_00_04", "75:00:00:00:00:44", "Mismatch", HCI0, true},
    /* The adapter's path is compared whole, not as a prefix. */
    {"/org/bluez/hci01/dev_75_00_00_00_00_05", "75:00:00:00:00:05", "Prefixed", HCI01, false},
};

std::vector<std::string> adapterTree(bool withDevices)
{
    std::vector<std::string> objects{ADAPTER, SECOND_ADAPTER};
    if (withDevices)
        for (const AdapterCase &c : kAdapterCases)
            objects.push_back(object(c.path, named(c.address, c.name, c.extra)));
    return objects;
}

std::vector<std::string> ourNames()
{
    std::vector<std::string> names;
    for (const AdapterCase &c : kAdapterCases)
        if (c.ours)
            names.push_back(c.name);
    return names;
}

void expectOurRegistry(VantleAdapter &adapter)
{
    EXPECT_EQ(adapter.mGattDevices.size(), ourNames().size());
    for (const AdapterCase &c : kAdapterCases) {
        std::string address = c.address;
        GattDevice *entry = adapter.getGattDevice(address);
        if (!c.ours)
            continue;
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->mName, c.name);
        EXPECT_EQ(entry->mObjectPath, c.path);
    }
    std::string other = "75:00:00:00:00:02";
    EXPECT_EQ(adapter.getGattDevice(other), nullptr);
}

TEST_F(HostilePeer, ListingTakesOnlyDevicesOfTheLibrarysAdapter)
{
    RawBlueZ peer(tree(adapterTree(true)));
    ASSERT_TRUE(peer.ok());
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    std::vector<__vantle_device> listed;
    ASSERT_TRUE(adapter.loadDBusDevices(listed));
    std::vector<std::string> names;
    for (const auto &d : listed)
        names.push_back(d.name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(ourNames()));
    expectOurRegistry(adapter);
}

TEST_F(HostilePeer, DiscoveryReportsOnlyDevicesOfTheLibrarysAdapter)
{
    const std::string sentinelPath = "/org/bluez/hci0/dev_sentinel";
    const std::string sentinelProperties = named("75:00:00:00:00:FF", "Sentinel", HCI0);
    std::vector<std::string> objects = adapterTree(true);
    objects.push_back(object(sentinelPath, sentinelProperties));
    RawBlueZ peer(tree(objects), tree(adapterTree(false)));
    ASSERT_TRUE(peer.ok());
    std::vector<RawSignal> signals;
    for (const AdapterCase &c : kAdapterCases)
        signals.push_back(added(c.path, named(c.address, c.name, c.extra)));
    for (const AdapterCase &c : kAdapterCases)
        signals.push_back({c.path, bluez::kPropertiesInterface, "PropertiesChanged",
                           "('org.bluez.Device1', {'Connected': <true>}, @as [])"});
    signals.push_back(added(sentinelPath, sentinelProperties));
    peer.afterStartDiscovery(signals);

    HostEvents seen;
    VantleAdapter adapter;
    seen.onFound = [&](const __vantle_device &device) {
        if (device.name == "Sentinel")
            adapter.stopDiscovery();
    };
    ASSERT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &seen));
    ASSERT_TRUE(adapter.startDiscovery(HostEvents::found, &seen, 10));
    std::vector<std::string> expected = ourNames();
    expected.push_back("Sentinel");
    EXPECT_THAT(namesOf(seen.foundEvents()), ElementsAre(expected[0], expected[1], expected[2], "Sentinel"));
    EXPECT_THAT(namesOf(seen.changedEvents()), ::testing::ElementsAreArray(ourNames()));
    std::string sentinel = "75:00:00:00:00:FF";
    ASSERT_NE(adapter.getGattDevice(sentinel), nullptr);
    adapter.removeGattDevice(sentinel);
    expectOurRegistry(adapter);
}

/* ---- GetManagedObjects answered with the wrong type ---------------------- */

struct ShapeCase {
    const char *name;
    const char *body; /* GVariant text of the answer's body; "" for none */
    const char *signature;
};

const ShapeCase kShapes[] = {
    {"Text", "('x',)", "s"},
    {"NoBody", "", ""},
    {"FlatDictionary", "({objectpath '/org/bluez/hci0': <1>},)", "a{ov}"},
    {"TwoValues", "(@a{oa{sa{sv}}} {}, 'extra')", "a{oa{sa{sv}}}s"},
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class MalformedTree : public SimTest, public ::testing::WithParamInterface<ShapeCase> {
protected:
    static std::string managerFailure(const ShapeCase &c)
    {
        return std::string("ERROR: Failed to get Bluez Device Manager: GDBus.Error:"
                           "org.freedesktop.DBus.Error.InvalidSignature: GetManagedObjects "
                           "answered with type '(") +
               c.signature + ")', not '(a{oa{sa{sv}}})'";
    }
};

/* The first discovery makes the object-manager client, whose GetManagedObjects
 * gets the wrong type: the start fails with its lines, and a later one
 * against a sound BlueZ works. */
TEST_P(MalformedTree, AtTheFirstDiscoveryTheStartFails)
{
    const ShapeCase &c = GetParam();
    {
        RawBlueZ peer(tree({ADAPTER}));
        ASSERT_TRUE(peer.ok());
        peer.managedObjectsReply(c.body);
        VantleAdapter adapter;
        ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
        log().clear();
        EXPECT_FALSE(adapter.startDiscovery(nullptr, nullptr, 0));
        EXPECT_THAT(log().messages(), ElementsAre("INFO: ------- _startInquery --------", managerFailure(c),
                                                  "ERROR: getDeviceManager failed!", "ERROR: 启动失败！"));
        EXPECT_EQ(adapter.mObjectManager, nullptr);
        EXPECT_EQ(peer.calls("StartDiscovery"), 0u);

        /* The listing fails the same way, with its own lines. */
        std::vector<__vantle_device> devices;
        log().clear();
        EXPECT_FALSE(adapter.loadDBusDevices(devices));
        EXPECT_TRUE(devices.empty());
        EXPECT_EQ(log().messages().size(), 3u);
    }
}

/* BlueZ's name gets a new owner during a discovery, and the client reads the
 * tree again from it: a wrong type there is an error (GLib warns), and the
 * discovery goes on until it is stopped. */
TEST_P(MalformedTree, AfterAnOwnerChangeTheDiscoveryGoesOn)
{
    const ShapeCase &c = GetParam();
    auto first = std::make_unique<RawBlueZ>(tree({ADAPTER}));
    ASSERT_TRUE(first->ok());
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    /* Made here, so that this thread may watch it; the discovery reuses it. */
    ASSERT_NE(adapter.getObjectManager(), nullptr);

    std::atomic<bool> ended{false}, result{false};
    std::thread discovery([&] {
        result = adapter.startDiscovery(nullptr, nullptr, 0);
        ended = true;
    });
    ASSERT_TRUE(log().waitForMessage("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
    /* Told on the discovering thread once the client has read the new
     * owner's tree. */
    vantle_test::Latch reread;
    vantle_glib::SignalHandler handler(
        adapter.mObjectManager,
        g_signal_connect_swapped(adapter.mObjectManager, "notify::name-owner",
                                 G_CALLBACK(+[](vantle_test::Latch *latch, GParamSpec *, GObject *manager) {
                                     g_autofree gchar *owner = g_dbus_object_manager_client_get_name_owner(
                                         G_DBUS_OBJECT_MANAGER_CLIENT(manager));
                                     if (owner)
                                         latch->set();
                                 }),
                                 &reread));
    first.reset();
    RawBlueZ second(tree({ADAPTER}));
    ASSERT_TRUE(second.ok());
    second.managedObjectsReply(c.body);
    EXPECT_TRUE(reread.wait());
    EXPECT_EQ(second.calls("GetManagedObjects"), 1u);
    EXPECT_FALSE(ended.load());
    adapter.stopDiscovery();
    discovery.join();
    handler.reset();
    EXPECT_TRUE(result.load());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MalformedTree, ::testing::ValuesIn(kShapes),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
