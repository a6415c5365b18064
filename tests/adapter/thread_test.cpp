// SPDX-License-Identifier: MIT
/* Stops and starts from other threads while a discovery runs: exactly one
 * StopDiscovery, one stop line, and no use of a released loop.  Run under
 * ThreadSanitizer in CI. */
#include <vector>

#include "adapter_support.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using ::testing::IsEmpty;

class AdapterThreads : public vantle_test::SimTest {};

TEST_F(AdapterThreads, StopFromAnotherThreadEndsTheEntryPointDiscovery)
{
    startSim("empty.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    DiscoveryThread discovery([&] { return vantle_start_discovery(HostEvents::found, &recorder); });
    ASSERT_TRUE(log().waitForMessage(kBegin));
    EXPECT_TRUE(vantle_stop_discovery());
    ASSERT_TRUE(discovery.join());
    EXPECT_TRUE(discovery.result());

    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    auto lines = log().messages();
    EXPECT_EQ(countOf(lines, kStopped), 1u);
    EXPECT_EQ(countOf(lines, kTimedOut), 0u);
    EXPECT_LT(indexOf(lines, kStopped), indexOf(lines, kEnd));
    vantle_close_adapter();
}

/* Several threads stop at once, racing each other and the discovering
 * thread's own end, round after round. */
TEST_F(AdapterThreads, ConcurrentStopsStopExactlyOnce)
{
    startSim("empty.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    constexpr unsigned kRounds = 5, kStoppers = 4;
    for (unsigned round = 1; round <= kRounds; round++) {
        SCOPED_TRACE(round);
        HostEvents recorder;
        DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &recorder, 0); },
                                  [&] { adapter.stopDiscovery(); });
        ASSERT_TRUE(log().waitForMessages(kBegin, round));

        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (unsigned i = 0; i < kStoppers; i++)
            stoppers.emplace_back([&] {
                while (!go)
                    std::this_thread::yield();
                adapter.stopDiscovery();
            });
        go = true;
        for (auto &t : stoppers)
            t.join();
        ASSERT_TRUE(discovery.join());
        EXPECT_EQ(sim().callCount("StopDiscovery"), round);
        EXPECT_EQ(countOf(log().messages(), kStopped), round);
        EXPECT_EQ(countOf(log().messages(), kEnd), round);
    }
    EXPECT_EQ(countOf(log().messages(), kTimedOut), 0u);
    EXPECT_EQ(adapter.mMainLoop, nullptr);
    EXPECT_FALSE(adapter.mDiscovering);
}

/* A stop that arrives while BlueZ has not yet answered StartDiscovery is
 * not lost: the discovery ends as soon as its loop exists. */
TEST_F(AdapterThreads, StopWhileStartDiscoveryIsOnItsWay)
{
    startSim("discovery.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    sim().delayNext("StartDiscovery", 1000);
    HostEvents recorder;
    DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &recorder, 0); },
                              [&] { adapter.stopDiscovery(); });
    ASSERT_TRUE(sim().waitForCalls("StartDiscovery", 1));
    adapter.stopDiscovery();
    EXPECT_EQ(sim().callCount("StopDiscovery"), 0u); /* no loop yet */
    ASSERT_TRUE(discovery.join());
    EXPECT_TRUE(discovery.result());

    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_EQ(recorder.foundCount(), 0u);
    auto lines = log().messages();
    size_t begin = indexOf(lines, kBegin), stopped = indexOf(lines, kStopped);
    ASSERT_NE(begin, std::string::npos);
    EXPECT_LT(begin, stopped);
    EXPECT_LT(stopped, indexOf(lines, kEnd));
    EXPECT_EQ(adapter.mDeviceDiscoveredCallback, nullptr);
}

/* A start request while a discovery of the same adapter runs is refused,
 * and the running discovery goes on: from another thread, and from inside
 * the device-found callback. */
TEST_F(AdapterThreads, OverlappingStartIsRefusedAndTheRunningDiscoveryGoesOn)
{
    startSim("empty.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    HostEvents running, intruder;
    bool nestedStart = true;
    running.onFound = [&](const __vantle_device &) {
        nestedStart = adapter.startDiscovery(HostEvents::found, &intruder, 0);
        adapter.stopDiscovery();
    };
    DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &running, 0); },
                              [&] { adapter.stopDiscovery(); });
    ASSERT_TRUE(log().waitForMessage(kBegin));

    log().clear();
    EXPECT_FALSE(adapter.startDiscovery(HostEvents::found, &intruder, 0));
    using vantle_test::LogRow;
    EXPECT_THAT(log().rows(),
                ::testing::ElementsAre(
                    LogRow{"VantleAdapter.cpp", "_startInquery", "INFO", "------- _startInquery --------"},
                    LogRow{"VantleAdapter.cpp", "_startInquery", "ERROR",
                           " ############# 重复的搜索任务 ##############"},
                    LogRow{"VantleAdapter.cpp", "startDiscovery", "ERROR", "启动失败！"}));
    EXPECT_EQ(sim().callCount("StopDiscovery"), 0u);

    /* Still running: it reports the next device, whose callback tries
     * again and then stops. */
    sim().addDevice("EE:00:00:00:00:05", "Late");
    ASSERT_TRUE(discovery.join());
    EXPECT_FALSE(nestedStart);
    EXPECT_EQ(running.foundCount(), 1u);
    EXPECT_EQ(intruder.foundCount(), 0u);
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_EQ(countOf(log().messages(), kDuplicate), 2u);

    /* Idle again: the next start is accepted. */
    running.onFound = [&](const __vantle_device &) { adapter.stopDiscovery(); };
    sim().addDevice("EE:00:00:00:00:06", "Later");
    EXPECT_TRUE(adapter.startDiscovery(HostEvents::found, &running, 20));
    EXPECT_EQ(running.foundCount(), 2u);
}

/* GLib's criticals and warnings while it lives, counted; GLib's checks of
 * a call's arguments (an error slot already taken, for one) log them. */
class GLibComplaints {
public:
    GLibComplaints()
    {
        for (const char *domain : kDomains)
            ids_.push_back(g_log_set_handler(
                domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), count, this));
    }
    ~GLibComplaints()
    {
        for (size_t i = 0; i < ids_.size(); i++)
            g_log_remove_handler(kDomains[i], ids_[i]);
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

private:
    static constexpr const char *kDomains[] = {"GLib", "GLib-GIO", "GLib-GObject"};
    static void count(const gchar *, GLogLevelFlags, const gchar *message, gpointer self)
    {
        auto *complaints = static_cast<GLibComplaints *>(self);
        std::lock_guard<std::mutex> guard(complaints->lock_);
        complaints->messages_.push_back(message);
    }
    std::vector<guint> ids_;
    std::mutex lock_;
    std::vector<std::string> messages_; /* guarded by lock_ */
};

/* Lists the known devices from the device-found callback, each listing
 * failing, until told to stop. */
struct FailingLister {
    vantle_test::Simulator *sim = nullptr;
    std::atomic<bool> listing{false};
    vantle_test::Latch listed; /* the first listing has begun */
    std::atomic<bool> stopped{false};
    unsigned failed = 0; /* discovering thread only */

    static void found(__vantle_device *, void *self)
    {
        auto *lister = static_cast<FailingLister *>(self);
        if (lister->listing.exchange(true))
            return;
        lister->listed.set();
        do {
            lister->sim->failNext("GetManagedObjects", "org.freedesktop.DBus.Error.Failed", "injected", "/");
            std::vector<__vantle_device> devices;
            lister->failed += !vantle_load_local_devices(devices);
        } while (!lister->stopped);
    }
};

/* A stop from another thread whose StopDiscovery fails, answered while the
 * discovering thread's callback lists known devices and fails: the two
 * errors never share a slot, so GLib is never handed one already taken,
 * and every listing fails with its own lines. */
TEST_F(AdapterThreads, StopWhileTheCallbackListsWithErrors)
{
    startSim("discovery.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    GLibComplaints complaints;
    FailingLister lister;
    lister.sim = &sim();
    DiscoveryThread discovery([&] { return vantle_start_discovery(FailingLister::found, &lister); },
                              [&] {
                                  lister.stopped = true;
                                  vantle_stop_discovery();
                              });
    ASSERT_TRUE(lister.listed.wait());

    /* Powered off, BlueZ has no discovery left to stop: StopDiscovery
     * fails, and its answer comes while listings go on. */
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_autoptr(GVariant) set = g_dbus_connection_call_sync(
        bus, bluez::kBusName, bluez::kAdapterPath, bluez::kPropertiesInterface, "Set",
        g_variant_new("(ssv)", bluez::kAdapterInterface, "Powered", g_variant_new_boolean(FALSE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    sim().delayNext("StopDiscovery", 300);
    EXPECT_TRUE(vantle_stop_discovery());
    lister.stopped = true;
    ASSERT_TRUE(discovery.join());

    EXPECT_THAT(complaints.messages(), IsEmpty());
    EXPECT_GT(lister.failed, 0u);
    EXPECT_EQ(countOf(log().messages(), "ERROR: GDBus.Error:org.freedesktop.DBus.Error.Failed: injected"),
              lister.failed);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    vantle_close_adapter();
}

} // namespace
