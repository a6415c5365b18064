// SPDX-License-Identifier: MIT
/* The entry points without an adapter, initialisation (repeated, without a
 * bus, without BlueZ), teardown and re-initialisation. */
#include <cstdlib>
#include <memory>

#include "adapter_support.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vantle_test::PrivateBus;
using vantle_test::waitUntil;

class AdapterLifecycle : public vantle_test::SimTest {};

/* Every entry point but init, with no adapter: false or nothing, and not a
 * line of log. */
void expectNoAdapter(vantle_test::LogCapture &log)
{
    log.clear();
    HostEvents recorder;
    std::vector<__vantle_device> devices{{"kept", "00:00:00:00:00:00"}};
    EXPECT_FALSE(vantle_start_discovery(HostEvents::found, &recorder));
    EXPECT_FALSE(vantle_stop_discovery());
    EXPECT_FALSE(vantle_load_local_devices(devices));
    EXPECT_EQ(devices.size(), 1u);
    EXPECT_FALSE(vantle_connect("AA:00:00:00:00:01"));
    EXPECT_FALSE(vantle_connect(nullptr));
    vantle_disconnect();
    vantle_close_adapter();
    EXPECT_THAT(log.messages(), IsEmpty());
    EXPECT_EQ(recorder.foundCount(), 0u);
}

/* A bus address where nothing listens, and the error GLib gives for it. */
std::string pointBusNowhere()
{
    g_autofree char *dir = g_dir_make_tmp("vantle-nobus-XXXXXX", nullptr);
    std::string address = std::string("unix:path=") + dir + "/missing";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_EQ(connection, nullptr);
    return error != nullptr ? error->message : "";
}

/* Waits until everything queued on the shared system-bus connection before
 * this call has reached BlueZ. */
void roundTrip()
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, bluez::kBusName, bluez::kAdapterPath, bluez::kPropertiesInterface,
                                    "Get", g_variant_new("(ss)", bluez::kAdapterInterface, "Powered"),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
}

void otherChanged(__vantle_device *, void *, bool) {}

TEST_F(AdapterLifecycle, EntryPointsWithoutAdapterDoNothingAndLogNothing)
{
    expectNoAdapter(log()); /* before the first init */

    startSim("empty.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    vantle_close_adapter();
    expectNoAdapter(log()); /* after close, and close twice */
}

TEST_F(AdapterLifecycle, RepeatedInitPowersOnOnceAndKeepsTheNewCallbackAndUserData)
{
    startSim("empty.ini");
    int first = 0, second = 0;
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(otherChanged, &first));
    ASSERT_TRUE(sim().waitForCalls("Set", 1));
    GDBusConnection *connection = adapter.mDbusConnection;
    OrgBluezAdapter1 *proxy = adapter.mAdapterProxy;
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(adapter.mAdapterName, "hci0");
    EXPECT_TRUE(org_bluez_adapter1_get_powered(proxy));

    EXPECT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &second));
    EXPECT_EQ(adapter.mConnectionChangedCallback, HostEvents::changed);
    EXPECT_EQ(adapter.mUserData, &second);
    EXPECT_EQ(adapter.mDbusConnection, connection);
    EXPECT_EQ(adapter.mAdapterProxy, proxy);
    /* An open adapter is not reopened, whatever name is asked for. */
    EXPECT_TRUE(adapter.openAdapter("hci1"));
    EXPECT_EQ(adapter.mAdapterName, "hci0");
    roundTrip();
    EXPECT_EQ(sim().callCount("Set"), 1u);
    EXPECT_THAT(log().messages(), IsEmpty());

    /* The entry point behaves the same on its process-wide adapter. */
    ASSERT_TRUE(vantle_init_adapter(nullptr, &first));
    ASSERT_TRUE(sim().waitForCalls("Set", 2));
    ASSERT_TRUE(vantle_init_adapter(HostEvents::changed, &second));
    roundTrip();
    EXPECT_EQ(sim().callCount("Set"), 2u);
    vantle_close_adapter();
}

/* Without the fixture: its private bus would already be the process's
 * shared system-bus connection. */
TEST(AdapterNoBus, InitWithoutBusFailsWithItsLinesAndARetrySucceeds)
{
    vantle_test::LogCapture capture;
    auto log = [&]() -> vantle_test::LogCapture & { return capture; };
    const std::string glibError = pointBusNowhere();
    ASSERT_FALSE(glibError.empty());
    int userData = 0;
    auto adapter = std::make_unique<VantleAdapter>();

    EXPECT_FALSE(adapter->initDefaultAdapter(otherChanged, &userData));
    EXPECT_THAT(log().messages(), ElementsAre("ERROR: GDBusConnection init error: " + glibError,
                                              "ERROR: Not able to get connection to system bus.",
                                              "ERROR: Failed to get adapter /org/bluez/hci0: " + glibError));
    EXPECT_EQ(adapter->mDbusConnection, nullptr);
    EXPECT_EQ(adapter->mAdapterProxy, nullptr);
    ASSERT_NE(adapter->mError, nullptr); /* the last error stays in its slot */
    EXPECT_EQ(std::string(adapter->mError->message), glibError);
    EXPECT_EQ(adapter->mConnectionChangedCallback, otherChanged);
    EXPECT_EQ(adapter->mUserData, &userData);

    /* No adapter proxy: a discovery fails at once. */
    log().clear();
    HostEvents recorder;
    EXPECT_FALSE(adapter->startDiscovery(HostEvents::found, &recorder, 30));
    EXPECT_THAT(log().messages(), ElementsAre("INFO: ------- _startInquery --------",
                                              "ERROR: 为检测到 mAdapterProxy 属性", kStartFailed));
    EXPECT_EQ(adapter->mMainLoop, nullptr);

    /* Once the bus is there, the same object retries what is missing. */
    PrivateBus::instance(); /* points the system bus at a private daemon */
    vantle_test::Simulator simulator("empty.ini");
    auto sim = [&]() -> vantle_test::Simulator & { return simulator; };
    log().clear();
    EXPECT_TRUE(adapter->initDefaultAdapter(HostEvents::changed, &recorder));
    EXPECT_NE(adapter->mDbusConnection, nullptr);
    EXPECT_NE(adapter->mAdapterProxy, nullptr);
    EXPECT_EQ(adapter->mAdapterName, "hci0");
    EXPECT_EQ(adapter->mUserData, &recorder);
    EXPECT_TRUE(sim().waitForCalls("Set", 1));
    EXPECT_THAT(log().messages(), IsEmpty());
    adapter.reset();
    EXPECT_THAT(log().messages(), ElementsAre("INFO: 析构函数"));
}

TEST(AdapterNoBus, EntryPointsWithoutBusFailAndCloseLogsOnlyTheDestructor)
{
    vantle_test::LogCapture capture;
    auto log = [&]() -> vantle_test::LogCapture & { return capture; };
    const std::string glibError = pointBusNowhere();
    EXPECT_FALSE(vantle_init_adapter(nullptr, nullptr));
    EXPECT_EQ(log().messages().size(), 3u);

    log().clear();
    HostEvents recorder;
    EXPECT_FALSE(vantle_start_discovery(HostEvents::found, &recorder));
    EXPECT_THAT(log().messages(),
                ElementsAre("INFO: vantle_start_discovery, callback = " + pointerText(&HostEvents::found),
                            "INFO: ------- _startInquery --------", "ERROR: 为检测到 mAdapterProxy 属性",
                            kStartFailed));
    EXPECT_TRUE(vantle_stop_discovery()); /* an adapter exists, if a failed one */

    log().clear();
    vantle_close_adapter();
    EXPECT_THAT(log().messages(), ElementsAre("INFO: 析构函数"));
}

/* GLib's warnings, which the bindings use for a failed property write. */
std::vector<std::string> *glibWarnings = nullptr;

void recordWarning(const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
    if ((level & G_LOG_LEVEL_WARNING) != 0 && glibWarnings != nullptr)
        glibWarnings->push_back(message);
}

TEST_F(AdapterLifecycle, InitWithoutBlueZSucceedsThePowerOnFailsInGLibAndDiscoveryFailsAtOnce)
{
    std::vector<std::string> warnings;
    glibWarnings = &warnings;
    GLogFunc previous = g_log_set_default_handler(recordWarning, nullptr);
    PrivateBus::instance(); /* a bus, but nobody owns "org.bluez" on it */

    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    ASSERT_TRUE(vantle_test::iterateUntil([&] { return !warnings.empty(); }));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("'Powered'"));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("org.bluez.Adapter1"));
    EXPECT_THAT(log().messages(), IsEmpty());

    /* The reason BlueZ's absence gives for every call. */
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GError) absent = nullptr;
    g_autoptr(GVariant) none = g_dbus_connection_call_sync(
        bus, bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &absent);
    ASSERT_NE(absent, nullptr);

    HostEvents recorder;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(vantle_start_discovery(HostEvents::found, &recorder));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THAT(log().messages(),
                ElementsAre("INFO: vantle_start_discovery, callback = " + pointerText(&HostEvents::found),
                            "INFO: ------- _startInquery --------",
                            std::string("ERROR: Failed to start discovery: ") + absent->message,
                            kStartFailed));
    vantle_close_adapter();
    g_log_set_default_handler(previous, nullptr);
    glibWarnings = nullptr;
}

/* Told when the object it watches is finalised, on whichever thread drops
 * the last reference. */
class Finalised {
public:
    explicit Finalised(gpointer object) : object_(G_OBJECT(object))
    {
        g_object_weak_ref(object_, notify, this);
    }
    ~Finalised()
    {
        if (!gone_.isSet())
            g_object_weak_unref(object_, notify, this);
    }
    Finalised(const Finalised &) = delete;
    Finalised &operator=(const Finalised &) = delete;
    bool wait() const { return gone_.wait(); }

private:
    static void notify(gpointer self, GObject *) { static_cast<Finalised *>(self)->gone_.set(); }
    GObject *object_; /* not owned */
    vantle_test::Latch gone_;
};

TEST_F(AdapterLifecycle, DestructionReleasesEveryGLibObjectAndReinitWorks)
{
    startSim("discovery.ini");
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_object_unref(bus); /* the harness keeps it for the process */
    const guint busReferences = G_OBJECT(bus)->ref_count;
    HostEvents recorder;
    auto adapter = std::make_unique<VantleAdapter>();
    ASSERT_TRUE(adapter->initDefaultAdapter(nullptr, nullptr));
    recorder.onFound = [&](const __vantle_device &) {
        if (recorder.foundCount() == 2)
            adapter->stopDiscovery();
    };
    ASSERT_TRUE(adapter->startDiscovery(HostEvents::found, &recorder, 20));
    ASSERT_EQ(adapter->mGattDevices.size(), 2u);

    Finalised proxy(adapter->mAdapterProxy);
    Finalised manager(adapter->mObjectManager);
    adapter.reset();
    EXPECT_TRUE(proxy.wait() && manager.wait()) << "adapter proxy or object manager still alive";
    /* The shared connection lives on in the harness: every reference the
     * adapter took on it has been given back. */
    EXPECT_TRUE(waitUntil([&] { return G_OBJECT(bus)->ref_count == busReferences; }))
        << G_OBJECT(bus)->ref_count << " references, " << busReferences << " before";

    /* Close, then a fresh adapter: powered on again and discovering again. */
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    vantle_close_adapter();
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    EXPECT_TRUE(sim().waitForCalls("Set", 3));
    sim().addDevice("EE:00:00:00:00:01", "Echo"); /* appears with the next discovery */
    HostEvents again;
    again.onFound = [&](const __vantle_device &) { vantle_stop_discovery(); };
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &again));
    EXPECT_EQ(again.foundCount(), 1u);
    vantle_close_adapter();
}

} // namespace
