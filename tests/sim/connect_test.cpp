// SPDX-License-Identifier: MIT
/* Connecting as the simulator shows it: Connected, the GATT objects,
 * ServicesResolved, the GATT methods, disconnecting, and the refusals. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glib_bytes.h"
#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {


// Plays a D-Bus client against a simulator that serves a scenario of devices, and judges it by the
// error names it answers with, the properties it shows and the signals it sends. A test starts its
// scenario, opens a client, calls Connect and then looks at what the client has gathered. An empty
// error name counts as success, and the number from a wait for a signal is used as its position,
// below 0 when it did not come, so order is checked by comparing numbers. Steps within a test
// build on the connection state and the values left by earlier ones, so they cannot be reordered
// freely.
class SimConnect : public SimTest {};

// Object path of a device, such as /org/bluez/hci0/dev_50_00_00_00_00_01 for 50:00:00:00:00:01.
std::string dev(const char *address)
{
    return Simulator::devicePath(address);
}

/* The start of the InterfacesAdded notice for the object at `path`. */
std::string added(const std::string &path)
{
    // The closing quote ends the path, so a search for service000c does not match the notice of
    // service000c/char000d below it.
    return "InterfacesAdded / ('" + path + "'";
}

// Serves characteristics and descriptors alike, as both have a ReadValue that takes options. A
// failed call gives an empty vector; callers expect at least one byte, so a failure cannot pass
// for a value.
std::vector<uint8_t> read_value(SimClient &c, const std::string &path, const char *iface, guint16 offset = 0)
{
    // %q takes an unsigned 16-bit number, the type of the offset option; it is sent even when it
    // is 0.
    g_autoptr(GVariant) r =
        c.call(path, iface, "ReadValue", g_variant_new_parsed("({'offset': <%q>},)", offset));
    if (!r)
        return {};
    // The answer is a tuple whose only use here is its first member, the byte array.
    g_autoptr(GVariant) bytes = g_variant_get_child_value(r, 0);
    return vantle_glib::variant_bytes(bytes);
}

/* As BlueZ 5.66 usually resolves a device: Connected, the answer, the GATT
 * objects (services before their characteristics), then ServicesResolved. */
TEST_F(SimConnect, ConnectedThenGattObjectsThenServicesResolvedAndBackOnDisconnect)
{
    startSim("connect.ini");
    SimClient c;
    const std::string d = dev("50:00:00:00:00:01");
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), "");
    int connected = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <true>"});
    int service = c.waitForSignalWith({added(d + "/service000c"), bluez::kGattServiceInterface});
    int chr = c.waitForSignalWith({added(d + "/service000c/char000d"), bluez::kGattCharacteristicInterface});
    int desc =
        c.waitForSignalWith({added(d + "/service000c/char000d/desc000f"), bluez::kGattDescriptorInterface});
    // The second service is looked for through its characteristic, which must come after the
    // descriptor of the first: one service is complete before the next is shown.
    int battery = c.waitForSignalWith({added(d + "/service0012/char0013")});
    int resolved = c.waitForSignalWith({"PropertiesChanged " + d, "'ServicesResolved': <true>"});
    // Only the first position needs a check against 0. Each later one must exceed the one before
    // it, so a missing notice, being negative, fails its own comparison.
    ASSERT_GE(connected, 0);
    EXPECT_GT(service, connected);
    EXPECT_GT(chr, service);
    EXPECT_GT(desc, chr);
    EXPECT_GT(battery, desc);
    EXPECT_GT(resolved, battery);

    g_autoptr(GVariant) services = c.property(d, bluez::kDeviceInterface, "GattServices");
    ASSERT_NE(services, nullptr);
    g_autofree gchar *printed = g_variant_print(services, FALSE);
    EXPECT_EQ(std::string(printed), "['" + d + "/service000c', '" + d + "/service0012']");
    // A second Connect on a connected device is refused and must not disturb the connection, which
    // the reads below still use.
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), bluez::kErrorAlreadyConnected);

    /* Stored bytes, zeros included, and the offset option. */
    const std::string ch = d + "/service000c/char000d";
    EXPECT_THAT(read_value(c, ch, bluez::kGattCharacteristicInterface), ElementsAre(0x06, 0x00, 0x48));
    // Offset 1 skips the 0x06 and starts at the zero byte, so the answer has two bytes, not three.
    EXPECT_THAT(read_value(c, ch, bluez::kGattCharacteristicInterface, 1), ElementsAre(0x00, 0x48));
    // The empty options need the @a{sv} prefix, because the text parser cannot tell the type of an
    // empty dictionary by itself.
    EXPECT_EQ(c.callError(ch, bluez::kGattCharacteristicInterface, "WriteValue",
                          g_variant_new_parsed("([byte 0x00, 0x01, 0x00], @a{sv} {})")),
              "");
    EXPECT_THAT(read_value(c, ch, bluez::kGattCharacteristicInterface), ElementsAre(0x00, 0x01, 0x00));
    EXPECT_THAT(read_value(c, ch + "/desc000f", bluez::kGattDescriptorInterface), ElementsAre(0x00, 0x00));
    // The other characteristic allows neither writing nor notifying, and the two refusals have
    // different names: NotPermitted here, NotSupported for StartNotify below.
    EXPECT_EQ(c.callError(d + "/service0012/char0013", bluez::kGattCharacteristicInterface, "WriteValue",
                          g_variant_new_parsed("([byte 0x01], {'type': <'request'>})")),
              bluez::kErrorNotPermitted);
    // Comes before StartNotify on purpose: stopping fails while no notification is running.
    EXPECT_EQ(c.callError(ch, bluez::kGattCharacteristicInterface, "StopNotify"), bluez::kErrorFailed);
    EXPECT_EQ(c.callError(ch, bluez::kGattCharacteristicInterface, "StartNotify"), "");
    EXPECT_GE(c.waitForSignalWith({"PropertiesChanged " + ch, "'Notifying': <true>"}), 0);
    EXPECT_EQ(c.callError(d + "/service0012/char0013", bluez::kGattCharacteristicInterface, "StartNotify"),
              bluez::kErrorNotSupported);

    /* As BlueZ 5.66 answers a client's Disconnect: ServicesResolved turns
     * false, then Connected; the GATT objects stay until the device is
     * removed, and answer "Not connected" meanwhile. */
    c.clearSignals();
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Disconnect"), "");
    int unresolved = c.waitForSignalWith({"PropertiesChanged " + d, "'ServicesResolved': <false>"});
    int disconnected = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <false>"});
    ASSERT_GE(unresolved, 0);
    // Strictly greater means two separate notices. A single notice with both entries would give
    // the same position twice and fail here.
    EXPECT_GT(disconnected, unresolved);
    // Counted after the Connected notice has come, so a removal sent before it would already be
    // among the signals.
    EXPECT_EQ(c.countSignalsWith({"InterfacesRemoved"}), 0u);
    EXPECT_EQ(c.callError(ch, bluez::kGattCharacteristicInterface, "ReadValue",
                          g_variant_new_parsed("(@a{sv} {},)")),
              bluez::kErrorFailed);
    g_autoptr(GVariant) after = c.property(d, bluez::kDeviceInterface, "GattServices");
    ASSERT_NE(after, nullptr);
    // The property still lists both services while the device is disconnected.
    EXPECT_EQ(g_variant_n_children(after), 2u);

    /* Connecting again resolves over the kept objects; the device kept its
     * values. */
    c.clearSignals();
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_GE(c.waitForSignalWith({"PropertiesChanged " + d, "'ServicesResolved': <true>"}), 0);
    // Waiting for ServicesResolved first makes the count cover the whole reconnection; an object
    // exported again before it would show up here.
    EXPECT_EQ(c.countSignalsWith({"InterfacesAdded"}), 0u);
    // These are the bytes written before the disconnect, not the 0x06, 0x00, 0x48 the scenario
    // started with.
    EXPECT_THAT(read_value(c, ch, bluez::kGattCharacteristicInterface), ElementsAre(0x00, 0x01, 0x00));

    /* Removing the device removes its attributes first. */
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "RemoveDevice",
                          g_variant_new("(o)", d.c_str())),
              "");
    int attributes = c.waitForSignalWith({"InterfacesRemoved / ('" + d + "/service000c'"});
    // The quote right after the path picks the notice of the device itself, as the notices of its
    // attributes continue with a slash.
    int device = c.waitForSignalWith({"InterfacesRemoved / ('" + d + "'"});
    ASSERT_GE(attributes, 0);
    EXPECT_GT(device, attributes);
}

// A device whose Connect is refused, the exact D-Bus error name expected, and a text that must
// occur somewhere in the error message.
struct Refusal {
    const char *address;
    const char *error;
    const char *message;
};

// GoogleTest finds this by its name and prints the address for a parameter; otherwise it would
// dump the bytes of the struct.
void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.address;
}

// Derives from SimConnect to share its set-up and adds the refusal under test as a parameter.
class SimConnectRefusal : public SimConnect, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SimConnectRefusal, AnswersWithTheScenarioError)
{
    startSim("connect.ini");
    SimClient c;
    std::string name, message;
    g_autoptr(GVariant) r =
        c.call(dev(GetParam().address), bluez::kDeviceInterface, "Connect", nullptr, &name, &message);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(name, GetParam().error);
    EXPECT_THAT(message, HasSubstr(GetParam().message));
    // A refused device must not look connected. The property may also be unreadable, as for
    // 50:00:00:00:00:04, which leaves the tree with its refusal, so a null is accepted.
    g_autoptr(GVariant) connected = c.property(dev(GetParam().address), bluez::kDeviceInterface, "Connected");
    if (connected) {
        EXPECT_FALSE(g_variant_get_boolean(connected));
    }
}

// One BlueZ error, one name from outside BlueZ that must pass through unchanged, and one unknown
// object whose message must contain its path. No name generator is given, so the tests are
// numbered 0 to 2.
INSTANTIATE_TEST_SUITE_P(
    Devices, SimConnectRefusal,
    ::testing::Values(Refusal{"50:00:00:00:00:02", bluez::kErrorFailed, "Software caused connection abort"},
                      Refusal{"50:00:00:00:00:03", "org.example.Error.Busy", "try later"},
                      Refusal{"50:00:00:00:00:04", bluez::kErrorUnknownObject, "50_00_00_00_00_04"}));

/* The device that is gone has left the tree with its refusal. */
TEST_F(SimConnect, GoneDeviceIsRemoved)
{
    startSim("connect.ini");
    SimClient c;
    EXPECT_EQ(c.callError(dev("50:00:00:00:00:04"), bluez::kDeviceInterface, "Connect"),
              bluez::kErrorUnknownObject);
    // Waiting for the removal makes the second Connect below meet a tree without the object, not a
    // repeated refusal by the device.
    EXPECT_GE(c.waitForSignalWith({"InterfacesRemoved", "dev_50_00_00_00_00_04"}), 0);
    EXPECT_EQ(c.callError(dev("50:00:00:00:00:04"), bluez::kDeviceInterface, "Connect"),
              bluez::kErrorUnknownObject);
}

// Result of a call answered through a callback. It lives on the test's stack, so the test waits
// for `done` before it returns; `error` stays empty on success.
struct AsyncCall {
    bool done = false;
    std::string error;
};

/* A second Connect while the first is under way is InProgress; without
 * resolution the device is connected but ServicesResolved stays false. */
TEST_F(SimConnect, SecondConnectWhileConnectingIsInProgress)
{
    startSim("connect.ini");
    SimClient c;
    const std::string d = dev("50:00:00:00:00:05");
    AsyncCall first;
    // Sent without waiting for the answer, since the second Connect has to arrive while this one
    // is unfinished.
    g_dbus_connection_call(
        c.connection(), bluez::kBusName, d.c_str(), bluez::kDeviceInterface, "Connect", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            // The callback is a plain function pointer, so the lambda captures nothing and gets
            // its AsyncCall through the user data.
            auto *a = static_cast<AsyncCall *>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            a->error = r ? "" : error->message;
            a->done = true;
        },
        &first);
    // The second call may go out only once the simulator has recorded the first; otherwise the two
    // could change places.
    ASSERT_TRUE(sim().waitForCalls("Connect", 1));
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), bluez::kErrorInProgress);
    // The callback runs only while the main context is iterated, which this does until the first
    // answer is in.
    ASSERT_TRUE(iterateUntil([&] { return first.done; }));
    EXPECT_EQ(first.error, "");
    g_autoptr(GVariant) resolved = c.property(d, bluez::kDeviceInterface, "ServicesResolved");
    ASSERT_NE(resolved, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(resolved));
}

/* gatt-export=after-resolve: ServicesResolved comes before the GATT
 * objects, as BlueZ 5.66 orders them now and then. */
TEST_F(SimConnect, GattObjectsCanFollowServicesResolved)
{
    startSim("connect.ini");
    SimClient c;
    const std::string d = dev("50:00:00:00:00:07");
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), "");
    int connected = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <true>"});
    int resolved = c.waitForSignalWith({"PropertiesChanged " + d, "'ServicesResolved': <true>"});
    int service = c.waitForSignalWith({added(d + "/service0010"), bluez::kGattServiceInterface});
    ASSERT_GE(connected, 0);
    // The reverse of the usual order: the service must come after ServicesResolved, so a client
    // cannot take that property as a sign that the objects are there.
    EXPECT_GT(resolved, connected);
    EXPECT_GT(service, resolved);
}

// Two ways to lose a link without a Disconnect call: the first device drops it by its scenario,
// the second when the test tells the simulator to.
TEST_F(SimConnect, DeviceDropsTheConnectionByItselfOrOnRequest)
{
    startSim("connect.ini");
    SimClient c;
    const std::string dropper = dev("50:00:00:00:00:06");
    ASSERT_EQ(c.callError(dropper, bluez::kDeviceInterface, "Connect"), "");
    EXPECT_GE(c.waitForSignalWith({"PropertiesChanged " + dropper, "'Connected': <false>"}), 0);

    const std::string good = dev("50:00:00:00:00:01");
    ASSERT_EQ(c.callError(good, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_GE(c.waitForSignalWith({"PropertiesChanged " + good, "'ServicesResolved': <true>"}), 0);
    /* A lost link is one notice, ServicesResolved false then Connected
     * false; the GATT objects stay, as BlueZ 5.66 keeps them. */
    c.clearSignals();
    sim().dropConnection("50:00:00:00:00:01");
    // Both entries stand in one search text, so they must share a notice and keep this order.
    // After a client's Disconnect they come as two notices.
    int lost = c.waitForSignalWith(
        {"PropertiesChanged " + good, "{'ServicesResolved': <false>, 'Connected': <false>}"});
    EXPECT_GE(lost, 0);
    EXPECT_EQ(c.callError(good + "/service0012/char0013", bluez::kGattCharacteristicInterface, "ReadValue",
                          g_variant_new_parsed("(@a{sv} {},)")),
              bluez::kErrorFailed);
    EXPECT_EQ(c.countSignalsWith({"InterfacesRemoved"}), 0u);
}

// Layouts a client may not expect: a service path that does not end in a hexadecimal handle, a
// service without characteristics, one that is not primary, and one that names another device as
// its owner.
TEST_F(SimConnect, OddGattLayoutsAreServedAsWritten)
{
    startSim("gatt-odd.ini");
    SimClient c;
    const std::string d = dev("60:00:00:00:00:01");
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_GE(c.waitForSignalWith({"'ServicesResolved': <true>"}), 0);
    /* Each attribute names its parent; the parents list no children, as in
     * BlueZ 5.66. */
    g_autoptr(GVariant) service =
        c.property(d + "/serviceXYZ/char0011", bluez::kGattCharacteristicInterface, "Service");
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(std::string(g_variant_get_string(service, nullptr)), d + "/serviceXYZ");
    std::string error;
    // Asks for a property that would list the children; the InvalidArgs error shows that the
    // service does not have it.
    g_autoptr(GVariant) listed =
        c.call(d + "/serviceXYZ", bluez::kPropertiesInterface, "Get",
               g_variant_new("(ss)", bluez::kGattServiceInterface, "Characteristics"), &error);
    EXPECT_EQ(listed, nullptr);
    EXPECT_EQ(error, bluez::kErrorInvalidArgs);
    g_autoptr(GVariant) objects = c.managedObjects();
    ASSERT_NE(objects, nullptr);
    g_autofree gchar *tree = g_variant_print(objects, FALSE);
    // The trailing slash matches only objects below service0020, so the service itself may be in
    // the tree.
    EXPECT_EQ(std::string(tree).find(d + "/service0020/"), std::string::npos)
        << "service0020 has no characteristic";
    g_autoptr(GVariant) primary = c.property(d + "/service0030", bluez::kGattServiceInterface, "Primary");
    ASSERT_NE(primary, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(primary));
    g_autoptr(GVariant) owner = c.property(d + "/service0040", bluez::kGattServiceInterface, "Device");
    ASSERT_NE(owner, nullptr);
    // The service lies below the device ending in 01 but names the one ending in 99, and the
    // simulator passes this on unchanged.
    EXPECT_STREQ(g_variant_get_string(owner, nullptr), "/org/bluez/hci0/dev_60_00_00_00_00_99");
}

} // namespace
