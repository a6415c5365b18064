// SPDX-License-Identifier: MIT
/* The device registry and the device proxy's path rules. */
#include <cstdlib>

#include "adapter_support.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vantle_test::Simulator;

// Checks the address-keyed device map of an adapter and the rules by which a GattDevice takes,
// keeps or drops its D-Bus proxy. The map tests fill devices by hand and never initialise the
// adapter, so they start no simulator. The path test walks one device through a chain of calls,
// where each step relies on the path and proxy the previous one left, so its order matters. The
// last test gives the same call a bus that cannot be reached.
class AdapterRegistry : public vantle_test::SimTest {};

/* Filled in place: a GattDevice owns its proxy and cannot be copied. */
void set_identity(GattDevice &device, const std::string &address, const std::string &name)
{
    // The proxy is not touched, so a device filled here has an identity but no remote object
    // behind it.
    device.mAddress = address;
    device.mName = name;
    device.mAlias = name + " alias";
    device.mObjectPath = Simulator::devicePath(address);
}

TEST_F(AdapterRegistry, AddCopiesReplacesByAddressAndIgnoresNull)
{
    VantleAdapter adapter;
    adapter.addGattDevice(nullptr);
    EXPECT_TRUE(adapter.mGattDevices.empty());

    GattDevice first;
    set_identity(first, "AA:BB:CC:00:00:01", "First");
    adapter.addGattDevice(&first);
    std::string address = first.mAddress;
    GattDevice *stored = adapter.getGattDevice(address);
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(stored, &first); /* a copy: the caller keeps its object */
    // Storing a device opens no proxy for the copy.
    EXPECT_EQ(stored->mDeviceProxy, nullptr);
    EXPECT_EQ(stored->mAddress, first.mAddress);
    EXPECT_EQ(stored->mName, "First");
    EXPECT_EQ(stored->mAlias, "First alias");
    EXPECT_EQ(stored->mObjectPath, first.mObjectPath);

    GattDevice renamed;
    set_identity(renamed, "AA:BB:CC:00:00:01", "Renamed");
    adapter.addGattDevice(&renamed);
    // Same address, so the entry is replaced: the size stays 1 while the name goes from "First" to
    // "Renamed". The pointer in stored is not used after this second add, because the object it
    // refers to may be gone.
    ASSERT_EQ(adapter.mGattDevices.size(), 1u);
    EXPECT_EQ(adapter.getGattDevice(address)->mName, "Renamed");
    EXPECT_EQ(adapter.mGattDevices.begin()->first, address);
    EXPECT_THAT(log().messages(), IsEmpty());
}

TEST_F(AdapterRegistry, LookupIsExactAndCaseSensitive)
{
    VantleAdapter adapter;
    GattDevice upper;
    set_identity(upper, "AA:BB:CC:DD:EE:0F", "Upper");
    adapter.addGattDevice(&upper);

    // The misses are near ones: other case throughout, other case in the last letter only, one
    // character short, one trailing blank, and empty. Folding case, trimming or matching a prefix
    // would turn one of them into a hit.
    struct Case {
        std::string address;
        bool found;
    } cases[] = {
        {"AA:BB:CC:DD:EE:0F", true}, {"aa:bb:cc:dd:ee:0f", false},  {"AA:BB:CC:DD:EE:0f", false},
        {"AA:BB:CC:DD:EE:0", false}, {"AA:BB:CC:DD:EE:0F ", false}, {"", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(adapter.getGattDevice(c.address) != nullptr, c.found) << "'" << c.address << "'";

    /* A lower-case twin is a second entry, sorted after by byte value. */
    GattDevice lower;
    set_identity(lower, "aa:bb:cc:dd:ee:0f", "Lower");
    adapter.addGattDevice(&lower);
    ASSERT_EQ(adapter.mGattDevices.size(), 2u);
    // 'A' is 0x41 and 'a' is 0x61, so the upper-case key comes first.
    EXPECT_EQ(adapter.mGattDevices.begin()->second->mName, "Upper");
    EXPECT_EQ(adapter.mGattDevices.rbegin()->second->mName, "Lower");
}

TEST_F(AdapterRegistry, RemoveAndClear)
{
    VantleAdapter adapter;
    adapter.clearDeviceList(); /* empty: nothing to do */
    EXPECT_TRUE(adapter.mGattDevices.empty());

    std::string absent = "AA:00:00:00:00:09";
    EXPECT_FALSE(adapter.removeGattDevice(absent));

    for (const char *address : {"AA:00:00:00:00:01", "AA:00:00:00:00:02", "AA:00:00:00:00:03"}) {
        // Destroyed at the end of each pass, so the lookups and removals below depend on the map
        // holding its own copies.
        GattDevice device;
        set_identity(device, address, "Device");
        adapter.addGattDevice(&device);
    }
    std::string second = "AA:00:00:00:00:02";
    EXPECT_TRUE(adapter.removeGattDevice(second));
    EXPECT_EQ(adapter.getGattDevice(second), nullptr);
    // A repeated removal reports false and leaves the other two entries alone.
    EXPECT_FALSE(adapter.removeGattDevice(second));
    EXPECT_EQ(adapter.mGattDevices.size(), 2u);

    adapter.clearDeviceList();
    EXPECT_TRUE(adapter.mGattDevices.empty());
    for (const char *address : {"AA:00:00:00:00:01", "AA:00:00:00:00:03"}) {
        std::string text = address;
        EXPECT_EQ(adapter.getGattDevice(text), nullptr);
    }
}

TEST_F(AdapterRegistry, DeviceProxyPathRules)
{
    startSim("known.ini");
    const std::string kappa = Simulator::devicePath("CC:00:00:00:00:01");
    const std::string mute = Simulator::devicePath("CC:00:00:00:00:03");

    GattDevice fresh;
    // Null means "use the stored path", and a fresh device has none to fall back on.
    EXPECT_FALSE(fresh.initDeviceProxy(nullptr));
    EXPECT_TRUE(fresh.mObjectPath.empty());

    GattDevice device;
    ASSERT_TRUE(device.initDeviceProxy(kappa.c_str()));
    EXPECT_NE(device.mDeviceProxy, nullptr);
    EXPECT_EQ(device.mAddress, "CC:00:00:00:00:01");
    EXPECT_EQ(device.mName, "Kappa");
    EXPECT_EQ(device.mAlias, "Kappa alias");
    EXPECT_EQ(device.mObjectPath, kappa);
    EXPECT_TRUE(device.initDeviceProxy(nullptr)); /* holds a proxy */

    /* The same path again: nothing is read, with or without the proxy. */
    const uint32_t reads = sim().callCount("GetAll");
    // Guards the comparison below: with a count of zero, equal counts would not show that reads
    // are being counted.
    ASSERT_GT(reads, 0u);
    EXPECT_TRUE(device.initDeviceProxy(kappa.c_str()));
    device.freeDeviceProxy();
    EXPECT_EQ(device.mDeviceProxy, nullptr);
    EXPECT_TRUE(device.initDeviceProxy(kappa.c_str()));
    // True does not promise a proxy. An unchanged path ends the call before one is made, so after
    // freeDeviceProxy() a caller has to pass null to get a new one.
    EXPECT_EQ(device.mDeviceProxy, nullptr);
    EXPECT_EQ(sim().callCount("GetAll"), reads);

    /* A device without a name: false, the old identity under the new path. */
    EXPECT_FALSE(device.initDeviceProxy(mute.c_str()));
    EXPECT_EQ(device.mDeviceProxy, nullptr);
    // Path and address now disagree, ending in 03 and 01. After a false return the identity fields
    // must not be taken as describing mObjectPath.
    EXPECT_EQ(device.mObjectPath, mute);
    EXPECT_EQ(device.mAddress, "CC:00:00:00:00:01");
    EXPECT_EQ(device.mName, "Kappa");

    /* Null with a stored path and no proxy reads that path again. */
    sim().setProperty(mute, bluez::kDeviceInterface, "Name", g_variant_new_string("Mute"));
    // Works because the failed call left mute as the stored path. With a name now set, the read
    // completes and the address moves from 01 to 03.
    EXPECT_TRUE(device.initDeviceProxy(nullptr));
    EXPECT_NE(device.mDeviceProxy, nullptr);
    EXPECT_EQ(device.mAddress, "CC:00:00:00:00:03");
    EXPECT_EQ(device.mName, "Mute");
    EXPECT_EQ(device.mObjectPath, mute);

    /* A different path releases the held proxy first. */
    gpointer oldProxy = device.mDeviceProxy;
    // GLib nulls oldProxy when the object is disposed of, so the check below shows that the proxy
    // was really released and not merely replaced in the device.
    g_object_add_weak_pointer(G_OBJECT(oldProxy), &oldProxy);
    EXPECT_TRUE(device.initDeviceProxy(kappa.c_str()));
    EXPECT_EQ(oldProxy, nullptr);
    EXPECT_EQ(device.mName, "Kappa");
    EXPECT_THAT(log().messages(), IsEmpty());

    /* A text that is no object path never reaches GLib. */
    GattDevice malformed;
    EXPECT_FALSE(malformed.initDeviceProxy("dev_CC_00"));
    // The rejected text stays behind as the stored path.
    EXPECT_EQ(malformed.mObjectPath, "dev_CC_00");
    EXPECT_THAT(log().messages(), ElementsAre("ERROR: Failed to new device_proxy: dev_CC_00"));
}

/* Without the fixture, whose private bus would be the shared connection. */
TEST(AdapterRegistryNoBus, DeviceProxyWithoutBusLogsPathAndError)
{
    vantle_test::LogCapture capture;
    auto log = [&]() -> vantle_test::LogCapture & { return capture; };
    g_autofree char *dir = g_dir_make_tmp("vantle-nobus-XXXXXX", nullptr);
    std::string address = std::string("unix:path=") + dir + "/missing";
    // Must precede the first use of the system bus here, since GLib hands out an existing shared
    // connection without looking at the address again.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    g_autoptr(GError) expected = nullptr;
    // Fetches GLib's own wording for this failure, so the expected log line need not hard-code it.
    g_autoptr(GDBusConnection) none = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &expected);
    ASSERT_NE(expected, nullptr);

    const std::string path = Simulator::devicePath("CC:00:00:00:00:01");
    GattDevice device;
    EXPECT_FALSE(device.initDeviceProxy(path.c_str()));
    EXPECT_EQ(device.mDeviceProxy, nullptr);
    EXPECT_EQ(device.mObjectPath, path);
    EXPECT_THAT(log().messages(),
                ElementsAre("ERROR: Failed to new device_proxy: " + path,
                            std::string("ERROR: ---- Error message: ") + expected->message));
}

} // namespace
