// SPDX-License-Identifier: MIT
/* Discovery as the simulator shows it: the adapter's state, devices that
 * appear while it runs, names learnt later, RSSI updates. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;

namespace {


// Drives the simulated adapter over D-Bus and judges discovery by the error names and signals a
// client gets. Each test starts the simulator with its scenario before it creates a SimClient,
// then calls adapter methods and waits for signals that contain given pieces of text. A wait
// returns a position in the client's signal record, so comparing two positions checks their order,
// and a negative result counts as a failed wait. callError gives an empty string on success.
class SimDiscovery : public SimTest {};

TEST_F(SimDiscovery, DevicesAppearOnlyWhileDiscoveringAtTheirTime)
{
    startSim("basic.ini");
    SimClient client;
    // Nothing has been started yet, so there is no discovery of this client to stop; the same
    // refusal returns at the end, after a successful stop.
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"),
              bluez::kErrorFailed);
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "SetDiscoveryFilter",
                               g_variant_new_parsed("({'Transport': <'le'>},)")),
              "");
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    // A second start by the same client is refused and leaves the running discovery alone, as the
    // waits below show.
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"),
              bluez::kErrorInProgress);

    int discovering =
        client.waitForSignalWith({"PropertiesChanged /org/bluez/hci0 ", "'Discovering': <true>"});
    int early =
        client.waitForSignalWith({"InterfacesAdded / ", "dev_20_00_00_00_00_01", "'Name': <'Early'>"});
    int nameless =
        client.waitForSignalWith({"InterfacesAdded / ", "dev_20_00_00_00_00_02", "'RSSI': <int16 -70>"});
    ASSERT_GE(discovering, 0);
    // Order counts as well as arrival: Discovering turns true first, then Early appears, then the
    // nameless device.
    ASSERT_GT(early, discovering);
    ASSERT_GT(nameless, early);
    EXPECT_EQ(client.countSignalsWith({"dev_20_00_00_00_00_02", "'Name'"}), 0u);

    /* A device without a name has no Name property at all. */
    std::string error;
    // Asking for the missing property is an error rather than an empty string, so a client has to
    // take InvalidArgs as "no name".
    g_autoptr(GVariant) name =
        client.call("/org/bluez/hci0/dev_20_00_00_00_00_02", bluez::kPropertiesInterface, "Get",
                    g_variant_new("(ss)", bluez::kDeviceInterface, "Name"), &error);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(error, bluez::kErrorInvalidArgs);

    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");
    EXPECT_GE(client.waitForSignalWith({"PropertiesChanged /org/bluez/hci0 ", "'Discovering': <false>"}), 0);
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"),
              bluez::kErrorFailed);
    /* Found devices stay after the discovery ends. */
    g_autoptr(GVariant) still =
        client.property("/org/bluez/hci0/dev_20_00_00_00_00_01", bluez::kDeviceInterface, "Name");
    EXPECT_NE(still, nullptr);
}

TEST_F(SimDiscovery, PoweredOffAdapterRefusesUntilPoweredOn)
{
    startSim("adapter-off.ini");
    SimClient client;
    std::string name, message;
    // Uses call instead of callError because the message text is checked along with the error
    // name.
    g_autoptr(GVariant) r = client.call(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery",
                                        nullptr, &name, &message);
    EXPECT_EQ(name, bluez::kErrorNotReady);
    EXPECT_EQ(message, "Resource Not Ready");

    EXPECT_EQ(client.callError(
                  bluez::kAdapterPath, bluez::kPropertiesInterface, "Set",
                  g_variant_new("(ssv)", bluez::kAdapterInterface, "Powered", g_variant_new_boolean(TRUE))),
              "");
    EXPECT_GE(client.waitForSignalWith({"PropertiesChanged /org/bluez/hci0 ", "'Powered': <true>"}), 0);
    // The refused start above must leave nothing behind, or this one would answer InProgress.
    EXPECT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    EXPECT_GE(client.waitForSignalWith({"InterfacesAdded", "dev_30_00_00_00_00_01"}), 0);

    /* Powering off ends the discovery. */
    EXPECT_EQ(client.callError(
                  bluez::kAdapterPath, bluez::kPropertiesInterface, "Set",
                  g_variant_new("(ssv)", bluez::kAdapterInterface, "Powered", g_variant_new_boolean(FALSE))),
              "");
    // No StopDiscovery was sent, so this change can come only from switching the power off.
    EXPECT_GE(client.waitForSignalWith({"PropertiesChanged /org/bluez/hci0 ", "'Discovering': <false>"}), 0);
}

TEST_F(SimDiscovery, NameIsLearntLaterAndRssiChangesAtItsRate)
{
    startSim("late-name.ini");
    SimClient client;
    const char *dev = "dev_40_00_00_00_00_01";
    ASSERT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    int added = client.waitForSignalWith({"InterfacesAdded", dev});
    ASSERT_GE(added, 0);
    EXPECT_EQ(client.signals()[added].find("'Name'"), std::string::npos) << client.signals()[added];
    // Without a name the alias is the address with dashes for colons: 40:00:00:00:00:01 gives
    // 40-00-00-00-00-01. It changes to the name once that is learnt.
    EXPECT_THAT(client.signals()[added], ::testing::HasSubstr("'Alias': <'40-00-00-00-00-01'>"));
    int named = client.waitForSignalWith({"PropertiesChanged /org/bluez/hci0/" + std::string(dev),
                                          "'Name': <'Shy Sensor'>", "'Alias': <'Shy Sensor'>"});
    EXPECT_GT(named, added);
    /* Every 50 ms while discovering: a handful within half a second. */
    EXPECT_TRUE(client.waitForSignalsWith({dev, "'RSSI': <int16"}, 5, 2000));
    ASSERT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");
    EXPECT_GE(client.waitForSignalWith({"'Discovering': <false>"}), 0);
}

/* BlueZ ends the discovery of a client that leaves the bus. */
TEST_F(SimDiscovery, ClientLeavingEndsItsDiscovery)
{
    startSim("basic.ini");
    // Outlives the leaver, whose own record is gone by the time the discovery ends.
    SimClient watcher;
    {
        SimClient leaver;
        ASSERT_EQ(leaver.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
        // Seeing the start first makes sure that the later false ends a discovery that was really
        // running.
        ASSERT_GE(watcher.waitForSignalWith({"'Discovering': <true>"}), 0);
    }
    EXPECT_GE(watcher.waitForSignalWith({"'Discovering': <false>"}), 0);
}

} // namespace
