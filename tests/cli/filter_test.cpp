// SPDX-License-Identifier: MIT
/* vantle scan --service and --rssi-min hand what BlueZ can filter to
 * SetDiscoveryFilter on the connection the library discovers on: BlueZ
 * then creates no device the filter drops.  --name stays the CLI's own. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_process.h"
#include "glib_handles.h"
#include "harness.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;

namespace {

/* Whether BlueZ (the simulator) has an object for the device. */
bool bluez_has(const std::string &address)
{
    g_autoptr(GVariant) objects = g_dbus_connection_call_sync(
        PrivateBus::instance().connection(), bluez::kBusName, "/", "org.freedesktop.DBus.ObjectManager",
        "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    EXPECT_NE(objects, nullptr);
    g_autofree gchar *printed = objects ? g_variant_print(objects, FALSE) : g_strdup("");
    return strstr(printed, Simulator::devicePath(address).c_str()) != nullptr;
}

struct Case {
    const char *name;
    std::vector<std::string> options;
    bool filterAsked;  /* SetDiscoveryFilter before StartDiscovery, from the library's connection */
    bool weakTagOnBus; /* "Weak Tag" (-90 dBm, no UUIDs) created by the discovery */
    const char *shown; /* the one device printed */
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class ScanFilter : public SimTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ScanFilter, WhatBlueZCanFilterIsLeftToIt)
{
    startSim("cli-more.ini");
    std::vector<std::string> argv{VANTLE_CLI, "scan", "--seconds", "1"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    ChildResult r = run_child(argv, {}, 30s);
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_EQ(split_lines(r.out), std::vector<std::string>{GetParam().shown}) << r.description;

    const std::vector<SimCall> calls = sim().calls();
    auto find = [&](const char *method) {
        return std::find_if(calls.begin(), calls.end(), [&](const SimCall &c) { return c.method == method; });
    };
    auto start = find("StartDiscovery");
    auto filter = find("SetDiscoveryFilter");
    ASSERT_NE(start, calls.end());
    if (GetParam().filterAsked) {
        ASSERT_NE(filter, calls.end());
        EXPECT_LT(filter, start) << "the filter comes before the discovery";
        EXPECT_EQ(filter->sender, start->sender) << "asked on another connection than the library's";
    } else {
        EXPECT_EQ(filter, calls.end());
    }
    EXPECT_EQ(bluez_has("A0:00:00:00:00:12"), GetParam().weakTagOnBus);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ScanFilter,
    ::testing::Values(
        Case{"Service", {"--service", "feaa"}, true, false, "A0:00:00:00:00:11\tBeacon Eleven\t-40"},
        Case{"RssiMin", {"--rssi-min", "-50"}, true, false, "A0:00:00:00:00:11\tBeacon Eleven\t-40"},
        Case{"NameOnly", {"--name", "tag"}, false, true, "A0:00:00:00:00:12\tWeak Tag\t-90"}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
