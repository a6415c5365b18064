// SPDX-License-Identifier: MIT
/* The simulator's control interface: the call record and its watchers, injected faults,
 * exact property notices, bursts and devices added at run time. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_names.h"
#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {


// Steers the simulator through its control side and checks the effect from an ordinary bus client.
// The calls a client makes are compared with the simulator's record of them, and the faults,
// property notices and devices a test asks for are compared with the answers and signals the
// client gets. Both sides share one running simulator, so a test that counts calls or signals
// depends on what came before, and clears or filters them where that matters.
class SimControl : public SimTest {};

TEST_F(SimControl, RecordsEveryCallWithPathSenderAndTime)
{
    startSim("basic.ini");
    SimClient c;
    // The monotonic clock counts microseconds, so dividing by 1e6 gives the seconds the record
    // uses. The clock is shared by the processes of a machine, which lets the simulator's times be
    // compared with the test's own.
    double before = g_get_monotonic_time() / 1e6;
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");
    g_autoptr(GVariant) objects = c.managedObjects();
    g_autoptr(GVariant) powered = c.property(bluez::kAdapterPath, bluez::kAdapterInterface, "Powered");
    double after = g_get_monotonic_time() / 1e6;

    std::vector<SimCall> calls = sim().calls();
    std::vector<std::string> mine;
    for (const auto &call : calls) {
        // Calls from other connections may be in the record too; only this client's are compared.
        if (call.sender != c.uniqueName())
            continue;
        mine.push_back(call.interface + "." + call.method + " " + call.path);
        EXPECT_GE(call.time, before);
        EXPECT_LE(call.time, after);
    }
    // The order is checked as well. Reading a property is recorded under the Properties interface
    // and Get, not under the interface that owns the property.
    EXPECT_THAT(mine, ElementsAre("org.bluez.Adapter1.StartDiscovery /org/bluez/hci0",
                                  "org.bluez.Adapter1.StopDiscovery /org/bluez/hci0",
                                  "org.freedesktop.DBus.ObjectManager.GetManagedObjects /",
                                  "org.freedesktop.DBus.Properties.Get /org/bluez/hci0"));
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    /* Calls on the shared system-bus connection carry its name. */
    GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        shared, bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Drops only the reference g_bus_get_sync gave; the connection itself is shared.
    g_object_unref(shared);
    EXPECT_EQ(r, nullptr); /* no discovery of its own: org.bluez.Error.Failed */
    calls = sim().calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().sender, PrivateBus::instance().systemBusName());
    // One call by the client and one by the shared connection: the refused call is counted too.
    EXPECT_EQ(sim().callCount("StopDiscovery"), 2u);
    // The same method with another object's path gives 0, so the path narrows the count.
    EXPECT_EQ(sim().callCount("StopDiscovery", "/org/bluez/hci0/dev_10_00_00_00_00_01"), 0u);
    sim().clearCalls();
    EXPECT_TRUE(sim().calls().empty());
}

/* A watcher is told of each call as GetCalls records it, before the call's
 * own answer; a client that did not ask (even one taking every signal of
 * org.bluez) is told nothing. */
TEST_F(SimControl, TellsEachRecordedCallToItsWatchersAlone)
{
    startSim("basic.ini");
    // One client asks to be told and stays idle, the other makes the calls, so each can be checked
    // for what it must and must not receive.
    SimClient watcher, other;
    g_autoptr(GError) error = nullptr;
    // Made on the watcher's own connection, because the connection that asks is the one that is
    // told.
    g_autoptr(GVariant) watching =
        g_dbus_connection_call_sync(watcher.connection(), vantle_sim::kControlBusName,
                                    vantle_sim::kControlPath, vantle_sim::kControlInterface, "WatchCalls",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(watching, nullptr) << error->message;
    ASSERT_EQ(other.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    ASSERT_EQ(other.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");
    g_autoptr(GVariant) objects = other.managedObjects();
    // There is no such device, so the call fails; it must still be recorded and told as the
    // fourth.
    EXPECT_NE(other.callError("/org/bluez/hci0/dev_00_00_00_00_00_00", bluez::kDeviceInterface, "Connect"),
              "");
    ASSERT_TRUE(watcher.waitForSignalsWith({"CallRecorded"}, 4));

    std::vector<std::string> recorded;
    for (const auto &call : sim().calls()) {
        // Rebuilds the signal's arguments from the record and prints them as text, so the two can
        // be compared as strings, times included. g_variant_new gives a floating reference, which
        // is sunk here so that the automatic pointer owns it.
        g_autoptr(GVariant) args =
            g_variant_ref_sink(g_variant_new("(ssssd)", call.method.c_str(), call.interface.c_str(),
                                             call.path.c_str(), call.sender.c_str(), call.time));
        g_autofree gchar *text = g_variant_print(args, FALSE);
        recorded.push_back(std::string("CallRecorded ") + vantle_sim::kControlPath + " " + text);
    }
    std::vector<std::string> told;
    // rfind with position 0 looks only at the start of the text, which makes this a test for a
    // prefix.
    for (const auto &signal : watcher.signals())
        if (signal.rfind("CallRecorded ", 0) == 0)
            told.push_back(signal);
    // Exactly the four calls of the other client: WatchCalls itself is not in the record.
    ASSERT_EQ(recorded.size(), 4u);
    // Comparing whole vectors checks the order, and that no call was told twice.
    EXPECT_EQ(told, recorded);
    EXPECT_EQ(other.countSignalsWith({"CallRecorded"}), 0u);
}

// One method to inject faults into, with the object and interface it is called on. The arguments
// are kept as text, since each call needs a new GVariant made from them.
struct FaultCase {
    const char *name;
    const char *path;
    const char *interface;
    const char *method;
    const char *parameters; /* GVariant text, or NULL */
};

// Shows the case by its name in GoogleTest's messages.
void PrintTo(const FaultCase &f, std::ostream *os)
{
    *os << f.name;
}

// Runs the same sequence of faults for each method, on the set-up of SimControl.
class SimFault : public SimControl, public ::testing::WithParamInterface<FaultCase> {};

/* A fault applies to the next matching call only, for the simulator's own
 * methods and for those GDBus answers itself alike. */
TEST_P(SimFault, FailNextThenDelayNextThenIgnoreNext)
{
    const FaultCase &f = GetParam();
    startSim("connect.ini");
    SimClient c;
    // Called anew for each call, because a D-Bus call consumes the floating GVariant it is given.
    auto params = [&]() -> GVariant * { return f.parameters ? g_variant_new_parsed(f.parameters) : nullptr; };

    sim().failNext(f.method, "org.example.Error.Injected", "injected failure");
    std::string name, message;
    g_autoptr(GVariant) failed = c.call(f.path, f.interface, f.method, params(), &name, &message);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(name, "org.example.Error.Injected");
    EXPECT_EQ(message, "injected failure");

    // The answer must be late but a success, which also shows that the failure injected before was
    // used up by one call.
    sim().delayNext(f.method, 300);
    gint64 start = g_get_monotonic_time();
    std::string delayedError;
    g_autoptr(GVariant) delayed = c.call(f.path, f.interface, f.method, params(), &delayedError);
    EXPECT_NE(delayed, nullptr) << delayedError;
    // The clock is in microseconds, so 300 ms is 300000.
    EXPECT_GE(g_get_monotonic_time() - start, 300 * 1000);

    sim().ignoreNext(f.method);
    std::string ignoredError;
    // No answer will come, so the client's own limit is set to 400 ms to end the wait with a
    // timeout.
    g_autoptr(GVariant) ignored =
        c.call(f.path, f.interface, f.method, params(), &ignoredError, nullptr, 400);
    EXPECT_EQ(ignored, nullptr);
    EXPECT_THAT(ignoredError, HasSubstr("Timeout"));

    /* A fault for another object leaves this one alone. */
    sim().failNext(f.method, "org.example.Error.Elsewhere", "", "/org/bluez/hci0/dev_50_00_00_00_00_02");
    std::string normal;
    g_autoptr(GVariant) ok = c.call(f.path, f.interface, f.method, params(), &normal);
    // Only the injected name is ruled out, as the call may fail for a reason of its own: Connect,
    // for one, finds the device connected since the delayed call.
    EXPECT_NE(normal, "org.example.Error.Elsewhere");
    // The failed, delayed, ignored and ordinary calls make four: a fault does not keep a call out
    // of the record.
    EXPECT_EQ(sim().callCount(f.method, f.path), 4u);
}

// The last function names each test after its case, such as
// Methods/SimFault.FailNextThenDelayNextThenIgnoreNext/Connect. GoogleTest wants these names
// unique and without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Methods, SimFault,
    ::testing::Values(
        FaultCase{"StartDiscovery", bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery", nullptr},
        FaultCase{"Connect", "/org/bluez/hci0/dev_50_00_00_00_00_01", bluez::kDeviceInterface, "Connect",
                  nullptr},
        FaultCase{"GetManagedObjects", "/", bluez::kObjectManagerInterface, "GetManagedObjects", nullptr},
        FaultCase{"PropertiesGet", bluez::kAdapterPath, bluez::kPropertiesInterface, "Get",
                  "('org.bluez.Adapter1', 'Powered')"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

/* One notice with exactly the given entries in the given order, the values
 * stored, and no second notice from the skeleton's own batching. */
TEST_F(SimControl, EmitPropertiesChangedSendsExactlyOneNotice)
{
    startSim("basic.ini");
    SimClient c;
    const std::string d = Simulator::devicePath("10:00:00:00:00:01");
    sim().emitPropertiesChanged(
        d, bluez::kDeviceInterface,
        g_variant_new_parsed("{'Connected': <false>, 'RSSI': <int16 -41>, 'Alias': <'Renamed'>}"));
    /* A later change marks the end: signals arrive in the order sent. */
    sim().setProperty(d, bluez::kDeviceInterface, "Trusted", g_variant_new_boolean(TRUE));
    ASSERT_GE(c.waitForSignalWith({"PropertiesChanged " + d, "'Trusted': <true>"}), 0);
    std::vector<std::string> notices;
    // Keeps each signal that mentions the device, not only property changes, so an unexpected one
    // of another kind would fail the comparison too.
    for (const auto &s : c.signals())
        if (s.find(d) != std::string::npos)
            notices.push_back(s);
    // The whole text is compared, so an extra entry, another order or an additional notice between
    // the two fails.
    EXPECT_THAT(
        notices,
        ElementsAre(
            "PropertiesChanged " + d +
                " ('org.bluez.Device1', {'Connected': <false>, 'RSSI': <int16 -41>, 'Alias': <'Renamed'>}, [])",
            "PropertiesChanged " + d + " ('org.bluez.Device1', {'Trusted': <true>}, [])"));
    // Reading back shows that the notice also changed the stored value and kept its 16-bit signed
    // type.
    g_autoptr(GVariant) rssi = c.property(d, bluez::kDeviceInterface, "RSSI");
    ASSERT_NE(rssi, nullptr);
    EXPECT_EQ(g_variant_get_int16(rssi), -41);
    g_autoptr(GVariant) alias = c.property(d, bluez::kDeviceInterface, "Alias");
    ASSERT_NE(alias, nullptr);
    EXPECT_STREQ(g_variant_get_string(alias, nullptr), "Renamed");
}

TEST_F(SimControl, AddedDevicesBurstsAndRemoval)
{
    startSim("basic.ini");
    SimClient c;
    // With true as the last argument the device is on the bus at once, without any discovery.
    std::string known = sim().addDevice("70:00:00:00:00:01", "Added Known", -45, true);
    EXPECT_EQ(known, "/org/bluez/hci0/dev_70_00_00_00_00_01");
    EXPECT_GE(c.waitForSignalWith({"InterfacesAdded", known, "'Name': <'Added Known'>"}), 0);
    // With false the device is held back: Connect finds no such object until StartDiscovery makes
    // it appear with its RSSI of -80.
    std::string later = sim().addDevice("70:00:00:00:00:02", "", -80, false);
    EXPECT_EQ(c.callError(later, bluez::kDeviceInterface, "Connect"), bluez::kErrorUnknownObject);
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    EXPECT_GE(c.waitForSignalWith({"InterfacesAdded", later, "'RSSI': <int16 -80>"}), 0);

    /* The first two devices present are the known ones of the scenario. */
    c.clearSignals();
    sim().burst(40, 2);
    // Waits for the full 40 before counting by device; shared between two devices they make 20
    // each, and the device added above gets none.
    EXPECT_TRUE(c.waitForSignalsWith({"'RSSI'"}, 40));
    EXPECT_EQ(c.countSignalsWith({"dev_10_00_00_00_00_01", "'RSSI'"}), 20u);
    EXPECT_EQ(c.countSignalsWith({"dev_10_00_00_00_00_02", "'RSSI'"}), 20u);

    sim().removeDevice("70:00:00:00:00:01");
    EXPECT_GE(c.waitForSignalWith({"InterfacesRemoved", known}), 0);
    // After the removal the path is unknown again, as it was for the second device before
    // discovery.
    EXPECT_EQ(c.callError(known, bluez::kDeviceInterface, "Connect"), bluez::kErrorUnknownObject);
}

} // namespace
