// SPDX-License-Identifier: MIT
/* The simulator's object tree and the clients that start against it. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bluetoothctl.h"
#include "harness.h"
#include "object_list.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks the simulated org.bluez from outside, over the bus, both with direct calls and with real
// BlueZ clients. Each test first starts the simulator with its own configuration, then inspects it
// through SimClient or by running bluetoothctl or a bleak script as a child process and matching
// the output. The direct tests flatten the GetManagedObjects reply with tree(), which separates
// what is exported from the order it is listed in. Objects that appear through discovery or
// connecting are waited for before the tree is read, because the reply is a snapshot.
class SimTree : public SimTest {};

/* path -> interface names, from GetManagedObjects; the paths in the
 * order of the reply in `order` */
std::map<std::string, std::vector<std::string>> tree(GVariant *objects,
                                                     std::vector<std::string> *order = nullptr)
{
    // The map sorts the paths, so comparing its keys does not depend on the reply's order; only
    // `order` keeps that. The interface names of an object do stay in reply order.
    std::map<std::string, std::vector<std::string>> out;
    vantle_glib::for_each_object(objects, [&](const char *path, GVariant *ifaces) {
        if (order)
            order->push_back(path);
        GVariantIter i2;
        const gchar *name;
        g_variant_iter_init(&i2, ifaces);
        // The name is borrowed from the reply and copied into the map, and the property dictionary
        // is skipped. An object without interfaces would therefore appear in `order` but not in
        // the map.
        while (g_variant_iter_next(&i2, "{&s@a{sv}}", &name, nullptr))
            out[path].push_back(name);
        return true;
    });
    return out;
}


TEST_F(SimTree, ExportsAdapterAgentManagerAndKnownDevicesOnly)
{
    startSim("basic.ini");
    SimClient client;
    g_autoptr(GVariant) objects = client.managedObjects();
    ASSERT_NE(objects, nullptr);
    auto t = tree(objects);
    std::vector<std::string> paths;
    for (auto &[p, i] : t)
        paths.push_back(p);
    // The list must match exactly, so an additional object fails as surely as a missing one.
    EXPECT_THAT(paths,
                ElementsAre(bluez::kRootPath, bluez::kAdapterPath, "/org/bluez/hci0/dev_10_00_00_00_00_01",
                            "/org/bluez/hci0/dev_10_00_00_00_00_02"));
    /* As BlueZ lists them: the standard interfaces on every object. */
    EXPECT_THAT(t[bluez::kRootPath],
                ElementsAre(bluez::kIntrospectableInterface, bluez::kAgentManagerInterface));
    // Here the order counts, as the names are kept as the reply lists them. Indexing a path that
    // is absent creates an empty list, which fails the expectation rather than crashing.
    EXPECT_THAT(t[bluez::kAdapterPath], ElementsAre(bluez::kIntrospectableInterface, bluez::kAdapterInterface,
                                                    bluez::kPropertiesInterface));
    EXPECT_THAT(
        t["/org/bluez/hci0/dev_10_00_00_00_00_01"],
        ElementsAre(bluez::kIntrospectableInterface, bluez::kDeviceInterface, bluez::kPropertiesInterface));

    g_autoptr(GVariant) address = client.property(bluez::kAdapterPath, bluez::kAdapterInterface, "Address");
    // Has to be an ASSERT, as the string is read from the value on the next line.
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(g_variant_get_string(address, nullptr), "00:11:22:33:44:55");
    g_autoptr(GVariant) name =
        client.property("/org/bluez/hci0/dev_10_00_00_00_00_02", bluez::kDeviceInterface, "Name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(g_variant_get_string(name, nullptr), "Known B");
    /* Not yet discovered: the object does not exist, as with BlueZ. */
    EXPECT_EQ(client.callError("/org/bluez/hci0/dev_20_00_00_00_00_01", bluez::kDeviceInterface, "Connect"),
              bluez::kErrorUnknownObject);
}

/* Debian's own BlueZ client lists the adapter and the known devices. */
TEST_F(SimTree, BluetoothctlListsAdapterAndKnownDevices)
{
    startSim("basic.ini");
    // Runs one bluetoothctl command to its end and returns what it printed, with errors merged in
    // so that a failure message shows them. `timeout` stops a hanging client after 10 seconds and
    // exits with 124, which the status check below reports.
    auto run = [](const char *command) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GSubprocess) p = g_subprocess_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE), &error,
            "timeout", "10", "bluetoothctl", command, nullptr);
        // An ASSERT returns without a value and would not compile in a lambda that returns a
        // string, so the later steps test `p` themselves.
        EXPECT_NE(p, nullptr) << (error ? error->message : "");
        gchar *out = nullptr;
        if (p && !g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, nullptr, &error))
            ADD_FAILURE() << error->message;
        // `out` is still null when the process could not be started, and a std::string must not be
        // built from null.
        std::string text = out ? out : "";
        g_free(out);
        // Communicating has waited for the process to end, so its status is known; the exit status
        // may only be asked for once it is certain that the process exited by itself and not by a
        // signal.
        EXPECT_TRUE(p && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0) << text;
        return text;
    };
    EXPECT_THAT(run("list"), HasSubstr("Controller 00:11:22:33:44:55 test-adapter [default]"));
    std::string devices = run("devices");
    EXPECT_THAT(devices, HasSubstr("Device 10:00:00:00:00:01 Known A"));
    EXPECT_THAT(devices, HasSubstr("Device 10:00:00:00:00:02 Known B"));
    // This address belongs to a device that has not been discovered yet, so a listing that shows
    // it means the object was exported too early.
    EXPECT_THAT(devices, Not(HasSubstr("20:00:00:00:00:01")));
}

/* GetManagedObjects lists every object after its parent, as BlueZ does;
 * GDBus's own order (a hash table's) could put a device before its adapter,
 * and bluetoothctl then dropped that device.  A device's attributes come
 * highest handle first, as in BlueZ 5.66. */
TEST_F(SimTree, ManagedObjectsComeParentsFirstInBlueZsOrder)
{
    startSim("bluetoothctl.ini");
    SimClient client;
    const std::string hr = "/org/bluez/hci0/dev_F4_12_FA_6C_3B_01";
    ASSERT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    // Both this wait and the one for desc0015 must succeed before the tree is fetched, or
    // discovered devices and GATT objects could be missing from it. A result of -1 means that the
    // deadline passed.
    ASSERT_GE(client.waitForSignalWith({"InterfacesAdded", "dev_40_00_00_00_00_02"}), 0);
    ASSERT_EQ(client.callError(hr, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_GE(client.waitForSignalWith({"InterfacesAdded", "desc0015"}), 0);

    g_autoptr(GVariant) objects = client.managedObjects();
    ASSERT_NE(objects, nullptr);
    std::vector<std::string> order;
    auto t = tree(objects, &order);
    // The root, the adapter, nine devices (six known, the strap, two discovered) and the strap's
    // service, characteristic and descriptor: 2 + 9 + 3 = 14.
    ASSERT_EQ(order.size(), 14u);
    for (size_t i = 0; i < order.size(); ++i) {
        // Cuts the last path element: /org/bluez/hci0 gives /org/bluez. For /org/bluez the parent
        // is /org, four characters long and not an object, so the size test below skips it.
        const std::string parent = order[i].substr(0, order[i].rfind('/'));
        if (parent.size() > 4) { /* below /org */
            // A parent that is missing altogether fails too: the search then ends at position 14,
            // which is not less than any index.
            EXPECT_LT(std::find(order.begin(), order.end(), parent) - order.begin(), static_cast<long>(i))
                << order[i] << " before its parent";
        }
    }
    auto at = std::find(order.begin(), order.end(), hr);
    // The slice below takes four paths, so the third one after the device must still be an
    // element.
    ASSERT_LT(at + 3, order.end());
    // The paths must be adjacent as well as ordered: the strap's attributes follow it directly,
    // with no other device in between.
    EXPECT_THAT(std::vector<std::string>(at, at + 4),
                ElementsAre(hr, hr + "/service0012", hr + "/service0012/char0013",
                            hr + "/service0012/char0013/desc0015"));
    EXPECT_THAT(t[hr + "/service0012"],
                ElementsAre(bluez::kIntrospectableInterface, bluez::kGattServiceInterface,
                            bluez::kPropertiesInterface));
}

/* After a discovery of another client, bluetoothctl lists every device (the
 * issue was 3 of 4 listed), connects the known one with a GATT tree, lists
 * its attributes and reads its characteristic. */
TEST_F(SimTree, BluetoothctlListsConnectsAndReadsAfterADiscovery)
{
    startSim("bluetoothctl.ini");
    SimClient client;
    ASSERT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    ASSERT_GE(client.waitForSignalWith({"InterfacesAdded", "dev_40_00_00_00_00_02"}), 0);
    // Discovery is over before bluetoothctl starts, so the two Seen devices have to come from
    // objects that are still exported.
    ASSERT_EQ(client.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");

    g_autoptr(GError) error = nullptr;
    // With a pipe for stdin, the child sees end of input once communicating closes it, and does
    // not read from the terminal the tests run in.
    g_autoptr(GSubprocess) list =
        g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                          G_SUBPROCESS_FLAGS_STDERR_MERGE),
                         &error, "timeout", "10", "bluetoothctl", "devices", nullptr);
    ASSERT_NE(list, nullptr) << error->message;
    g_autofree gchar *devices = nullptr;
    ASSERT_TRUE(g_subprocess_communicate_utf8(list, "", nullptr, &devices, nullptr, &error))
        << error->message;
    // An EXPECT for each line, so one run reports every device that is missing and not just the
    // first.
    for (const char *line : {"Device 30:00:00:00:00:01 Known 1", "Device 30:00:00:00:00:02 Known 2",
                             "Device 30:00:00:00:00:03 Known 3", "Device 30:00:00:00:00:04 Known 4",
                             "Device 30:00:00:00:00:05 Known 5", "Device 30:00:00:00:00:06 Known 6",
                             "Device F4:12:FA:6C:3B:01 HR Strap", "Device 40:00:00:00:00:01 Seen A",
                             "Device 40:00:00:00:00:02 Seen B"})
        EXPECT_THAT(devices, HasSubstr(line));

    const std::string chrc = "/org/bluez/hci0/dev_F4_12_FA_6C_3B_01/service0012/char0013";
    Bluetoothctl ctl;
    ctl.send("connect F4:12:FA:6C:3B:01");
    // The attributes are exported by connecting, so listing them has to wait for this message.
    ASSERT_TRUE(ctl.waitFor("Connection successful")) << ctl.output();
    ctl.send("gatt.list-attributes F4:12:FA:6C:3B:01");
    // Path, UUID and name are matched as one block, which ties the UUID to this characteristic and
    // not to another entry in the listing.
    ASSERT_TRUE(ctl.waitFor(chrc + "\n\t00002a19-0000-1000-8000-00805f9b34fb\n\tBattery Level"))
        << ctl.output();
    // gatt.read takes no path and acts on the selected attribute, so the selection must be sent
    // first.
    ctl.send("gatt.select-attribute " + chrc);
    ctl.send("gatt.read");
    ASSERT_TRUE(ctl.waitFor("Attempting to read " + chrc)) << ctl.output();
    // The hex dump of the single byte read: 0x5a is 5 * 16 + 10 = 90. The spaces around it keep
    // the text from matching inside a longer hex string.
    EXPECT_TRUE(ctl.waitFor("  5a ")) << ctl.output();
    ctl.send("disconnect F4:12:FA:6C:3B:01");
    // This odd wording is bluetoothctl's own message and has to be matched as it is.
    EXPECT_TRUE(ctl.waitFor("Successful disconnected")) << ctl.output();
}

/* bleak, which takes a device's services once ServicesResolved arrives,
 * finds all six of the VM's peripheral, as it does against BlueZ 5.66 in
 * the VM (e2e/guest.sh runs the same script there). */
TEST_F(SimTree, BleakCollectsEveryServiceOfTheVmPeripheral)
{
    startSim("vm-peripheral.ini");
    g_autoptr(GError) error = nullptr;
    // VANTLE_SOURCE_DIR must be a string literal, as the compiler joins it to the script's path.
    // The script gets 60 seconds where the bluetoothctl commands get 10.
    g_autoptr(GSubprocess) bleak =
        g_subprocess_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
                         &error, "timeout", "60", "/usr/bin/python3",
                         VANTLE_SOURCE_DIR "/e2e/bleak_services.py", "00:AA:01:01:00:01", "6", nullptr);
    ASSERT_NE(bleak, nullptr) << error->message;
    g_autofree gchar *out = nullptr;
    // Reads the output while waiting, so the script cannot block on a full pipe, and returns with
    // its exit status available.
    ASSERT_TRUE(g_subprocess_communicate_utf8(bleak, nullptr, nullptr, &out, nullptr, &error))
        << error->message;
    // Prints the script's output on failure; with stderr merged in, that includes a Python
    // traceback.
    EXPECT_TRUE(g_subprocess_get_if_exited(bleak) && g_subprocess_get_exit_status(bleak) == 0) << out;
    // Checked besides the exit status, so a script that ends cleanly without reporting six
    // services still fails.
    EXPECT_THAT(out, HasSubstr("bleak: 6 services:"));
}

} // namespace
