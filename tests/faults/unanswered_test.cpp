// SPDX-License-Identifier: MIT
/* Calls that BlueZ never answers, each bounded by GDBus's default call
 * time-out (25 s): a Connect, reported as a failed connect and followed by
 * the connect wait, after which the host connects normally; the read of a
 * new named device during a discovery, which holds a stop back for that
 * time-out at most; and a call of one connection left hanging while
 * another connection lives its whole life beside it. */
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/connection/connection_support.h"
#include "tests/faults/fault_support.h"
#include "tests/support/harness.h"
#include "vantle/GattConnection.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using namespace fault_test;
using ::testing::IsSupersetOf;

class Unanswered : public SimTest {};

TEST_F(Unanswered, ConnectNeverAnsweredTimesOutAndTheNextConnectWorks)
{
    startSim("fault.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    std::vector<__vantle_device> known;
    ASSERT_TRUE(vantle_load_local_devices(known));
    HostEvents found;
    found.onFound = stopDiscoveryAt("70:00:00:00:00:04");
    ASSERT_TRUE(vantle_start_discovery(HostEvents::found, &found));

    sim().ignoreNext("Connect");
    log().clear();
    const auto start = Clock::now();
    EXPECT_FALSE(vantle_connect("70:00:00:00:00:01"));
    const double took = secondsSince(start);
    EXPECT_GE(took, 25.0 + 3.0); /* the call time-out, then the wait's whole seconds */
    EXPECT_LT(took, 25.0 + 4.0 + 3.0);
    EXPECT_THAT(log().messages(),
                IsSupersetOf({"ERROR: Device connect failed", "ERROR: Error message: Timeout was reached",
                              "ERROR: BLE 设备链接失败！"}));

    ASSERT_TRUE(vantle_connect("70:00:00:00:00:01"));
    EXPECT_EQ(sim().callCount("Connect"), 2u);
    vantle_close_adapter();
}

/* The read of a new named device is never answered, and the host stops
 * the discovery meanwhile: the discovery returns once the read has timed
 * out, not later, and the device is not registered. */
TEST_F(Unanswered, DeviceReadNeverAnsweredHoldsAStopForTheCallTimeOutAtMost)
{
    startSim("fault.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents found;
    Discovery discovery(found);
    ASSERT_TRUE(log().waitForMessage("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
    const std::string address = "70:00:00:00:00:42";
    sim().ignoreNext("GetAll", Simulator::devicePath(address));
    sim().addDevice(address, "Unread");
    ASSERT_TRUE(sim().waitForCalls("GetAll", 1, 5000ms, Simulator::devicePath(address)));
    const auto start = Clock::now();
    vantle_stop_discovery();
    EXPECT_TRUE(discovery.join(std::chrono::seconds(40)));
    EXPECT_LT(secondsSince(start), 25.0 + 2.0);
    EXPECT_FALSE(found.hasFound(address));
    vantle_close_adapter();
}

/* ---- one connection's call left hanging, another connection beside it --- */

const char *const HELD = "70:00:00:00:00:01";   /* steady, with its battery service */
const char *const BESIDE = "70:00:00:00:00:21"; /* added by the test */

/* A call of one connection, made on a host thread, whose answer BlueZ
 * holds back: never taking effect, or taking effect at once (a Disconnect
 * that ends the link, so "Connected" false reaches that connection's event
 * thread while its host still waits). */
struct HeldCall {
    const char *name;
    const char *method;
    const char *below; /* the called object's path below the device's own */
    bool taken;        /* takes effect at once; only the answer is held */
    bool open;         /* the connection is open before the call */
    void (*call)(GattConnection &connection, const std::string &path, GDBusObjectManager *manager);
};

void PrintTo(const HeldCall &c, std::ostream *os)
{
    *os << c.name;
}

/* The held calls; BlueZ goes before it answers. */
void disconnectHeld(GattConnection &connection, const std::string &, GDBusObjectManager *)
{
    EXPECT_FALSE(connection.disconnect());
}

void loadDeviceProxy(GattConnection &connection, const std::string &path, GDBusObjectManager *)
{
    connection.getProxy(path.c_str());
}

void walkServices(GattConnection &connection, const std::string &, GDBusObjectManager *manager)
{
    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(manager, services));
}

const HeldCall HELD_CALLS[] = {
    {"Disconnect", "Disconnect", "", false, true, disconnectHeld},
    {"DisconnectTakenAnsweredLate", "Disconnect", "", true, true, disconnectHeld},
    {"DeviceProxyLoad", "GetAll", "", false, false, loadDeviceProxy},
    {"ServiceProxyLoad", "GetAll", "/service0012", false, true, walkServices},
};

/* The other connection's whole life: it connects, its services resolved
 * ending the wait; its link drops and the event thread tears it down; the
 * host's disconnect then finds nothing held; it is destroyed. */
void besideLife(Simulator &sim, GDBusObjectManager *manager)
{
    const std::string path = Simulator::devicePath(BESIDE);
    GattConnection beside;
    const auto start = Clock::now();
    if (!beside.connect(path.c_str(), manager)) {
        ADD_FAILURE() << "the connect beside failed";
        return;
    }
    EXPECT_LT(secondsSince(start), 3.0) << "its services resolved did not end the wait";
    sim.dropConnection(BESIDE);
    EXPECT_TRUE(sim.waitForCalls("Disconnect", 1, 5000ms, path)) << "the lost link was not torn down";
    EXPECT_FALSE(beside.disconnect());
    EXPECT_EQ(beside.mDeviceProxy, nullptr);
}

class HeldBeside : public SimTest, public ::testing::WithParamInterface<HeldCall> {};

/* Each connection's state shares one lock with every other's: BlueZ's
 * silence towards one connection must hold up none of the others.  The
 * other connection's life ends long before the held call could time out;
 * then BlueZ goes, which ends the held call at once. */
TEST_P(HeldBeside, AnotherConnectionLivesItsLifeMeanwhile)
{
    const HeldCall &c = GetParam();
    startSim("fault.ini");
    vantle_glib::Owned<GDBusObjectManager> manager = connection_test::bluezManager();
    ASSERT_NE(manager, nullptr);
    const std::string path = Simulator::devicePath(HELD);
    GattConnection held;
    if (c.open) {
        ASSERT_TRUE(held.connect(path.c_str(), manager.get()));
    }
    sim().addDevice(BESIDE, "Beside", -60, true);
    sim().clearCalls();
    const std::string called = path + c.below;
    if (c.taken)
        sim().delayNext(c.method, 120000, called);
    else
        sim().ignoreNext(c.method, called);

    std::thread holder([&] { c.call(held, path, manager.get()); });
    const bool asked = sim().waitForCalls(c.method, 1, 5000ms, called);
    EXPECT_TRUE(asked) << "BlueZ never got the call to hold";
    Latch lived;
    std::thread other([&] {
        if (asked)
            besideLife(sim(), manager.get());
        lived.set();
    });
    EXPECT_TRUE(lived.wait(10000ms)) << "the other connection was held up by the unanswered call";
    sim().kill();
    holder.join();
    other.join();
}

INSTANTIATE_TEST_SUITE_P(Calls, HeldBeside, ::testing::ValuesIn(HELD_CALLS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
