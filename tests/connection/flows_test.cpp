// SPDX-License-Identifier: MIT
/* What each connection flow logs, line by line: file, function, level and
 * text of every line (line numbers left out), as hosts filtering on
 * "[GattConnection.cpp::connect" and the like read them.  The lines a
 * connection writes beyond its plain design (a link lost during the wait,
 * BlueZ leaving the bus) are marked as such in the tables. */
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/connection/connection_support.h"
#include "tests/support/harness.h"
#include "vantle/GattConnection.h"
#include "vantle/bluez_names.h"

namespace {

using namespace vantle_test;
using namespace connection_test;
using ::testing::ElementsAreArray;

const char *const REFUSED = "AA:BB:CC:00:00:01";
const char *const GONE = "AA:BB:CC:00:00:02";
const char *const SENSOR = "AA:BB:CC:00:00:03";
const char *const SILENT = "AA:BB:CC:00:00:04";
const char *const FLAKY = "AA:BB:CC:00:00:05";

LogRow connectionRow(const char *function, const char *level, const std::string &text)
{
    return LogRow{"GattConnection.cpp", function, level, text};
}

/* The device-change handler's line for one changed property. */
LogRow changeRow(const std::string &name, const std::string &value)
{
    return connectionRow("on_handle_device_property_change", "INFO",
                         "---- ---- device_property_change: " + name + ": " + value);
}

const LogRow kStopTimeout =
    connectionRow("on_handle_device_property_change", "INFO", "---- ---- stop timeout");
const LogRow kTeardown = connectionRow("on_handle_device_property_change", "INFO", "---- ---- disconnect");
const LogRow kLinkFailed = connectionRow("connect", "ERROR", "BLE 设备链接失败！");

class ConnectionFlows : public ManagedSimTest {
protected:
    void SetUp() override
    {
        ManagedSimTest::SetUp();
        log().clear();
    }
};

TEST_F(ConnectionFlows, ConnectThatResolves)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    const std::string device = pathOf(SENSOR);
    EXPECT_THAT(log().rows(),
                ElementsAreArray({
                    changeRow("Connected", "true"),
                    changeRow("GattServices", "[objectpath '" + device + "/service000c', '" + device +
                                                  "/service0020', '" + device + "/vendor', '" + device +
                                                  "/service0040', '" + device + "/service0050']"),
                    changeRow("ServicesResolved", "true"),
                    kStopTimeout,
                }));
    EXPECT_TRUE(connection.disconnect());
}

TEST_F(ConnectionFlows, ConnectNeverResolved)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SILENT).c_str(), manager()));
    EXPECT_THAT(log().rows(), ElementsAreArray({changeRow("Connected", "true")}));
    EXPECT_TRUE(connection.disconnect());
}

struct RefusedCase {
    const char *name;
    const char *address;
    const char *first;   /* the refusal's first line */
    std::string message; /* GLib's message of BlueZ's error */
};

const RefusedCase REFUSED_CASES[] = {
    {"Refused", REFUSED, "Device connect failed",
     "GDBus.Error:org.bluez.Error.Failed: Software caused connection abort"},
    {"ObjectGone", GONE, "Device cannot be found",
     std::string("GDBus.Error:") + bluez::kErrorUnknownObject +
         ": Method \"Connect\" with signature \"\" on "
         "interface \"org.bluez.Device1\" doesn't exist\n"},
};

TEST_F(ConnectionFlows, ConnectRefused)
{
    for (const RefusedCase &c : REFUSED_CASES) {
        SCOPED_TRACE(c.name);
        log().clear();
        GattConnection connection;
        EXPECT_FALSE(connection.connect(pathOf(c.address).c_str(), manager()));
        const auto rows = log().rows();
        ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
        EXPECT_EQ(rows[0], connectionRow("connect", "ERROR", c.first));
        EXPECT_EQ(rows[1].function, "connect");
        EXPECT_EQ(rows[1].level, "ERROR");
        EXPECT_EQ(rows[1].text.rfind("Error message: " + c.message.substr(0, c.message.find(':', 13)), 0), 0u)
            << rows[1].text;
        EXPECT_EQ(rows[2], kLinkFailed);
    }
}

/* An error text from BlueZ is written on one line: its control characters
 * escaped as \xNN, so that it cannot end the line or forge another. */
TEST_F(ConnectionFlows, ErrorTextsStayOnOneLine)
{
    sim().failNext("Connect", "org.bluez.Error.Failed", "abort\n---- ---- [forged] [ERROR]: \x1b[31m\x7f",
                   pathOf(SILENT));
    GattConnection connection;
    EXPECT_FALSE(connection.connect(pathOf(SILENT).c_str(), manager()));
    EXPECT_THAT(log().rows(),
                ElementsAreArray({connectionRow("connect", "ERROR", "Device connect failed"),
                                  connectionRow("connect", "ERROR",
                                                "Error message: GDBus.Error:org.bluez.Error.Failed: "
                                                "abort\\x0a---- ---- [forged] [ERROR]: \\x1b[31m\\x7f"),
                                  kLinkFailed}));
}

/* The device drops the link before its services are resolved: the
 * handler's lines and teardown, then the connect fails with lines of its
 * own (not in the plain design, where connect would still succeed). */
TEST_F(ConnectionFlows, LinkDroppedDuringTheWait)
{
    GattConnection connection;
    EXPECT_FALSE(connection.connect(pathOf(FLAKY).c_str(), manager()));
    EXPECT_THAT(log().rows(),
                ElementsAreArray({
                    changeRow("Connected", "true"),
                    changeRow("Connected", "false"),
                    kTeardown,
                    /* the connection's own lines: */
                    connectionRow("connect", "ERROR", "Device connect failed"),
                    connectionRow("connect", "ERROR",
                                  "Error message: the device ended the connection before its services were "
                                  "resolved"),
                    kLinkFailed,
                }));
}

/* Teardown: by the device (the handler's lines), and a Disconnect that
 * BlueZ refuses (the teardown's error, under disconnect). */
TEST_F(ConnectionFlows, Teardowns)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    sim().failNext("Disconnect", "org.bluez.Error.Failed", "busy", pathOf(SENSOR));
    log().clear();
    EXPECT_FALSE(connection.disconnect());
    EXPECT_THAT(log().rows(), ElementsAreArray({connectionRow("disconnect", "ERROR",
                                                              "Failed to disconnect DBus Bluez Device: "
                                                              "GDBus.Error:org.bluez.Error.Failed: busy")}));

    log().clear();
    sim().dropConnection(SENSOR);
    /* The handler's teardown has its Disconnect on the way (the refused one
     * was the first): the host's disconnect waits for it, then finds the
     * proxy released. */
    ASSERT_TRUE(sim().waitForCalls("Disconnect", 2, 5000ms, pathOf(SENSOR)));
    EXPECT_FALSE(connection.disconnect());
    EXPECT_THAT(log().rows(), ElementsAreArray({
                                  changeRow("ServicesResolved", "false"),
                                  changeRow("Connected", "false"),
                                  kTeardown,
                              }));
}

/* BlueZ leaves the bus while the connection is open: one line of the
 * connection's own, under its device-change handler, and the teardown asks
 * nobody. */
TEST_F(ConnectionFlows, BlueZLeavesTheBus)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    log().clear();
    sim().kill();
    ASSERT_TRUE(log().waitForMessage("ERROR: ---- ---- BlueZ has left the bus: the connection is over"));
    /* Whichever comes first, the handler's teardown or this one, asks
     * nobody and logs nothing. */
    connection.disconnect();
    EXPECT_EQ(connection.mDeviceProxy, nullptr);
    EXPECT_THAT(log().rows(), ElementsAreArray({
                                  connectionRow("on_handle_device_property_change", "ERROR",
                                                "---- ---- BlueZ has left the bus: the connection is over"),
                              }));
}

/* The service walk's failure: a service whose properties BlueZ does not
 * give has no "Device", logged under discoverServices.  (A service proxy
 * that cannot be made at all, "Failed to open service", comes only with a
 * closed bus: see the bus-gone fault host.) */
TEST_F(ConnectionFlows, ServiceWalkFailure)
{
    GattConnection connection;
    ASSERT_TRUE(connection.connect(pathOf(SENSOR).c_str(), manager()));
    const std::string battery = pathOf(SENSOR) + "/service000c";
    sim().failNext("GetAll", "org.freedesktop.DBus.Error.Failed", "no such service", battery);
    log().clear();
    std::vector<primary_service_t> services;
    EXPECT_TRUE(connection.discoverServices(manager(), services));
    EXPECT_EQ(services.size(), 2u); /* info and vendor; battery is skipped */
    EXPECT_THAT(log().rows(),
                ElementsAreArray({connectionRow("discoverServices", "ERROR",
                                                "Failed to get service property '" + battery + "'.")}));
    EXPECT_TRUE(connection.disconnect());
}

} // namespace
