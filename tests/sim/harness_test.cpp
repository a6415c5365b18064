// SPDX-License-Identifier: MIT
/* The harness itself: the log capture (normalisation, finished lines),
 * simulators started one after another on the same private bus, and
 * scenarios found by name. */
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"
#include "vantle/vantle.h"

using namespace vantle_test;
using ::testing::ElementsAre;

namespace {

class Harness : public SimTest {};

TEST_F(Harness, LogCaptureNormalisesStampsAndLevels)
{
    fprintf(kestlog_fd,
            "[2024-05-01 10:00:00.123] [VantleAdapter.cpp::startDiscovery(42)] [INFO ]: 开始 scan\n");
    fprintf(kestlog_fd, "---- ---- [2024-05-01 10:00:01.007] [GattConnection.cpp::connect(7)] [ERROR]: "
                        "---- ---- failed [x]\n");
    EXPECT_THAT(log().lines(),
                ElementsAre("[T] [VantleAdapter.cpp::startDiscovery(42)] [INFO ]: 开始 scan",
                            "---- ---- [T] [GattConnection.cpp::connect(7)] [ERROR]: ---- ---- failed [x]"));
    EXPECT_THAT(log().messages(), ElementsAre("INFO: 开始 scan", "ERROR: ---- ---- failed [x]"));
    EXPECT_THAT(log().rows(),
                ElementsAre(LogRow{"VantleAdapter.cpp", "startDiscovery", "INFO", "开始 scan"},
                            LogRow{"GattConnection.cpp", "connect", "ERROR", "---- ---- failed [x]"}));
    EXPECT_TRUE(log().waitForMessage("ERROR: ---- ---- failed [x]", 100ms));
    log().clear();
    EXPECT_TRUE(log().raw().empty());
    fprintf(kestlog_fd, "[2024-05-01 10:00:02.000] [a.cpp::b(1)] [INFO ]: after\n");
    EXPECT_THAT(log().messages(), ElementsAre("INFO: after"));
    EXPECT_FALSE(log().waitForMessage("INFO: never", 20ms));
}

/* A line is read once its newline is written, however the library's stream
 * splits it; a wait is woken by a line another thread finishes. */
TEST_F(Harness, LogCaptureSeesFinishedLinesOnly)
{
    fputs("[2024-05-01 10:00:03.000] [a.cpp::b(1)] [INFO ]: half", kestlog_fd);
    EXPECT_TRUE(log().lines().empty());
    EXPECT_FALSE(log().waitForMessage("INFO: half", 20ms));
    std::thread writer([] { fputs(" and the rest\n", kestlog_fd); });
    EXPECT_TRUE(log().waitForMessage("INFO: half and the rest", 5000ms));
    writer.join();
    EXPECT_THAT(log().lines(), ElementsAre("[T] [a.cpp::b(1)] [INFO ]: half and the rest"));
}

/* A restarted simulator serves a fresh state under the same name; a killed
 * one releases the name. */
TEST_F(Harness, SimulatorsFollowEachOtherOnOneBus)
{
    startSim("basic.ini");
    sim().addDevice("70:00:00:00:00:09", "Temporary", -50, true);
    startSim("basic.ini");
    SimClient c;
    EXPECT_EQ(c.callError(Simulator::devicePath("70:00:00:00:00:09"), bluez::kDeviceInterface, "Connect"),
              bluez::kErrorUnknownObject);
    sim().kill();
    EXPECT_FALSE(sim().running());
    startSim("connect.ini");
    EXPECT_TRUE(sim().running());
    EXPECT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
}

/* Scenarios by name: the test's own folder first (scenarios/ below it, then
 * the folder), then the shared ones, then the simulator's; a name none of
 * them holds fails naming every folder it looked in. */
TEST(Scenarios, FoundByNameInTheirFoldersInOrder)
{
    const std::string source = VANTLE_SOURCE_DIR;
    EXPECT_THAT(scenarioFolders(),
                ElementsAre(source + "/tests/sim/scenarios", source + "/tests/sim",
                            source + "/tests/scenarios", source + "/tools/vantle-sim/scenarios"));
    EXPECT_EQ(scenario("basic.ini"), source + "/tests/scenarios/basic.ini");
    EXPECT_EQ(scenario("default.ini"), source + "/tools/vantle-sim/scenarios/default.ini");
    EXPECT_EQ(scenario("/elsewhere/any.ini"), "/elsewhere/any.ini");
    try {
        scenario("no-such.ini");
        ADD_FAILURE() << "a missing scenario was found";
    } catch (const std::runtime_error &error) {
        EXPECT_EQ(std::string(error.what()), "no scenario \"no-such.ini\" in " + source +
                                                 "/tests/sim/scenarios, " + source + "/tests/sim, " + source +
                                                 "/tests/scenarios, " + source +
                                                 "/tools/vantle-sim/scenarios");
    }
}

} // namespace
