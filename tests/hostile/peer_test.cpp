/* A BlueZ peer made by hand for the cases the simulator cannot make: a
 * backlog of notices that reaches the library ahead of StartDiscovery's
 * answer, replies of the wrong shape to GetManagedObjects, and devices of
 * another adapter. */
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/raw_bluez.h"
#include "tests/support/harness.h"
#include "vantle/VantleAdapter.h"

namespace {

using namespace vantle_test;
using namespace hostile_test;
using ::testing::ElementsAre;

const char *const ADAPTER = "'/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}";
const char *const OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";

std::string tree(const std::vector<std::string> &objects)
{
    std::string text = "{";
    for (size_t i = 0; i < objects.size(); i++)
        text += (i ? ", " : "") + objects[i];
    return text + "}";
}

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
    return {"/", OBJECT_MANAGER, "InterfacesAdded",
            "(objectpath '" + path + "', {'org.bluez.Device1': " + properties + "})"};
}

/* Records the reports; the first one may stop the discovery.  Runs on the
 * discovering thread only. */
struct Reports {
    VantleAdapter *adapter = nullptr;
    bool stopAtFirst = false;
    std::vector<std::string> addresses;

    static void found(__vantle_device *device, void *self)
    {
        auto *reports = static_cast<Reports *>(self);
        reports->addresses.push_back(device->address);
        if (reports->stopAtFirst)
            reports->adapter->stopDiscovery();
    }
};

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
    Reports reports;
    reports.adapter = &adapter;
    reports.stopAtFirst = true;
    ASSERT_TRUE(adapter.startDiscovery(Reports::found, &reports, 0));

    EXPECT_THAT(reports.addresses, ElementsAre("74:00:00:00:00:00"));
    EXPECT_EQ(peer.calls("GetAll") - readsBefore, 1u);
    EXPECT_EQ(adapter.mGattDevices.size(), 1u);
    EXPECT_EQ(peer.calls("StopDiscovery"), 1u);
}

} // namespace
