// SPDX-License-Identifier: MIT
/* vantle pair, trust, untrust, remove and list --long against the
 * simulator: the agent the command brings, BlueZ's reasons for a failure,
 * the bond and trust each command reports. */
#include <pty.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_process.h"
#include "harness.h"

using namespace vantle_test;
using ::testing::HasSubstr;

namespace {

// Runs the command as a child process against a simulator loaded from pairing.ini and judges it by
// exit status, standard output and standard error. The table rows each take one pair command
// through CliPair, while the CliBond tests run several commands against one simulator, so what one
// command changes is what the next one reports. The simulator has to be started before the first
// command. The last test builds its child with GSubprocess directly, because it needs a terminal
// as the child's standard input.
struct PairRow {
    const char *name;
    std::vector<std::string> args; /* after "pair" */
    int status;
    // Matched as a substring, so "" accepts whatever was printed: it leaves the stream unchecked
    // and does not demand silence. The same holds for err.
    const char *out; /* in stdout */
    const char *err; /* in stderr */
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in PairRow's namespace; a
// failing row is then printed by its name.
void PrintTo(const PairRow &row, std::ostream *os)
{
    *os << row.name;
}

class CliPair : public SimTest, public ::testing::WithParamInterface<PairRow> {};

/* Without a terminal the command's agent answers only with --passkey;
 * BlueZ's reason ends a failure (status 6). */
TEST_P(CliPair, PairsOrSaysWhyNot)
{
    const PairRow &row = GetParam();
    // Started anew for each row, so rows on the same device, such as the three that pair
    // 51:00:00:00:00:02, do not depend on each other's bonds or order.
    startSim("pairing.ini");
    std::vector<std::string> argv{VANTLE_CLI, "pair"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ChildResult r = run_child(argv, {}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, row.status) << r.description;
    EXPECT_THAT(r.out, HasSubstr(row.out)) << r.description;
    EXPECT_THAT(r.err, HasSubstr(row.err)) << r.description;
}

// Rows look for this within standard error, so it also matches when the command puts its own words
// in front.
const char kFailed[] = "org.bluez.Error.AuthenticationFailed: Authentication Failed";

// The row's name becomes part of the test's name, so it must be unique here and hold only letters,
// digits and underscores. Near misses mark the limits: 424241 fails where 424242 pairs, and
// 1000000, one above the highest passkey, ends with status 2. For the device that has 007777 typed
// on it, the --passkey 1 given does not prevent pairing. With --json a refusal appears on both
// streams, as an object on standard output and as text on standard error.
INSTANTIATE_TEST_SUITE_P(
    Devices, CliPair,
    ::testing::Values(
        PairRow{"JustWorks",
                {"51:00:00:00:00:01"},
                0,
                "51:00:00:00:00:01\tPaired: yes\tBonded: yes\tTrusted: no",
                ""},
        PairRow{"PasskeyGiven",
                {"51:00:00:00:00:02", "--passkey", "123456", "--json"},
                0,
                "{\"address\":\"51:00:00:00:00:02\",\"paired\":true,\"bonded\":true,\"trusted\":false}",
                ""},
        PairRow{"PasskeyWrong",
                {"51:00:00:00:00:02", "--passkey", "654321"},
                6,
                "Pairing with 51:00:00:00:00:02",
                kFailed},
        PairRow{"NumberConfirmed", {"51:00:00:00:00:03", "--passkey", "424242"}, 0, "Paired: yes", ""},
        PairRow{"NumberDiffers", {"51:00:00:00:00:03", "--passkey", "424241"}, 6, "", kFailed},
        PairRow{"PasskeyToShow",
                {"51:00:00:00:00:04", "--passkey", "1"},
                0,
                "Paired: yes",
                "Type 007777 on 51:00:00:00:00:04"},
        PairRow{"NoPasskeyWithoutATerminal", {"51:00:00:00:00:02"}, 0, "Paired: yes", ""},
        PairRow{"Refused",
                {"51:00:00:00:00:05"},
                6,
                "",
                "vantle: BlueZ could not pair with 51:00:00:00:00:05: org.bluez.Error.AuthenticationFailed: "
                "Authentication Failed"},
        PairRow{
            "RefusedInJson",
            {"51:00:00:00:00:05", "--json"},
            6,
            "{\"error\":\"BlueZ could not pair with 51:00:00:00:00:05: org.bluez.Error.AuthenticationFailed: "
            "Authentication Failed\",\"status\":6}",
            kFailed},
        PairRow{"PairedAlready",
                {"51:00:00:00:00:06"},
                0,
                "Paired: yes\tBonded: yes\tTrusted: yes",
                "51:00:00:00:00:06 is paired already"},
        PairRow{"NotFound",
                {"51:00:00:00:00:99", "--timeout", "1"},
                4,
                "",
                "no device 51:00:00:00:00:99 was found within 1 s"},
        PairRow{"BadAddress", {"51:00:00:00:00"}, 2, "", "is not an address"},
        PairRow{"PasskeyOutOfRange",
                {"51:00:00:00:00:02", "--passkey", "1000000"},
                2,
                "",
                "--passkey takes a number from 0 to 999999"}),
    [](const ::testing::TestParamInfo<PairRow> &info) { return std::string(info.param.name); });

class CliBond : public SimTest {};

/* A device the command connected to pair is left disconnected, and
 * list --long shows the bond. */
TEST_F(CliBond, PairLeavesTheLinkAsItFoundIt)
{
    startSim("pairing.ini");
    ChildResult r = run_child({VANTLE_CLI, "pair", "51:00:00:00:00:01"});
    // Stops here on failure, since the info and list checks below presuppose the bond.
    ASSERT_EQ(r.status, 0) << r.description;
    r = run_child({VANTLE_CLI, "info", "51:00:00:00:00:01"});
    EXPECT_THAT(r.out, HasSubstr("    Connected: false\n")) << r.description;
    EXPECT_THAT(r.out, HasSubstr("    Paired: true\n")) << r.description;
    r = run_child({VANTLE_CLI, "list", "--long"});
    EXPECT_THAT(r.out, HasSubstr("51:00:00:00:00:01\tJustWorks\tPaired: yes\tBonded: yes\tTrusted: no\n"))
        << r.description;
    // A device nobody paired is listed too, with each state given as "no".
    EXPECT_THAT(r.out, HasSubstr("51:00:00:00:00:05\tRefuser\tPaired: no\tBonded: no\tTrusted: no\n"))
        << r.description;
    r = run_child({VANTLE_CLI, "list", "--long", "--json"});
    EXPECT_THAT(r.out, HasSubstr("\"address\" : \"51:00:00:00:00:06\",\n    \"name\" : \"Bonded\",\n"
                                 "    \"paired\" : true,\n    \"bonded\" : true,\n    \"trusted\" : true"))
        << r.description;
}

/* trust and untrust change Trusted; remove forgets the device and its
 * bond, and a second remove finds nothing (status 4). */
TEST_F(CliBond, TrustUntrustAndRemove)
{
    startSim("pairing.ini");
    const char *d = "51:00:00:00:00:06";
    // The device starts out trusted, so untrust comes first: both it and the trust after it then
    // have a change to show.
    ChildResult r = run_child({VANTLE_CLI, "untrust", d});
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr(std::string(d) + "\tPaired: yes\tBonded: yes\tTrusted: no"))
        << r.description;
    r = run_child({VANTLE_CLI, "trust", d, "--json"});
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr("\"trusted\":true")) << r.description;
    r = run_child({VANTLE_CLI, "remove", d});
    EXPECT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr(std::string("Removed ") + d)) << r.description;
    // The device is gone after the remove above, so all three commands must fail alike, whatever
    // their order.
    for (const char *command : {"remove", "trust", "untrust"}) {
        r = run_child({VANTLE_CLI, command, d});
        EXPECT_EQ(r.status, 4) << r.description;
        EXPECT_THAT(r.err, HasSubstr(std::string("BlueZ has no device ") + d)) << r.description;
    }
    r = run_child({VANTLE_CLI, "remove", "51:00:00:00:00:01", "--json"});
    EXPECT_THAT(r.out, HasSubstr("{\"address\":\"51:00:00:00:00:01\",\"removed\":true}")) << r.description;
}

/* On a terminal the command asks: the answer typed there (on a pseudo
 * terminal here) decides.  Its prompts go to standard error. */
struct TypedRow {
    const char *address;
    // Ends in a newline because the terminal hands over input by the line; "" is for a device
    // where the command only shows a passkey and waits for no answer.
    const char *typed;
    int status;
    const char *prompt;
};

TEST_F(CliBond, OnATerminalTheUserAnswers)
{
    startSim("pairing.ini");
    // One simulator serves all the rows and keeps their bonds, so each row needs a device of its
    // own.
    for (const TypedRow &row :
         {TypedRow{"51:00:00:00:00:03", "yes\n", 0, "Does 51:00:00:00:00:03 show 424242? (yes/no): "},
          TypedRow{"51:00:00:00:00:02", "123456\n", 0, "Passkey shown by 51:00:00:00:00:02: "},
          TypedRow{"51:00:00:00:00:04", "", 0, "Type 007777 on 51:00:00:00:00:04"}}) {
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
            GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
        // The launcher now owns slave and closes it; only master is left to close here.
        g_subprocess_launcher_take_stdin_fd(launcher, slave);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GSubprocess) child =
            g_subprocess_launcher_spawn(launcher, &error, VANTLE_CLI, "pair", row.address, nullptr);
        ASSERT_TRUE(child) << error->message;
        /* The terminal keeps the line until the command reads it. */
        ASSERT_EQ(write(master, row.typed, strlen(row.typed)), ssize_t(strlen(row.typed)));
        g_autoptr(GCancellable) deadline = g_cancellable_new();
        // Bounds the child's run: 300 naps of 100 ms make about 30 seconds, after which cancelling
        // makes the communicate call below return with an error. Polling the same cancellable lets
        // the thread end within a nap once the child is done.
        std::thread timer([&deadline] {
            for (int i = 0; i < 300 && !g_cancellable_is_cancelled(deadline); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            g_cancellable_cancel(deadline);
        });
        g_autofree gchar *out = nullptr;
        g_autofree gchar *err = nullptr;
        // Reads both pipes until the child has ended, so its exit status can be asked for
        // afterwards. The error is still null here, as GLib requires, because the spawn succeeded.
        const bool ended = g_subprocess_communicate_utf8(child, nullptr, deadline, &out, &err, &error);
        // Releases the timer early; otherwise the join would last the full 30 seconds. The join
        // must precede the assertion below, which returns on failure: destroying a thread not yet
        // joined ends the whole test program.
        g_cancellable_cancel(deadline);
        timer.join();
        // Closed only now, since closing master hangs up the terminal the child reads from.
        close(master);
        ASSERT_TRUE(ended) << row.address << ": " << error->message;
        EXPECT_EQ(g_subprocess_get_exit_status(child), row.status) << row.address << "\n" << out << err;
        EXPECT_THAT(err, HasSubstr(row.prompt)) << row.address;
        if (row.status == 0)
            EXPECT_THAT(out, HasSubstr(std::string(row.address) + "\tPaired: yes")) << row.address;
        else
            EXPECT_THAT(err, HasSubstr("org.bluez.Error.AuthenticationFailed")) << row.address;
    }
}

} // namespace
