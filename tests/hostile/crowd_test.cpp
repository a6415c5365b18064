// SPDX-License-Identifier: MIT
/* Ten thousand devices appearing at once when a discovery starts: each is
 * registered and reported exactly once, none is lost. */
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/discovery_thread.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/VantleAdapter.h"

namespace {

using namespace vantle_test;

constexpr unsigned kDevices = 10000;

std::string addressOf(unsigned i)
{
    char text[18];
    snprintf(text, sizeof text, "72:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
    return text;
}

class HostileCrowd : public SimTest {};

TEST_F(HostileCrowd, TenThousandDevicesAtOnceAreEachReportedOnce)
{
    startSim("empty.ini");
    for (unsigned i = 0; i < kDevices; i++)
        ASSERT_FALSE(sim().addDevice(addressOf(i), "Crowd " + std::to_string(i)).empty());

    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    /* Stopped at the last report. */
    HostEvents crowd;
    crowd.onFound = [&](const __vantle_device &) {
        if (crowd.foundCount() == kDevices)
            adapter.stopDiscovery();
    };
    vantle_test::DiscoveryThread discovery(
        [&] { return adapter.startDiscovery(HostEvents::found, &crowd, 0); },
        [&] { adapter.stopDiscovery(); });
    /* A generous bound for the sanitizer builds; the default build needs a
     * few seconds. */
    const bool all = discovery.join(std::chrono::minutes(4));
    const auto reports = crowd.foundEvents();
    EXPECT_TRUE(all) << reports.size() << " reported before the deadline";
    EXPECT_EQ(reports.size(), size_t(kDevices));
    std::set<std::string> seen;
    for (const auto &report : reports)
        seen.insert(report.address);
    EXPECT_EQ(seen.size(), size_t(kDevices));
    EXPECT_EQ(adapter.mGattDevices.size(), size_t(kDevices));
    std::string first = addressOf(0), last = addressOf(kDevices - 1);
    ASSERT_NE(adapter.getGattDevice(first), nullptr);
    EXPECT_EQ(adapter.getGattDevice(last)->mName, "Crowd " + std::to_string(kDevices - 1));
}

} // namespace
