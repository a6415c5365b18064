// SPDX-License-Identifier: MIT
/* The bus daemon dies under a host that uses the library.  GLib's shared
 * system-bus connection raises SIGTERM in its process when its bus closes,
 * unless exit-on-close is turned off; the library turns it off on the
 * connection it takes, so the host lives on and the entry points fail
 * cleanly.  The host is a program of its own (fault_bus_host) on a
 * dbus-daemon of this test's own, so that nothing but the library decides
 * the connection's behaviour. */
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glib_handles.h"
#include "private_daemon.h"
#include "tests/faults/fault_support.h"
#include "tests/support/harness.h"
#include "vantle/bluez_names.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const char *const KNOWN = "70:00:00:00:00:01";
const char *const NEWCOMER = "70:00:00:00:00:04";

using vantle_glib::Owned;

/* Collects a child's standard output line by line on a thread of its own,
 * until end of file; each line and the end wake the waits. */
class Lines {
public:
    explicit Lines(GSubprocess *process)
        : stream_(g_data_input_stream_new(g_subprocess_get_stdout_pipe(process))), thread_([this] { read(); })
    {
    }
    ~Lines() { thread_.join(); }
    std::vector<std::string> all() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    /* Waits until `line` has come or the output ended; true when it came. */
    bool waitFor(const std::string &line, std::chrono::milliseconds deadline) const
    {
        return waitForLine([&](const std::string &l) { return l == line; }, deadline);
    }
    /* The same for a line for which `match` holds. */
    bool waitForLine(const std::function<bool(const std::string &)> &match,
                     std::chrono::milliseconds deadline) const
    {
        std::unique_lock<std::mutex> guard(mutex_);
        const auto seen = [&] { return std::find_if(lines_.begin(), lines_.end(), match) != lines_.end(); };
        arrived_.wait_for(guard, deadline, [&] { return ended_ || seen(); });
        return seen();
    }
    bool waitEnded(std::chrono::milliseconds deadline) const
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return arrived_.wait_for(guard, deadline, [&] { return ended_; });
    }

private:
    void read()
    {
        for (;;) {
            g_autofree gchar *line =
                g_data_input_stream_read_line_utf8(stream_.get(), nullptr, nullptr, nullptr);
            if (line == nullptr)
                break;
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(line);
            arrived_.notify_all();
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        arrived_.notify_all();
    }
    Owned<GDataInputStream> stream_;
    /* mutex_ guards lines_ and ended_: the reading thread writes them */
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread thread_;
};

Owned<GSubprocess> spawn(GSubprocessFlags flags, const std::string &busAddress, GError **error,
                         const std::vector<std::string> &argv,
                         const std::vector<std::pair<std::string, std::string>> &environment = {})
{
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(flags);
    g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), TRUE);
    for (const auto &variable : environment)
        g_subprocess_launcher_setenv(launcher, variable.first.c_str(), variable.second.c_str(), TRUE);
    g_subprocess_launcher_set_child_setup(launcher, vantle_sim::die_with_parent, nullptr, nullptr);
    std::vector<const gchar *> args;
    for (const auto &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    return Owned<GSubprocess>(g_subprocess_launcher_spawnv(launcher, args.data(), error));
}

std::string contents(const std::string &path)
{
    g_autofree gchar *data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr))
        return "";
    return std::string(data, length);
}

/* A dbus-daemon of the test's own with the simulator on it, and the bus
 * taken away on request. */
class BusGone : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(daemon.start(&error)) << error->message;
        watcher.reset(g_dbus_connection_new_for_address_sync(
            daemon.address().c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_NE(watcher, nullptr) << error->message;
        sim = spawn(
            G_SUBPROCESS_FLAGS_NONE, daemon.address(), &error,
            {FAULT_SIM, "--scenario", vantle_test::scenario("fault.ini"), "--address", daemon.address()});
        ASSERT_NE(sim, nullptr) << error->message;
        ASSERT_TRUE(vantle_test::waitForName(watcher.get(), bluez::kBusName, true, 10000ms));
    }
    void TearDown() override
    {
        /* The simulator lost its bus too; make sure it is gone. */
        if (sim) {
            g_subprocess_force_exit(sim.get());
            g_subprocess_wait(sim.get(), nullptr, nullptr);
        }
    }
    void takeTheBusAway()
    {
        g_dbus_connection_close_sync(watcher.get(), nullptr, nullptr);
        daemon.stop();
    }

    vantle_sim::PrivateDaemon daemon;
    Owned<GDBusConnection> watcher;
    Owned<GSubprocess> sim;
};

TEST_F(BusGone, HostSurvivesTheBusDaemonDyingAndItsEntryPointsFailCleanly)
{
    g_autoptr(GError) error = nullptr;

    gchar *logName = nullptr;
    int fd = g_file_open_tmp("vantle-bus-host-XXXXXX", &logName, &error);
    ASSERT_GE(fd, 0) << error->message;
    close(fd);
    const std::string logPath = logName;
    g_free(logName);

    /* Any critical message of GLib's would end the host (and show on its
     * output, which the test reads with its standard error).  A warning
     * may come: the binding layer warns when a property write fails, as
     * the spare adapter's power-on does when the bus goes before BlueZ
     * has answered it. */
    Owned<GSubprocess> host =
        spawn(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                               G_SUBPROCESS_FLAGS_STDERR_MERGE),
              daemon.address(), &error, {FAULT_BUS_HOST, logPath, KNOWN, NEWCOMER},
              {{"G_DEBUG", "fatal-criticals"}});
    ASSERT_NE(host, nullptr) << error->message;
    {
        Lines lines(host.get());
        if (lines.waitFor("ready", 40000ms)) {
            takeTheBusAway();
            EXPECT_TRUE(g_output_stream_write_all(g_subprocess_get_stdin_pipe(host.get()), "gone\n", 5,
                                                  nullptr, nullptr, &error));
        } else {
            ADD_FAILURE() << "the host did not get ready";
        }
        if (!lines.waitEnded(20000ms)) {
            ADD_FAILURE() << "the host did not finish";
            g_subprocess_force_exit(host.get());
        }
        g_subprocess_wait(host.get(), nullptr, nullptr);
        EXPECT_TRUE(g_subprocess_get_if_exited(host.get()))
            << "the host was killed by signal " << g_subprocess_get_term_sig(host.get());
        if (g_subprocess_get_if_exited(host.get())) {
            EXPECT_EQ(g_subprocess_get_exit_status(host.get()), 0);
        }
        EXPECT_THAT(lines.all(), Contains("closed"));
        EXPECT_THAT(lines.all(), Contains(HasSubstr("results start=0 list=0 connect=0 stop=1")));
        EXPECT_THAT(lines.all(), Contains("again init=0 start=0 list=0 connect=0 stop=1"));
        EXPECT_THAT(lines.all(), Contains("spare start=0 list=0 read=0"));
        EXPECT_THAT(lines.all(), Contains("survived"));
        EXPECT_THAT(lines.all(), Not(Contains(HasSubstr("CRITICAL"))));
    }
    const std::string log = contents(logPath);
    g_unlink(logPath.c_str());
    EXPECT_THAT(log, HasSubstr("[ERROR]: Failed to start discovery: "));
    EXPECT_THAT(log, HasSubstr("[ERROR]: 启动失败！"));
    /* Each call fails with its own lines, the closed connection's error in
     * them. */
    const std::string closed = "The connection is closed";
    EXPECT_THAT(
        log, HasSubstr("[ERROR]: Failed to new device_proxy: " + vantle_test::Simulator::devicePath(KNOWN)));
    EXPECT_THAT(log, HasSubstr("[ERROR]: Error message: " + closed));
    EXPECT_THAT(log, HasSubstr("[ERROR]: Failed to get adapter /org/bluez/hci0: " + closed));
    EXPECT_THAT(log, HasSubstr("[ERROR]: Failed to get Bluez Device Manager: " + closed));
    EXPECT_THAT(log, HasSubstr("[ERROR]: getDeviceManager failed!"));
    EXPECT_THAT(log, HasSubstr("[ERROR]: GDBusProxy 打开失败(code = 18)！"));
}

/* The command-line host under the same fault, with fatal criticals: the
 * bus goes once the command has shown its first line, and the command
 * ends by itself, without a message of GLib's. */
struct CliCase {
    const char *name;
    std::vector<std::string> arguments;
    const char *firstLine; /* a prefix */
};

class BusGoneCli : public BusGone, public ::testing::WithParamInterface<CliCase> {};

TEST_P(BusGoneCli, CommandEndsWithoutAGLibMessage)
{
    g_autoptr(GError) error = nullptr;
    std::vector<std::string> argv{FAULT_CLI};
    argv.insert(argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    Owned<GSubprocess> cli =
        spawn(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE),
              daemon.address(), &error, argv, {{"G_DEBUG", "fatal-criticals"}});
    ASSERT_NE(cli, nullptr) << error->message;
    {
        Lines lines(cli.get());
        const std::string first = GetParam().firstLine;
        if (lines.waitForLine([&](const std::string &line) { return line.rfind(first, 0) == 0; }, 20000ms))
            takeTheBusAway();
        else
            ADD_FAILURE() << "the command did not show its first line";
        if (!lines.waitEnded(30000ms)) {
            ADD_FAILURE() << "the command did not end";
            g_subprocess_force_exit(cli.get());
        }
        g_subprocess_wait(cli.get(), nullptr, nullptr);
        EXPECT_TRUE(g_subprocess_get_if_exited(cli.get()))
            << "the command was killed by signal " << g_subprocess_get_term_sig(cli.get());
        EXPECT_THAT(lines.all(), Not(Contains(HasSubstr("CRITICAL"))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, BusGoneCli,
    ::testing::Values(CliCase{"Scan", {"scan", "--seconds", "3"}, "70:00:00:00:00:01"},
                      CliCase{"ConnectAndHold", {"connect", KNOWN, "--hold", "3"}, "Holding the connection"}),
    [](const ::testing::TestParamInfo<CliCase> &info) { return std::string(info.param.name); });

} // namespace
