// SPDX-License-Identifier: MIT
/* The entry point's discovery, run to its 30-second time-out. */
#include "adapter_support.h"

namespace {

using namespace adapter_test;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using vantle_test::Simulator;

// Lets one discovery run with nobody stopping it, so that the time-out ends it, and checks its
// duration, its complete log and its bus calls.
class AdapterFullDiscovery : public vantle_test::SimTest {};

TEST_F(AdapterFullDiscovery, RunsThirtySecondsWithItsLogSequence)
{
    startSim("discovery.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    log().clear();

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &recorder));
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Allows one second below the 30 and five above it for timer and scheduling slack.
    EXPECT_GE(elapsed, 29s);
    EXPECT_LT(elapsed, 35s);

    const std::string callback = pointerText(&HostEvents::found);
    auto lines = log().messages();
    // Four lines for the start, two for the devices and two for the end. The slices below rely on
    // this size, so the test stops here if it differs.
    ASSERT_EQ(lines.size(), 8u) << ::testing::PrintToString(lines);
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                ElementsAre("INFO: vantle_start_discovery, callback = " + callback,
                            "INFO: ------- _startInquery --------",
                            "INFO: ---- mDeviceDiscoveredCallback: " + callback, kBegin));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.begin() + 6),
                UnorderedElementsAre(foundLine(Simulator::devicePath("AA:00:00:00:00:01")),
                                     foundLine(Simulator::devicePath("AA:00:00:00:00:02"))));
    // After a time-out kEnd comes first and the stop line follows, the reverse of a stop made from
    // the callback.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 6, lines.end()), ElementsAre(kEnd, kTimedOut));

    EXPECT_EQ(recorder.foundCount(), 2u);
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    vantle_close_adapter();
}

} // namespace
