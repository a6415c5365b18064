// SPDX-License-Identifier: MIT
/* What careless hosts do with the entry points: two threads calling load,
 * connect and disconnect at once, a connect from inside the device-found
 * callback while another connect waits, a host loop on the default context
 * in a thread of its own, an event thread that cannot start, and the shared
 * bus connection's exit-on-close across an adapter's life. */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/connection/connection_support.h"
#include "tests/support/discovery_thread.h"
#include "tests/support/harness.h"
#include "vantle/GattConnection.h"
#include "vantle/VantleAdapter.h"
#include "vantle/bluez_names.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using namespace connection_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using vantle_test::Simulator;
using Clock = std::chrono::steady_clock;

const char *const FIRST = "AB:00:00:00:00:01";
const char *const SECOND = "AB:00:00:00:00:02";
const char *const INSTANT = "AB:00:00:00:00:03";
const char *const REFUSED = "ERROR: Another connect of this adapter is in progress: refused";

size_t threadCount()
{
    size_t count = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (dirent *entry = readdir(tasks))
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

/* Lets the threads of one round start their calls together. */
class Gate {
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

void stopAtFirst(__vantle_device *device, void *)
{
    if (device->address == FIRST)
        vantle_stop_discovery();
}

class HostCalls : public SimTest {
protected:
    void SetUp() override
    {
        startSim("nested.ini");
        ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    }
    void TearDown() override
    {
        vantle_close_adapter();
        SimTest::TearDown();
    }
    /* Creates the adapter's object-manager client and registers the known
     * device. */
    void prepare()
    {
        ASSERT_TRUE(vantle_start_discovery(stopAtFirst, nullptr));
        std::vector<__vantle_device> known;
        ASSERT_TRUE(vantle_load_local_devices(known));
    }
    unsigned deviceCalls(const char *method)
    {
        unsigned n = 0;
        for (const SimCall &call : sim().calls())
            n += call.interface == bluez::kDeviceInterface && call.method == method;
        return n;
    }
};

/* ---- two host threads ---------------------------------------------------- */

enum class Call { Load, Connect, Disconnect };

struct PairCase {
    const char *name;
    Call first;
    Call second;
};

void PrintTo(const PairCase &c, std::ostream *os)
{
    *os << c.name;
}

const PairCase PAIRS[] = {
    {"ConnectDisconnect", Call::Connect, Call::Disconnect},
    {"ConnectLoad", Call::Connect, Call::Load},
    {"ConnectConnect", Call::Connect, Call::Connect},
    {"LoadDisconnect", Call::Load, Call::Disconnect},
    {"LoadLoad", Call::Load, Call::Load},
    {"DisconnectDisconnect", Call::Disconnect, Call::Disconnect},
};

class TwoThreads : public HostCalls, public ::testing::WithParamInterface<PairCase> {};

/* Outcome of one call: true for a connect or listing that succeeded. */
bool perform(Call call)
{
    switch (call) {
    case Call::Load: {
        std::vector<__vantle_device> devices;
        return vantle_load_local_devices(devices);
    }
    case Call::Connect:
        return vantle_connect(INSTANT);
    case Call::Disconnect:
        vantle_disconnect();
        return true;
    }
    return false;
}

/* Round after round, with a connection held, the two calls start together.  Every Connect BlueZ
 * accepted is matched by a Disconnect once the host disconnects, a connect
 * that overlaps another is refused with its line, and no event thread is
 * left behind. */
TEST_P(TwoThreads, CallsAreSerialisedAndLeaveNothingBehind)
{
    const PairCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare());
    const size_t threads = threadCount();
    constexpr int kRounds = 6;
    unsigned connects = 0;
    for (int round = 0; round < kRounds; round++) {
        /* A held connection makes each connect tear it down first, which
         * widens the window in which the two calls meet. */
        ASSERT_TRUE(vantle_connect(INSTANT));
        connects++;
        Gate gate;
        std::atomic<bool> firstResult{false}, secondResult{false};
        std::thread a([&] {
            gate.wait();
            firstResult = perform(c.first);
        });
        std::thread b([&] {
            gate.wait();
            secondResult = perform(c.second);
        });
        gate.open();
        a.join();
        b.join();
        if (c.first == Call::Load) {
            EXPECT_TRUE(firstResult.load());
        }
        if (c.second == Call::Load) {
            EXPECT_TRUE(secondResult.load());
        }
        connects += (c.first == Call::Connect && firstResult) + (c.second == Call::Connect && secondResult);
    }
    vantle_disconnect();
    const auto lines = log().messages();
    const size_t refused = std::count(lines.begin(), lines.end(), REFUSED);
    if (c.first == Call::Connect && c.second == Call::Connect)
        EXPECT_EQ(connects + refused, 3u * kRounds);
    else
        EXPECT_EQ(refused, 0u);
    EXPECT_EQ(deviceCalls("Connect"), deviceCalls("Disconnect"));
    EXPECT_EQ(deviceCalls("Connect"), connects);
    EXPECT_TRUE(waitUntilNoIterate([&] { return threadCount() == threads; }))
        << threadCount() << " threads, " << threads << " before";
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoThreads, ::testing::ValuesIn(PAIRS),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- a second call while a connect waits for BlueZ's Disconnect --------- */

/* A connect first ends the held connection, and BlueZ holds its answer to
 * that Disconnect back; the host's other thread calls meanwhile, once
 * BlueZ has the Disconnect.  The second call must wait until the connect
 * has returned: a listing beside it replaced and freed the registry entry
 * the connect goes on with; a disconnect beside it returned before the new
 * connection was made, which then stayed connected. */
struct HeldCase {
    const char *name;
    Call second;
    unsigned disconnects; /* BlueZ's Disconnect calls once it returns */
};

void PrintTo(const HeldCase &c, std::ostream *os)
{
    *os << c.name;
}

const HeldCase HELD[] = {
    {"ConnectLoad", Call::Load, 1},
    {"ConnectDisconnect", Call::Disconnect, 2},
};

class WhileBlueZHoldsTheDisconnect : public HostCalls, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(WhileBlueZHoldsTheDisconnect, SecondCallWaitsForTheConnect)
{
    const HeldCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(vantle_connect(INSTANT));
    sim().delayNext("Disconnect", 1000, pathOf(INSTANT));
    std::atomic<bool> connected{false};
    std::thread connecting([&] { connected = vantle_connect(INSTANT); });
    const bool held = sim().waitForCalls("Disconnect", 1);
    EXPECT_TRUE(held);
    if (held) {
        EXPECT_TRUE(perform(c.second));
        /* The connect had made its new connection by then. */
        EXPECT_EQ(deviceCalls("Connect"), 2u);
        EXPECT_EQ(deviceCalls("Disconnect"), c.disconnects);
    }
    connecting.join();
    EXPECT_TRUE(connected.load());
    vantle_disconnect();
    EXPECT_EQ(deviceCalls("Connect"), deviceCalls("Disconnect"));
}

INSTANTIATE_TEST_SUITE_P(Pairs, WhileBlueZHoldsTheDisconnect, ::testing::ValuesIn(HELD),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- a connect from inside the device-found callback --------------------- */

struct Nested {
    std::vector<std::pair<std::string, bool>> connects; /* discovering thread only */

    static void found(__vantle_device *device, void *self)
    {
        auto *nested = static_cast<Nested *>(self);
        if (device->address != FIRST && device->address != SECOND)
            return;
        const bool connected = vantle_connect(device->address.c_str());
        nested->connects.emplace_back(device->address, connected);
        if (device->address == FIRST)
            vantle_stop_discovery();
    }
};

/* The first device's connect waits for its services; the second device is
 * found meanwhile and its connect, nested in that wait, is refused: nothing
 * is sent for it, and the first connection is the one held. */
TEST_F(HostCalls, ConnectInsideAnotherConnectsWaitIsRefused)
{
    const size_t threads = threadCount();
    Nested nested;
    ASSERT_TRUE(vantle_start_discovery(Nested::found, &nested));
    EXPECT_THAT(nested.connects, ElementsAre(std::make_pair(std::string(SECOND), false),
                                             std::make_pair(std::string(FIRST), true)));
    EXPECT_THAT(log().messages(), Contains(REFUSED));
    EXPECT_EQ(sim().callCount("Connect", pathOf(FIRST)), 1u);
    EXPECT_EQ(sim().callCount("Connect", pathOf(SECOND)), 0u);

    vantle_disconnect();
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(FIRST)), 1u);
    vantle_close_adapter();
    EXPECT_TRUE(waitUntilNoIterate([&] { return threadCount() <= threads; }))
        << threadCount() << " threads, " << threads << " before";
}

/* ---- a callback on the event thread while a host thread disconnects ------ */

/* While a connection is open its event thread runs the default context, so
 * a discovery's callbacks run there.  The host disconnects from its own
 * thread, which joins that event thread; a listing called meanwhile from
 * the callback on the event thread is refused instead of waiting for the
 * disconnect (which waits for it), and everything ends. */
struct OnEventThread {
    Simulator *sim = nullptr;
    pthread_t eventThread{};      /* set before the discovery starts */
    vantle_test::Latch iterating; /* the event thread dispatches the default context */
    std::atomic<bool> inCallback{false};
    vantle_test::Latch entered; /* the first callback has begun */
    std::atomic<bool> done{false};
    std::atomic<bool> listed{true};

    /* An idle dispatched by the one thread that iterates the default
     * context, the event thread, which keeps it until its loop ends. */
    static gboolean dispatched(gpointer self)
    {
        auto *s = static_cast<OnEventThread *>(self);
        s->eventThread = pthread_self();
        s->iterating.set();
        return G_SOURCE_REMOVE;
    }

    static void found(__vantle_device *, void *self)
    {
        auto *s = static_cast<OnEventThread *>(self);
        if (s->inCallback.exchange(true))
            return;
        EXPECT_TRUE(pthread_equal(pthread_self(), s->eventThread))
            << "the callback is not on the event thread";
        s->entered.set();
        /* The host thread is inside vantle_disconnect once BlueZ has its
         * Disconnect. */
        EXPECT_TRUE(s->sim->waitForCalls("Disconnect", 1));
        std::vector<__vantle_device> devices;
        s->listed = vantle_load_local_devices(devices);
        s->done = true;
    }
};

TEST_F(HostCalls, CallbackOnTheEventThreadDuringADisconnectIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    ASSERT_TRUE(vantle_connect(INSTANT));
    OnEventThread state;
    state.sim = &sim();
    /* The event thread may start after the discovery's loop has taken the
     * default context, which then runs the callbacks on the discovering
     * thread: the discovery starts once the event thread has it. */
    g_idle_add(OnEventThread::dispatched, &state);
    ASSERT_TRUE(state.iterating.wait());
    vantle_test::DiscoveryThread discovery(
        [&] { return vantle_start_discovery(OnEventThread::found, &state); });
    ASSERT_TRUE(log().waitForMessage("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
    sim().clearCalls();
    sim().addDevice("AB:00:00:00:00:10", "Late");
    ASSERT_TRUE(state.entered.wait());
    vantle_disconnect();
    EXPECT_TRUE(state.done.load());
    EXPECT_FALSE(state.listed.load());
    EXPECT_THAT(log().messages(),
                Contains("ERROR: Called on the event thread while another call of this adapter "
                         "runs: refused"));
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
    vantle_stop_discovery();
    EXPECT_TRUE(discovery.join());
}

/* ---- the connect wait with a host loop elsewhere ------------------------- */

/* The host runs its own loop on the default context in another thread, so
 * that thread dispatches the wait's notices; a "ServicesResolved" true that
 * comes before the connecting thread's first iteration still ends the
 * wait, so no connect waits past its 4 seconds. */
TEST_F(HostCalls, HostLoopElsewhereDoesNotStretchTheWait)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    GMainLoop *host = g_main_loop_new(nullptr, FALSE);
    vantle_test::Latch running; /* told by the host loop's first dispatch */
    g_idle_add(
        [](gpointer latch) {
            static_cast<vantle_test::Latch *>(latch)->set();
            return G_SOURCE_REMOVE;
        },
        &running);
    std::thread hostThread([host] { g_main_loop_run(host); });
    ASSERT_TRUE(running.wait());
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(vantle_connect(INSTANT));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4500));
        vantle_disconnect();
    }
    g_main_loop_quit(host);
    hostThread.join();
    g_main_loop_unref(host);
}

/* ---- a notice that reaches a connection no longer there ------------------ */

/* Disconnecting a proxy's handlers does not wait for a handler that another
 * thread (a host loop on the default context) is running already, so a
 * "Connected" false may reach its connection after that was destroyed, or
 * after it released the proxy that sent it.  Neither a destroyed connection
 * nor a live one holding another proxy is touched: nothing is sent to BlueZ
 * and the live one stays held.  The destroyed one's storage is kept, and
 * its proxy slot made to hold the notice's proxy again (as whatever is put
 * at that address next may), so that only the lookup of live connections
 * keeps the notice from it. */
TEST_F(HostCalls, NoticeOfAProxyNoLongerHeldTouchesNothing)
{
    g_autoptr(GVariant) lost = g_variant_ref_sink(g_variant_new_parsed("{'Connected': <false>}"));
    alignas(GattConnection) unsigned char storage[sizeof(GattConnection)];
    auto *gone = new (storage) GattConnection;
    ASSERT_TRUE(gone->getProxy(pathOf(INSTANT).c_str()));
    g_autoptr(GDBusProxy) stale = G_DBUS_PROXY(g_object_ref(gone->mDeviceProxy));
    gone->~GattConnection();
    gone->mDeviceProxy = ORG_BLUEZ_DEVICE1(stale);
    GattConnection held;
    ASSERT_TRUE(held.getProxy(pathOf(INSTANT).c_str()));
    sim().clearCalls();

    on_handle_device_property_change(stale, lost, nullptr, gone);
    on_handle_device_property_change(stale, lost, nullptr, &held);
    EXPECT_NE(held.mDeviceProxy, nullptr);
    EXPECT_EQ(deviceCalls("Disconnect"), 0u);
}

/* ---- a connect on another thread while one waits ------------------------- */

/* The first device's connect waits for its services (half a second); a
 * connect from another thread meanwhile is refused at once, under the
 * connect's name, and nothing is sent to BlueZ for it. */
TEST_F(HostCalls, ConnectOnAnotherThreadWhileOneWaitsIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(prepare());
    std::atomic<bool> first{false};
    std::thread waiting([&] { first = vantle_connect(FIRST); });
    ASSERT_TRUE(sim().waitForCalls("Connect", 1, 5000ms, pathOf(FIRST)));
    log().clear();
    EXPECT_FALSE(vantle_connect(INSTANT));
    EXPECT_THAT(log().rows(), ElementsAre(LogRow{"VantleAdapter.cpp", "connect", "ERROR",
                                                 "Another connect of this adapter is in progress: refused"}));
    waiting.join();
    EXPECT_TRUE(first.load());
    EXPECT_EQ(sim().callCount("Connect", pathOf(INSTANT)), 0u);
    vantle_disconnect();
}

/* ---- mends of GattConnection::connect ------------------------------------ */

/* Threads of default attributes cannot start while the default stack size
 * is more than the address space holds. */
class NoNewThreads {
public:
    NoNewThreads()
    {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 46);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

/* BlueZ accepted Connect, then the event thread cannot start: the device is
 * disconnected again and connect fails. */
TEST_F(HostCalls, EventThreadThatCannotStartLeavesNothingConnected)
{
    auto manager = bluezManager();
    ASSERT_NE(manager, nullptr);
    GattConnection connection;
    bool connected;
    {
        NoNewThreads limit;
        connected = connection.connect(pathOf(INSTANT).c_str(), manager.get());
    }
    EXPECT_FALSE(connected);
    EXPECT_THAT(log().messages(),
                Contains(::testing::StartsWith("ERROR: Failed to start the event thread: ")));
    EXPECT_EQ(sim().callCount("Connect", pathOf(INSTANT)), 1u);
    EXPECT_EQ(sim().callCount("Disconnect", pathOf(INSTANT)), 1u);
    EXPECT_EQ(connection.mEventThread, 0u);
    EXPECT_EQ(connection.mDeviceProxy, nullptr);
}

/* ---- exit-on-close of the shared connection ------------------------------ */

/* Closing the adapter puts the shared connection's exit-on-close back as
 * the adapter found it; while it is open, the bus going away would not end
 * the host. */
TEST_F(HostCalls, CloseRestoresExitOnCloseAsFound)
{
    vantle_close_adapter();
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    for (gboolean found : {gboolean(TRUE), gboolean(FALSE)}) {
        SCOPED_TRACE(found);
        g_dbus_connection_set_exit_on_close(bus, found);
        ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
        const gboolean held = g_dbus_connection_get_exit_on_close(bus);
        vantle_close_adapter();
        const gboolean after = g_dbus_connection_get_exit_on_close(bus);
        /* The harness needs it off for the rest of the process. */
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        EXPECT_FALSE(held);
        EXPECT_EQ(after, found);
    }
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
}

} // namespace
