// SPDX-License-Identifier: MIT
/* Devices without a name: the library neither reports, lists nor registers
 * them, and the command-line host shows them all the same (scan, list) and
 * reaches them over the bus (connect, gatt, read, write, notify). */
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "cli_process.h"
#include "harness.h"

using namespace vantle_test;
using ::testing::HasSubstr;

namespace {

std::vector<std::string> cli(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{VANTLE_CLI};
    argv.insert(argv.end(), args);
    return argv;
}

/* The members of the JSON document's "devices" by address. */
std::map<std::string, JsonObject *> devices_of(JsonParser *parser, const std::string &text)
{
    std::map<std::string, JsonObject *> out;
    g_autoptr(GError) error = nullptr;
    if (!json_parser_load_from_data(parser, text.c_str(), -1, &error)) {
        ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
        return out;
    }
    JsonArray *devices =
        json_object_get_array_member(json_node_get_object(json_parser_get_root(parser)), "devices");
    for (guint i = 0; i < json_array_get_length(devices); i++) {
        JsonObject *d = json_array_get_object_element(devices, i);
        out[json_object_get_string_member(d, "address")] = d;
    }
    return out;
}

class Nameless : public SimTest {
protected:
    void SetUp() override { startSim("nameless.ini"); }
    ChildResult run(std::vector<std::string> argv) { return run_child(argv, {}, std::chrono::seconds(30)); }
};

/* Named devices as the library reports them; the nameless one heard during
 * the discovery once it is over, with what BlueZ holds of it; the silent
 * known ones, named or not, after that in address order.  The device that
 * tells its name a moment after it appears is shown once, with its name.
 * Each scan meets a simulator of its own: after one, BlueZ knows them all. */
TEST_F(Nameless, ScanShowsThemMarkedWithWhatBlueZKnows)
{
    ChildResult r = run(cli({"scan", "--seconds", "1", "--long"}));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.out, "A0:00:00:00:00:33\tLate Name\tnone\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:31\t(no name)\t-70\n"
                     "  address type: random\n"
                     "  manufacturer 0xffff: beac00\n"
                     "A0:00:00:00:00:32\t(no name)\tknown\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:34\tKnown Lamp\tknown\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:35\t(no name)\tknown\n"
                     "  address type: public\n"
                     "  UUIDs: 0000180f-0000-1000-8000-00805f9b34fb\n"
                     "A0:00:00:00:00:36\t(no name)\tknown\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:37\t(no name)\tknown\n"
                     "  address type: public\n"
                     "  UUIDs: 0000180f-0000-1000-8000-00805f9b34fb\n"
                     "A0:00:00:00:00:38\tStuck\tknown\n"
                     "  address type: public\n"
                     "  UUIDs: 0000180f-0000-1000-8000-00805f9b34fb\n"
                     "A0:00:00:00:00:39\t(no name)\tknown\n"
                     "  address type: public\n")
        << r.description;

    startSim("nameless.ini"); /* all of them new again */
    ChildResult json = run(cli({"scan", "--seconds", "1", "--json"}));
    ASSERT_EQ(json.status, 0) << json.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    auto devices = devices_of(parser, json.out);
    ASSERT_EQ(devices.size(), 9u) << json.out;
    JsonObject *beacon = devices["A0:00:00:00:00:31"];
    EXPECT_TRUE(json_object_get_null_member(beacon, "name"));
    EXPECT_FALSE(json_object_get_boolean_member(beacon, "known"));
    EXPECT_STREQ(json_object_get_string_member(beacon, "address_type"), "random");
    JsonObject *m =
        json_array_get_object_element(json_object_get_array_member(beacon, "manufacturer_data"), 0);
    ASSERT_NE(m, nullptr) << json.out;
    EXPECT_EQ(json_object_get_int_member(m, "id"), 0xffff);
    EXPECT_STREQ(json_object_get_string_member(devices["A0:00:00:00:00:33"], "name"), "Late Name");
    EXPECT_TRUE(json_object_get_null_member(devices["A0:00:00:00:00:32"], "name"));
    EXPECT_TRUE(json_object_get_boolean_member(devices["A0:00:00:00:00:32"], "known"));

    /* A name filter never matches a device without one. */
    startSim("nameless.ini");
    ChildResult named = run(cli({"scan", "--seconds", "1", "--name", "a"}));
    ASSERT_EQ(named.status, 0) << named.description;
    EXPECT_EQ(named.out, "A0:00:00:00:00:33\tLate Name\tnone\nA0:00:00:00:00:34\tKnown Lamp\tknown\n");
}

TEST_F(Nameless, ListShowsThemMarked)
{
    ChildResult plain = run(cli({"list"}));
    ASSERT_EQ(plain.status, 0) << plain.description;
    EXPECT_EQ(plain.out, "A0:00:00:00:00:32\t(no name)\n"
                         "A0:00:00:00:00:34\tKnown Lamp\n"
                         "A0:00:00:00:00:35\t(no name)\n"
                         "A0:00:00:00:00:36\t(no name)\n"
                         "A0:00:00:00:00:37\t(no name)\n"
                         "A0:00:00:00:00:38\tStuck\n"
                         "A0:00:00:00:00:39\t(no name)\n");
    ChildResult json = run(cli({"list", "--json"}));
    ASSERT_EQ(json.status, 0) << json.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    auto devices = devices_of(parser, json.out);
    ASSERT_EQ(devices.size(), 7u) << json.out;
    EXPECT_TRUE(json_object_get_null_member(devices["A0:00:00:00:00:35"], "name"));
    EXPECT_STREQ(json_object_get_string_member(devices["A0:00:00:00:00:34"], "name"), "Known Lamp");
}

/* The library connects only the devices it registered, which are named:
 * the tool connects one without a name over the bus, says so with
 * --verbose, and the commands after connecting work on it as on any. */
TEST_F(Nameless, EveryCommandReachesThemOverTheBus)
{
    ChildResult connect = run(cli({"connect", "A0:00:00:00:00:35", "--verbose"}));
    ASSERT_EQ(connect.status, 0) << connect.description;
    EXPECT_EQ(connect.out, "Connecting to A0:00:00:00:00:35 (no name)...\n"
                           "Connected. Primary services:\n"
                           "START   END     UUID                                  SERVICE\n"
                           "0x0008  0x0009  0000180f-0000-1000-8000-00805f9b34fb  Battery Service\n"
                           "Disconnected.\n");
    EXPECT_THAT(connect.err, HasSubstr("vantle: A0:00:00:00:00:35 has no name, and the library serves only "
                                       "named devices: connecting it over the bus\n"));
    EXPECT_EQ(sim().callCount("Connect"), 1u);
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
    /* Known to BlueZ: no discovery was needed to find it. */
    EXPECT_EQ(sim().callCount("StartDiscovery"), 0u);

    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"gatt", "A0:00:00:00:00:35"},
         "service          0x0008  0000180f-0000-1000-8000-00805f9b34fb  Battery Service\n"
         "  characteristic 0x0009  00002a19-0000-1000-8000-00805f9b34fb  Battery Level  [read, write, "
         "notify]\n"},
        {{"write", "A0:00:00:00:00:35", "2a19", "4c"}, "Wrote 1 byte to characteristic 2a19.\n"},
        {{"read", "A0:00:00:00:00:35", "2a19"}, "4c  \"L\"\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, 0) << r.description;
        EXPECT_EQ(r.out, c.out) << r.description;
        EXPECT_EQ(r.err, "") << r.description;
    }
    ChildResult notify = run(cli({"notify", "A0:00:00:00:00:35", "2a19", "--count", "2"}));
    EXPECT_EQ(notify.status, 0) << notify.description;
    EXPECT_EQ(split_lines(notify.out).size(), 2u) << notify.description;
    EXPECT_EQ(sim().callCount("Connect"), 5u);
    EXPECT_EQ(sim().callCount("Disconnect"), 5u);

    ChildResult json = run(cli({"connect", "A0:00:00:00:00:35", "--json"}));
    ASSERT_EQ(json.status, 0) << json.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    ASSERT_TRUE(json_parser_load_from_data(parser, json.out.c_str(), -1, nullptr)) << json.out;
    EXPECT_TRUE(json_object_get_null_member(json_node_get_object(json_parser_get_root(parser)), "name"));
}

/* One BlueZ does not know yet is searched for, and the search ends as soon
 * as BlueZ announces it, though the library never reports it: the command
 * is done long before its 30 seconds of search.  A refusal is BlueZ's
 * sentence, as for a named device. */
TEST_F(Nameless, ASearchEndsWhenBlueZAnnouncesOne)
{
    ChildResult r =
        run_child(cli({"connect", "A0:00:00:00:00:31", "--timeout", "30"}), {}, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("Connect"), 1u);

    ChildResult refused = run(cli({"connect", "A0:00:00:00:00:36"}));
    EXPECT_EQ(refused.status, 5) << refused.description;
    EXPECT_EQ(refused.err, "vantle: could not connect to A0:00:00:00:00:36: org.bluez.Error.Failed: "
                           "le-connection-abort-by-local\n");
}

/* Ctrl-C while BlueZ connects one: the call is given up at once, the
 * device let go, status 1. */
TEST_F(Nameless, CtrlCWhileConnectingOneEndsAtOnce)
{
    ChildProcess child(cli({"connect", "A0:00:00:00:00:39", "--hold", "30"}));
    ASSERT_TRUE(sim().waitForCalls("Connect", 1)) << child.describe();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(std::chrono::seconds(15))) << child.describe();
    EXPECT_EQ(child.status(), 1) << child.describe();
    EXPECT_EQ(child.out(), "Connecting to A0:00:00:00:00:39 (no name)...\n");
    EXPECT_EQ(child.err(), "vantle: interrupted while connecting to A0:00:00:00:00:39\n");
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

/* Services BlueZ never resolves: every command gives the same sentence and
 * status after the same wait (the library's 4 s for a named device, the
 * tool's own as long for one without a name), and leaves nothing
 * connected. */
TEST_F(Nameless, ServicesThatNeverResolveGetOneAnswerFromEveryCommand)
{
    const std::vector<std::vector<std::string>> commands = {
        {"connect", "A0:00:00:00:00:37"},
        {"connect", "A0:00:00:00:00:38"},
        {"gatt", "A0:00:00:00:00:38"},
        {"read", "A0:00:00:00:00:37", "2a19"},
        {"write", "A0:00:00:00:00:38", "2a19", "01"},
        {"notify", "A0:00:00:00:00:37", "2a19"},
    };
    uint32_t connects = 0;
    for (const auto &command : commands) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), command.begin(), command.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, 8) << r.description;
        EXPECT_EQ(r.err, "vantle: connected to " + command[1] +
                             ", but BlueZ did not resolve its services within 4 s\n")
            << r.description;
        EXPECT_EQ(sim().callCount("Connect"), ++connects) << r.description;
        EXPECT_EQ(sim().callCount("Disconnect"), connects) << r.description;
    }
}

} // namespace
