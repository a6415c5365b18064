/* Ten thousand devices appearing at once when a discovery starts: each is
 * registered and reported exactly once, none is lost. */
#include <atomic>
#include <mutex>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/faults/fault_support.h"
#include "tests/support/harness.h"
#include "vantle/VantleAdapter.h"

namespace {

using namespace vantle_test;
using namespace fault_test;

constexpr unsigned kDevices = 10000;

std::string addressOf(unsigned i)
{
    char text[18];
    snprintf(text, sizeof text, "72:00:00:00:%02X:%02X", (i >> 8) & 0xff, i & 0xff);
    return text;
}

/* Counts the reports and stops the discovery at the last one (guarded by
 * `mutex`: the callback runs on the discovering thread). */
struct Crowd {
    VantleAdapter *adapter = nullptr;
    std::mutex mutex;
    std::set<std::string> seen;
    std::atomic<unsigned> reports{0};

    static void found(__vantle_device *device, void *self)
    {
        auto *crowd = static_cast<Crowd *>(self);
        size_t distinct;
        {
            std::lock_guard<std::mutex> guard(crowd->mutex);
            crowd->seen.insert(device->address);
            distinct = crowd->seen.size();
        }
        crowd->reports++;
        if (distinct == kDevices)
            crowd->adapter->stopDiscovery();
    }
};

class HostileCrowd : public SimTest {};

TEST_F(HostileCrowd, TenThousandDevicesAtOnceAreEachReportedOnce)
{
    startSim(std::string(HOSTILE_SCENARIO_DIR) + "/empty.ini");
    for (unsigned i = 0; i < kDevices; i++)
        ASSERT_FALSE(sim().addDevice(addressOf(i), "Crowd " + std::to_string(i)).empty());

    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    Crowd crowd;
    crowd.adapter = &adapter;
    std::atomic<bool> done{false};
    std::thread discovery([&] {
        adapter.startDiscovery(Crowd::found, &crowd, 0);
        done = true;
    });
    /* A generous bound for the sanitizer builds; the default build needs a
     * few seconds. */
    const bool all = waitUntilNoIterate([&] { return done.load(); }, std::chrono::minutes(4));
    if (!all)
        adapter.stopDiscovery();
    discovery.join();
    EXPECT_TRUE(all) << crowd.reports << " reported before the deadline";
    EXPECT_EQ(crowd.reports.load(), kDevices);
    EXPECT_EQ(crowd.seen.size(), size_t(kDevices));
    EXPECT_EQ(adapter.mGattDevices.size(), size_t(kDevices));
    std::string first = addressOf(0), last = addressOf(kDevices - 1);
    ASSERT_NE(adapter.getGattDevice(first), nullptr);
    EXPECT_EQ(adapter.getGattDevice(last)->mName, "Crowd " + std::to_string(kDevices - 1));
}

} // namespace
