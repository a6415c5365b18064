// SPDX-License-Identifier: MIT
/* Scenario files: the default one serves, bad ones are refused with an
 * error naming the file, the group and the key. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::HasSubstr;

namespace {

// Tests the simulator's scenario files from both sides. Scenarios that should load are started
// through the SimTest fixture and checked from a D-Bus client, by the objects and signals it sees.
// Scenarios that should be refused are written to a temporary file and handed to a simulator
// process run directly, whose exit status and error text are compared. The last test generates a
// large scenario and starts it through the fixture, so it depends on the temporary file staying in
// place while the simulator reads it.
class SimScenario : public SimTest {};

TEST_F(SimScenario, DefaultScenarioHasTheDemoDevices)
{
    startSim("default.ini");
    SimClient c;
    g_autoptr(GVariant) objects = c.managedObjects();
    ASSERT_NE(objects, nullptr);
    // Comparing the printed form lets one substring cover a property and its value wherever the
    // object sits in the tree. FALSE leaves out the type annotations, so the expected text has to
    // be written without them.
    g_autofree gchar *printed = g_variant_print(objects, FALSE);
    EXPECT_THAT(printed, HasSubstr("'Name': <'Desk Lamp'>"));
    // Desk Lamp has to be among the objects before this call, while the devices below are expected
    // as InterfacesAdded signals after it. The waits depend on discovery running, hence ASSERT.
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    // All the fragments must occur in the same recorded signal, and a negative result means that
    // none matched. The UUIDs are matched as one printed list, so their order in the scenario
    // counts as well.
    EXPECT_GE(c.waitForSignalWith({"InterfacesAdded", "'UUIDs': <['0000180d-0000-1000-8000-00805f9b34fb', "
                                                      "'0000180f-0000-1000-8000-00805f9b34fb']>"}),
              0);
    EXPECT_GE(c.waitForSignalWith({"InterfacesAdded", "dev_E2_3B_44_91_0A_5D", "'ManufacturerData'"}), 0);
    EXPECT_GE(c.waitForSignalWith({"InterfacesAdded", "'UUIDs': <['00001809-0000-1000-8000-00805f9b34fb', "
                                                      "'0000180a-0000-1000-8000-00805f9b34fb']>"}),
              0);
}

/* service-data: the ServiceData a device advertises, by 128-bit UUID. */
TEST_F(SimScenario, ServiceDataIsAdvertised)
{
    startSim("replay.ini");
    SimClient c;
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    // GVariant's text form marks only the first element of a byte array with "byte", which is why
    // 0xf4 and 0x02 stand bare. The two entries are matched as one string, so their order matters
    // too.
    EXPECT_GE(c.waitForSignalWith({"PropertiesChanged", "dev_70_00_00_00_00_01",
                                   "'ServiceData': <{'0000feaa-0000-1000-8000-00805f9b34fb': <[byte 0x10, "
                                   "0xf4, 0x02]>, '0000180d-0000-1000-8000-00805f9b34fb': <[byte 0x01]>}>"}),
              0);
}

struct BadScenario {
    const char *name;
    const char *text;
    const char *expected; /* after the file name */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadScenario. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const BadScenario &b, std::ostream *os)
{
    *os << b.name;
}

/* A scenario file of `text`, removed when it goes out of scope. */
class TempScenario {
public:
    // A constructor has no result to return, so failure shows only through written(), which a test
    // must check before it uses path(). If the file is created but filling it fails, path_ is
    // already set and the destructor still removes the file.
    explicit TempScenario(const std::string &text)
    {
        gchar *path = nullptr;
        int fd = g_file_open_tmp("vantle-scenario-XXXXXX.ini", &path, nullptr);
        if (fd < 0)
            return;
        // Only the unique name is needed from here on: g_file_set_contents opens the file by name
        // itself, so keeping this descriptor would merely leak it.
        close(fd);
        path_ = path;
        g_free(path);
        written_ =
            g_file_set_contents(path_.c_str(), text.c_str(), static_cast<gssize>(text.size()), nullptr);
    }
    ~TempScenario()
    {
        if (!path_.empty())
            g_unlink(path_.c_str());
    }
    // A copy would hold the same path, and whichever object died first would delete the file under
    // the other.
    TempScenario(const TempScenario &) = delete;
    TempScenario &operator=(const TempScenario &) = delete;

    bool written() const { return written_; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool written_ = false;
};

// Not derived from SimTest, because these simulators are meant to exit with an error before they
// serve anything; the test starts the process itself and reads its stderr.
class SimBadScenario : public ::testing::TestWithParam<BadScenario> {};

TEST_P(SimBadScenario, IsRefusedNamingFileGroupAndKey)
{
    TempScenario file(GetParam().text);
    ASSERT_TRUE(file.written());
    // Points into the string held by `file`, so it is valid only as long as that object lives,
    // here to the end of the test.
    const char *path = file.path().c_str();

    g_autoptr(GError) error = nullptr;
    // The argument list must end with nullptr. The bus address names a socket that is not expected
    // to exist, so a non-zero exit alone would prove little; the exact message compared below
    // shows that the scenario was the reason.
    g_autoptr(GSubprocess) p = g_subprocess_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &error, VANTLE_SIM,
        "--scenario", path, "--address", "unix:path=/nonexistent/never-used", nullptr);
    ASSERT_NE(p, nullptr) << error->message;
    gchar *out = nullptr, *err = nullptr;
    // Drains both pipes and waits for the process to end, so neither pipe can fill up and block
    // it, and the exit status may be queried afterwards.
    ASSERT_TRUE(g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, &err, &error));
    g_autofree gchar *o = out;
    g_autofree gchar *e = err;
    // False when a signal ended the process, so a crash does not pass for a refusal.
    EXPECT_TRUE(g_subprocess_get_if_exited(p));
    EXPECT_NE(g_subprocess_get_exit_status(p), 0);
    // The whole of stderr is compared, so an extra warning or a second error fails the case too.
    // For MissingAddress it must be "vantle-sim: PATH: group [device a], key address: missing" and
    // one newline.
    EXPECT_EQ(std::string(e), std::string("vantle-sim: ") + path + ": " + GetParam().expected + "\n");
}

// Several cases sit on an edge. DuplicateHandle writes one handle as 0x0c and again as 12, so the
// clash shows only after parsing. DuplicateAddress repeats an address in lower case and expects it
// reported in upper case. NotifyRepeatTooEarly repeats at 0.5 with the last time also 0.5, so
// equal is already too early. The names become test names and must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Files, SimBadScenario,
    ::testing::Values(
        BadScenario{
            "BadAddress", "[device a]\naddress=12:34\n",
            "group [device a], key address: expected an address such as AA:BB:CC:DD:EE:FF, got '12:34'"},
        BadScenario{"DuplicateAddress",
                    "[device a]\naddress=AA:BB:CC:DD:EE:01\n[device b]\naddress=AA:BB:CC:DD:EE:02\n"
                    "[device c]\naddress=aa:bb:cc:dd:ee:01\n",
                    "group [device c], key address: AA:BB:CC:DD:EE:01 is already used by device 'a'"},
        BadScenario{"MissingAddress", "[device a]\nname=A\n", "group [device a], key address: missing"},
        BadScenario{"RssiOutOfRange", "[device a]\naddress=AA:BB:CC:DD:EE:FF\nrssi=-300\n",
                    "group [device a], key rssi: -300 is out of range -127..20"},
        BadScenario{"UnknownKey", "[adapter]\npowerd=true\n", "group [adapter], key powerd: unknown key"},
        BadScenario{"BadBoolean", "[adapter]\npowered=maybe\n",
                    "group [adapter], key powered: expected true or false, got 'maybe'"},
        BadScenario{"BadUuid", "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=xyz\nhandle=1\n",
                    "group [service a/s], key uuid: 'xyz' is not a UUID"},
        BadScenario{"DuplicateHandle",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=0x0c\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=12\n",
                    "group [characteristic a/s/c], key handle: handle 0x000c is already used in device 'a'"},
        BadScenario{"ServiceOfUnknownDevice", "[service b/s]\nuuid=180d\nhandle=1\n",
                    "group [service b/s]: device 'b' is not defined above"},
        BadScenario{"BadDelay", "[device a]\naddress=AA:BB:CC:DD:EE:FF\nconnect-delay=soon\n",
                    "group [device a], key connect-delay: expected seconds (0 to 3600), got 'soon'"},
        BadScenario{
            "BadHexValue",
            "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
            "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nvalue=0g\n",
            "group [characteristic a/s/c], key value: expected hex bytes such as '01 a4 ff', got '0g'"},
        BadScenario{
            "NotifyValuesNotHex",
            "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
            "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-interval=1\n"
            "notify-values=06 48, 06 4x\n",
            "group [characteristic a/s/c], key notify-values: expected hex bytes such as '01 a4 ff', got '06 4x'"},
        BadScenario{"NotifyIntervalWithoutValues",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-interval=1\n",
                    "group [characteristic a/s/c], key notify-interval: needs notify-values"},
        BadScenario{"NotifyingWithoutTheFlag",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=read\nnotify-interval=1\n"
                    "notify-values=06 48\n",
                    "group [characteristic a/s/c], key notify-interval: needs a notify or indicate flag"},
        BadScenario{"ServiceDataWithoutUuid", "[device a]\naddress=AA:BB:CC:DD:EE:FF\nservice-data=01 02\n",
                    "group [device a], key service-data: expected UUID: bytes, got '01 02'"},
        BadScenario{"NotifyTimesOutOfOrder",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-values=01, 02\n"
                    "notify-times=0.5, 0.2\n",
                    "group [characteristic a/s/c], key notify-times: 0.2 comes before the time ahead of it"},
        BadScenario{"NotifyTimesCountDiffers",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-values=01, 02\n"
                    "notify-times=0.5\n",
                    "group [characteristic a/s/c], key notify-times: 1 times for 2 notify-values"},
        BadScenario{"NotifyTimesBesideInterval",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-values=01\n"
                    "notify-times=0.5\nnotify-interval=1\n",
                    "group [characteristic a/s/c], key notify-times: give either notify-interval or "
                    "notify-times, not both"},
        BadScenario{"NotifyRepeatTooEarly",
                    "[device a]\naddress=AA:BB:CC:DD:EE:FF\n[service a/s]\nuuid=180d\nhandle=1\n"
                    "[characteristic a/s/c]\nuuid=2a37\nhandle=2\nflags=notify\nnotify-values=01, 02\n"
                    "notify-times=0.1, 0.5\nnotify-repeat=0.5\n",
                    "group [characteristic a/s/c], key notify-repeat: must be later than the last of "
                    "notify-times"},
        BadScenario{"UnknownGroup", "[devices a]\naddress=AA:BB:CC:DD:EE:FF\n",
                    "group [devices a]: unknown group; expected [adapter], [device D], [service D/S], "
                    "[characteristic D/S/C] or [descriptor D/S/C/X]"}),
    [](const ::testing::TestParamInfo<BadScenario> &info) { return std::string(info.param.name); });

/* The parse of a scenario grows with its devices, not with their square: a
 * crowd of 50,000 comes up within the harness's deadline for the
 * simulator's name, on two loaded cores too (a check of each device against
 * every earlier one took longer than that deadline on an idle machine).
 * The sanitizer builds bring up a smaller crowd. */
TEST_F(SimScenario, ManyDevicesComeUpWithinTheDeadline)
{
#ifdef VANTLE_SIM_SANITIZED
    const unsigned count = 2000;
#else
    const unsigned count = 50000;
#endif
    std::string text;
    // The longest group, that of d49999, takes 53 characters, so 64 for each device avoids
    // regrowing the string.
    text.reserve(count * 64);
    for (unsigned i = 0; i < count; i++) {
        // The low three bytes of the index form the end of the address, which keeps addresses
        // distinct: 49999 is 0xC34F and gives B1:00:00:00:C3:4F. The devices are marked known
        // because the checks below read them without starting discovery.
        g_autofree gchar *group =
            g_strdup_printf("[device d%u]\naddress=B1:00:00:%02X:%02X:%02X\nknown=true\n", i,
                            (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        text += group;
    }
    TempScenario file(text);
    ASSERT_TRUE(file.written());
    startSim(file.path());
    ASSERT_TRUE(sim().running());
    SimClient c;
    // The first, middle and last device stand for the crowd, which spares a call for each. With
    // 50,000 devices the middle one is 25000, or 0x61A8, at B1:00:00:00:61:A8.
    for (unsigned i : {0u, count / 2, count - 1}) {
        g_autofree gchar *address =
            g_strdup_printf("B1:00:00:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        // The object path carries the same address with underscores for colons, so both strings
        // must be built from the same bytes.
        g_autofree gchar *path = g_strdup_printf("%s/dev_B1_00_00_%02X_%02X_%02X", bluez::kAdapterPath,
                                                 (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
        // The string compared below belongs to this variant, which therefore has to stay alive
        // until after the comparison.
        g_autoptr(GVariant) served = c.property(path, bluez::kDeviceInterface, "Address");
        ASSERT_NE(served, nullptr) << path;
        EXPECT_STREQ(g_variant_get_string(served, nullptr), address);
    }
}

} // namespace
