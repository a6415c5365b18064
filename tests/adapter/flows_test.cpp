// SPDX-License-Identifier: MIT
/* What each discovery flow logs, line by line: file, function, level and
 * text of every line (line numbers left out), as hosts filtering on
 * "[file::function" read them.  The time-out flow doubles as the check
 * that notices dispatched in the time-out's own iteration are handled. */
#include <string>
#include <vector>

#include "adapter_support.h"
#include "vantle/bluez_names.h"

namespace {

using namespace adapter_test;
using ::testing::ElementsAreArray;
using vantle_test::LogRow;
using vantle_test::Simulator;

class DiscoveryFlows : public vantle_test::SimTest {};

LogRow adapterInfo(const char *function, const std::string &text)
{
    return LogRow{"VantleAdapter.cpp", function, "INFO", text};
}

LogRow adapterError(const char *function, const std::string &text)
{
    return LogRow{"VantleAdapter.cpp", function, "ERROR", text};
}

LogRow foundRow(const std::string &path)
{
    return adapterInfo("on_dbus_object_added",
                       "搜索到新的 DBUS 蓝牙设备： " + path + " (has 'org.bluez.Device1')");
}

/* The lines of an accepted start through the entry point, up to the loop. */
std::vector<LogRow> startRows(vantle_device_discovered_callback callback)
{
    return {
        LogRow{"vantle.cpp", "vantle_start_discovery", "INFO",
               "vantle_start_discovery, callback = " + pointerText(callback)},
        adapterInfo("_startInquery", "------- _startInquery --------"),
        adapterInfo("startDiscovery", "---- mDeviceDiscoveredCallback: " + pointerText(callback)),
        adapterInfo("scanWithLoop", "---- ---- GMainLoop 同步等待 【开始】"),
    };
}

const LogRow kEndRow = adapterInfo("scanWithLoop", "---- ---- GMainLoop 同步等待 【结束】");
const LogRow kStoppedRow = adapterInfo("stopScanWithLoop", "---- ---- 【蓝牙搜索 MainLoop 已停止】");
const LogRow kTimedOutRow =
    adapterInfo("stopScanWithLoop", "---- ---- 【蓝牙搜索 MainLoop 已停止】-【超时时间到】");

TEST_F(DiscoveryFlows, StopFromTheCallback)
{
    startSim("empty.ini");
    const std::string address = "DD:00:00:00:00:01";
    sim().addDevice(address, "Delta"); /* appears as the discovery starts */
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    recorder.onFound = vantle_test::stopDiscoveryAt(address);
    log().clear();
    EXPECT_TRUE(vantle_start_discovery(HostEvents::found, &recorder));

    std::vector<LogRow> expected = startRows(HostEvents::found);
    expected.push_back(foundRow(Simulator::devicePath(address)));
    expected.push_back(kStoppedRow);
    expected.push_back(kEndRow);
    EXPECT_THAT(log().rows(), ElementsAreArray(expected));
    vantle_close_adapter();
}

TEST_F(DiscoveryFlows, StopFromAnotherThread)
{
    startSim("empty.ini");
    ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    HostEvents recorder;
    log().clear();
    DiscoveryThread discovery([&] { return vantle_start_discovery(HostEvents::found, &recorder); });
    ASSERT_TRUE(log().waitForMessage(kBegin));
    EXPECT_TRUE(vantle_stop_discovery());
    ASSERT_TRUE(discovery.join());

    std::vector<LogRow> expected = startRows(HostEvents::found);
    expected.push_back(kStoppedRow);
    expected.push_back(kEndRow);
    EXPECT_THAT(log().rows(), ElementsAreArray(expected));
    vantle_close_adapter();
}

/* A one-second discovery whose first report holds the loop until five
 * more devices are queued on the library's connection and the time-out is
 * due: the next iteration dispatches the time-out and the five notices
 * together.  Every one is reported and registered, and the time-out's
 * source is gone once the discovery has returned. */
TEST_F(DiscoveryFlows, TimeOutHandlesTheNoticesOfItsOwnIteration)
{
    startSim("empty.ini");
    const std::string first = "DD:00:00:00:01:00";
    sim().addDevice(first, "First");
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));

    std::vector<std::string> queued;
    for (int i = 1; i <= 5; i++)
        queued.push_back("DD:00:00:00:01:0" + std::to_string(i));
    HostEvents recorder;
    guint timeoutId = 0;
    recorder.onFound = [&](const __vantle_device &device) {
        if (device.address != first)
            return;
        for (const std::string &address : queued)
            sim().addDevice(address, "Queued " + address.substr(15));
        /* BlueZ's signals come before its answer on one connection: after a
         * round trip on the library's connection, all five are queued. */
        g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, bluez::kBusName, bluez::kAdapterPath, bluez::kPropertiesInterface, "Get",
            g_variant_new("(ss)", bluez::kAdapterInterface, "Address"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        EXPECT_NE(reply, nullptr);
        timeoutId = adapter.mTimeoutSourceId;
        GSource *timeout = g_main_context_find_source_by_id(nullptr, timeoutId);
        ASSERT_NE(timeout, nullptr);
        const gint64 due = g_source_get_ready_time(timeout);
        ASSERT_GT(due, 0);
        EXPECT_TRUE(waitUntilNoIterate([due] { return g_get_monotonic_time() > due; }, 3000ms));
    };
    log().clear();
    EXPECT_TRUE(adapter.startDiscovery(HostEvents::found, &recorder, 1));

    std::vector<std::string> reported{first};
    reported.insert(reported.end(), queued.begin(), queued.end());
    EXPECT_THAT(vantle_test::addressesOf(recorder.foundEvents()), ElementsAreArray(reported));
    for (std::string address : reported)
        EXPECT_NE(adapter.getGattDevice(address), nullptr) << address;

    std::vector<LogRow> expected{
        adapterInfo("_startInquery", "------- _startInquery --------"),
        adapterInfo("startDiscovery", "---- mDeviceDiscoveredCallback: " + pointerText(HostEvents::found)),
        adapterInfo("scanWithLoop", "---- ---- GMainLoop 同步等待 【开始】"),
    };
    for (const std::string &address : reported)
        expected.push_back(foundRow(Simulator::devicePath(address)));
    expected.push_back(kEndRow);
    expected.push_back(kTimedOutRow);
    EXPECT_THAT(log().rows(), ElementsAreArray(expected));

    /* Idle again: no loop, no guard, and the time-out's source is gone. */
    EXPECT_EQ(adapter.mMainLoop, nullptr);
    EXPECT_EQ(adapter.mTimeoutSourceId, 0u);
    EXPECT_FALSE(adapter.mDiscovering);
    EXPECT_EQ(adapter.mDeviceDiscoveredCallback, nullptr);
    ASSERT_NE(timeoutId, 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, timeoutId), nullptr);
    EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
}

/* The failed starts: each logs its own error, then 启动失败！ under
 * startDiscovery, and nothing after. */
TEST_F(DiscoveryFlows, FailedStarts)
{
    startSim("empty.ini");
    {
        VantleAdapter unopened;
        log().clear();
        EXPECT_FALSE(unopened.startDiscovery(HostEvents::found, nullptr, 1));
        EXPECT_THAT(log().rows(), ElementsAreArray({
                                      adapterInfo("_startInquery", "------- _startInquery --------"),
                                      adapterError("_startInquery", "为检测到 mAdapterProxy 属性"),
                                      adapterError("startDiscovery", "启动失败！"),
                                  }));
    }
    VantleAdapter adapter;
    ASSERT_TRUE(adapter.initDefaultAdapter(nullptr, nullptr));
    sim().failNext("StartDiscovery", bluez::kErrorInProgress, "Operation already in progress");
    log().clear();
    EXPECT_FALSE(adapter.startDiscovery(HostEvents::found, nullptr, 1));
    EXPECT_THAT(log().rows(),
                ElementsAreArray({
                    adapterInfo("_startInquery", "------- _startInquery --------"),
                    adapterError("_startInquery", "Failed to start discovery: GDBus.Error:org.bluez.Error."
                                                  "InProgress: Operation already in progress"),
                    adapterError("startDiscovery", "启动失败！"),
                }));
}

} // namespace
