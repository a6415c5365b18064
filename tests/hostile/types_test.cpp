// SPDX-License-Identifier: MIT
/* A BlueZ that breaks its own interfaces: properties of the wrong type,
 * missing ones, signals of the wrong shape, GATT object paths shorter than
 * four characters or without hex digits, and service UUID texts of every
 * wrong length.  The typed proxies ignore values of the wrong type, so a
 * device without a usable address or name is not registered, a flag that
 * is no boolean changes nothing, and a service walk skips or keeps what it
 * can read; nothing crashes. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/hostile/raw_bluez.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/GattConnection.h"
#include "vantle/VantleAdapter.h"
#include "vantle/bluez_names.h"
#include "vantle/uuid.h"

namespace {

using namespace vantle_test;
using namespace hostile_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Writes a fake BlueZ object tree as GVariant text, serves it through RawBlueZ and checks what
// VantleAdapter and GattConnection make of it. The helpers device, service and characteristic each
// produce one object entry, and a test passes its list of entries through tree to the peer. The
// peer has to be up before the adapter or connection is used, and signals are queued before the
// call that sets them off. Expected results come largely from the tables that also supply the
// objects, so a new row there extends both sides of a check.
const char *const ADAPTER = "'/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}";

// The properties text goes in verbatim, so it must be a whole dictionary with its braces; the id
// only ends the object path and need not match the address.
std::string device(const std::string &id, const std::string &properties)
{
    return "'/org/bluez/hci0/dev_" + id + "': {'org.bluez.Device1': " + properties + "}";
}

class HostileTypes : public SimTest {};

/* ---- identity of a device ------------------------------------------------ */

struct IdentityCase {
    // Ends the object path after "dev_", which lets the test tie a registered device back to its
    // row.
    const char *id;
    const char *properties;
    // Whether the listing must return and register the device.
    bool registered;
    // The expected name, and also the key by which the test finds the row again, so it must differ
    // among registered rows.
    const char *name;
    // The expected alias, empty when the property is absent or is no text.
    const char *alias;
};

// Each refused row spoils one property, so a failure points at one check. An object path and a
// variant inside a variant both look like text when printed, but their GVariant types are not "s".
// In the last two rows the address and name are good, so a wrong alias or flag must not keep the
// device out.
const IdentityCase kIdentities[] = {
    {"good", "{'Address': <'73:00:00:00:00:01'>, 'Name': <'Good'>, 'Alias': <'G'>}", true, "Good", "G"},
    {"name_int", "{'Address': <'73:00:00:00:00:02'>, 'Name': <int32 7>}", false, "", ""},
    {"no_address", "{'Name': <'NoAddress'>}", false, "", ""},
    {"address_bytes", "{'Address': <[byte 0x73, 0x00]>, 'Name': <'Bytes'>}", false, "", ""},
    {"name_path", "{'Address': <'73:00:00:00:00:05'>, 'Name': <objectpath '/x'>}", false, "", ""},
    {"name_nested", "{'Address': <'73:00:00:00:00:06'>, 'Name': <<'Nested'>>}", false, "", ""},
    {"alias_int", "{'Address': <'73:00:00:00:00:07'>, 'Name': <'AliasInt'>, 'Alias': <uint32 1>}", true,
     "AliasInt", ""},
    {"flags_text",
     "{'Address': <'73:00:00:00:00:08'>, 'Name': <'FlagsText'>, 'Connected': <'yes'>, "
     "'ServicesResolved': <int32 1>, 'UUIDs': <'180d'>}",
     true, "FlagsText", ""},
};

TEST_F(HostileTypes, ListingRegistersOnlyDevicesWithATextAddressAndName)
{
    std::vector<std::string> objects{ADAPTER};
    for (const IdentityCase &c : kIdentities)
        objects.push_back(device(c.id, c.properties));
    RawBlueZ peer(tree(objects));
    ASSERT_TRUE(peer.ok());

    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    std::vector<__vantle_device> listed;
    ASSERT_TRUE(adapter.loadDBusDevices(listed));

    // Three of the eight rows are expected: Good, AliasInt and FlagsText.
    std::vector<std::string> expected;
    for (const IdentityCase &c : kIdentities)
        if (c.registered)
            expected.push_back(c.name);
    std::vector<std::string> names;
    for (const auto &d : listed)
        names.push_back(d.name);
    // Compared without order, as the order in which objects are listed is no part of this check.
    EXPECT_THAT(names, UnorderedElementsAreArray(expected));
    // Catches a device that is registered although the listing did not return it.
    EXPECT_EQ(adapter.mGattDevices.size(), expected.size());
    for (const auto &entry : adapter.mGattDevices) {
        const IdentityCase *c = nullptr;
        for (const IdentityCase &k : kIdentities)
            if (entry.second->mName == k.name)
                c = &k;
        // Stops the test before the row is dereferenced when a registered name belongs to no row.
        ASSERT_NE(c, nullptr) << entry.first;
        EXPECT_EQ(entry.second->mAlias, c->alias) << c->id;
        EXPECT_EQ(entry.second->mObjectPath, std::string("/org/bluez/hci0/dev_") + c->id);
    }
}

/* ---- notices during a discovery ------------------------------------------ */

TEST_F(HostileTypes, DiscoveryIgnoresValuesAndSignalsOfTheWrongType)
{
    const std::string good = device("21", "{'Address': <'73:00:00:00:00:21'>, 'Name': <'Good'>}");
    const std::string nameInt = device("22", "{'Address': <'73:00:00:00:00:22'>, 'Name': <int32 5>}");
    const std::string sentinel = device("29", "{'Address': <'73:00:00:00:00:29'>, 'Name': <'Sentinel'>}");
    RawBlueZ peer(tree({ADAPTER, good, nameInt, sentinel}), tree({ADAPTER}));
    ASSERT_TRUE(peer.ok());
    const std::string om = bluez::kObjectManagerInterface;
    const std::string props = bluez::kPropertiesInterface;
    const std::string path = "/org/bluez/hci0/dev_";
    // Order matters: the sentinel is announced last, so by the time it ends the discovery the
    // signals before it have been delivered. Two bodies are one-element tuples, marked by the
    // trailing comma, and so lack arguments their signals should have. Of the three
    // "PropertiesChanged" signals only the one with a boolean may count as a connection event.
    peer.afterStartDiscovery({
        {"/", om, "InterfacesAdded",
         "(objectpath '" + path +
             "22', {'org.bluez.Device1': "
             "{'Address': <'73:00:00:00:00:22'>, 'Name': <int32 5>}})"},
        {"/", om, "InterfacesAdded",
         "(objectpath '" + path +
             "21', {'org.bluez.Device1': "
             "{'Address': <'73:00:00:00:00:21'>, 'Name': <'Good'>}})"},
        /* A "Connected" that is no boolean is a sighting, not a connection
         * event; a signal of the wrong shape is dropped by GLib. */
        {path + "21", props, "PropertiesChanged", "('org.bluez.Device1', {'Connected': <'no'>}, @as [])"},
        {path + "21", props, "PropertiesChanged", "('org.bluez.Device1',)"},
        {path + "21", props, "PropertiesChanged", "('org.bluez.Device1', {'Connected': <true>}, @as [])"},
        {"/", om, "InterfacesAdded", "(objectpath '" + path + "23',)"},
        {"/", om, "InterfacesAdded",
         "(objectpath '" + path +
             "29', {'org.bluez.Device1': "
             "{'Address': <'73:00:00:00:00:29'>, 'Name': <'Sentinel'>}})"},
    });

    VantleAdapter adapter;
    HostEvents events;
    // Ends the discovery at the last signal, so the checks below run on a complete set of events.
    events.onFound = [&](const __vantle_device &device) {
        if (device.name == "Sentinel")
            adapter.stopDiscovery();
    };
    ASSERT_TRUE(adapter.initDefaultAdapter(HostEvents::changed, &events));
    ASSERT_TRUE(adapter.startDiscovery(HostEvents::found, &events, 10));
    // Device 22 is missing because its name is an integer, and Good appears once although further
    // signals follow for it.
    EXPECT_THAT(namesOf(events.foundEvents()), ElementsAre("Good", "Sentinel"));
    const auto changed = events.changedEvents();
    // An assertion, as the next lines index the first element. A count of two would mean that the
    // text 'no' was also taken for a connection state.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].name, "Good");
    EXPECT_TRUE(changed[0].connected);
    // Good and Sentinel; neither 22 nor 23 may leave an entry behind.
    EXPECT_EQ(adapter.mGattDevices.size(), 2u);
    EXPECT_EQ(peer.calls("StopDiscovery"), 1u);
}

/* ---- a connection and its service walk ----------------------------------- */

const char *const DEV = "/org/bluez/hci0/dev_31";

// The uuid and owner arguments are variant texts with their angle brackets, which lets a caller
// pass a value of the wrong type. A non-empty extra replaces the default 'Primary' entry and must
// start with a comma.
std::string service(const std::string &path, const std::string &uuid, const std::string &extra = "",
                    const std::string &owner = std::string("<objectpath '") + DEV + "'>")
{
    return "'" + path + "': {'org.bluez.GattService1': {'UUID': " + uuid + ", 'Device': " + owner +
           (extra.empty() ? ", 'Primary': <true>" : extra) + "}}";
}

// Has no 'Service' property, so only the path links it to a service.
std::string characteristic(const std::string &path)
{
    return "'" + path + "': {'org.bluez.GattCharacteristic1': {'UUID': <'2a19'>}}";
}

/* Start handle, end handle, UUID type, UUID text ("" unless parsed). */
using Record = std::tuple<uint16_t, uint16_t, int, std::string>;

// An unspecified UUID is not converted; its text stays empty, as in the expected rows.
Record record(const primary_service_t &s)
{
    std::string text;
    if (s.uuid.type != UUID_DESC_UNSPEC) {
        char buffer[64];
        gatt_uuid_to_string(&s.uuid, buffer, sizeof buffer);
        text = buffer;
    }
    return {s.start_handle, s.end_handle, s.uuid.type, text};
}

/* Service UUID texts of every length around the ones that parse, at
 * handles 0x0101 onwards; only 4, 8 and 36 characters of hex parse here. */
struct UuidCase {
    std::string text;
    int type;
    // The text after conversion, not the input: "180a" comes back as "0x180a".
    std::string parsed;
};

// Lengths run just below, at and just above each one that parses: 3, 4, 5, then 7, 8, 9, then 35,
// 36, 37. "zzzz" has a good length but no hex digits, and 65536 characters is one more than a
// 16-bit length can hold. A row's position decides its handle, so the 15 rows take 0x0101 to
// 0x010f.
std::vector<UuidCase> uuidCases()
{
    const std::string full = "12345678-1234-5678-1234-56789abcdef0";
    return {
        {"", UUID_DESC_UNSPEC, ""},
        {"1", UUID_DESC_UNSPEC, ""},
        {"18", UUID_DESC_UNSPEC, ""},
        {"180", UUID_DESC_UNSPEC, ""},
        {"180a", UUID_DESC_16, "0x180a"},
        {"180a1", UUID_DESC_UNSPEC, ""},
        {"zzzz", UUID_DESC_UNSPEC, ""},
        {"0000180", UUID_DESC_UNSPEC, ""},
        {"0001180a", UUID_DESC_32, "0x0001180a"},
        {"0000180a1", UUID_DESC_UNSPEC, ""},
        {full.substr(0, 35), UUID_DESC_UNSPEC, ""},
        {full, UUID_DESC_128, full},
        {full + "0", UUID_DESC_UNSPEC, ""},
        {std::string(100, '1'), UUID_DESC_UNSPEC, ""},
        {std::string(65536, 'a'), UUID_DESC_UNSPEC, ""},
    };
}

// Pads to four digits, so 0x10 gives "/service0010" below the device path. The buffer holds up to
// seven hex digits; a longer handle would be cut off.
std::string handlePath(unsigned handle)
{
    char text[16];
    snprintf(text, sizeof text, "/service%04x", handle);
    return DEV + std::string(text);
}

TEST_F(HostileTypes, ConnectionAndServiceWalkCopeWithOddPathsUuidsAndTypes)
{
    // Every service here names the same device as its owner, even "/a", whose path is not below
    // it; only 0x80 gives the owner as plain text instead of an object path.
    std::vector<std::string> objects{
        ADAPTER,
        std::string("'") + DEV +
            "': {'org.bluez.Device1': {'Address': <'73:00:00:00:00:31'>, "
            "'Name': <'Odd'>, 'UUIDs': <['180d']>, 'Connected': <false>}}",
        /* A path of two characters, and characteristics "below" it of three
         * and four: no handle can be read from any of them. */
        service("/a", "<'180d'>"),
        characteristic("/ab"),
        characteristic("/a/b"),
        /* No hex digits at the end of the service path. */
        service(std::string(DEV) + "/zzzz", "<'180f'>"),
        characteristic(std::string(DEV) + "/zzzz/char0031"),
        /* A characteristic path whose last element is short. */
        service(handlePath(0x10), "<'1809'>"),
        characteristic(handlePath(0x10) + "/char0015"),
        characteristic(handlePath(0x10) + "/x"),
        /* Properties of the wrong type. */
        service(handlePath(0x70), "<int32 6154>"),
        service(handlePath(0x80), "<'1801'>", "", std::string("<'") + DEV + "'>"),
        service(handlePath(0x90), "<'1802'>", ", 'Primary': <'true'>"),
    };
    std::vector<UuidCase> uuids = uuidCases();
    for (size_t i = 0; i < uuids.size(); i++)
        objects.push_back(service(handlePath(0x101 + unsigned(i)), "<'" + uuids[i].text + "'>"));
    RawBlueZ peer(tree(objects));
    ASSERT_TRUE(peer.ok());
    const std::string props = bluez::kPropertiesInterface;
    // The first two signals carry only texts where booleans belong and must change nothing. The
    // third puts an integer 'Connected' beside a real 'ServicesResolved', so the good value has to
    // be taken while the bad one in the same signal is ignored.
    peer.afterConnect({
        {DEV, props, "PropertiesChanged", "('org.bluez.Device1', {'ServicesResolved': <'yes'>}, @as [])"},
        {DEV, props, "PropertiesChanged", "('org.bluez.Device1', {'Connected': <'false'>}, @as [])"},
        {DEV, props, "PropertiesChanged",
         "('org.bluez.Device1', {'Connected': <int32 0>, 'ServicesResolved': <true>}, @as [])"},
    });

    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusObjectManager) manager = g_dbus_object_manager_client_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName,
        bluez::kObjectManagerPath, nullptr, nullptr, nullptr, nullptr, &error);
    ASSERT_NE(manager, nullptr) << error->message;

    GattConnection connection;
    ASSERT_TRUE(connection.connect(DEV, manager));
    auto messages = log().messages();
    // Exactly one such line: a second would mean that the text 'yes' had counted as resolved too.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO: ---- ---- stop timeout"), 1);
    // Neither the text 'false' nor the integer 0 may be read as a lost connection.
    EXPECT_THAT(messages, Not(Contains("INFO: ---- ---- disconnect")));
    // The ignored value is still logged, in GVariant's printed form with its quotes.
    EXPECT_THAT(messages, Contains("INFO: ---- ---- device_property_change: ServicesResolved: 'yes'"));

    std::vector<primary_service_t> services;
    ASSERT_TRUE(connection.discoverServices(manager, services));
    // A service path without a readable handle gives 0xFFFF at both ends, even where its
    // characteristic ends in 0031. For 0x0010, char0015 moves the end to 0x0015 and "/x" adds
    // nothing. An integer UUID keeps the service at 0x0070 with an unspecified type, while 0x0080
    // and 0x0090 are left out for their owner and 'Primary' values.
    std::vector<Record> expected{
        {0xFFFF, 0xFFFF, UUID_DESC_16, "0x180d"},
        {0xFFFF, 0xFFFF, UUID_DESC_16, "0x180f"},
        {0x0010, 0x0015, UUID_DESC_16, "0x1809"},
        {0x0070, 0x0070, UUID_DESC_UNSPEC, ""},
    };
    for (size_t i = 0; i < uuids.size(); i++)
        expected.emplace_back(0x101 + i, 0x101 + i, uuids[i].type, uuids[i].parsed);
    std::vector<Record> got;
    for (const auto &s : services)
        got.push_back(record(s));
    EXPECT_THAT(got, UnorderedElementsAreArray(expected));
    // Read afresh, since the earlier copy of the log predates the service walk.
    EXPECT_THAT(log().messages(),
                Contains("ERROR: Failed to get service property '" + handlePath(0x80) + "'."));

    EXPECT_TRUE(connection.disconnect());
    // One call in all, so the odd signals and the walk did not cause a disconnect of their own.
    EXPECT_EQ(peer.calls("Disconnect"), 1u);
}

} // namespace
