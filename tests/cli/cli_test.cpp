// SPDX-License-Identifier: MIT
/* The command-line host against the simulator: output forms, exit codes,
 * Ctrl-C, the sentence shown without BlueZ, and the documentation kept honest. */
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <glib-unix.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "cli_process.h"
#include "glib_handles.h"
#include "harness.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

namespace {

// Runs the command-line host as a child process against a simulated BlueZ and checks what it
// prints, its exit status and the D-Bus calls the simulator counted. A test usually loads a
// scenario with startSim, builds the arguments with cli() and runs the command to its end through
// run(). Tests that must act while the command still runs hold a ChildProcess instead, wait for a
// known output line or D-Bus call, and only then send a signal or change the simulator. The call
// counts add up over the commands of a test. The later tests compare the README, the manual pages
// and the shell completion with the help texts the tools print.
const char kNoBluez[] =
    "vantle: BlueZ is not reachable on the D-Bus system bus (is bluetoothd running? is this user "
    "allowed on the system bus?)\n";

// The program's path has to come first, because run_child takes the whole argument vector and
// starts its first element. Tests whose arguments sit in a table of cases hold vectors, not
// initializer lists, and so append to the vector themselves.
std::vector<std::string> cli(std::initializer_list<std::string> args)
{
    std::vector<std::string> argv{VANTLE_CLI};
    argv.insert(argv.end(), args);
    return argv;
}

// A file that cannot be opened gives an empty string and no test failure, so a caller must compare
// the text with something, as the checks on log files and manual pages do.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* A page of the documentation: README.md, or doc/NAME. */
std::string page(const std::string &name)
{
    return read_text(std::string(VANTLE_SOURCE_DIR) + "/" + name);
}

/* Every page: the README first, then doc/ in name order. */
std::vector<std::string> pages()
{
    std::vector<std::string> names = {"README.md"};
    g_autoptr(GDir) dir = g_dir_open((std::string(VANTLE_SOURCE_DIR) + "/doc").c_str(), 0, nullptr);
    std::vector<std::string> docs;
    for (const char *name = dir ? g_dir_read_name(dir) : nullptr; name; name = g_dir_read_name(dir))
        if (g_str_has_suffix(name, ".md"))
            docs.push_back(std::string("doc/") + name);
    std::sort(docs.begin(), docs.end());
    names.insert(names.end(), docs.begin(), docs.end());
    return names;
}

/* The JSON a command printed, or null (with a failure). */
JsonNode *parse_json(JsonParser *parser, const std::string &text)
{
    g_autoptr(GError) error = nullptr;
    // The length -1 makes the parser measure the text up to its terminating null byte.
    if (!json_parser_load_from_data(parser, text.c_str(), -1, &error)) {
        ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
        return nullptr;
    }
    // The node belongs to the parser. Callers therefore declare the parser in their own scope and
    // keep it alive for as long as they use the node or anything reached through it.
    return json_parser_get_root(parser);
}

// Each call makes a fresh directory, so the same name can be used in two tests without a clash.
// The file itself is not created here; that is left to the command or test that writes to it.
std::string temp_path(const char *name)
{
    g_autofree gchar *dir = g_dir_make_tmp("vantle-cli-test-XXXXXX", nullptr);
    return std::string(dir) + "/" + name;
}

// The fixture adds only a short way to run a command; startSim() and sim() come from SimTest. A
// test that needs no BlueZ, such as one on help texts, simply does not call startSim().
class Cli : public SimTest {
protected:
    // The deadline comes before the environment here, the reverse of run_child. A command killed
    // at its deadline comes back with status -1, so a check for status 0 also catches a time-out.
    ChildResult run(std::vector<std::string> argv, std::chrono::milliseconds deadline = 30s,
                    const std::map<std::string, std::string> &env = {})
    {
        return run_child(argv, env, deadline);
    }
};

/* ---- the tests' child process --------------------------------------------- */

/* More than a pipe holds on both streams, and a last line as the child
 * exits: the child is never held up by a full pipe, and nothing it wrote is
 * lost. */
TEST(ChildProcess, KeepsAllOfWhatTheChildWrites)
{
    // Both amounts are above the usual 64 KiB of a pipe. Where the kernel does not grant the
    // larger pipe that ChildProcess asks for, the child can finish only because the reader keeps
    // emptying it.
    ChildResult r = run_child(
        {"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; echo last; echo gone >&2"}, {},
        30s);
    EXPECT_EQ(r.status, 0);
    // 300000 zero bytes and the five of "last\n" make 300005. The zeros count too, since the
    // reader appends by length and does not stop at a null byte.
    EXPECT_EQ(r.out.size(), 300005u);
    // substr throws when its start lies past the end. Taking the smaller of the two positions
    // turns short output into an ordinary failed comparison: with 4096 bytes received, the start
    // is 4096 and the result is empty.
    EXPECT_EQ(r.out.substr(std::min<size_t>(r.out.size(), 300000)), "last\n");
    EXPECT_EQ(r.err.size(), 200005u);
    EXPECT_EQ(r.err.substr(std::min<size_t>(r.err.size(), 200000)), "gone\n");
}

/* ---- scan ----------------------------------------------------------------- */

/* The discovery reports the devices that appear while it runs; the two that
 * BlueZ already knows (and that do not change) are not new to it. */
TEST_F(Cli, ScanPipedPrintsOnePlainLinePerDeviceAndStopsAtTheLimit)
{
    startSim("cli.ini");
    ChildResult r = run(cli({"scan", "--seconds", "2"}));
    ASSERT_EQ(r.status, 0) << r.description;
    /* The devices found, then the known ones that stayed silent, sorted. */
    const auto lines = split_lines(r.out);
    // This must stop the test on a mismatch, because the lines below are taken by index.
    ASSERT_EQ(lines.size(), 4u) << r.description;
    // The first two lines are compared in any order, since the devices may be found in either
    // order. The known ones after them have a fixed place and are checked by index.
    EXPECT_THAT(
        std::vector<std::string>(lines.begin(), lines.begin() + 2),
        UnorderedElementsAre("A0:00:00:00:00:01\tStrap One\tnone", "A0:00:00:00:00:02\tTag \"Two\"\tnone"))
        << r.description;
    EXPECT_EQ(lines[2], "A0:00:00:00:00:03\tLamp\tknown");
    EXPECT_EQ(lines[3], "A0:00:00:00:00:04\tRefuser\tknown");
    EXPECT_EQ(r.err, "");
    // One start and one stop show that the command ends its own discovery rather than leaving that
    // to the closing of its bus connection.
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
}

TEST_F(Cli, ScanJsonIsOneDocumentWithEveryDevice)
{
    startSim("cli.ini");
    ChildResult r = run(cli({"scan", "--seconds", "1", "--json"}));
    ASSERT_EQ(r.status, 0) << r.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, r.out);
    ASSERT_NE(root, nullptr);
    JsonObject *object = json_node_get_object(root);
    // The time is a measured number, not the argument repeated, so the check leaves a margin of
    // 0.1 s below the second asked for.
    EXPECT_GE(json_object_get_double_member(object, "seconds"), 0.9);
    JsonArray *devices = json_object_get_array_member(object, "devices");
    std::set<std::string> found;
    for (guint i = 0; i < json_array_get_length(devices); i++) {
        JsonObject *d = json_array_get_object_element(devices, i);
        // Address, name and the known flag are joined into one string, so a flag on the wrong
        // device fails the comparison: the third device must read "A0:00:00:00:00:03 Lamp known".
        // The set makes the order of the array irrelevant.
        found.insert(std::string(json_object_get_string_member(d, "address")) + " " +
                     json_object_get_string_member(d, "name") +
                     (json_object_get_boolean_member(d, "known") ? " known" : ""));
    }
    EXPECT_THAT(found,
                UnorderedElementsAre("A0:00:00:00:00:01 Strap One", "A0:00:00:00:00:02 Tag \"Two\"",
                                     "A0:00:00:00:00:03 Lamp known", "A0:00:00:00:00:04 Refuser known"));
}

/* Ctrl-C ends the discovery through a stop, not its time-out, and the
 * command ends cleanly with every device it found. */
TEST_F(Cli, CtrlCEndsTheScanEarlyAndCleanly)
{
    startSim("cli.ini");
    const std::string logFile = temp_path("scan.log");
    ChildProcess child(cli({"scan", "--log", logFile}));
    // The signal must not be sent before the scan is under way, or it could end the process before
    // the command is ready to handle it. A printed device proves that the discovery is running.
    // The wait also ends, with false, if the child exits without printing it.
    ASSERT_TRUE(child.waitForOutput("A0:00:00:00:00:01", 10s)) << child.describe();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(10s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    // The log is read only after the child has exited, so its last lines are there. The Chinese
    // texts say that the main loop of the Bluetooth search has stopped, that the time-out was
    // reached, which must be absent, and "destructor", which shows that the library's object was
    // torn down before the exit.
    const std::string log = read_text(logFile);
    EXPECT_THAT(log, HasSubstr("---- ---- 【蓝牙搜索 MainLoop 已停止】\n"));
    EXPECT_THAT(log, Not(HasSubstr("【超时时间到】")));
    EXPECT_THAT(log, HasSubstr("析构函数"));
}

/* On a terminal: a live line with elapsed and remaining time and the count,
 * redrawn in place, and a summary at the end. */
TEST_F(Cli, ScanOnATerminalShowsALiveLine)
{
    startSim("cli.ini");
    int master = -1, slave = -1;
    // The command gets the slave end as its stdout and so sees a terminal; the test reads the
    // screen from the master end.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // The launcher takes ownership of the slave descriptor and closes it on this side, so the test
    // must not close it. With no copy left open here, the master reports a hang-up once the child
    // is gone. As stdout is no pipe in this case, child.out() stays empty and the test collects
    // the screen itself.
    ChildProcess child(cli({"scan", "--seconds", "1"}), {}, slave);
    std::string screen;
    // The type is written out as std::function because the source's callback receives only an
    // untyped pointer and has to cast it back to a type it can name.
    std::function<void()> drain = [&] {
        char buffer[4096];
        ssize_t n;
        // Reads until nothing is left: read() then returns -1, either because the descriptor would
        // block or because the other end is closed.
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            screen.append(buffer, static_cast<size_t>(n));
    };
    // Without this the loop in drain would block on an empty terminal, and the main context, with
    // its deadline, would stand still. It has to be set before the source first calls drain.
    g_unix_set_fd_nonblocking(master, TRUE, nullptr);
    /* Each write of the tool to the terminal wakes the wait; the watch ends
     * when the tool's end closes the terminal. */
    vantle_glib::AttachedSource output(
        g_unix_fd_source_new(master, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    // The callback must not capture anything, since it is turned into a plain C function pointer.
    // The address of drain is its user data; drain is declared before the source and so is
    // destroyed after it.
    g_source_set_callback(
        output.get(), G_SOURCE_FUNC(+[](gint, GIOCondition condition, gpointer read) -> gboolean {
            (*static_cast<std::function<void()> *>(read))();
            // The terminal is read before the condition is looked at, so text that arrives
            // together with the hang-up is still collected. Removing the source then matters, as a
            // closed terminal stays ready and would wake the loop without end.
            return (condition & (G_IO_HUP | G_IO_ERR)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        }),
        &drain, nullptr);
    g_source_attach(output.get(), nullptr);
    EXPECT_TRUE(iterateUntil([&] { return screen.find("Found 2 devices in") != std::string::npos; }, 15s))
        << screen;
    ASSERT_TRUE(child.wait(10s));
    // Picks up what was written after the last wake of the source. It has to come before the
    // master is closed, which would discard it.
    drain();
    close(master);
    EXPECT_EQ(child.status(), 0);
    // A carriage return and the escape sequence ESC [K move to the start of the line and erase it,
    // which is how the live line is redrawn in place. The count may be 0, 1 or 2, as this pattern
    // accepts any stage of the scan.
    EXPECT_TRUE(std::regex_search(
        screen, std::regex("\r\x1b\\[KScanning\\.\\.\\. [0-9.]+ s elapsed, [0-9.]+ s left, [0-2] found")))
        << screen;
    // The device line first erases the live line it replaces. The command writes "\n"; the
    // terminal's output processing makes "\r\n" of it.
    EXPECT_THAT(screen, HasSubstr("\r\x1b[KA0:00:00:00:00:02\tTag \"Two\"\tnone\r\n"));
    /* The live line drawn under each device already counts it. */
    const std::regex drawn(
        "\r\n\r\x1b\\[KScanning\\.\\.\\. [0-9.]+ s elapsed, [0-9.]+ s left, ([0-9]+) found");
    // The counter is raised before each comparison, so the first live line below a device must say
    // 1 and the second 2. A count drawn before the device was added would say 0 and fail.
    int devicesAbove = 0;
    for (auto m = std::sregex_iterator(screen.begin(), screen.end(), drawn); m != std::sregex_iterator(); ++m)
        EXPECT_EQ(std::stoi((*m)[1].str()), ++devicesAbove) << screen;
    EXPECT_EQ(devicesAbove, 2) << screen;
    EXPECT_THAT(screen, HasSubstr("Found 2 devices in"));
    EXPECT_THAT(screen, HasSubstr(", 2 more known to BlueZ."));
}

/* ---- list, info --------------------------------------------------------- */

TEST_F(Cli, ListShowsOnlyWhatBlueZKnowsPlainAndJson)
{
    startSim("cli.ini");
    ChildResult plain = run(cli({"list"}));
    ASSERT_EQ(plain.status, 0) << plain.description;
    EXPECT_THAT(split_lines(plain.out),
                UnorderedElementsAre("A0:00:00:00:00:03\tLamp", "A0:00:00:00:00:04\tRefuser"));
    // Listing must not start a discovery; it reports only what BlueZ already holds.
    EXPECT_EQ(sim().callCount("StartDiscovery"), 0u);

    ChildResult json = run(cli({"list", "--json"}));
    ASSERT_EQ(json.status, 0) << json.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, json.out);
    ASSERT_NE(root, nullptr);
    JsonArray *devices = json_object_get_array_member(json_node_get_object(root), "devices");
    EXPECT_EQ(json_array_get_length(devices), 2u);
}

TEST_F(Cli, InfoShowsTheDeviceOrAdapterPropertiesBlueZHolds)
{
    startSim("cli.ini");
    // The address is given in lower case on purpose: the command has to find the device all the
    // same, and the first line of its output is the object path with the upper-case address.
    ChildResult device = run(cli({"info", "a0:00:00:00:00:03"}));
    ASSERT_EQ(device.status, 0) << device.description;
    const auto lines = split_lines(device.out);
    // at() throws on empty output, where plain indexing would be undefined behaviour.
    EXPECT_EQ(lines.at(0), Simulator::devicePath("A0:00:00:00:00:03"));
    EXPECT_THAT(lines, Contains("  org.bluez.Device1"));
    EXPECT_THAT(lines, Contains("    Name: Lamp"));
    EXPECT_THAT(lines, Contains("    Connected: false"));

    // An object path is accepted in place of an address, which is how the adapter is reached.
    ChildResult adapter = run(cli({"info", bluez::kAdapterPath, "--json"}));
    ASSERT_EQ(adapter.status, 0) << adapter.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, adapter.out);
    ASSERT_NE(root, nullptr);
    JsonObject *interfaces = json_object_get_object_member(json_node_get_object(root), "interfaces");
    // The properties are grouped under the name of their D-Bus interface, so the adapter's
    // interface has to be looked up first.
    JsonObject *props = json_object_get_object_member(interfaces, bluez::kAdapterInterface);
    ASSERT_NE(props, nullptr);
    EXPECT_TRUE(json_object_get_boolean_member(props, "Powered"));
    /* One GetAll for the one BlueZ interface of each of the two objects. */
    EXPECT_EQ(sim().callCount("GetAll"), 2u);
}

/* ---- connect ------------------------------------------------------------ */

TEST_F(Cli, ConnectToAKnownDevicePrintsTheServiceTableAndDisconnects)
{
    startSim("cli.ini");
    ChildResult r = run(cli({"connect", "A0:00:00:00:00:03"}));
    ASSERT_EQ(r.status, 0) << r.description;
    const auto lines = split_lines(r.out);
    // The column widths are part of the check: each expected line is compared as a whole, spaces
    // included.
    EXPECT_THAT(lines, Contains("START   END     UUID                                  SERVICE"));
    EXPECT_THAT(lines, Contains("0x0008  0x0009  0000180f-0000-1000-8000-00805f9b34fb  Battery Service"));
    EXPECT_EQ(lines.back(), "Disconnected.");
    /* Known: the discovery the library needs first is stopped at once. */
    EXPECT_EQ(sim().callCount("StartDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
    EXPECT_EQ(sim().callCount("Connect"), 1u);
    // Without --hold the command lets go of the link itself as soon as the table is printed.
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

TEST_F(Cli, ConnectToAFoundDeviceAsJson)
{
    startSim("cli.ini");
    ChildResult r = run(cli({"connect", "A0:00:00:00:00:01", "--json"}));
    ASSERT_EQ(r.status, 0) << r.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, r.out);
    ASSERT_NE(root, nullptr);
    JsonObject *object = json_node_get_object(root);
    EXPECT_STREQ(json_object_get_string_member(object, "name"), "Strap One");
    // Nothing was held here, so neither the device nor the user ended the connection.
    EXPECT_STREQ(json_object_get_string_member(object, "ended_by"), "none");
    JsonArray *services = json_object_get_array_member(object, "services");
    // The loop below reads exactly two elements, so any other length must stop the test here.
    ASSERT_EQ(json_array_get_length(services), 2u) << r.out;
    struct Expected {
        gint64 start, end;
        const char *uuid;
        const char *name; /* null: JSON null */
    } expected[] = {{0x0c, 0x10, "0000180d-0000-1000-8000-00805f9b34fb", "Heart Rate"},
                    {0x20, 0x20, "9e5d1e47-5c13-43a0-8635-82ad38a1386f", nullptr}};
    // Services are compared by index, which also fixes their order. The handles are JSON integers,
    // so 0x0c to 0x10 appears as 12 to 16 in the output.
    for (guint i = 0; i < 2; i++) {
        JsonObject *s = json_array_get_object_element(services, i);
        EXPECT_EQ(json_object_get_int_member(s, "start_handle"), expected[i].start);
        EXPECT_EQ(json_object_get_int_member(s, "end_handle"), expected[i].end);
        EXPECT_STREQ(json_object_get_string_member(s, "uuid"), expected[i].uuid);
        // A UUID without a known name must give a JSON null, not an empty string or a missing
        // member.
        if (expected[i].name)
            EXPECT_STREQ(json_object_get_string_member(s, "name"), expected[i].name);
        else
            EXPECT_TRUE(json_object_get_null_member(s, "name"));
    }
}

TEST_F(Cli, HoldEndsWhenTheDeviceDropsTheConnection)
{
    startSim("cli.ini");
    ChildProcess child(cli({"connect", "A0:00:00:00:00:03", "--hold", "-1"}));
    // The link may be dropped only after this line appears; dropped earlier, the test would
    // exercise a failing connect and not the end of a hold.
    ASSERT_TRUE(child.waitForOutput("Holding the connection", 15s)) << child.describe();
    sim().dropConnection("A0:00:00:00:00:03");
    ASSERT_TRUE(child.wait(10s)) << child.describe();
    // A connection ended by the device is a normal end of the hold, so the status is 0 and not an
    // error.
    EXPECT_EQ(child.status(), 0) << child.describe();
    EXPECT_THAT(child.out(), HasSubstr("The device ended the connection.\nDisconnected.\n"));
}

TEST_F(Cli, HoldEndsOnCtrlC)
{
    startSim("cli.ini");
    // The hold of 60 s is far longer than the 10 s allowed for the exit below, so the command can
    // pass only if the signal ends it.
    ChildProcess child(cli({"connect", "A0:00:00:00:00:03", "--hold", "60"}));
    ASSERT_TRUE(child.waitForOutput("Holding the connection", 15s)) << child.describe();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(10s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

/* ---- failures, Ctrl-C, another client's link ------------------------------ */

/* A failed connect says why in one sentence: BlueZ's error name and message
 * as the library logged them, or that no such device was found. */
TEST_F(Cli, AFailedConnectSaysWhy)
{
    startSim("cli-more.ini");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"connect", "A0:00:00:00:00:15"},
         5,
         "vantle: could not connect to A0:00:00:00:00:15: org.bluez.Error.Failed: "
         "le-connection-abort-by-local\n"},
        {{"connect", "A0:00:00:00:00:99", "--timeout", "1"},
         4,
         "vantle: no device with address A0:00:00:00:00:99 was found in 1 s\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.description;
        EXPECT_EQ(r.err, c.err) << r.description;
    }
    /* An error BlueZ sends once, with the library's lines going to a file. */
    sim().failNext("Connect", bluez::kErrorNotReady, "Resource Not Ready");
    const std::string logFile = temp_path("connect.log");
    ChildResult r = run(cli({"connect", "A0:00:00:00:00:14", "--log", logFile}));
    EXPECT_EQ(r.status, 5) << r.description;
    EXPECT_EQ(r.err, "vantle: could not connect to A0:00:00:00:00:14: org.bluez.Error.NotReady: "
                     "Resource Not Ready\n");
    EXPECT_THAT(read_text(logFile), HasSubstr("[ERROR]: Device connect failed\n"));
}

/* A discovery BlueZ refuses to start says why in its one sentence: NotReady
 * is BlueZ's answer while hci0 is off or blocked by rfkill. */
TEST_F(Cli, ADiscoveryThatCannotStartSaysWhy)
{
    startSim("cli.ini");
    struct Case {
        std::vector<std::string> args;
        const char *error, *message, *err;
    } cases[] = {
        {{"scan", "--seconds", "1"},
         bluez::kErrorNotReady,
         "Resource Not Ready",
         "vantle: the discovery could not start: the adapter hci0 is off or blocked by rfkill (BlueZ "
         "answered org.bluez.Error.NotReady: Resource Not Ready)\n"},
        {{"connect", "A0:00:00:00:00:01"},
         bluez::kErrorNotReady,
         "Resource Not Ready",
         "vantle: the discovery could not start: the adapter hci0 is off or blocked by rfkill (BlueZ "
         "answered org.bluez.Error.NotReady: Resource Not Ready)\n"},
        {{"scan", "--seconds", "1"},
         "org.bluez.Error.Failed",
         "No discovery \x1b[2J",
         /* The library's log line writes the escape as \x1b, and the tool's
          * sentence its backslash as \\. */
         "vantle: the discovery could not start: BlueZ answered org.bluez.Error.Failed: No discovery "
         "\\\\x1b[2J\n"},
    };
    for (const Case &c : cases) {
        sim().failNext("StartDiscovery", c.error, c.message);
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, 1) << r.description;
        EXPECT_EQ(r.err, c.err) << r.description;
        EXPECT_EQ(r.out, "") << r.description;
    }
}

/* Ctrl-C while the library connects: once vantle_connect returns, the
 * command ends, without services or hold, and the link is let go. */
TEST_F(Cli, CtrlCDuringAConnectEndsTheCommandOnceTheLibraryReturns)
{
    startSim("cli-more.ini");
    ChildProcess child(cli({"connect", "A0:00:00:00:00:14", "--hold", "30"}));
    ASSERT_TRUE(child.waitForOutput("Connecting to A0:00:00:00:00:14", 15s)) << child.describe();
    // The line on stdout only shows that the command is about to connect. Waiting until the
    // simulator has received the call puts the signal inside the connect and not before it.
    ASSERT_TRUE(sim().waitForCalls("Connect", 1)) << child.describe();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait(15s)) << child.describe();
    EXPECT_EQ(child.status(), 1) << child.describe();
    // Comparing all of stdout shows that no service table and no hold message followed the
    // interrupt.
    EXPECT_EQ(child.out(), "Connecting to A0:00:00:00:00:14 (Slow Sensor)...\n");
    EXPECT_EQ(child.err(), "vantle: interrupted while connecting to A0:00:00:00:00:14\n");
    // The connect had still completed inside the library, so the link must be released even though
    // the command reports an interrupt.
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

/* Ctrl-C while a command still searches for a device BlueZ does not know:
 * status 1, one sentence, and the discovery stopped, for each command that
 * searches. */
TEST_F(Cli, CtrlCDuringTheSearchEndsTheCommandWithStatusOne)
{
    const std::string absent = "AA:BB:CC:DD:EE:FF";
    const std::vector<std::vector<std::string>> commands = {
        {"connect", absent}, {"gatt", absent}, {"read", absent, "2a19"}, {"notify", absent, "2a37"}};
    for (const std::vector<std::string> &args : commands) {
        SCOPED_TRACE(args[0]);
        startSim("default.ini");
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess child(argv);
        ASSERT_TRUE(sim().waitForCalls("StartDiscovery", 1, 15s)) << child.describe();
        child.signal(SIGINT);
        ASSERT_TRUE(child.wait(15s)) << child.describe();
        EXPECT_EQ(child.status(), 1) << child.describe();
        EXPECT_EQ(child.err(), "vantle: interrupted before " + absent + " was found\n");
        EXPECT_EQ(sim().callCount("StopDiscovery"), 1u) << child.describe();
    }
}

/* A device another client has connected: BlueZ answers AlreadyConnected,
 * and the command goes on as if it had connected it. */
TEST_F(Cli, ALinkOfAnotherClientServesAsConnected)
{
    startSim("cli-more.ini");
    g_autoptr(GError) error = nullptr;
    // A separate bus connection has a unique name of its own, so BlueZ sees a client other than
    // the command.
    g_autoptr(GDBusConnection) other = PrivateBus::instance().openConnection(&error);
    ASSERT_NE(other, nullptr) << error->message;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        other, bluez::kBusName, Simulator::devicePath("A0:00:00:00:00:14").c_str(), bluez::kDeviceInterface,
        "Connect", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    // Forgets the calls made for the other client, so that the counts below are those of the
    // command alone.
    sim().clearCalls();

    ChildResult r = run(cli({"connect", "A0:00:00:00:00:14", "--verbose"}));
    ASSERT_EQ(r.status, 0) << r.description;
    // The AlreadyConnected error shows up only in the library's log, which --verbose sends to
    // stderr; the exit status is still 0.
    EXPECT_THAT(r.err, HasSubstr(bluez::kErrorAlreadyConnected));
    const auto lines = split_lines(r.out);
    EXPECT_THAT(lines, Contains("0x0008  0x0008  0000180f-0000-1000-8000-00805f9b34fb  Battery Service"));
    EXPECT_EQ(lines.back(), "Disconnected.");
    EXPECT_EQ(sim().callCount("Disconnect"), 1u);
}

/* ---- what scan shows ------------------------------------------------------ */

/* Found devices with their signal, then the silent known ones marked known;
 * --long adds the advertised data below each, JSON always has it. */
TEST_F(Cli, ScanShowsAdvertisedDataAndTheSilentKnownDevices)
{
    startSim("cli-more.ini");
    sim().setProperty(Simulator::devicePath("A0:00:00:00:00:13"), bluez::kDeviceInterface, "ServiceData",
                      g_variant_new_parsed("{'0000181d-0000-1000-8000-00805f9b34fb': <[byte 1, 2]>}"));
    ChildResult json = run(cli({"scan", "--seconds", "1", "--json"}));
    ASSERT_EQ(json.status, 0) << json.description;
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, json.out);
    ASSERT_NE(root, nullptr);
    JsonArray *devices = json_object_get_array_member(json_node_get_object(root), "devices");
    ASSERT_EQ(json_array_get_length(devices), 6u) << json.out;
    for (guint i = 0; i < 6; i++) {
        JsonObject *d = json_array_get_object_element(devices, i);
        const std::string address = json_object_get_string_member(d, "address");
        if (address == "A0:00:00:00:00:11") {
            EXPECT_EQ(json_object_get_int_member(d, "rssi"), -40);
            EXPECT_FALSE(json_object_get_boolean_member(d, "known"));
            EXPECT_STREQ(json_object_get_string_member(d, "address_type"), "random");
            EXPECT_EQ(json_object_get_int_member(d, "tx_power"), -12);
            JsonObject *m =
                json_array_get_object_element(json_object_get_array_member(d, "manufacturer_data"), 0);
            EXPECT_EQ(json_object_get_int_member(m, "id"), 0x004c);
            EXPECT_STREQ(json_object_get_string_member(m, "data"), "0215aa");
        } else if (address == "A0:00:00:00:00:13") {
            EXPECT_TRUE(json_object_get_null_member(d, "rssi"));
            EXPECT_TRUE(json_object_get_boolean_member(d, "known"));
            JsonObject *sd =
                json_array_get_object_element(json_object_get_array_member(d, "service_data"), 0);
            EXPECT_STREQ(json_object_get_string_member(sd, "data"), "0102");
        }
    }

    /* A second scan: BlueZ knows all of them now, and none spoke again. */
    ChildResult r = run(cli({"scan", "--seconds", "1", "--long"}));
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.out, "A0:00:00:00:00:11\tBeacon Eleven\tknown\n"
                     "  address type: random\n"
                     "  tx power: -12 dBm\n"
                     "  UUIDs: 0000feaa-0000-1000-8000-00805f9b34fb\n"
                     "  manufacturer 0x004c: 0215aa\n"
                     "A0:00:00:00:00:12\tWeak Tag\tknown\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:13\tSilent Scale\tknown\n"
                     "  address type: public\n"
                     "  UUIDs: 0000181d-0000-1000-8000-00805f9b34fb\n"
                     "  service data 0000181d-0000-1000-8000-00805f9b34fb: 0102\n"
                     "A0:00:00:00:00:14\tSlow Sensor\tknown\n"
                     "  address type: public\n"
                     "  UUIDs: 0000180f-0000-1000-8000-00805f9b34fb\n"
                     "A0:00:00:00:00:15\tPicky\tknown\n"
                     "  address type: public\n"
                     "A0:00:00:00:00:16\t(no name)\tknown\n"
                     "  address type: public\n");
}

/* A known device BlueZ drops during the scan is not listed as known. */
TEST_F(Cli, AKnownDeviceGoneDuringTheScanIsNotShown)
{
    startSim("cli-more.ini");
    ChildProcess child(cli({"scan", "--seconds", "2"}));
    // The device must still be known when the command starts and vanish during the discovery, so
    // the removal waits for the StartDiscovery call.
    ASSERT_TRUE(sim().waitForCalls("StartDiscovery", 1, 10s)) << child.describe();
    sim().removeDevice("A0:00:00:00:00:15");
    ASSERT_TRUE(child.wait(15s)) << child.describe();
    EXPECT_EQ(child.status(), 0) << child.describe();
    const auto lines = split_lines(child.out());
    EXPECT_THAT(lines, Contains("A0:00:00:00:00:14\tSlow Sensor\tknown")) << child.describe();
    EXPECT_EQ(child.out().find("A0:00:00:00:00:15"), std::string::npos) << child.describe();
}

TEST_F(Cli, ScanFiltersByNameServiceAndSignal)
{
    startSim("cli-more.ini");
    // Names match on any part and without regard to case: "tag" finds "Weak Tag" and "SCALE" finds
    // "Silent Scale". The short form 0xFEAA stands for the full UUID
    // 0000feaa-0000-1000-8000-00805f9b34fb. In the last case both filters must hold: "Silent
    // Scale" and "Slow Sensor" contain an "e" too, but are not expected.
    struct Case {
        std::vector<std::string> filter;
        std::set<std::string> shown;
    } cases[] = {
        {{"--name", "tag"}, {"A0:00:00:00:00:12"}},
        {{"--name", "SCALE"}, {"A0:00:00:00:00:13"}},
        {{"--service", "0xFEAA"}, {"A0:00:00:00:00:11"}},
        {{"--service", "0000180f-0000-1000-8000-00805f9b34fb"}, {"A0:00:00:00:00:14"}},
        {{"--rssi-min", "-50"}, {"A0:00:00:00:00:11"}},
        {{"--rssi-min", "-95", "--name", "e"}, {"A0:00:00:00:00:11", "A0:00:00:00:00:12"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = cli({"scan", "--seconds", "1"});
        argv.insert(argv.end(), c.filter.begin(), c.filter.end());
        ChildResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.description;
        // An address is six pairs of digits and five colons, 17 characters, so the first 17 of a
        // line identify its device. The set ignores the order of the lines.
        std::set<std::string> shown;
        for (const std::string &line : split_lines(r.out))
            shown.insert(line.substr(0, 17));
        EXPECT_EQ(shown, c.shown) << r.description;
    }
}

/* A name never makes a second line or reaches the terminal raw in the plain
 * forms; JSON carries it exactly. */
TEST_F(Cli, NamesCannotForgeLinesInThePlainForms)
{
    startSim("cli.ini");
    // Control bytes must appear as \x and two hexadecimal digits, and a backslash is doubled, so a
    // name that literally holds "\x41" cannot pass for an escape. U+009B is a control character
    // too, written as two bytes in UTF-8, while printable non-ASCII text stays as it is. Its
    // literal is split because a hexadecimal escape would otherwise swallow the "2" that follows.
    struct Case {
        const char *address;
        std::string name;
        std::string plain;
    } cases[] = {
        {"A0:00:00:00:00:25", "Evil\n00:00:00:00:00:00\tFake", "Evil\\x0a00:00:00:00:00:00\\x09Fake"},
        {"A0:00:00:00:00:21", "\x1b[31mRed\x1b[0m", "\\x1b[31mRed\\x1b[0m"},
        {"A0:00:00:00:00:24", "back\\slash \\x41", "back\\\\slash \\\\x41"},
        {"A0:00:00:00:00:23",
         "C1 \xc2\x9b"
         "2J bell\x07 del\x7f",
         "C1 \\xc2\\x9b2J bell\\x07 del\\x7f"},
        {"A0:00:00:00:00:22", "Ünïcødé 心率", "Ünïcødé 心率"},
    };
    for (const Case &c : cases)
        sim().addDevice(c.address, c.name, -50, true);

    ChildResult list = run(cli({"list"}));
    ASSERT_EQ(list.status, 0) << list.description;
    const auto lines = split_lines(list.out);
    // Two devices come from the scenario and five from the table, so seven lines are expected. A
    // raw newline in a name would make it eight.
    EXPECT_EQ(lines.size(), 2 + std::size(cases)) << list.out;
    // The table adds its addresses out of order (25, 21, 24, 23, 22), so sorted lines show that
    // the command did the sorting.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end())) << list.out;
    ChildResult scan = run(cli({"scan", "--seconds", "1"}));
    ASSERT_EQ(scan.status, 0) << scan.description;
    ChildResult json = run(cli({"list", "--json"}));
    g_autoptr(JsonParser) parser = json_parser_new();
    JsonNode *root = parse_json(parser, json.out);
    ASSERT_NE(root, nullptr);
    std::map<std::string, std::string> exact;
    JsonArray *devices = json_object_get_array_member(json_node_get_object(root), "devices");
    for (guint i = 0; i < json_array_get_length(devices); i++) {
        JsonObject *d = json_array_get_object_element(devices, i);
        exact[json_object_get_string_member(d, "address")] = json_object_get_string_member(d, "name");
    }
    for (const Case &c : cases) {
        const std::string line = std::string(c.address) + "\t" + c.plain;
        EXPECT_THAT(lines, Contains(line)) << c.plain;
        // The tab after the name belongs to the check: it shows that the name ends there and the
        // next column follows.
        EXPECT_THAT(scan.out, HasSubstr(line + "\t")) << c.plain;
        EXPECT_EQ(exact[c.address], c.name) << c.plain;
        ChildResult info = run(cli({"info", c.address}));
        EXPECT_THAT(split_lines(info.out), Contains("    Name: " + c.plain)) << info.description;
    }
    // The output goes to a pipe, where no live line is drawn, so any escape character in it could
    // only come from a device name.
    for (const std::string &out : {list.out, scan.out})
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

/* ---- exit codes --------------------------------------------------------- */

TEST_F(Cli, ExitCodes)
{
    startSim("cli.ini");
    struct Case {
        // Status 2 is for wrong usage, 4 for a device that does not exist, 5 for a failed connect
        // and 1 for other errors such as a log file that cannot be opened. The number cases lie
        // outside the accepted range: 31 is one above the limit of 30, and -200 is below -127.
        // Status 3 has a test of its own below.
        std::vector<std::string> args;
        int status;
        const char *stderrHas;
    } cases[] = {
        {{"connect", "A0:00:00:00:00:09", "--timeout", "1"},
         4,
         "no device with address A0:00:00:00:00:09 was found"},
        {{"connect", "A0:00:00:00:00:04"}, 5, "could not connect to A0:00:00:00:00:04"},
        {{"info", "A0:00:00:00:00:09"}, 4, "BlueZ has no device or adapter A0:00:00:00:00:09"},
        {{"connect", "not-an-address"}, 2, "ADDRESS must look like"},
        {{"connect"}, 2, "needs exactly one ADDRESS"},
        {{"connect", "A0:00:00:00:00:03", "--hold", "-2"}, 2, "--hold"},
        {{"scan", "--seconds", "31"}, 2, "--seconds must be between 1 and 30"},
        {{"scan", "--frobnicate"}, 2, "Try 'vantle scan --help'."},
        {{"list", "extra"}, 2, "takes no arguments"},
        {{"scan", "--service", "heart"}, 2, "--service must be a UUID"},
        {{"scan", "--rssi-min", "-200"}, 2, "--rssi-min must be between -127 and 20"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"list", "--log", "/nonexistent-dir/x.log"}, 1, "cannot open the log file"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.description;
        EXPECT_THAT(r.err, HasSubstr(c.stderrHas)) << r.description;
    }
}

/* Under --json a failure is also one JSON object on standard output, the
 * sentence of standard error and the exit status in it: for usage errors,
 * a device not found, a refused connection. */
TEST_F(Cli, UnderJsonAFailureIsAJsonObjectToo)
{
    startSim("cli.ini");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"connect", "A0:00:00:00:00:04", "--json"},
         5,
         "could not connect to A0:00:00:00:00:04: org.bluez.Error.Failed: Software caused connection abort"},
        {{"read", "A0:00:00:00:00:09", "2a19", "--timeout", "1", "--json"},
         4,
         "no device with address A0:00:00:00:00:09 was found in 1 s"},
        {{"scan", "--json", "--seconds", "31"}, 2, "--seconds must be between 1 and 30"},
        {{"frobnicate", "--json"}, 2, "unknown command 'frobnicate'"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{VANTLE_CLI};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildResult r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.description;
        EXPECT_THAT(r.err, HasSubstr(c.message + "\n")) << r.description;
        g_autoptr(JsonParser) parser = json_parser_new();
        JsonNode *root = parse_json(parser, r.out);
        ASSERT_NE(root, nullptr) << r.description;
        JsonObject *object = json_node_get_object(root);
        EXPECT_EQ(json_object_get_string_member(object, "error"), c.message) << r.description;
        EXPECT_EQ(json_object_get_int_member(object, "status"), c.status) << r.description;
    }
    /* Without --json, nothing on standard output. */
    ChildResult plain = run(cli({"connect", "A0:00:00:00:00:04"}));
    EXPECT_EQ(plain.status, 5);
    EXPECT_EQ(plain.out.find('{'), std::string::npos) << plain.description;
}

/* Without BlueZ on the bus every command says so in one sentence: the bus
 * has no "org.bluez", or there is no bus at all. */
TEST_F(Cli, WithoutBlueZEveryCommandSaysSoInOneSentence)
{
    const std::vector<std::vector<std::string>> commands = {{"scan"},
                                                            {"list"},
                                                            {"connect", "A0:00:00:00:00:01"},
                                                            {"info", bluez::kAdapterPath},
                                                            {"capture", "A0:00:00:00:00:01"}};
    (void)PrivateBus::instance(); /* a bus, but no simulator on it */
    for (const char *address : {"", "unix:path=/nonexistent/bus"}) {
        std::map<std::string, std::string> env;
        if (*address)
            env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
        for (const auto &command : commands) {
            std::vector<std::string> argv{VANTLE_CLI};
            argv.insert(argv.end(), command.begin(), command.end());
            ChildResult r = run(argv, 30s, env);
            EXPECT_EQ(r.status, 3) << r.description;
            EXPECT_EQ(r.err, kNoBluez) << r.description;
            EXPECT_EQ(r.out, "");
        }
    }
}

/* ---- the log stream ----------------------------------------------------- */

TEST_F(Cli, LibraryLinesGoToTheLogFileToStandardErrorOrNowhere)
{
    startSim("cli.ini");
    const std::string logFile = temp_path("list.log");
    const std::string line = "[INFO ]: Load DBus Device by 【 GDBusConnection 】。";

    ChildResult quiet = run(cli({"list"}));
    EXPECT_EQ(quiet.err, "");
    ChildResult verbose = run(cli({"list", "--verbose"}));
    EXPECT_THAT(verbose.err, HasSubstr(line));
    EXPECT_THAT(verbose.out, Not(HasSubstr("[INFO ]")));
    // When both options are given, the file wins: stderr stays empty and the library's lines are
    // found only in the log.
    ChildResult logged = run(cli({"list", "--log", logFile, "--verbose"}));
    EXPECT_EQ(logged.status, 0) << logged.description;
    EXPECT_EQ(logged.err, "");
    EXPECT_THAT(read_text(logFile), HasSubstr(line));
    // This is the library's destructor line, so the log file has to stay open until the library's
    // object is gone.
    EXPECT_THAT(read_text(logFile), HasSubstr("[INFO ]: 析构函数\n"));
}

/* ---- the documentation: README.md and the doc/ pages ------------------ */

/* The text of the fenced block that follows the marker line. */
std::string block_after(const std::string &text, const std::string &marker)
{
    // The block starts after the newline of the opening fence, which skips a language name there,
    // and keeps its own last newline so that it can equal a command's raw output. In
    // "```\nab\n```" the start is 4 and the closing match is at 6, so 3 characters are taken:
    // "ab\n". A missing marker gives an empty string.
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t open = text.find("```", at);
    const size_t start = text.find('\n', open) + 1;
    const size_t close = text.find("\n```", start);
    return text.substr(start, close - start + 1);
}

TEST_F(Cli, HelpAgreesWithTheCliPage)
{
    ChildResult help = run(cli({"--help"}));
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(block_after(page("doc/cli.md"), "<!-- output of: vantle --help -->"), help.out);
    /* Every command's help carries the same exit status text. */
    const size_t exitAt = help.out.find("Exit status:");
    ASSERT_NE(exitAt, std::string::npos);
    for (const char *command : {"scan", "list", "connect", "info"}) {
        ChildResult r = run(cli({command, "--help"}));
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, HasSubstr(help.out.substr(exitAt))) << command;
    }
}

/* The long options of a GOptionContext help ("--seconds", "--log", ...). */
std::vector<std::string> long_options(const std::string &help)
{
    std::vector<std::string> options;
    // The pattern takes two spaces, an optional short form such as "-h, " and then the long name.
    // The name ends at the first character that is no letter or dash, so "--seconds=N" gives
    // "--seconds".
    const std::regex option("^  (?:-[a-z], )?(--[a-z-]+)");
    for (const std::string &line : split_lines(help)) {
        std::smatch m;
        if (std::regex_search(line, m, option))
            options.push_back(m[1]);
    }
    return options;
}

/* What the completion offers for the words typed so far. */
std::string complete(const std::string &function, const std::string &words)
{
    // Stands in for what bash does on a Tab: it fills COMP_WORDS, points COMP_CWORD at the last
    // word and calls the function. The words are pasted in as shell source, so "vantle ''" ends in
    // an empty word, like a cursor after a space, and "vantle scan --" has three words and an
    // index of 2.
    const std::string script =
        "source '" + std::string(VANTLE_BINARY_DIR) + "/doc/completion/vantle'\nCOMP_WORDS=(" + words +
        ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n" + function + "\necho \"${COMPREPLY[*]}\"\n";
    std::string out = run_child({"bash", "-c", script}).out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

/* The manual pages and the completion are made from the help texts: every
 * command of `vantle --help` and every option of its own help are in both,
 * and the pages are clean roff. */
TEST_F(Cli, ManualPagesAndCompletionCoverEveryCommandAndOption)
{
    const std::string doc = std::string(VANTLE_BINARY_DIR) + "/doc/";
    const std::string page = read_text(doc + "vantle.1");
    const std::string simPage = read_text(doc + "vantle-sim.1");
    const std::string iniPage = read_text(doc + "vantle-sim.ini.5");
    ASSERT_NE(page, "");
    const std::string help = run(cli({"--help"})).out;
    std::vector<std::string> commands;
    const std::regex command("^  ([a-z]+) ");
    for (const std::string &line : split_lines(help.substr(0, help.find("\nOptions of every"))))
        if (std::smatch m; std::regex_search(line, m, command))
            commands.push_back(m[1]);
    ASSERT_GE(commands.size(), 4u) << help;
    ASSERT_NE(help, "");
    EXPECT_EQ(complete("_vantle", "vantle ''"), [&] {
        std::string all;
        for (const std::string &c : commands)
            all += c + " ";
        return all + "--help --version";
    }());
    auto roff = [](std::string text) { return std::regex_replace(text, std::regex("-"), "\\-"); };
    for (const std::string &name : commands) {
        EXPECT_THAT(page, HasSubstr(".SS " + name + "\n")) << name;
        const std::string offered = " " + complete("_vantle", "vantle " + name + " --") + " ";
        for (const std::string &option : long_options(run(cli({name, "--help"})).out)) {
            EXPECT_THAT(offered, HasSubstr(" " + option + " ")) << name << " " << option;
            if (option != "--help") { /* among the options of every command */
                /* ".B \-\-hold=SECONDS", or ".B \-o, \-\-output=FILE" for one with a short form */
                EXPECT_TRUE(page.find(".B " + roff(option)) != std::string::npos ||
                            page.find(", " + roff(option)) != std::string::npos)
                    << name << " " << option;
            }
        }
    }
    ChildResult simHelp = run({std::string(VANTLE_BINARY_DIR) + "/tools/vantle-sim/vantle-sim", "--help"});
    const std::string simOffered = complete("_vantle_sim", "vantle-sim --");
    for (const std::string &option : long_options(simHelp.out)) {
        if (option != "--help") {
            EXPECT_NE(simPage.find(roff(option)), std::string::npos) << option;
        }
        EXPECT_THAT(simOffered, HasSubstr(option)) << option;
    }
    /* Every key of the scenario format's tables is in vantle-sim.ini(5). */
    const std::string scenarios =
        read_text(std::string(VANTLE_SOURCE_DIR) + "/tools/vantle-sim/SCENARIOS.md");
    const std::regex key("\n\\| `([a-z-]+)`");
    for (auto m = std::sregex_iterator(scenarios.begin(), scenarios.end(), key); m != std::sregex_iterator();
         ++m)
        EXPECT_NE(iniPage.find("\\fB" + roff((*m)[1].str()) + "\\fR"), std::string::npos) << (*m)[1];
    /* groff finds nothing to warn about. */
    for (const char *file : {"vantle.1", "vantle-sim.1", "vantle-sim.ini.5"}) {
        ChildResult groff = run_child({"groff", "-man", "-ww", "-z", doc + file});
        EXPECT_EQ(groff.status, 0) << groff.description;
        EXPECT_EQ(groff.err, "") << file;
    }
}

/* The completion offers the addresses BlueZ knows where a command takes
 * its ADDRESS, read with `list --addresses`, which opens no adapter (the
 * library's opening powers hci0 on: no business of a Tab key). */
TEST_F(Cli, CompletionOffersTheAddressesBlueZKnows)
{
    startSim("cli.ini");
    const std::string vantle = std::string("'") + VANTLE_CLI + "'";
    struct Case {
        std::string words;
        std::string offered;
    } cases[] = {
        {vantle + " connect ''", "A0:00:00:00:00:03 A0:00:00:00:00:04"},
        {vantle + " read --timeout 5 A0:00:00:00:00:0", "A0:00:00:00:00:03 A0:00:00:00:00:04"},
        {vantle + " gatt A0:00:00:00:00:03 --j", "--json"},
        {vantle + " read A0:00:00:00:00:03 --of", "--offset"},
        {vantle + " scan --l", "--long --log"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(complete("_vantle", c.words), c.offered) << c.words;
    sim().clearCalls();
    ChildResult r = run(cli({"list", "--addresses"}));
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(r.out, "A0:00:00:00:00:03\nA0:00:00:00:00:04\n");
    EXPECT_EQ(sim().callCount("Set"), 0u);
    run(cli({"list"}));
    EXPECT_EQ(sim().callCount("Set"), 1u) << "the library's opening powers hci0 on";
}

TEST_F(Cli, VersionIsTheProjects)
{
    ChildResult r = run(cli({"--version"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("vantle ") + VANTLE_VERSION + "\n");
}

/* ./run help and doc/testing.md say the same of how long
 * `./run e2e` takes. */
TEST_F(Cli, RunHelpAndTheTestingPageAgreeOnHowLongE2eTakes)
{
    ChildResult help = run({std::string(VANTLE_SOURCE_DIR) + "/run", "help"});
    const size_t entry = help.out.find("\n  e2e ");
    ASSERT_NE(entry, std::string::npos) << help.out;
    const std::string e2e = help.out.substr(entry, help.out.find("\n  help", entry) - entry);
    std::smatch said;
    const std::regex about("about ((?:[a-z]+ )+)minutes?");
    std::string flat = std::regex_replace(e2e, std::regex("\\s+"), " ");
    ASSERT_TRUE(std::regex_search(flat, said, about)) << e2e;
    const std::string text = page("doc/testing.md");
    const size_t section = text.find("## End-to-end against real BlueZ");
    ASSERT_NE(section, std::string::npos);
    std::string readmeSection = text.substr(section, text.find("\n## ", section + 3) - section);
    readmeSection = std::regex_replace(readmeSection, std::regex("\\s+"), " ");
    EXPECT_THAT(readmeSection, HasSubstr("takes " + said[0].str())) << said[0];
}

/* The "$ " lines of the code blocks of every page, and the `vantle ...`
 * commands of its tables (the README's cheat sheet). */
struct Shown {
    std::string command;
    bool inTable; /* of a table, or else a "$ " line */
};
std::vector<Shown> shown_commands()
{
    std::vector<Shown> commands;
    const std::regex cell("`(vantle(?:-sim)? [^`]+)`");
    for (const std::string &name : pages()) {
        bool inBlock = false;
        for (const std::string &line : split_lines(page(name))) {
            if (line.rfind("```", 0) == 0)
                inBlock = !inBlock;
            else if (inBlock && line.rfind("$ ", 0) == 0)
                commands.push_back({line.substr(2), false});
            else if (!inBlock && line.rfind("| ", 0) == 0)
                for (auto m = std::sregex_iterator(line.begin(), line.end(), cell);
                     m != std::sregex_iterator(); ++m)
                    commands.push_back({(*m)[1], true});
        }
    }
    return commands;
}

std::vector<std::string> shell_words(const std::string &command)
{
    gchar **argv = nullptr;
    std::vector<std::string> words;
    // Splits as a shell would, honouring quotes, but expands no variables or patterns. A text that
    // cannot be parsed leaves the array null and the result empty, which the caller checks;
    // g_strfreev accepts null.
    if (g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr))
        for (gchar **a = argv; *a; a++)
            words.push_back(*a);
    g_strfreev(argv);
    return words;
}

/* A dbus-daemon of its own whose policy, like a distribution's that admits
 * only a group, refuses every message to org.bluez, and the simulator on it
 * (owning the name and answering is still allowed). */
class RefusingBus {
public:
    explicit RefusingBus(const std::string &scenarioFile)
    {
        g_autofree gchar *dir = g_dir_make_tmp("vantle-refusing-XXXXXX", nullptr);
        dir_ = dir;
        const std::string config =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>system</type>\n  <listen>unix:dir=" +
            dir_ +
            "</listen>\n  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
            "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
            "    <allow send_type=\"method_return\"/>\n    <allow send_type=\"error\"/>\n"
            "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"signal\"/>\n"
            "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
            "    <deny send_destination=\"org.bluez\"/>\n  </policy>\n</busconfig>\n";
        const std::string path = dir_ + "/bus.conf";
        g_file_set_contents(path.c_str(), config.c_str(), -1, nullptr);
        daemon_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--nosyslog",
                                     "--config-file=" + path, "--print-address=1"});
        if (!daemon_->waitForOutput("\n", 10s))
            return;
        address_ = daemon_->out().substr(0, daemon_->out().find('\n'));
        sim_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{std::string(VANTLE_BINARY_DIR) + "/tools/vantle-sim/vantle-sim",
                                     "--address", address_, "--scenario", scenarioFile});
        ready_ = sim_->waitForOutput("\n", 10s) && sim_->out().find("serving") != std::string::npos;
    }
    ~RefusingBus()
    {
        for (ChildProcess *child : {sim_.get(), daemon_.get()})
            if (child) {
                child->signal(SIGTERM);
                child->wait(10s);
            }
        run_child({"rm", "-rf", dir_}, {}, 30s);
    }
    bool ready() const { return ready_; }
    const std::string &address() const { return address_; }
    std::string describe() const
    {
        return (daemon_ ? daemon_->describe() : "") + "\n" + (sim_ ? sim_->describe() : "");
    }

private:
    std::string dir_, address_;
    std::unique_ptr<ChildProcess> daemon_, sim_;
    bool ready_ = false;
};

/* A console block of a page: where BlueZ comes from, then each command
 * with the output shown below it (up to the next "$ " line). */
struct ShownCommand {
    std::string command;
    std::string output;
};
struct ConsoleBlock {
    std::string where;   /* "page:line" */
    std::string against; /* a scenario path, or "" for no BlueZ at all */
    /* The simulator's next call of `failing` fails with this error. */
    std::string failing, error, message;
    /* On a bus whose policy refuses every message to org.bluez. */
    bool refused = false;
    std::vector<ShownCommand> commands;
};

/* The console blocks of every page that run `vantle`.  A block runs against
 * the default scenario unless the comment line just above it says
 * "<!-- checked against: FILE -->" (a scenario of the source tree),
 * "<!-- checked against: FILE, its next METHOD failing with ERROR: TEXT -->",
 * "<!-- checked against: FILE, on a bus whose policy refuses org.bluez -->"
 * or "<!-- checked against: no BlueZ -->". */
std::vector<ConsoleBlock> console_blocks()
{
    std::vector<ConsoleBlock> blocks;
    const std::regex against(
        "^<!-- checked against: ([^,]+)(, its next ([A-Za-z]+) failing with ([A-Za-z.]+): "
        "(.+)|, on a bus whose policy refuses org.bluez)? -->$");
    for (const std::string &name : pages()) {
        const std::vector<std::string> lines = split_lines(page(name));
        for (size_t i = 0; i < lines.size(); i++) {
            if (lines[i] != "```console")
                continue;
            ConsoleBlock block;
            block.where = name + ":" + std::to_string(i + 1);
            block.against = scenario("default.ini");
            std::smatch m;
            if (i > 0 && std::regex_match(lines[i - 1], m, against)) {
                block.against = m[1] == "no BlueZ" ? "" : std::string(VANTLE_SOURCE_DIR) + "/" + m[1].str();
                block.failing = m[3];
                block.error = m[4];
                block.message = m[5];
                block.refused = m[2].matched && !m[3].matched;
            } else if (i > 0 && lines[i - 1].rfind("<!-- checked", 0) == 0) {
                ADD_FAILURE() << block.where << ": a marker this test does not know: " << lines[i - 1];
            }
            for (i++; i < lines.size() && lines[i] != "```"; i++) {
                if (lines[i].rfind("$ ", 0) == 0)
                    block.commands.push_back({lines[i].substr(2), ""});
                else if (!block.commands.empty())
                    block.commands.back().output += lines[i] + "\n";
            }
            if (std::any_of(block.commands.begin(), block.commands.end(),
                            [](const ShownCommand &c) { return c.command.rfind("vantle ", 0) == 0; }))
                blocks.push_back(block);
        }
    }
    return blocks;
}

/* What moves from run to run: the time stamps of notify and the RSSI,
 * which the simulator changes while a discovery runs. */
std::string steady(std::string text)
{
    text =
        std::regex_replace(text, std::regex("\\b[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\b"), "HH:MM:SS.mmm");
    text = std::regex_replace(text, std::regex("(\\t|\"rssi\" : |RSSI: )-[0-9]+\\b"), "$1RSSI");
    return text;
}

/* Whether the output is the one shown: line for line, where a shown line
 * "..." (indented or not) stands for any number of lines left out. */
bool shown_matches(const std::string &shown, const std::string &output)
{
    const std::vector<std::string> want = split_lines(steady(shown)), got = split_lines(steady(output));
    auto elided = [](const std::string &line) { return std::regex_match(line, std::regex(" *\\.\\.\\.")); };
    size_t g = 0;
    for (size_t w = 0; w < want.size(); w++) {
        if (!elided(want[w])) {
            if (g >= got.size() || got[g] != want[w])
                return false;
            g++;
            continue;
        }
        if (w + 1 == want.size())
            return true;
        while (g < got.size() && got[g] != want[w + 1])
            g++;
    }
    return g == got.size();
}

/* Every command a page shows is run: `vantle` ones here against the
 * default scenario, `vantle-sim` ones started here, the kit's by the
 * install test, and `./run` ones must be commands ./run has. */
TEST_F(Cli, EveryCommandThePagesShowRuns)
{
    const std::string kit = block_after(page("doc/library.md"), "<!-- kit commands, run by tests/cli -->") +
                            block_after(page("README.md"), "<!-- package commands, run by tests/package -->");
    ChildResult runHelp = run({std::string(VANTLE_SOURCE_DIR) + "/run", "help"});
    const auto commands = shown_commands();
    ASSERT_GE(commands.size(), 5u);
    /* Those of the console blocks that run `vantle` are run, their output
     * and status checked, by EveryShownOutputIsWhatTheCommandPrints. */
    std::set<std::string> checked;
    for (const ConsoleBlock &block : console_blocks())
        for (const ShownCommand &shown : block.commands)
            if (shown.command == "echo $?" || shown.command.rfind("vantle ", 0) == 0)
                checked.insert(shown.command);
    startSim("default.ini");
    /* One directory for the files they write, the one a later one reads. */
    g_autofree gchar *dir = g_dir_make_tmp("vantle-shown-XXXXXX", nullptr);
    const std::string scratch = dir;
    for (const auto &[command, inTable] : commands) {
        std::vector<std::string> words = shell_words(command);
        ASSERT_FALSE(words.empty()) << command;
        if (!inTable && checked.count(command))
            continue;
        if (words[0] == "vantle") {
            words[0] = VANTLE_CLI;
            ChildResult r = run_child(words, {}, 60s, scratch);
            EXPECT_EQ(r.status, 0) << r.description;
        } else if (words[0] == "vantle-sim" && std::find(words.begin(), words.end(), "--") != words.end()) {
            /* Serves, runs the command against itself, ends with it. */
            words[0] = std::string(VANTLE_BINARY_DIR) + "/tools/vantle-sim/vantle-sim";
            const std::string cliDir = std::string(VANTLE_CLI).substr(0, std::string(VANTLE_CLI).rfind('/'));
            ChildResult r = run_child(words, {{"PATH", cliDir + ":" + g_getenv("PATH")}}, 60s, scratch);
            EXPECT_EQ(r.status, 0) << r.description;
            EXPECT_NE(r.out, "") << r.description;
        } else if (words[0] == "vantle-sim") {
            /* Starts, announces its bus, is stopped. */
            words[0] = std::string(VANTLE_BINARY_DIR) + "/tools/vantle-sim/vantle-sim";
            ChildProcess sim(words, {}, -1, VANTLE_SOURCE_DIR);
            EXPECT_TRUE(sim.waitForOutput("DBUS_SYSTEM_BUS_ADDRESS=unix:", 10s)) << sim.describe();
            sim.signal(SIGTERM);
            EXPECT_TRUE(sim.wait(10s));
        } else if (words[0] == "./run") {
            ASSERT_EQ(words.size(), 2u) << command;
            EXPECT_TRUE(std::regex_search(runHelp.out, std::regex("\n  " + words[1] + " ")))
                << command << " is not a command of ./run";
        } else {
            EXPECT_NE(kit.find("$ " + command + "\n"), std::string::npos)
                << "a page shows a command no test runs: " << command;
        }
    }
    run_child({"rm", "-rf", scratch}, {}, 30s);
}

/* Every `vantle` command a page shows prints what the page shows below it,
 * run in order against a simulator of its own for each block: standard
 * output, then standard error.  A command that fails is followed by
 * "$ echo $?" and its status. */
TEST_F(Cli, EveryShownOutputIsWhatTheCommandPrints)
{
    const std::vector<ConsoleBlock> blocks = console_blocks();
    ASSERT_GE(blocks.size(), 3u);
    for (const ConsoleBlock &block : blocks) {
        SCOPED_TRACE(block.where);
        std::unique_ptr<Simulator> sim;
        std::unique_ptr<RefusingBus> refusing;
        std::map<std::string, std::string> env;
        if (block.refused) {
            refusing = std::make_unique<RefusingBus>(block.against);
            ASSERT_TRUE(refusing->ready()) << refusing->describe();
            env["DBUS_SYSTEM_BUS_ADDRESS"] = refusing->address();
        } else if (!block.against.empty()) {
            sim = std::make_unique<Simulator>(block.against);
            if (!block.failing.empty())
                sim->failNext(block.failing, block.error, block.message);
        }
        int status = 0;
        for (const ShownCommand &shown : block.commands) {
            if (shown.command == "echo $?") {
                EXPECT_EQ(shown.output, std::to_string(status) + "\n") << "the status of the command above";
                status = 0;
                continue;
            }
            EXPECT_EQ(status, 0) << "a failing command is not followed by \"$ echo $?\"";
            std::vector<std::string> words = shell_words(shown.command);
            if (words.empty() || words[0] != "vantle")
                continue;
            words[0] = VANTLE_CLI;
            ChildResult r = run(words, 60s, env);
            status = r.status;
            EXPECT_TRUE(shown_matches(shown.output, r.out + r.err)) << "$ " << shown.command << "\nshown:\n"
                                                                    << shown.output << "printed:\n"
                                                                    << r.out << r.err;
        }
        EXPECT_EQ(status, 0) << "a failing command is not followed by \"$ echo $?\"";
    }
}

/* The scenario example of doc/simulator.md is a valid scenario. */
TEST_F(Cli, TheSimulatorPageScenarioExampleServes)
{
    const std::string example = block_after(page("doc/simulator.md"), "<!-- scenario example -->");
    ASSERT_NE(example, "");
    const std::string path = temp_path("example.ini");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), example.c_str(), -1, nullptr));
    startSim(path);
    ChildResult r = run(cli({"list"}));
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_NE(r.out, "") << "the example scenario has a known device";
}

/* The default scenario's door lock refuses connections, so that a refused
 * connect can be shown against the demo's simulator as it really ends. */
TEST_F(Cli, TheDefaultScenarioHasANamedDeviceThatRefuses)
{
    startSim("default.ini");
    ChildResult r = run(cli({"connect", "CE:8A:41:5E:21:07"}));
    EXPECT_EQ(r.status, 5) << r.description;
    EXPECT_EQ(r.out, "Connecting to CE:8A:41:5E:21:07 (Door Lock 5E21)...\n");
    EXPECT_EQ(r.err, "vantle: could not connect to CE:8A:41:5E:21:07: org.bluez.Error.Failed: "
                     "le-connection-abort-by-local\n");
}

/* ./run demo's script: devices found, services listed, a clean disconnect,
 * and nothing of it left running. */
TEST_F(Cli, TheDemoRunsAndCleansUp)
{
    ChildResult r = run({std::string(VANTLE_SOURCE_DIR) + "/tools/demo.sh", VANTLE_BINARY_DIR}, 60s);
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr("F4:12:FA:6C:3B:01\tHR Strap 6C3B"));
    EXPECT_THAT(r.out, HasSubstr("Battery Service"));
    EXPECT_THAT(r.out, HasSubstr("Disconnected."));
    /* The strap's Battery Level, then five notifications of its heart rate. */
    EXPECT_THAT(r.out, HasSubstr("\n$ vantle read F4:12:FA:6C:3B:01 2a19\n5a  \"Z\"\n"));
    // The output is cut at this command so that values printed earlier in the demo are not
    // counted.
    const size_t notify = r.out.find("\n$ vantle notify F4:12:FA:6C:3B:01 2a37 --count 5\n");
    ASSERT_NE(notify, std::string::npos) << r.out;
    const std::string values = r.out.substr(notify);
    // The twelve characters are a time such as "12:34:56.789". The first byte holds the flags of
    // the heart rate format: 06 is followed by a one-byte rate, and 07, with the lowest bit set,
    // by two bytes, low byte first, hence the 00. The newline at the end is only looked at, not
    // consumed, because the next match has to begin with it; consuming it would count 3 of 5
    // adjacent lines.
    const std::regex value("\n[0-9:.]{12}  (06 [0-9a-f]{2}|07 [0-9a-f]{2} 00)(?=\n)");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(values.begin(), values.end(), value), std::sregex_iterator()), 5)
        << values;
    std::smatch bus;
    // Takes the socket path out of the bus address the demo printed, up to a comma or closing
    // bracket. The file must be gone, which shows that the demo's bus was shut down and cleaned
    // up.
    ASSERT_TRUE(std::regex_search(r.out, bus, std::regex("unix:path=([^,)]+)")));
    EXPECT_FALSE(g_file_test(bus[1].str().c_str(), G_FILE_TEST_EXISTS)) << "the demo's bus is still there";
}

} // namespace
