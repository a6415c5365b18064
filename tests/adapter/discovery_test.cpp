// SPDX-License-Identifier: MIT
/* Discovery on the calling thread: stops from the callback, the time-out
 * source, refused starts, and how bus notices become host events. */
#include "adapter_support.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using vantle_test::addressesOf;
using vantle_test::Simulator;

// Runs discoveries against a simulated BlueZ and checks how they end, which bus notices become
// host events and what the adapter keeps afterwards. A start call blocks in the GLib main loop
// until a stop or the time-out. Some tests therefore stop it from the found callback, on the
// blocked thread itself, while others run it on a DiscoveryThread and send notices from the test
// thread. HostEvents records what the host is told, the simulator counts the bus calls, and the
// captured log shows the order of steps and serves as the signal to go on.
class AdapterDiscovery : public vantle_test::SimTest {};

// The two devices that runs on discovery.ini are expected to report. The tests compare them in
// either order.
const std::string kAlpha = "AA:00:00:00:00:01";
const std::string kBeta = "AA:00:00:00:00:02";

// The stop is called on the thread that is still inside vantle_start_discovery, from within the
// found callback. discovery.ini has two devices to report, so a count of one shows that the stop
// also cuts off the second.
TEST_F(AdapterDiscovery, StopFromTheCallbackEndsItWithOneStopDiscovery)
{
    startSim("discovery.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    bool stopReturned = false;
    recorder.onFound = [&](const __vantle_device &) {
        // The event is already counted when the callback runs, so the first report sees 1. A
        // second report would not stop again, but it would show in the counts below.
        if (recorder.foundCount() == 1)
            stopReturned = vantle_stop_discovery();
    };
    // Drops whatever initialisation logged, so the checks below see the lines of this discovery
    // only.
    log().clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &recorder));
    // The entry point's own time-out is 30 seconds, so returning within 10 means that the stop
    // ended the loop.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_TRUE(stopReturned);
    EXPECT_EQ(recorder.foundCount(), 1u); /* the callback is cleared by the stop */
    EXPECT_EQ(recorder.foundReturned(), 1u);
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    auto lines = log().messages();
    EXPECT_EQ(countOf(lines, kStopped), 1u);
    EXPECT_EQ(countOf(lines, kTimedOut), 0u);
    // indexOf gives npos, the largest size_t, for a missing line, so this alone would pass without
    // kEnd. The next check, that kEnd is the last line, rules that out.
    EXPECT_LT(indexOf(lines, kStopped), indexOf(lines, kEnd));
    EXPECT_EQ(indexOf(lines, kEnd), lines.size() - 1);

    /* A stop with nothing running: no call and no line. */
    log().clear();
    // The result is true because an adapter exists, even though nothing is running. Clearing the
    // log does not reset the call counts, so StopDiscovery stays at the 1 from above.
    EXPECT_TRUE(vantle_stop_discovery());
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_THAT(log().messages(), IsEmpty());
    vantle_close_adapter();
}

/* Inside the loop, on the discovering thread: the time-out source exists
 * only for a non-zero time-out, and the reported device is registered. */
TEST_F(AdapterDiscovery, TimeOutSourceOnlyForNonZeroTimeOut)
{
    startSim("discovery.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));

    // Both passes use the same adapter, so the second one also shows that a finished discovery
    // leaves it ready for another.
    for (int timeout : {0, 25}) {
        SCOPED_TRACE(timeout);
        // Registered devices are not reported again, so each pass gets a new one. Without a report
        // the pass with time-out 0 would have nothing to end it.
        sim().addDevice(timeout == 0 ? "BB:00:00:00:00:01" : "BB:00:00:00:00:02", "Next");
        HostEvents recorder;
        bool checked = false;
        recorder.onFound = [&](const __vantle_device &device) {
            if (checked)
                return;
            // Set before the checks, so that the loop state is examined once per pass, while the
            // discovery is still running.
            checked = true;
            std::string address = device.address;
            EXPECT_NE(adapter.getGattDevice(address), nullptr);
            ASSERT_NE(adapter.mMainLoop, nullptr);
            EXPECT_TRUE(g_main_loop_is_running(adapter.mMainLoop));
            EXPECT_TRUE(adapter.mDiscovering);
            EXPECT_EQ(adapter.mScanTimeout, timeout);
            // With 0 no source is made and the id stays 0. With 25 the id must belong to a live
            // source in the default main context, which is what the null context selects.
            if (timeout == 0)
                EXPECT_EQ(adapter.mTimeoutSourceId, 0u);
            else
                EXPECT_NE(g_main_context_find_source_by_id(nullptr, adapter.mTimeoutSourceId), nullptr);
            adapter.stopDiscovery();
        };
        EXPECT_TRUE(adapter.startDiscovery(HostEvents::found, &recorder, timeout));
        EXPECT_TRUE(checked);
        /* Idle again. */
        EXPECT_EQ(adapter.mMainLoop, nullptr);
        EXPECT_EQ(adapter.mTimeoutSourceId, 0u);
        EXPECT_FALSE(adapter.mDiscovering);
        EXPECT_EQ(adapter.mDeviceDiscoveredCallback, nullptr);
        // The found callback is cleared at the end but the user data is not: it stays until the
        // next start or initialisation replaces it.
        EXPECT_EQ(adapter.mUserData, &recorder);
    }
    // One call for each of the two passes; the count runs over the whole test.
    EXPECT_EQ(sim().callCount("StopDiscovery"), 2u);
}

TEST_F(AdapterDiscovery, RefusedStartReturnsAtOnceAndLeavesNoHandlers)
{
    startSim("discovery.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    // Only the next StartDiscovery is answered with this error; the second start below goes
    // through.
    sim().failNext("StartDiscovery", bluez::kErrorInProgress, "Operation already in progress");
    HostEvents refused;
    log().clear();
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(adapter.startDiscovery(HostEvents::found, &refused, 25));
    // The time-out asked for is 25 seconds, so a return within 5 shows that the loop was not
    // waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The full list matters: neither the callback line nor kBegin appears, so the start gave up
    // before reaching the loop.
    EXPECT_THAT(log().messages(),
                ElementsAre("INFO: ------- _startInquery --------",
                            "ERROR: Failed to start discovery: "
                            "GDBus.Error:org.bluez.Error.InProgress: Operation already in progress",
                            kStartFailed));
    EXPECT_EQ(adapter.mError, nullptr); /* logged and freed */
    EXPECT_EQ(adapter.mMainLoop, nullptr);
    ASSERT_NE(adapter.mObjectManager, nullptr);
    // Asks GObject itself and not just the id fields. A handler left connected would run beside
    // the one of the next start and log each new device twice, which the counts of 1 further down
    // would catch.
    EXPECT_FALSE(g_signal_handler_is_connected(adapter.mObjectManager,
                                               static_cast<gulong>(adapter.mObjectAddedHandlerId)));
    EXPECT_FALSE(g_signal_handler_is_connected(adapter.mObjectManager,
                                               static_cast<gulong>(adapter.mPropertiesChangedHandlerId)));
    // Remembered so that the next start can be seen to reuse this client instead of creating
    // another.
    GDBusObjectManager *manager = adapter.mObjectManager;

    /* The next discovery: one notice per device, each reported once. */
    HostEvents recorder;
    recorder.onFound = [&](const __vantle_device &) {
        if (recorder.foundCount() == 2)
            adapter.stopDiscovery();
    };
    log().clear();
    EXPECT_TRUE(adapter.startDiscovery(HostEvents::found, &recorder, 25));
    EXPECT_EQ(adapter.mObjectManager, manager); /* the client is kept */
    EXPECT_THAT(addressesOf(recorder.foundEvents()), UnorderedElementsAre(kAlpha, kBeta));
    auto lines = log().messages();
    EXPECT_EQ(countOf(lines, foundLine(Simulator::devicePath(kAlpha))), 1u);
    EXPECT_EQ(countOf(lines, foundLine(Simulator::devicePath(kBeta))), 1u);
    // The refused start's recorder must not receive the devices found by the later run.
    EXPECT_EQ(refused.foundCount(), 0u);
}

/* The name it gets may be the empty text: that is a name too. */
TEST_F(AdapterDiscovery, NamelessDeviceIsReportedOnceItHasAName)
{
    startSim("empty.ini");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    const std::pair<const char *, const char *> cases[] = {{"DD:00:00:00:00:01", "Late"},
                                                           {"DD:00:00:00:00:02", ""}};
    for (const auto &[address, name] : cases) {
        SCOPED_TRACE(address);
        HostEvents recorder;
        recorder.onFound = [&](const __vantle_device &) { adapter.stopDiscovery(); };
        const std::string path = Simulator::devicePath(address);
        // The time-out is 0, so the run ends only through a stop, here the one made when the
        // device is finally reported.
        DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &recorder, 0); },
                                  [&] { adapter.stopDiscovery(); });
        ASSERT_TRUE(log().waitForMessage(kBegin));

        // An empty name makes the simulator add a device with no name, unlike the second case
        // below, where Name is set to an empty text.
        EXPECT_EQ(sim().addDevice(address, ""), path);
        // Shows that the appearance was handled while the device was still nameless. Setting the
        // name earlier could let the first notice find it already named, and the later change
        // would go untested.
        ASSERT_TRUE(log().waitForMessage(foundLine(path)));
        sim().setProperty(path, bluez::kDeviceInterface, "Name", g_variant_new_string(name));
        ASSERT_TRUE(discovery.join());
        EXPECT_TRUE(discovery.result());
        /* Read once, when it had a name: the nameless notice asked BlueZ
         * nothing. */
        EXPECT_EQ(sim().callCount("GetAll", path), 1u);

        auto found = recorder.foundEvents();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, name);
        EXPECT_EQ(found[0].address, address);
        std::string key = address;
        ASSERT_NE(adapter.getGattDevice(key), nullptr);
        EXPECT_EQ(adapter.getGattDevice(key)->mName, name);
        EXPECT_EQ(adapter.getGattDevice(key)->mObjectPath, path);
        // Otherwise the next pass would find this pass's kBegin and go on before its own discovery
        // had started.
        log().clear();
    }
}

// Builds the a{sv} dictionary of a PropertiesChanged notice, keeping the entries in the order
// given, since the adapter treats a leading Connected differently from a later one. The builder
// takes over the floating values, and an empty list gives an empty dictionary.
GVariant *changes(std::initializer_list<std::pair<const char *, GVariant *>> entries)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto &e : entries)
        g_variant_builder_add(&builder, "{sv}", e.first, e.second);
    return g_variant_builder_end(&builder);
}

/* Notices of a device without a name cannot lead to a report, so they
 * cost no read from BlueZ: one nameless device per kind of notice, then a
 * named one whose report ends the run.  The simulator's notices go out in
 * order, so by that report every earlier one has been handled. */
struct SilentCase {
    const char *kind;
    std::vector<std::pair<const char *, bool>> changes; /* name, boolean (else RSSI) */
};

// An empty list means the device only appears. A null name sends a notice whose dictionary of
// changes is empty.
const SilentCase kSilentCases[] = {
    {"appears", {}},
    {"rssi", {{"RSSI", false}, {"RSSI", false}}},
    {"connected first", {{"Connected", true}}},
    {"connected later", {{"RSSI", false}, {"Connected", true}}},
    {"invalidation only", {{nullptr, false}}},
};

TEST_F(AdapterDiscovery, NamelessNoticesReadNothing)
{
    startSim("empty.ini");
    VantleAdapter adapter;
    HostEvents recorder;
    ASSERT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &recorder));
    recorder.onFound = [&](const __vantle_device &) { adapter.stopDiscovery(); };
    DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &recorder, 0); },
                              [&] { adapter.stopDiscovery(); });
    ASSERT_TRUE(log().waitForMessage(kBegin));

    std::vector<std::string> paths;
    for (size_t i = 0; i < std::size(kSilentCases); i++) {
        // The index supplies the last digit, so the five cases get addresses ending in 00 to 04.
        // More than ten cases would no longer fit this form.
        const std::string path = sim().addDevice("DE:00:00:00:00:0" + std::to_string(i), "");
        paths.push_back(path);
        // Each entry goes out as a notice of its own: "connected later" sends one with RSSI and
        // then another with Connected, not a single notice holding both.
        for (const auto &change : kSilentCases[i].changes) {
            if (change.first == nullptr)
                sim().emitPropertiesChanged(path, bluez::kDeviceInterface, changes({}));
            else if (change.second)
                sim().emitPropertiesChanged(path, bluez::kDeviceInterface,
                                            changes({{change.first, g_variant_new_boolean(TRUE)}}));
            else
                sim().emitPropertiesChanged(path, bluez::kDeviceInterface,
                                            changes({{change.first, g_variant_new_int16(-50)}}));
        }
    }
    sim().addDevice("DE:00:00:00:00:FF", "Sentinel");
    ASSERT_TRUE(discovery.join());

    EXPECT_THAT(addressesOf(recorder.foundEvents()), ElementsAre("DE:00:00:00:00:FF"));
    EXPECT_THAT(recorder.changedEvents(), IsEmpty());
    for (size_t i = 0; i < paths.size(); i++) {
        EXPECT_EQ(sim().callCount("GetAll", paths[i]), 0u) << kSilentCases[i].kind;
        // The line is logged for nameless devices too. It proves that the notice arrived, without
        // which a count of zero reads would say nothing.
        EXPECT_THAT(log().messages(), Contains(foundLine(paths[i]))) << kSilentCases[i].kind;
    }
    EXPECT_EQ(adapter.mGattDevices.size(), 1u);
}

// The place of Connected among the changed properties decides the outcome. As the first entry it
// gives a connection event alone; after RSSI it gives a found report as well.
TEST_F(AdapterDiscovery, ConnectedFirstIsOnlyAConnectionEventLaterAlsoASighting)
{
    startSim("known.ini");
    const std::string kappa = "CC:00:00:00:00:01", lambda = "CC:00:00:00:00:02";
    const std::string mute = "CC:00:00:00:00:03";
    HostEvents initRecorder, recorder;
    VantleAdapter adapter;
    // This recorder is the user data only until the discovery starts with another one, so it must
    // end up with no connection events.
    ASSERT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &initRecorder));
    DiscoveryThread discovery([&] { return adapter.startDiscovery(HostEvents::found, &recorder, 0); },
                              [&] { adapter.stopDiscovery(); });
    ASSERT_TRUE(log().waitForMessage(kBegin));

    const char *device1 = bluez::kDeviceInterface;
    auto dev = [](const std::string &a) { return Simulator::devicePath(a); };
    /* No event: a device without a name, and another interface. */
    sim().emitPropertiesChanged(dev(mute), device1, changes({{"Connected", g_variant_new_boolean(TRUE)}}));
    sim().emitPropertiesChanged(bluez::kAdapterPath, bluez::kAdapterInterface,
                                changes({{"Discoverable", g_variant_new_boolean(TRUE)}}));
    /* Connected first: a connection event, whatever follows. */
    sim().emitPropertiesChanged(
        dev(kappa), device1,
        changes({{"Connected", g_variant_new_boolean(TRUE)}, {"RSSI", g_variant_new_int16(-40)}}));
    /* Connected after another change: a sighting, then a connection event. */
    sim().emitPropertiesChanged(
        dev(lambda), device1,
        changes({{"RSSI", g_variant_new_int16(-41)}, {"Connected", g_variant_new_boolean(TRUE)}}));
    sim().emitPropertiesChanged(dev(kappa), device1, changes({{"Connected", g_variant_new_boolean(FALSE)}}));
    // The three are Kappa connected, lambda connected and Kappa disconnected. Waiting for them
    // before the stop keeps the loop from ending with notices still unhandled.
    ASSERT_TRUE(recorder.waitChanged(3));
    ASSERT_TRUE(recorder.waitFound(1));
    adapter.stopDiscovery();
    ASSERT_TRUE(discovery.join());

    auto changed = recorder.changedEvents();
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[0].name, "Kappa");
    EXPECT_EQ(changed[0].address, kappa);
    EXPECT_TRUE(changed[0].connected);
    EXPECT_EQ(changed[0].userData, &recorder); /* the latest discovery's */
    EXPECT_EQ(changed[1].address, lambda);
    EXPECT_TRUE(changed[1].connected);
    EXPECT_EQ(changed[2].address, kappa);
    EXPECT_FALSE(changed[2].connected);
    EXPECT_TRUE(initRecorder.changedEvents().empty());
    EXPECT_THAT(addressesOf(recorder.foundEvents()), ElementsAre(lambda));

    /* Connection events leave the registry alone. */
    std::string k = kappa, l = lambda, m = mute;
    EXPECT_EQ(adapter.getGattDevice(k), nullptr);
    EXPECT_NE(adapter.getGattDevice(l), nullptr);
    EXPECT_EQ(adapter.getGattDevice(m), nullptr);
    EXPECT_EQ(adapter.mGattDevices.size(), 1u);
}

TEST_F(AdapterDiscovery, RegisteredDevicesAreNotReportedAgain)
{
    startSim("discovery.ini");
    const std::string known = sim().addDevice("CC:00:00:00:00:07", "Listed", -60, true);
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    std::vector<__vantle_device> listed;
    // Loading also registers what it lists, which is why the first discovery reports the other two
    // devices and not this one.
    ASSERT_TRUE(vantle_load_local_devices(listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].address, "CC:00:00:00:00:07");

    HostEvents first;
    first.onFound = [&](const __vantle_device &) {
        if (first.foundCount() == 2)
            vantle_stop_discovery();
    };
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &first));
    EXPECT_THAT(addressesOf(first.foundEvents()), UnorderedElementsAre(kAlpha, kBeta));

    /* Changes of registered devices, then a new device that ends the run.
     * The registered ones are not read from BlueZ again: their changes cost
     * no device proxy (no GetAll on their objects). */
    HostEvents second;
    second.onFound = [&](const __vantle_device &) { vantle_stop_discovery(); };
    DiscoveryThread discovery([&] { return vantle_start_discovery(HostEvents::found, &second); });
    ASSERT_TRUE(log().waitForMessage(kBegin));
    // Forgets the reads made by the first run, so the counts below belong to the second.
    sim().clearCalls();
    const std::vector<std::string> registered = {Simulator::devicePath(kAlpha), known};
    // Three rounds over two devices give six notices, with RSSI -30, -31 and -32, so each one
    // carries a new value.
    for (int round = 0; round < 3; round++)
        for (const auto &path : registered)
            sim().emitPropertiesChanged(path, bluez::kDeviceInterface,
                                        changes({{"RSSI", g_variant_new_int16(-30 - round)}}));
    const std::string fresh = sim().addDevice("CC:00:00:00:00:08", "Fresh");
    ASSERT_TRUE(discovery.join());
    EXPECT_THAT(addressesOf(second.foundEvents()), ElementsAre("CC:00:00:00:00:08"));
    for (const auto &path : registered)
        EXPECT_EQ(sim().callCount("GetAll", path), 0u) << path;
    // A new device is read exactly once, which also shows that the zero counts above come from a
    // counter that does register reads.
    EXPECT_EQ(sim().callCount("GetAll", fresh), 1u);
    vantle_close_adapter();
}

} // namespace
