// SPDX-License-Identifier: MIT
/* The command-line host against a BlueZ whose GetManagedObjects answers
 * with the wrong type: `vantle scan`, `connect` and `list` fail with their
 * exit status instead of dying inside GLib. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/cli_process.h"
#include "tests/hostile/raw_bluez.h"
#include "tests/support/harness.h"

namespace {

using namespace vantle_test;
using namespace hostile_test;

struct CommandCase {
    const char *name;
    std::vector<std::string> arguments;
};

const CommandCase kCommands[] = {
    {"Scan", {"scan", "--seconds", "1"}},
    {"Connect", {"connect", "74:00:00:00:00:01", "--hold", "0"}},
    {"List", {"list"}},
    {"ListAddresses", {"list", "--addresses"}},
};

void PrintTo(const CommandCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileCli : public SimTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HostileCli, WrongTypeOfObjectTreeIsAFailureNotACrash)
{
    RawBlueZ peer("{'/org/bluez/hci0': {'org.bluez.Adapter1': {'Powered': <true>}}, "
                  "'/org/bluez/hci0/dev_1': {'org.bluez.Device1': {'Address': <'74:00:00:00:00:01'>, "
                  "'Name': <'One'>}}}");
    ASSERT_TRUE(peer.ok());
    peer.managedObjectsReply("('x',)");
    std::vector<std::string> argv{VANTLE_CLI};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    ChildResult result = run_child(argv, {}, std::chrono::seconds(60));
    /* -1: killed by a signal, or still running at the deadline. */
    EXPECT_GT(result.status, 0) << result.description;
    EXPECT_EQ(result.err.find("Bail out"), std::string::npos) << result.description;
    EXPECT_GE(peer.calls("GetManagedObjects"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, HostileCli, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
