// SPDX-License-Identifier: MIT
/* vantle-sim -- COMMAND: the command runs against a simulator on a private
 * bus of its own, told by DBUS_SYSTEM_BUS_ADDRESS, and its end ends
 * everything with its status. */
#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "../cli/cli_process.h"
#include "harness.h"

using namespace vantle_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

/* The socket path in "unix:path=/tmp/.../bus,guid=...". */
std::string socket_path(const std::string &address)
{
    size_t b = address.find("unix:path=");
    if (b == std::string::npos)
        return "";
    b += strlen("unix:path=");
    return address.substr(b, address.find(',', b) - b);
}

class SimCommand : public SimTest {};

TEST_F(SimCommand, RunsTheCommandOnAPrivateBusServingTheScenario)
{
    /* The command prints the address it was given and the devices the bus
     * it names serves; gdbus --system follows DBUS_SYSTEM_BUS_ADDRESS. */
    ChildResult r = run_child({VANTLE_SIM, "--scenario", scenario("basic.ini"), "--", "sh", "-c",
                               "echo \"bus=$DBUS_SYSTEM_BUS_ADDRESS\"; gdbus call --system -d org.bluez -o / "
                               "-m org.freedesktop.DBus.ObjectManager.GetManagedObjects; exit 7"},
                              {}, 30s);
    ASSERT_EQ(r.status, 7) << r.description;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.description;
    ASSERT_THAT(lines[0], StartsWith("bus=unix:path=")) << r.description;
    std::string address = lines[0].substr(strlen("bus="));
    EXPECT_NE(address, PrivateBus::instance().address()) << "the command got the test's own bus";
    EXPECT_THAT(r.out, HasSubstr("'Name': <'Known A'>"));
    EXPECT_THAT(r.out, HasSubstr("'Address': <'00:11:22:33:44:55'>"));
    /* Stopped with the command: the private daemon's socket is gone. */
    std::string socket = socket_path(address);
    ASSERT_FALSE(socket.empty()) << address;
    EXPECT_FALSE(g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) << socket;
    EXPECT_EQ(r.err, "");
}

struct Ending {
    const char *name;
    std::vector<std::string> command;
    int status;
    const char *err; /* a part of stderr; empty: stderr is empty */
};

void PrintTo(const Ending &e, std::ostream *os)
{
    *os << e.name;
}

class SimCommandStatus : public SimTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SimCommandStatus, IsTheCommandsStatus)
{
    std::vector<std::string> argv{VANTLE_SIM, "--"};
    argv.insert(argv.end(), GetParam().command.begin(), GetParam().command.end());
    ChildResult r = run_child(argv, {}, 30s);
    EXPECT_EQ(r.status, GetParam().status) << r.description;
    if (*GetParam().err)
        EXPECT_THAT(r.err, HasSubstr(GetParam().err));
    else
        EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SimCommandStatus,
    ::testing::Values(Ending{"Success", {"true"}, 0, ""}, Ending{"Failure", {"sh", "-c", "exit 3"}, 3, ""},
                      Ending{"Signalled", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
                      Ending{"CannotStart", {"/nonexistent/program"}, 127, "/nonexistent/program"}),
    [](const ::testing::TestParamInfo<Ending> &info) { return std::string(info.param.name); });

/* A signal to vantle-sim reaches the command as it is, and vantle-sim ends
 * with the command. */
class SimCommandSignal : public SimTest, public ::testing::WithParamInterface<int> {};

TEST_P(SimCommandSignal, IsPassedOnToTheCommand)
{
    ChildProcess p({VANTLE_SIM, "--", "sh", "-c",
                    "trap 'echo got-term; exit 9' TERM; trap 'echo got-int; exit 8' INT; echo ready; "
                    "while :; do sleep 0.05; done"});
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForOutput("ready\n", 20s)) << p.describe();
    p.signal(GetParam());
    ASSERT_TRUE(p.wait(20s)) << p.describe();
    bool term = GetParam() == SIGTERM;
    EXPECT_EQ(p.status(), term ? 9 : 8) << p.describe();
    EXPECT_THAT(p.out(), HasSubstr(term ? "got-term" : "got-int"));
}

INSTANTIATE_TEST_SUITE_P(Signals, SimCommandSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

TEST_F(SimCommand, RefusesAnAddressBesideACommand)
{
    ChildResult r = run_child({VANTLE_SIM, "--address", "unix:path=/nonexistent", "--", "true"}, {}, 30s);
    EXPECT_EQ(r.status, 2) << r.description;
    EXPECT_THAT(r.err, HasSubstr("--address"));
}

} // namespace
