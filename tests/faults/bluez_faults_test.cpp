// SPDX-License-Identifier: MIT
/* BlueZ misbehaving or going away under the library: killed during a
 * discovery, during the connect wait and while connected; restarted between
 * two discoveries; answering StartDiscovery slowly; losing a device while it
 * is being connected.  Each time the host must keep working: nothing crashes
 * or hangs past the library's own bounds, the right error lines appear, and
 * once BlueZ is back the entry points work again. */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/faults/fault_support.h"
#include "tests/support/harness.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using namespace fault_test;
using ::testing::Contains;
using ::testing::Not;

const char *const STEADY = "70:00:00:00:00:01";
const char *const UNRESOLVED = "70:00:00:00:00:02";
const char *const LAGGING = "70:00:00:00:00:03";
const char *const NEWCOMER = "70:00:00:00:00:04";
const char *const LATECOMER = "70:00:00:00:00:05";

const char *const STOP_TIMEOUT = "INFO: ---- ---- stop timeout";
const char *const BLUEZ_GONE = "ERROR: ---- ---- BlueZ has left the bus: the connection is over";
const char *const CONNECT_FAILED = "ERROR: Device connect failed";
const char *const LINK_FAILED = "ERROR: BLE 设备链接失败！";
const char *const STOPPED = "INFO: ---- ---- 【蓝牙搜索 MainLoop 已停止】";
const char *const CONNECTED_TRUE = "INFO: ---- ---- device_property_change: Connected: true";

/* An adapter with the scenario's known devices registered and the
 * object-manager client made by a first discovery, which found the
 * newcomer. */
class BlueZFaults : public SimTest {
protected:
    void SetUp() override
    {
        startSim("fault.ini");
        ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
        std::vector<__vantle_device> known;
        ASSERT_TRUE(vantle_load_local_devices(known));
        ASSERT_EQ(known.size(), 3u);
        ASSERT_NO_FATAL_FAILURE(discover(NEWCOMER));
    }
    void TearDown() override
    {
        vantle_close_adapter();
        SimTest::TearDown();
    }

    /* One discovery on this thread, ended from the callback once `address`
     * has been reported; bounded by the library's own 30 seconds. */
    void discover(const char *address)
    {
        HostEvents found;
        found.onFound = stopDiscoveryAt(address);
        const auto start = Clock::now();
        ASSERT_TRUE(vantle_start_discovery(HostEvents::found, &found))
            << ::testing::PrintToString(log().messages());
        ASSERT_TRUE(found.hasFound(address)) << "not reported within " << secondsSince(start) << " s";
    }

    /* A fresh simulator on the same bus, as BlueZ restarting. */
    void restart()
    {
        sim().kill();
        startSim("fault.ini");
    }
};

/* Killed while a discovery runs: the discovery still ends on request, and
 * after BlueZ is back a new discovery reports a new device. */
TEST_F(BlueZFaults, KilledDuringDiscovery)
{
    HostEvents found;
    Discovery discovery(found);
    ASSERT_TRUE(sim().waitForCalls("StartDiscovery", 2));
    sim().kill();

    const auto start = Clock::now();
    EXPECT_TRUE(vantle_stop_discovery());
    ASSERT_TRUE(discovery.join(5000ms));
    EXPECT_TRUE(discovery.result());
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_THAT(log().messages(), Contains(STOPPED));

    startSim("fault.ini");
    sim().addDevice(LATECOMER, "Latecomer");
    ASSERT_NO_FATAL_FAILURE(discover(LATECOMER));
}

/* Restarted between two discoveries, with nothing iterating GLib's default
 * context in between (a host without a loop of its own): the next
 * discovery reaches the new BlueZ and reports its new device, and a device
 * registered before the restart connects through the new one. */
TEST_F(BlueZFaults, RestartedBetweenDiscoveries)
{
    restart();
    sim().addDevice(LATECOMER, "Latecomer");
    ASSERT_NO_FATAL_FAILURE(discover(LATECOMER));
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);

    ASSERT_TRUE(vantle_connect(STEADY));
    EXPECT_THAT(log().messages(), Contains(STOP_TIMEOUT));
    vantle_disconnect();
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);

    /* And once more, the same way. */
    restart();
    sim().addDevice("70:00:00:00:00:06", "Third");
    ASSERT_NO_FATAL_FAILURE(discover("70:00:00:00:00:06"));
}

/* Killed during the connect wait of a device that never resolves its
 * services: the vanished owner ends the wait at once instead of after four
 * seconds; nothing is left to disconnect; after BlueZ is back a connect
 * works. */
TEST_F(BlueZFaults, KilledDuringTheConnectWait)
{
    std::thread killer([this] {
        if (log().waitForMessage(CONNECTED_TRUE, 3000ms))
            sim().kill();
    });
    const auto start = Clock::now();
    vantle_connect(UNRESOLVED);
    const double took = secondsSince(start);
    killer.join();
    ASSERT_FALSE(sim().running()) << "the connection never reported Connected";
    EXPECT_LT(took, 3.0);
    EXPECT_THAT(log().messages(), Contains(BLUEZ_GONE));

    const auto disconnecting = Clock::now();
    vantle_disconnect();
    EXPECT_LT(secondsSince(disconnecting), 1.0);

    startSim("fault.ini");
    log().clear();
    ASSERT_TRUE(vantle_connect(STEADY));
    EXPECT_THAT(log().messages(), Contains(STOP_TIMEOUT));
    EXPECT_EQ(sim().callCount("Connect"), 1u);
}

/* Killed while connected: no "Connected" false can come, so the vanished
 * owner tears the connection down on the event thread; the host's
 * disconnect then has nothing to do, and after BlueZ is back the same
 * device connects again. */
TEST_F(BlueZFaults, KilledWhileConnected)
{
    ASSERT_TRUE(vantle_connect(STEADY));
    sim().kill();
    EXPECT_TRUE(log().waitForMessage(BLUEZ_GONE, 5000ms));

    const auto start = Clock::now();
    vantle_disconnect();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_THAT(log().messages(),
                Not(Contains(::testing::StartsWith("ERROR: Failed to disconnect DBus Bluez Device"))));

    startSim("fault.ini");
    log().clear();
    ASSERT_TRUE(vantle_connect(STEADY));
    EXPECT_THAT(log().messages(), Contains(STOP_TIMEOUT));
    vantle_disconnect();
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

/* StartDiscovery answered after 1.5 s: the discovery starts late but runs
 * normally; a stop that comes while the answer is on its way ends it as
 * soon as it has started, with one StopDiscovery and no report. */
TEST_F(BlueZFaults, StartDiscoveryAnsweredSlowly)
{
    sim().addDevice(LATECOMER, "Latecomer");
    sim().delayNext("StartDiscovery", 1500);
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(discover(LATECOMER));
    EXPECT_GE(secondsSince(start), 1.4);

    sim().clearCalls();
    sim().addDevice("70:00:00:00:00:06", "Third");
    sim().delayNext("StartDiscovery", 1500);
    HostEvents found;
    Discovery discovery(found);
    ASSERT_TRUE(sim().waitForCalls("StartDiscovery", 1));
    EXPECT_TRUE(vantle_stop_discovery());
    ASSERT_TRUE(discovery.join(5000ms));
    EXPECT_TRUE(discovery.result());
    EXPECT_EQ(found.foundCount(), 0u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
}

/* The device is removed while its Connect is pending: BlueZ aborts the
 * request; the library logs the failure, waits out its bounded wait and
 * fails; another device then connects. */
TEST_F(BlueZFaults, DeviceRemovedWhileBeingConnected)
{
    std::thread remover([this] {
        if (sim().waitForCalls("Connect", 1, 3000ms))
            sim().removeDevice(LAGGING);
    });
    const auto start = Clock::now();
    const bool connected = vantle_connect(LAGGING);
    const double took = secondsSince(start);
    remover.join();
    EXPECT_FALSE(connected);
    EXPECT_LT(took, 6.0);
    auto messages = log().messages();
    EXPECT_THAT(messages, Contains(CONNECT_FAILED));
    EXPECT_THAT(messages, Contains("ERROR: Error message: GDBus.Error:org.bluez.Error.Failed: "
                                   "Operation aborted"));
    EXPECT_THAT(messages, Contains(LINK_FAILED));

    ASSERT_TRUE(vantle_connect(STEADY));
    /* Removed while connected: BlueZ reports "Connected" false first, and
     * the host's disconnect afterwards returns at once. */
    sim().removeDevice(STEADY);
    EXPECT_TRUE(log().waitForMessage("INFO: ---- ---- disconnect", 5000ms));
    const auto disconnecting = Clock::now();
    vantle_disconnect();
    EXPECT_LT(secondsSince(disconnecting), 1.0);
}

} // namespace
