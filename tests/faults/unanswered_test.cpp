/* A Connect that BlueZ never answers: the request is bounded by GDBus's
 * default call time-out (25 s), reported as a failed connect, followed by
 * the connect wait; the host then connects normally. */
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
    startSim(std::string(FAULT_SCENARIO_DIR) + "/fault.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    std::vector<__vantle_device> known;
    ASSERT_TRUE(vantle_load_local_devices(known));
    Found found("70:00:00:00:00:04");
    ASSERT_TRUE(vantle_start_discovery(Found::callback, &found));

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

} // namespace
