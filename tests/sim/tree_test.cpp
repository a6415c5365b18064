/* The simulator's object tree and the clients that start against it. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "sim_client.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class SimTree : public SimTest {};

/* path -> interface names, from GetManagedObjects */
std::map<std::string, std::vector<std::string>> tree(GVariant *objects)
{
    std::map<std::string, std::vector<std::string>> out;
    GVariantIter iter;
    const gchar *path;
    GVariant *ifaces;
    g_variant_iter_init(&iter, objects);
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
        GVariantIter i2;
        const gchar *name;
        GVariant *props;
        g_variant_iter_init(&i2, ifaces);
        while (g_variant_iter_next(&i2, "{&s@a{sv}}", &name, &props)) {
            out[path].push_back(name);
            g_variant_unref(props);
        }
        g_variant_unref(ifaces);
    }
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
    EXPECT_THAT(paths, ElementsAre("/org/bluez", "/org/bluez/hci0", "/org/bluez/hci0/dev_10_00_00_00_00_01",
                                   "/org/bluez/hci0/dev_10_00_00_00_00_02"));
    EXPECT_THAT(t["/org/bluez"], ElementsAre("org.bluez.AgentManager1"));
    EXPECT_THAT(t["/org/bluez/hci0"], ElementsAre("org.bluez.Adapter1"));
    EXPECT_THAT(t["/org/bluez/hci0/dev_10_00_00_00_00_01"], ElementsAre("org.bluez.Device1"));

    g_autoptr(GVariant) address = client.property("/org/bluez/hci0", "org.bluez.Adapter1", "Address");
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(g_variant_get_string(address, nullptr), "00:11:22:33:44:55");
    g_autoptr(GVariant) name =
        client.property("/org/bluez/hci0/dev_10_00_00_00_00_02", "org.bluez.Device1", "Name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(g_variant_get_string(name, nullptr), "Known B");
    /* Not yet discovered: the object does not exist, as with BlueZ. */
    EXPECT_EQ(client.callError("/org/bluez/hci0/dev_20_00_00_00_00_01", "org.bluez.Device1", "Connect"),
              "org.freedesktop.DBus.Error.UnknownObject");
}

/* Debian's own BlueZ client lists the adapter and the known devices. */
TEST_F(SimTree, BluetoothctlListsAdapterAndKnownDevices)
{
    startSim("basic.ini");
    auto run = [](const char *command) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GSubprocess) p = g_subprocess_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE), &error,
            "timeout", "10", "bluetoothctl", command, nullptr);
        EXPECT_NE(p, nullptr) << (error ? error->message : "");
        gchar *out = nullptr;
        if (p && !g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, nullptr, &error))
            ADD_FAILURE() << error->message;
        std::string text = out ? out : "";
        g_free(out);
        EXPECT_TRUE(p && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0) << text;
        return text;
    };
    EXPECT_THAT(run("list"), HasSubstr("Controller 00:11:22:33:44:55 test-adapter [default]"));
    std::string devices = run("devices");
    EXPECT_THAT(devices, HasSubstr("Device 10:00:00:00:00:01 Known A"));
    EXPECT_THAT(devices, HasSubstr("Device 10:00:00:00:00:02 Known B"));
    EXPECT_THAT(devices, Not(HasSubstr("20:00:00:00:00:01")));
}

} // namespace
