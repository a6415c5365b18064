// SPDX-License-Identifier: MIT
/* How a discovery ends while BlueZ is slow to answer StopDiscovery or keeps
 * sending notices: the loop ends only once BlueZ has answered, the default
 * context keeps being dispatched while the discovering thread waits for
 * that answer, and nothing BlueZ sent before it is left queued there when
 * the discovery returns. */
#include <atomic>
#include <thread>

#include "adapter_support.h"
#include "glib_handles.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using vantle_test::Latch;

class DiscoveryStop : public vantle_test::SimTest {};

const char *const NEWCOMER = "AB:00:00:00:00:01";
const char *const BLOCKER = "AB:00:00:00:01:00";

/* Counts the device notices (PropertiesChanged of org.bluez.Device1) that
 * the default context dispatches, with a subscription of its own on the
 * connection the library uses: GDBus queues each notice for it beside the
 * library's own copy. */
class NoticeCounter {
public:
    NoticeCounter() : bus_(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr))
    {
        id_ = g_dbus_connection_signal_subscribe(bus_.get(), bluez::kBusName, bluez::kPropertiesInterface,
                                                 "PropertiesChanged", nullptr, bluez::kDeviceInterface,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, counted, &count_, nullptr);
    }
    ~NoticeCounter() { g_dbus_connection_signal_unsubscribe(bus_.get(), id_); }
    NoticeCounter(const NoticeCounter &) = delete;
    NoticeCounter &operator=(const NoticeCounter &) = delete;
    unsigned count() const { return count_; }

private:
    static void counted(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                        GVariant *, gpointer count)
    {
        (*static_cast<std::atomic<unsigned> *>(count))++;
    }
    vantle_glib::Owned<GDBusConnection> bus_;
    guint id_ = 0;
    std::atomic<unsigned> count_{0};
};

/* A stop from another thread whose answer BlueZ holds: the discovery goes
 * on until the answer is in (a device that appears meanwhile is reported),
 * and only then is its loop stopped and ended. */
TEST_F(DiscoveryStop, FromAnotherThreadTheLoopEndsOnlyOnceBlueZHasAnswered)
{
    startSim("empty.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    DiscoveryThread discovery([&] { return vantle_start_discovery(HostEvents::found, &recorder); });
    ASSERT_TRUE(log().waitForMessage(kBegin));

    sim().delayNext("StopDiscovery", 2000);
    std::thread stopper([] { vantle_stop_discovery(); });
    ASSERT_TRUE(sim().waitForCalls("StopDiscovery", 1));
    const auto held = log().messages();
    EXPECT_EQ(countOf(held, kStopped), 0u);
    EXPECT_EQ(countOf(held, kEnd), 0u);
    const std::string path = sim().addDevice(NEWCOMER, "Newcomer", -60, true);
    EXPECT_TRUE(recorder.waitFound(NEWCOMER));
    stopper.join();
    ASSERT_TRUE(discovery.join());
    EXPECT_TRUE(discovery.result());

    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    const auto lines = log().messages();
    const size_t found = indexOf(lines, foundLine(path));
    ASSERT_NE(found, std::string::npos);
    EXPECT_LT(found, indexOf(lines, kStopped));
    EXPECT_LT(indexOf(lines, kStopped), indexOf(lines, kEnd));
    EXPECT_EQ(countOf(lines, kTimedOut), 0u);
    vantle_close_adapter();
}

/* A burst of notices queued while the discovering thread is held in a host
 * callback, then a stop from another thread: when vantle_start_discovery
 * returns, every notice BlueZ sent before its answer to StopDiscovery has
 * been dispatched, none is left for a host that never iterates the
 * context. */
TEST_F(DiscoveryStop, NothingBlueZSentBeforeItsAnswerIsLeftQueued)
{
    constexpr unsigned kDevices = 50, kNotices = 5000;
    startSim("empty.ini");
    for (unsigned i = 0; i < kDevices; i++) {
        char address[18];
        snprintf(address, sizeof address, "AB:00:00:00:00:%02X", i + 0x10);
        sim().addDevice(address, "", -60, true); /* nameless: never reported */
    }
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    NoticeCounter counter;
    Latch entered, release;
    HostEvents recorder;
    recorder.onFound = [&](const __vantle_device &device) {
        if (device.address != BLOCKER)
            return;
        entered.set();
        release.wait(30000ms);
    };
    DiscoveryThread discovery([&] { return vantle_start_discovery(HostEvents::found, &recorder); },
                              [&] {
                                  release.set();
                                  vantle_stop_discovery();
                              });
    ASSERT_TRUE(log().waitForMessage(kBegin));
    sim().addDevice(BLOCKER, "Blocker", -60, true);
    ASSERT_TRUE(entered.wait());

    const unsigned before = counter.count();
    sim().burst(kNotices, kDevices);
    std::thread stopper([] { vantle_stop_discovery(); });
    ASSERT_TRUE(sim().waitForCalls("StopDiscovery", 1));
    release.set();
    stopper.join();
    ASSERT_TRUE(discovery.join(20000ms));

    /* Nothing but the library has iterated the default context since. */
    const unsigned returned = counter.count();
    EXPECT_GE(returned - before, kNotices);
    for (unsigned i = 0; i < 100 && g_main_context_pending(nullptr); i++)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(counter.count(), returned) << "notices left queued on the default context";
    vantle_close_adapter();
}

/* A discovery that ends by its time-out sends StopDiscovery itself: while
 * BlueZ holds the answer, what is queued on the default context is still
 * dispatched, before the loop's last line. */
TEST_F(DiscoveryStop, TimedOutDiscoveryKeepsTheContextMovingWhileStopDiscoveryIsHeld)
{
    startSim("empty.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    sim().delayNext("StopDiscovery", 2000);
    DiscoveryThread discovery([&] { return adapter.startDiscovery(nullptr, nullptr, 1); },
                              [&] { adapter.stopDiscovery(); });
    ASSERT_TRUE(sim().waitForCalls("StopDiscovery", 1, 10000ms));

    struct Probe {
        Latch ran;
        std::atomic<bool> beforeLastLine{false};
        vantle_test::LogCapture *log;
    } probe{{}, {}, &log()};
    vantle_glib::AttachedSource idle(g_idle_source_new());
    g_source_set_callback(
        idle.get(),
        [](gpointer data) {
            auto *p = static_cast<Probe *>(data);
            p->beforeLastLine = countOf(p->log->messages(), kTimedOut) == 0;
            p->ran.set();
            return G_SOURCE_REMOVE;
        },
        &probe, nullptr);
    g_source_attach(idle.get(), nullptr);
    ASSERT_TRUE(discovery.join(10000ms));
    idle.reset();

    EXPECT_TRUE(probe.ran.isSet());
    EXPECT_TRUE(probe.beforeLastLine);
    const auto lines = log().messages();
    EXPECT_EQ(countOf(lines, kTimedOut), 1u);
    EXPECT_LT(indexOf(lines, kEnd), indexOf(lines, kTimedOut));
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
}

} // namespace
