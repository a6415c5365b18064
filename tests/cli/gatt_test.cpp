// SPDX-License-Identifier: MIT
/* The command-line host's GATT commands against the simulator: the tree,
 * reads and writes exact to the byte, BlueZ's refusals, notifications in
 * order and count, and how a subscription ends (count, Ctrl-C, link lost). */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "cli_process.h"
#include "harness.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The sensor's address is also spelled out inside expected messages, such as the one for the
// missing 2a99 and the one for the lost link, so a change here has to be made there as well. The
// expected tree, handles and starting values come from this device's entry in gatt.ini.
const char kSensor[] = "B0:00:00:00:00:01";
// This device has one Battery Service with one characteristic and no Heart Rate Measurement. The
// tree test needs the first fact, and the heart-rate example's test needs the second to keep the
// example waiting.
const char kLate[] = "B0:00:00:00:00:02";
const char kStrap[] = "B0:00:00:00:00:03";

// The suffix is appended as it stands, so it must begin with a slash, as in
// "/service0010/char0011".
std::string sensor_path(const std::string &below)
{
    return Simulator::devicePath(kSensor) + below;
}

// The program's path goes first, as in any argv, and the arguments follow in the order given. The
// braces work only for lists written out in the call; the table test has its arguments in a vector
// and therefore builds its argv itself.
std::vector<std::string> cli(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{VANTLE_CLI};
    argv.insert(argv.end(), args);
    return argv;
}

// Taking a list of uint8_t makes the compiler reject a constant above 0xff, where a cast would
// silently cut it.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> list)
{
    return std::vector<uint8_t>(list);
}

// SetUp runs before each test, and the tests count on starting from the values in gatt.ini:
// ReadAndWriteAsJson expects 00 01 00 02 00 in the very characteristic that ReadsWritesAndRefusals
// overwrites.
class Gatt : public SimTest {
protected:
    void SetUp() override { startSim("gatt.ini"); }

    /* The simulated device sends one notification of the characteristic. */
    void notifyValue(const std::string &characteristic, std::vector<uint8_t> value)
    {
        sim().pushValue(characteristic, value);
    }

    // Filters the simulator's call log down to the calls that open or end a connection or a
    // subscription, keeping their order. ElementsAre on the result then proves both the sequence
    // and that none of these calls was made twice. Calls such as ReadValue or AcquireWrite are
    // dropped here, so tests that care about them use callCount.
    std::vector<std::string> methods()
    {
        std::vector<std::string> out;
        for (const SimCall &call : sim().calls())
            if (call.method == "StartNotify" || call.method == "StopNotify" || call.method == "Connect" ||
                call.method == "Disconnect" || call.method == "AcquireNotify")
                out.push_back(call.method);
        return out;
    }
};

/* The tree, grouped, with names, flags and handles; the same for a device
 * whose GATT objects come only after ServicesResolved. */
TEST_F(Gatt, TreeIsGroupedWithNamesFlagsAndHandlesWhateverTheExportOrder)
{
    // run_child suits commands that end by themselves; the tests that must act while the command
    // runs use ChildProcess.
    ChildResult r = run_child(cli({"gatt", kSensor}));
    ASSERT_EQ(r.status, 0) << r.description;
    // ElementsAre compares the whole listing, so an extra, missing or misplaced line fails. Within
    // a service the order is by handle, not by UUID: 0x0014 (2a39) comes before 0x0016 (2a38). A
    // UUID without a known name, such as 9e5d1e47, ends its line without a placeholder.
    EXPECT_THAT(
        split_lines(r.out),
        ElementsAre("service          0x0010  0000180d-0000-1000-8000-00805f9b34fb  Heart Rate",
                    "  characteristic 0x0011  00002a37-0000-1000-8000-00805f9b34fb  Heart Rate "
                    "Measurement  [notify]",
                    "    descriptor   0x0013  00002902-0000-1000-8000-00805f9b34fb  Client "
                    "Characteristic Configuration",
                    "  characteristic 0x0014  00002a39-0000-1000-8000-00805f9b34fb  Heart Rate Control "
                    "Point  [write]",
                    "  characteristic 0x0016  00002a38-0000-1000-8000-00805f9b34fb  Body Sensor "
                    "Location  [read, notify]",
                    "    descriptor   0x0017  00002902-0000-1000-8000-00805f9b34fb  Client "
                    "Characteristic Configuration",
                    "service          0x0020  9e5d1e47-5c13-43a0-8635-82ad38a1386f",
                    "  characteristic 0x0021  9e5d1e48-5c13-43a0-8635-82ad38a1386f  [read, write]",
                    "    descriptor   0x0023  00002901-0000-1000-8000-00805f9b34fb  Characteristic User "
                    "Description",
                    "  characteristic 0x0024  00002a00-0000-1000-8000-00805f9b34fb  Device Name  [read, "
                    "write-without-response]"))
        << r.description;
    // Listing the tree needs a connection, and the command must end it before it exits.
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);

    ChildResult late = run_child(cli({"gatt", kLate, "--json"}));
    ASSERT_EQ(late.status, 0) << late.description;
    // The parser owns the whole JSON tree. The arrays and objects taken from it below are borrowed
    // pointers, so it has to live until the last check on them.
    g_autoptr(JsonParser) parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, late.out.c_str(), -1, nullptr)) << late.out;
    JsonArray *services =
        json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "services");
    // Lengths are asserted, not just expected, before an element is fetched, because the code
    // below would go on with an invalid pointer if the array were empty.
    ASSERT_EQ(json_array_get_length(services), 1u) << late.out;
    JsonObject *battery = json_array_get_object_element(services, 0);
    EXPECT_STREQ(json_object_get_string_member(battery, "name"), "Battery Service");
    JsonArray *characteristics = json_object_get_array_member(battery, "characteristics");
    ASSERT_EQ(json_array_get_length(characteristics), 1u);
    JsonObject *level = json_array_get_object_element(characteristics, 0);
    // JSON carries the handle as a plain number, so char0009 gives 9 here where the text listing
    // would show 0x0009.
    EXPECT_EQ(json_object_get_int_member(level, "handle"), 9);
    EXPECT_STREQ(json_object_get_string_member(level, "path"),
                 (Simulator::devicePath(kLate) + "/service0008/char0009").c_str());
    JsonArray *flags = json_object_get_array_member(level, "flags");
    EXPECT_EQ(json_array_get_length(flags), 2u);
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(level, "descriptors")), 1u);
}

/* UUID texts are BlueZ's, and may carry anything: control characters in a
 * service's and a characteristic's UUID are escaped as names are, so the
 * tree stays one line per attribute and nothing reaches the terminal. */
TEST_F(Gatt, ControlCharactersInUuidsAreEscaped)
{
    /* BlueZ keeps a device's GATT objects after a connection: a first run
     * exports them, and the second one resolves over the changed ones. */
    ChildResult first = run_child(cli({"gatt", kSensor}));
    ASSERT_EQ(first.status, 0) << first.description;
    sim().setProperty(sensor_path("/service0020"), bluez::kGattServiceInterface, "UUID",
                      g_variant_new_string("9e5d\x1b[2J\n"));
    sim().setProperty(sensor_path("/service0020/char0021"), bluez::kGattCharacteristicInterface, "UUID",
                      g_variant_new_string("bell\x07\x7f"));
    ChildResult r = run_child(cli({"gatt", kSensor}));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr("service          0x0020  9e5d\\x1b[2J\\x0a\n"));
    EXPECT_THAT(r.out, HasSubstr("  characteristic 0x0021  bell\\x07\\x7f"));
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
}

/* Reads and writes, in order (a write is read back by a later row): values
 * exact to the byte, zeros inside included, and every refusal in one
 * sentence with BlueZ's error name and its own status. */
TEST_F(Gatt, ReadsWritesAndRefusals)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;    /* exact standard output */
        std::string errHas; /* part of standard error; "" means empty */
    } cases[] = {
        {{"read", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f"}, 0, "00 01 00 02 00\n", ""},
        {{"read", kSensor, "2901"}, 0, "00 61 00\n", ""},
        {{"read", kSensor, "0x2A00"}, 0, "48 69 20 22 79 6f 75 22  \"Hi \\\"you\\\"\"\n", ""},
        {{"read", kSensor, sensor_path("/service0020/char0021"), "--offset", "3"}, 0, "02 00\n", ""},
        {{"read", kSensor, sensor_path("/service0010/char0011/desc0013")}, 0, "00 00\n", ""},
        {{"write", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f", "00:ff:00:7f"},
         0,
         "Wrote 4 bytes to characteristic 9e5d1e48-5c13-43a0-8635-82ad38a1386f.\n",
         ""},
        {{"read", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f"}, 0, "00 ff 00 7f\n", ""},
        {{"write", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f", "0001", "--offset", "2"},
         0,
         "Wrote 2 bytes to characteristic 9e5d1e48-5c13-43a0-8635-82ad38a1386f.\n",
         ""},
        {{"read", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f"}, 0, "00 ff 00 01\n", ""},
        {{"write", kSensor, "2901", "00 00 01 00"}, 0, "Wrote 4 bytes to descriptor 2901.\n", ""},
        {{"read", kSensor, "2901"}, 0, "00 00 01 00\n", ""},
        /* A "0x" before the hex is allowed (the help says so). */
        {{"write", kSensor, "2901", "0x0a1b"}, 0, "Wrote 2 bytes to descriptor 2901.\n", ""},
        {{"read", kSensor, "2901"}, 0, "0a 1b\n", ""},
        {{"write", kSensor, "2a00", "--text", "ok", "--without-response"},
         0,
         "Wrote 2 bytes to characteristic 2a00 without response.\n",
         ""},
        {{"read", kSensor, "2a00"}, 0, "6f 6b  \"ok\"\n", ""},
        /* Refusals: BlueZ's error name and message, status 6. */
        {{"read", kSensor, "2a39"},
         6,
         "",
         "vantle: BlueZ refused to read characteristic 2a39 (" + sensor_path("/service0010/char0014") +
             "): org.bluez.Error.NotPermitted: Read not permitted\n"},
        {{"write", kSensor, "2a38", "02"}, 6, "", "org.bluez.Error.NotPermitted: Write not permitted"},
        {{"read", kSensor, "2a38", "--offset", "9"}, 6, "", "Invalid offset"},
        {{"notify", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f", "--count", "1"},
         6,
         "",
         bluez::kErrorNotSupported},
        /* What the device does not have, or the command cannot do. */
        {{"read", kSensor, "2a99"},
         4,
         "",
         "vantle: B0:00:00:00:00:01 has no characteristic or descriptor 2a99; its "
         "characteristics and descriptors: 2a37, 2902, 2a39, 2a38, "
         "9e5d1e48-5c13-43a0-8635-82ad38a1386f, 2901 and 2a00\n"},
        {{"read", kSensor, "2902"}, 2, "", "has 2 descriptors 2902"},
        {{"write", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f", "01", "--without-response"},
         2,
         "",
         "does not take writes without response (its flags: read, write)"},
        {{"notify", kSensor, "2901"}, 2, "", "is a descriptor; only characteristics notify"},
        {{"write", kSensor, "2a00", "0g"}, 2, "", "DATA must be whole bytes of hex"},
        {{"write", kSensor, "2a00", "012"}, 2, "", "DATA must be whole bytes of hex"},
        {{"write", kSensor, "2a00"}, 2, "", "needs an ADDRESS, a CHARACTERISTIC and DATA"},
        {{"read", kSensor, "heart"}, 2, "", "CHARACTERISTIC must be a UUID"},
        {{"read", kSensor, "2a19", "--timeout", "0"}, 2, "", "--timeout must be between 1 and 30"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim().clearCalls();
        ChildResult r = run_child(argv);
        EXPECT_EQ(r.status, c.status) << r.description;
        EXPECT_EQ(r.out, c.out) << r.description;
        if (c.errHas.empty()) {
            EXPECT_EQ(r.err, "") << r.description;
        } else {
            EXPECT_THAT(r.err, HasSubstr(c.errHas)) << r.description;
        }
        /* Refused before any write reached BlueZ; every connection ended. */
        if (c.status == 2) {
            EXPECT_EQ(sim().callCount("WriteValue"), 0u) << r.description;
        }
        EXPECT_EQ(sim().callCount("Connect"), sim().callCount("Disconnect")) << r.description;
    }
}

TEST_F(Gatt, ReadAndWriteAsJson)
{
    ChildResult r = run_child(cli({"read", kSensor, "9e5d1e48-5c13-43a0-8635-82ad38a1386f", "--json"}));
    ASSERT_EQ(r.status, 0) << r.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, r.out.c_str(), -1, nullptr)) << r.out;
    JsonObject *o = json_node_get_object(json_parser_get_root(parser));
    EXPECT_STREQ(json_object_get_string_member(o, "kind"), "characteristic");
    // The handle is the number in the object's path: char0021 is hexadecimal 0x21, which the JSON
    // holds as 33.
    EXPECT_EQ(json_object_get_int_member(o, "handle"), 0x21);
    EXPECT_STREQ(json_object_get_string_member(o, "hex"), "0001000200");
    // The value 00 01 00 02 00 is not printable text, so the member is present but null. The write
    // below shows the other case, where text is a string.
    EXPECT_TRUE(json_object_get_null_member(o, "text"));
    JsonArray *values = json_object_get_array_member(o, "bytes");
    ASSERT_EQ(json_array_get_length(values), 5u);
    // Index 3 is the 02 in 00 01 00 02 00. Its neighbours are both 0, so a value shifted by one or
    // cut at a zero would fail.
    EXPECT_EQ(json_array_get_int_element(values, 3), 2);

    // The quote inside the text tests the escaping: the output has to parse as JSON and give back
    // A"b unchanged. The write without response is what makes the reported type "command".
    ChildResult w =
        run_child(cli({"write", kSensor, "2a00", "--text", "A\"b", "--json", "--without-response"}));
    ASSERT_EQ(w.status, 0) << w.description;
    g_autoptr(JsonParser) wparser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(wparser, w.out.c_str(), -1, nullptr)) << w.out;
    JsonObject *wo = json_node_get_object(json_parser_get_root(wparser));
    EXPECT_STREQ(json_object_get_string_member(wo, "type"), "command");
    EXPECT_STREQ(json_object_get_string_member(wo, "text"), "A\"b");
}

/* The values come in order, zeros inside kept, one line each with a time
 * stamp; the count ends the command with StopNotify, then the disconnect.
 * (The burst's values are 32-bit sequence numbers; it goes on past the
 * count.) */
TEST_F(Gatt, NotifyPrintsEachValueInOrderUntilTheCount)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    ChildProcess child(cli({"notify", kSensor, "2a37", "--count", "4", "--no-acquire"}));
    ASSERT_TRUE(sim().waitForCalls("StartNotify", 1, 15s)) << child.describe();
    notifyValue(measurement, bytes({0x06, 0x00, 0x48}));
    notifyValue(measurement, bytes({0x00}));
    sim().notifyBurst(measurement, 50);
    ASSERT_TRUE(child.wait(15s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    const auto lines = split_lines(child.out());
    ASSERT_EQ(lines.size(), 4u) << child.describe();
    const char *values[] = {"06 00 48", "00", "00 00 00 00", "01 00 00 00"};
    for (size_t i = 0; i < 4; i++) {
        const std::regex line("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  " + std::string(values[i]));
        EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    }
    EXPECT_EQ(child.err(), "");
    EXPECT_THAT(methods(), ElementsAre("Connect", "StartNotify", "StopNotify", "Disconnect"));
}

/* Ctrl-C ends a subscription without limit the same way, status 0; --json
 * gives one object per line. */
TEST_F(Gatt, CtrlCStopsTheNotificationsAndDisconnects)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    ChildProcess child(cli({"notify", kSensor, measurement, "--json", "--no-acquire"}));
    ASSERT_TRUE(sim().waitForCalls("StartNotify", 1, 15s)) << child.describe();
    notifyValue(measurement, bytes({0x06, 0x48}));
    ASSERT_TRUE(child.waitForOutput("\"hex\":\"0648\"", 10s)) << child.describe();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(10s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    const auto lines = split_lines(child.out());
    ASSERT_EQ(lines.size(), 1u) << child.describe();
    EXPECT_THAT(lines[0], HasSubstr("\"bytes\":[6,72]"));
    EXPECT_THAT(methods(), ElementsAre("Connect", "StartNotify", "StopNotify", "Disconnect"));
}

/* The two ways the values come: the option and the call it makes. */
const std::pair<const char *, const char *> kNotifyWays[] = {{"--no-acquire", "StartNotify"},
                                                             {"--verbose", "AcquireNotify"}};

/* The device ending the link while notifying ends the command with its own
 * message and status; there is nothing left to stop.  Either way. */
TEST_F(Gatt, LinkLostWhileNotifyingEndsWithItsOwnStatus)
{
    for (const auto &[option, method] : kNotifyWays) {
        ChildProcess child(cli({"notify", kSensor, "2a37", option, "--log", "/dev/null"}));
        ASSERT_TRUE(sim().waitForCalls(method, 1, 15s)) << child.describe();
        sim().dropConnection(kSensor);
        ASSERT_TRUE(child.wait(10s)) << child.describe();
        EXPECT_EQ(child.status(), 7) << child.describe();
        EXPECT_THAT(child.err(),
                    ::testing::EndsWith("vantle: B0:00:00:00:00:01 ended the connection while notifying\n"))
            << child.describe();
        EXPECT_EQ(sim().callCount("StopNotify"), 0u);
        sim().kill();
        startSim("gatt.ini");
    }
}

/* BlueZ leaving the bus while notifying ends it with the status of BlueZ
 * not reachable, either way. */
TEST_F(Gatt, BlueZLeavingWhileNotifyingEndsWithItsOwnStatus)
{
    for (const auto &[option, method] : kNotifyWays) {
        ChildProcess child(cli({"notify", kSensor, "2a37", option}));
        ASSERT_TRUE(sim().waitForCalls(method, 1, 15s)) << child.describe();
        sim().kill();
        ASSERT_TRUE(child.wait(15s)) << child.describe();
        EXPECT_EQ(child.status(), 3) << child.describe();
        EXPECT_THAT(child.err(), HasSubstr("vantle: BlueZ left the system bus while notifying\n"));
        startSim("gatt.ini");
    }
}

/* --acquire reads the values from the AcquireNotify socket, in order and
 * exact; closing the socket ends the subscription, so no StopNotify. */
TEST_F(Gatt, AcquiredNotificationsComeFromTheSocket)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    ChildProcess child(cli({"notify", kSensor, "2a37", "--acquire", "--count", "3"}));
    // With --acquire there is no StartNotify to wait for; AcquireNotify is the call that marks the
    // subscription. The values are pushed the same way as for StartNotify.
    ASSERT_TRUE(sim().waitForCalls("AcquireNotify", 1, 15s)) << child.describe();
    notifyValue(measurement, bytes({0x16, 0x00, 0x01}));
    notifyValue(measurement, bytes({0x00, 0x00}));
    // The third and last value counted is the burst's first, number 0. The rest arrive past the
    // count and must not be printed.
    sim().notifyBurst(measurement, 50);
    ASSERT_TRUE(child.wait(15s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    const auto lines = split_lines(child.out());
    ASSERT_EQ(lines.size(), 3u) << child.describe();
    // The two leading spaces are the gap after the time stamp. They pin the start of the value
    // too: "  00 00" cannot match a longer value such as 16 00 00, whose bytes are one space
    // apart.
    EXPECT_THAT(lines[0], ::testing::EndsWith("  16 00 01"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("  00 00"));
    EXPECT_THAT(lines[2], ::testing::EndsWith("  00 00 00 00"));
    EXPECT_THAT(methods(), ElementsAre("Connect", "AcquireNotify", "Disconnect"));
}

/* A call BlueZ never answers ends as soon as the link goes or BlueZ removes
 * the device, the attribute or its service, with status 7 and what
 * happened, not after the D-Bus time-out; the same for the walk of the GATT
 * objects. */
TEST_F(Gatt, HeldCallsEndWhenTheLinkOrTheObjectsGo)
{
    const std::string blob = sensor_path("/service0020/char0021");
    const std::string location = sensor_path("/service0010/char0016");
    enum class Event { Drop, RemoveDevice, RemoveObject };
    struct Case {
        std::vector<std::string> args;
        std::string held, heldPath; /* the call BlueZ never answers */
        Event event;
        std::string removed; /* with RemoveObject */
        std::string errHas;
    } cases[] = {
        {{"read", kSensor, "2a38"},
         "ReadValue",
         location,
         Event::Drop,
         "",
         "vantle: the device ended the connection before BlueZ could read characteristic 2a38"},
        {{"read", kSensor, "2a38"},
         "ReadValue",
         location,
         Event::RemoveObject,
         location,
         "vantle: BlueZ removed " + location + " of the device before BlueZ could read"},
        /* A service goes after its characteristics: the one in use is named. */
        {{"read", kSensor, "2a38"},
         "ReadValue",
         location,
         Event::RemoveObject,
         sensor_path("/service0010"),
         "vantle: BlueZ removed " + location + " of the device"},
        {{"read", kSensor, "2a38"},
         "ReadValue",
         location,
         Event::RemoveDevice,
         "",
         "before BlueZ could read"},
        {{"write", kSensor, blob, "01"},
         "WriteValue",
         blob,
         Event::Drop,
         "",
         "ended the connection before BlueZ could write characteristic"},
        {{"write", kSensor, blob, "01"},
         "WriteValue",
         blob,
         Event::RemoveObject,
         blob,
         "vantle: BlueZ removed " + blob + " of the device before BlueZ could write"},
        {{"gatt", kSensor},
         "GetManagedObjects",
         "/",
         Event::Drop,
         "",
         "vantle: B0:00:00:00:00:01 ended the connection before its GATT objects were read"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim().clearCalls();
        /* The walk's own GetManagedObjects follows the connection, the
         * library's come before it: the connection is answered late, so
         * that the hold is set in between. */
        const bool walk = c.held == "GetManagedObjects";
        if (walk)
            sim().delayNext("Connect", 500);
        else
            sim().ignoreNext(c.held, c.heldPath);
        ChildProcess child(argv);
        if (walk) {
            ASSERT_TRUE(sim().waitForCalls("Connect", 1, 15s)) << child.describe();
            sim().ignoreNext(c.held, c.heldPath);
            sim().clearCalls();
        }
        ASSERT_TRUE(sim().waitForCalls(c.held, 1, 15s, c.heldPath)) << child.describe();
        if (c.event == Event::Drop)
            sim().dropConnection(kSensor);
        else if (c.event == Event::RemoveDevice)
            sim().removeDevice(kSensor);
        else
            sim().removeGattObject(c.removed);
        ASSERT_TRUE(child.wait(10s)) << child.describe();
        EXPECT_EQ(child.status(), 7) << child.describe();
        EXPECT_THAT(child.err(), HasSubstr(c.errHas)) << child.describe();
        /* A fresh device for the next row. */
        sim().kill();
        startSim("gatt.ini");
    }
}

/* A characteristic, its service or the device going while notifying ends
 * the command at once with status 7, whichever way the values come. */
TEST_F(Gatt, RemovalWhileNotifyingEndsWithStatus7)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    struct Case {
        const char *way;
        std::string removed; /* empty: the device */
    } cases[] = {
        {"--acquire", measurement},    {"--acquire", sensor_path("/service0010")},    {"--acquire", ""},
        {"--no-acquire", measurement}, {"--no-acquire", sensor_path("/service0010")}, {"--no-acquire", ""},
    };
    for (const Case &c : cases) {
        ChildProcess child(cli({"notify", kSensor, "2a37", c.way}));
        const char *method = std::string(c.way) == "--acquire" ? "AcquireNotify" : "StartNotify";
        ASSERT_TRUE(sim().waitForCalls(method, 1, 15s)) << child.describe();
        notifyValue(measurement, bytes({0x06, 0x48}));
        ASSERT_TRUE(child.waitForOutput("06 48", 10s)) << child.describe();
        if (c.removed.empty())
            sim().removeDevice(kSensor);
        else
            sim().removeGattObject(c.removed);
        ASSERT_TRUE(child.wait(10s)) << c.way << " " << c.removed << child.describe();
        EXPECT_EQ(child.status(), 7) << child.describe();
        /* A service goes after its characteristics: the one in use is named. */
        if (!c.removed.empty()) {
            EXPECT_EQ(child.err(),
                      "vantle: BlueZ removed " + measurement + " of " + kSensor + " while notifying\n")
                << child.describe();
        }
        EXPECT_EQ(sim().callCount("StopNotify"), 0u) << child.describe();
        sim().kill();
        startSim("gatt.ini");
    }
}

/* Everything a child writes to the read end of a pipe, until it closes it;
 * what came by the deadline otherwise. */
std::string read_to_end(int fd, std::chrono::milliseconds deadline)
{
    std::string text;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1)
            break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

/* A reader of the output that does not read while a burst comes: the
 * command holds a bounded amount and drops the rest, and says how many it
 * dropped (on standard error, and in the stream with --json); what it shows
 * is in order, and shown plus dropped is every value sent. */
TEST_F(Gatt, AStalledReaderIsToldHowManyValuesWereDropped)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    const uint32_t sent = 60000;
    /* Both ways the values come: Value changes and the socket. */
    for (const bool json : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::vector<std::string> argv = cli({"notify", kSensor, "2a37", "--count", std::to_string(sent)});
        argv.push_back(json ? "--json" : "--no-acquire");
        sim().clearCalls();
        ChildProcess child(argv, {}, fds[1]); /* takes the write end */
        ASSERT_TRUE(sim().waitForCalls(json ? "AcquireNotify" : "StartNotify", 1, 15s)) << child.describe();
        sim().notifyBurst(measurement, sent);
        /* The count is reached while nothing has been read. */
        ASSERT_TRUE(sim().waitForCalls("Disconnect", 1, 60s)) << child.describe();
        const std::string out = read_to_end(fds[0], 30s);
        close(fds[0]);
        ASSERT_TRUE(child.wait(15s)) << child.describe();
        EXPECT_EQ(child.status(), 0) << child.describe();

        uint64_t shown = 0, droppedInStream = 0;
        int64_t last = -1;
        bool ordered = true;
        for (const std::string &line : split_lines(out)) {
            uint32_t seq = 0;
            if (json) {
                g_autoptr(JsonParser) parser = json_parser_new();
                ASSERT_TRUE(json_parser_load_from_data(parser, line.c_str(), -1, nullptr)) << line;
                JsonObject *o = json_node_get_object(json_parser_get_root(parser));
                if (json_object_has_member(o, "dropped")) {
                    droppedInStream += static_cast<uint64_t>(json_object_get_int_member(o, "dropped"));
                    continue;
                }
                g_autoptr(GDateTime) time =
                    g_date_time_new_from_iso8601(json_object_get_string_member(o, "time"), nullptr);
                ASSERT_NE(time, nullptr) << line;
                JsonArray *b = json_object_get_array_member(o, "bytes");
                ASSERT_EQ(json_array_get_length(b), 4u) << line;
                for (int i = 3; i >= 0; i--)
                    seq = seq << 8 |
                          static_cast<uint32_t>(json_array_get_int_element(b, static_cast<guint>(i)));
            } else {
                unsigned b[4];
                ASSERT_EQ(sscanf(line.c_str(), "%*2d:%*2d:%*2d.%*3d  %02x %02x %02x %02x", &b[0], &b[1],
                                 &b[2], &b[3]),
                          4)
                    << line;
                seq = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
            }
            ordered = ordered && static_cast<int64_t>(seq) > last;
            last = seq;
            shown++;
        }
        EXPECT_TRUE(ordered);
        uint64_t droppedTold = 0;
        std::regex notice("vantle: dropped ([0-9]+) values? while standard output was not read");
        const std::string err = child.err();
        for (std::sregex_iterator it(err.begin(), err.end(), notice), end; it != end; ++it)
            droppedTold += std::stoull((*it)[1]);
        EXPECT_GT(droppedTold, 0u) << child.describe();
        EXPECT_LT(shown, sent);
        EXPECT_EQ(shown + droppedTold, sent) << child.describe();
        if (json) {
            EXPECT_EQ(droppedInStream, droppedTold);
        }
    }
}

/* A value from the AcquireNotify socket is read whole whatever its size; one
 * longer than the MTU BlueZ announced (517 here) is shown, then reported as
 * the device's fault, status 1. */
TEST_F(Gatt, AcquiredValuesAreNeverCut)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    struct Case {
        size_t size;
        int status;
    } cases[] = {{1, 0}, {517, 0}, {518, 1}, {2000, 1}};
    for (const Case &c : cases) {
        ChildProcess child(cli({"notify", kSensor, "2a37", "--acquire", "--count", "1"}));
        ASSERT_TRUE(sim().waitForCalls("AcquireNotify", 1, 15s)) << child.describe();
        std::vector<uint8_t> value(c.size);
        for (size_t i = 0; i < c.size; i++)
            value[i] = static_cast<uint8_t>(i * 7 + 1);
        notifyValue(measurement, value);
        ASSERT_TRUE(child.wait(15s)) << child.describe();
        EXPECT_EQ(child.status(), c.status) << c.size << child.describe();
        const auto lines = split_lines(child.out());
        ASSERT_EQ(lines.size(), 1u) << child.describe();
        std::string hex;
        for (uint8_t b : value) {
            char pair[4];
            snprintf(pair, sizeof pair, hex.empty() ? "%02x" : " %02x", b);
            hex += pair;
        }
        EXPECT_THAT(lines[0], ::testing::EndsWith("  " + hex)) << c.size;
        if (c.status == 0) {
            EXPECT_EQ(child.err(), "");
        } else {
            EXPECT_EQ(child.err(), "vantle: B0:00:00:00:00:01 sent a value of " + std::to_string(c.size) +
                                       " bytes for characteristic 2a37, more than the MTU of 517 bytes BlueZ "
                                       "announced; the device is at fault\n");
        }
        sim().clearCalls();
    }
}

/* By default the values come from AcquireNotify where BlueZ offers it: the
 * characteristic notifies and no other client holds its notifications;
 * else, or when BlueZ refuses, from StartNotify.  --verbose says which. */
TEST_F(Gatt, NotifyTakesAcquireNotifyWhereBlueZOffersIt)
{
    const std::string measurement = sensor_path("/service0010/char0011");
    const std::string location = sensor_path("/service0010/char0016");
    enum class Other { None, Notifying, Refuses };
    struct Case {
        const char *characteristic;
        std::string path;
        Other other;
        std::vector<std::string> options;
        const char *method; /* the subscription made */
        std::string told;   /* what --verbose says */
    } cases[] = {
        {"2a37",
         measurement,
         Other::None,
         {},
         "AcquireNotify",
         "vantle: the values of characteristic 2a37 come from the socket of AcquireNotify (MTU 517)"},
        {"2a37",
         measurement,
         Other::Notifying,
         {},
         "StartNotify",
         "vantle: the values of characteristic 2a37 come from StartNotify: another client has its "
         "notifications started"},
        {"2a37",
         measurement,
         Other::Refuses,
         {},
         "StartNotify",
         "vantle: AcquireNotify of characteristic 2a37 refused (org.bluez.Error.NotPermitted: Notify "
         "acquired); StartNotify instead"},
        {"2a37",
         measurement,
         Other::None,
         {"--no-acquire"},
         "StartNotify",
         "vantle: the values of characteristic 2a37 come from StartNotify (--no-acquire)"},
        {"2a38",
         location,
         Other::None,
         {"--acquire"},
         "AcquireNotify",
         "vantle: the values of characteristic 2a38 come from the socket of AcquireNotify (MTU 517)"},
    };
    for (const Case &c : cases) {
        /* The other client: a bus connection of the test's own. */
        g_autoptr(GError) error = nullptr;
        g_autoptr(GDBusConnection) other = PrivateBus::instance().openConnection(&error);
        ASSERT_NE(other, nullptr) << error->message;
        std::vector<std::string> argv =
            cli({"notify", kSensor, c.characteristic, "--count", "2", "--verbose"});
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        if (c.other == Other::Refuses)
            sim().failNext("AcquireNotify", bluez::kErrorNotPermitted, "Notify acquired", c.path);
        if (c.other == Other::Notifying)
            sim().delayNext("Connect", 300);
        sim().clearCalls();
        ChildProcess child(argv);
        if (c.other == Other::Notifying) {
            /* Subscribed while the command's connection is answered: the
             * characteristic answers from the connection on. */
            ASSERT_TRUE(sim().waitForCalls("Connect", 1, 15s)) << child.describe();
            ASSERT_TRUE(waitUntil([&] {
                g_autoptr(GVariant) r = g_dbus_connection_call_sync(
                    other, bluez::kBusName, c.path.c_str(), bluez::kGattCharacteristicInterface,
                    "StartNotify", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                return r != nullptr;
            })) << child.describe();
            sim().clearCalls();
        }
        ASSERT_TRUE(sim().waitForCalls(c.method, 1, 15s, c.path)) << child.describe();
        notifyValue(c.path, bytes({0x01}));
        notifyValue(c.path, bytes({0x02}));
        ASSERT_TRUE(child.wait(15s)) << child.describe();
        EXPECT_EQ(child.status(), 0) << child.describe();
        EXPECT_THAT(child.err(), HasSubstr(c.told + "\n")) << child.describe();
        EXPECT_EQ(split_lines(child.out()).size(), 2u) << child.describe();
        const bool started = std::string(c.method) == "StartNotify";
        EXPECT_EQ(sim().callCount(started ? "AcquireNotify" : "StartNotify"),
                  c.other == Other::Refuses ? 1u : 0u)
            << child.describe();
    }
}

/* --seconds ends it too, with nothing received. */
TEST_F(Gatt, NotifyEndsAfterItsSeconds)
{
    ChildResult r = run_child(cli({"notify", kSensor, "2a38", "--seconds", "1", "--no-acquire"}));
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sim().callCount("StopNotify"), 1u);
}

/* Every GATT command has the common help with the exit statuses, and says
 * in the common sentence when BlueZ is not on the bus. */
class GattWithoutBlueZ : public SimTest {};

TEST_F(GattWithoutBlueZ, HelpAndTheSentenceWithoutBlueZ)
{
    for (const char *command : {"gatt", "read", "write", "notify"}) {
        ChildResult help = run_child(cli({command, "--help"}));
        EXPECT_EQ(help.status, 0) << help.description;
        EXPECT_THAT(help.out, HasSubstr("  6  BlueZ or the device refused the GATT operation")) << command;
        EXPECT_THAT(help.out, HasSubstr("  7  the device ended the connection")) << command;
        if (std::string(command) == "write") {
            EXPECT_THAT(help.out, HasSubstr("0x0a1b")) << "the 0x prefix of DATA";
        }
        std::vector<std::string> argv = cli({command, kSensor, "2a19", "00"});
        if (std::string(command) == "gatt")
            argv.resize(3);
        else if (std::string(command) != "write")
            argv.resize(4);
        ChildResult r = run_child(argv);
        EXPECT_EQ(r.status, 3) << r.description;
        EXPECT_THAT(r.err, HasSubstr("BlueZ is not reachable on the D-Bus system bus")) << r.description;
    }
}

/* ---- the GATT guide, doc/gatt.md ------------------------------------------ */

/* The page's C++ blocks, in order: one program. */
std::string after_connecting_program(int &blocks)
{
    std::ifstream in(std::string(VANTLE_SOURCE_DIR) + "/doc/gatt.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string section = text.str();
    std::string program;
    blocks = 0;
    for (size_t at = section.find("\n```cpp\n"); at != std::string::npos;
         at = section.find("\n```cpp\n", at + 1)) {
        const size_t from = at + 8;
        program += section.substr(from, section.find("\n```\n", from) + 1 - from) + "\n";
        blocks++;
    }
    return program;
}

/* Compiles a host program against the build tree's library. */
ChildResult build_host(const std::string &source, const std::string &binary)
{
    // The library's path serves twice: it is linked directly, and its directory goes into the
    // rpath, so that the program finds the library at run time without an installation. A shell is
    // needed for the pkg-config substitutions, and it also splits the command at spaces, so the
    // paths must not contain any. With -Werror, a warning in the README's code or in an example
    // fails the test.
    const std::string library = VANTLE_LIBRARY;
    return run_child({"bash", "-c",
                      std::string(VANTLE_CXX) +
                          " -std=c++17 -Wall -Wextra -Werror " VANTLE_EXAMPLE_FLAGS " -I" VANTLE_SOURCE_DIR
                          " -I" VANTLE_BINARY_DIR " $(pkg-config --cflags gio-unix-2.0) -o " +
                          binary + " " + source + " " + library + " -Wl,-rpath," +
                          library.substr(0, library.rfind('/')) +
                          " $(pkg-config --libs gio-unix-2.0) -pthread"},
                     {}, 120s);
}

/* Writes the program beside `binary` (as BINARY.cpp) and compiles it. */
ChildResult build_program(const std::string &program, const std::string &binary)
{
    const std::string source = binary + ".cpp";
    if (!g_file_set_contents(source.c_str(), program.c_str(), -1, nullptr))
        return ChildResult{-1, "", "", "cannot write " + source};
    return build_host(source, binary);
}

/* The program is compiled against the build tree's library and run against
 * a strap that exports its GATT objects after ServicesResolved: it reads,
 * writes (request, command, through AcquireWrite), reads and writes
 * descriptors, and receives three notifications each way. */
TEST_F(Gatt, TheGattGuideProgramCompilesAndRuns)
{
    int blocks = 0;
    const std::string program = after_connecting_program(blocks);
    ASSERT_GE(blocks, 8) << program;
    g_autofree gchar *dir = g_dir_make_tmp("vantle-readme-XXXXXX", nullptr);
    const std::string binary = std::string(dir) + "/after_connecting";
    ChildResult build = build_program(program, binary);
    ASSERT_EQ(build.status, 0) << build.description;

    const std::string measurement = Simulator::devicePath(kStrap) + "/service0010/char0011";
    ChildProcess run({binary, kStrap});
    ASSERT_TRUE(sim().waitForCalls("StartNotify", 1, 20s)) << run.describe();
    notifyValue(measurement, bytes({0x06, 0x00, 0x48}));
    notifyValue(measurement, bytes({0x16, 0x3c, 0x00}));
    notifyValue(measurement, bytes({0x06, 0x4a}));
    ASSERT_TRUE(sim().waitForCalls("AcquireNotify", 1, 20s)) << run.describe();
    notifyValue(measurement, bytes({0x06, 0x4b}));
    notifyValue(measurement, bytes({0x00}));
    notifyValue(measurement, bytes({0x06, 0x4d}));
    ASSERT_TRUE(run.wait(20s)) << run.describe();
    EXPECT_EQ(run.status(), 0) << run.describe();
    EXPECT_THAT(split_lines(run.out()),
                ElementsAre("battery level: 90 %", "body sensor location: 01",
                            "vendor value from offset 1: 00", "notification: 06 00 48",
                            "notification: 16 3c 00", "notification: 06 4a", "acquired notification: 06 4b",
                            "acquired notification: 00", "acquired notification: 06 4d",
                            "user description: 62 00 63", "done"))
        << run.describe();
    for (const char *method : {"StartNotify", "StopNotify", "AcquireNotify", "AcquireWrite", "Disconnect"})
        EXPECT_EQ(sim().callCount(method), 1u) << method;
    run_child({"rm", "-rf", dir}, {}, 30s);
}

/* The README's short example is a whole program: it compiles against the
 * build tree's library and, against the demo's scenario, finds the strap,
 * stops the discovery from its callback, connects and disconnects. */
TEST_F(Gatt, TheReadmeExampleCompilesAndConnects)
{
    std::ifstream in(std::string(VANTLE_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const size_t at = readme.find("\n```cpp\n");
    ASSERT_NE(at, std::string::npos);
    const std::string program = readme.substr(at + 8, readme.find("\n```\n", at + 8) + 1 - (at + 8));
    g_autofree gchar *dir = g_dir_make_tmp("vantle-readme-XXXXXX", nullptr);
    const std::string binary = std::string(dir) + "/example";
    ChildResult build = build_program(program, binary);
    ASSERT_EQ(build.status, 0) << build.description;

    startSim("default.ini");
    ChildResult r = run_child({binary}, {}, 60s);
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr("found F4:12:FA:6C:3B:01 HR Strap 6C3B\n")) << r.description;
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("Connect"), 1u);
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
    run_child({"rm", "-rf", dir}, {}, 30s);
}

/* ---- the heart-rate example ------------------------------------------------ */

/* Ctrl-C while the example waits for a Heart Rate Measurement the device
 * does not have ends the wait at once: nothing more is read or subscribed,
 * and the example disconnects and ends with status 0. */
TEST_F(Gatt, HeartRateExampleEndsItsWaitOnCtrlC)
{
    g_autofree gchar *dir = g_dir_make_tmp("vantle-heart-rate-XXXXXX", nullptr);
    const std::string binary = std::string(dir) + "/vantle-heart-rate";
    ChildResult build = build_host(VANTLE_SOURCE_DIR "/examples/heart_rate.cpp", binary);
    ASSERT_EQ(build.status, 0) << build.description;

    ChildProcess host({binary, kLate});
    // The signal must not come before the example has begun to connect. Connect is the call to
    // wait for, as this run makes no StartNotify.
    ASSERT_TRUE(sim().waitForCalls("Connect", 1, 20s)) << host.describe();
    host.signal(SIGINT);
    ASSERT_TRUE(host.wait(20s)) << host.describe();
    EXPECT_EQ(host.status(), 0) << host.describe();
    // The exact comparison shows that nothing was printed between connecting and disconnecting, so
    // no reading or measurement slipped in after the signal.
    EXPECT_EQ(host.out(), std::string("connecting to ") + kLate + "\ndisconnected\n") << host.describe();
    EXPECT_EQ(host.err(), "") << host.describe();
    EXPECT_THAT(methods(), ElementsAre("Connect", "Disconnect"));
    // ReadValue is not among the calls that methods() keeps, so it needs a check of its own.
    EXPECT_EQ(sim().callCount("ReadValue"), 0u);
    run_child({"rm", "-rf", dir}, {}, 30s);
}

} // namespace
