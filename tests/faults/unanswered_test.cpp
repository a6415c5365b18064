/* Calls that BlueZ never answers, each bounded by GDBus's default call
 * time-out (25 s): a Connect, reported as a failed connect and followed by
 * the connect wait, after which the host connects normally; and the read
 * of a new named device during a discovery, which holds a stop back for
 * that time-out at most. */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/faults/fault_support.h"
#include "tests/support/harness.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using namespace fault_test;
using ::testing::IsSupersetOf;

class Unanswered : public SimTest {};

TEST_F(Unanswered, ConnectNeverAnsweredTimesOutAndTheNextConnectWorks)
{
    startSim("fault.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    std::vector<__vantle_device> known;
    ASSERT_TRUE(vantle_load_local_devices(known));
    HostEvents found;
    found.onFound = stopDiscoveryAt("70:00:00:00:00:04");
    ASSERT_TRUE(vantle_start_discovery(HostEvents::found, &found));

    sim().ignoreNext("Connect");
    log().clear();
    const auto start = Clock::now();
    EXPECT_FALSE(vantle_connect("70:00:00:00:00:01"));
    const double took = secondsSince(start);
    EXPECT_GE(took, 25.0 + 3.0); /* the call time-out, then the wait's whole seconds */
    EXPECT_LT(took, 25.0 + 4.0 + 3.0);
    EXPECT_THAT(log().messages(),
                IsSupersetOf({"ERROR: Device connect failed", "ERROR: Error message: Timeout was reached",
                              "ERROR: BLE 设备链接失败！"}));

    ASSERT_TRUE(vantle_connect("70:00:00:00:00:01"));
    EXPECT_EQ(sim().callCount("Connect"), 2u);
    vantle_close_adapter();
}

/* The read of a new named device is never answered, and the host stops
 * the discovery meanwhile: the discovery returns once the read has timed
 * out, not later, and the device is not registered. */
TEST_F(Unanswered, DeviceReadNeverAnsweredHoldsAStopForTheCallTimeOutAtMost)
{
    startSim("fault.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents found;
    Discovery discovery(found);
    ASSERT_TRUE(log().waitForMessage("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
    const std::string address = "70:00:00:00:00:42";
    sim().ignoreNext("GetAll", Simulator::devicePath(address));
    sim().addDevice(address, "Unread");
    ASSERT_TRUE(sim().waitForCalls("GetAll", 1, 5000ms, Simulator::devicePath(address)));
    const auto start = Clock::now();
    vantle_stop_discovery();
    EXPECT_TRUE(discovery.join(std::chrono::seconds(40)));
    EXPECT_LT(secondsSince(start), 25.0 + 2.0);
    EXPECT_FALSE(found.hasFound(address));
    vantle_close_adapter();
}

} // namespace
