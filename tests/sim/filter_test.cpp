// SPDX-License-Identifier: MIT
/* SetDiscoveryFilter as BlueZ keeps it: one filter per client, what a
 * discovery then reports, the filters of several clients together, the
 * empty dictionary that clears one, the refusals, GetDiscoveryFilters. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;

namespace {

const std::map<std::string, std::string> kNames = {
    {"dev_30_00_00_00_00_01", "alpha"},
    {"dev_30_00_00_00_00_02", "beta"},
    {"dev_31_00_00_00_00_03", "gamma"},
    {"dev_30_00_00_00_00_04", "delta"},
};

std::string set_filter(SimClient &c, const char *dict)
{
    return c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "SetDiscoveryFilter",
                       g_variant_new("(@a{sv})", g_variant_new_parsed(dict)));
}

/* The devices a discovery of these clients reports.  All four are seen at
 * the same moment; once the first awaited one is in, the others have been
 * decided, and GetManagedObjects lists what was reported. */
std::set<std::string> discovered(std::vector<SimClient *> clients, const std::string &first)
{
    for (SimClient *c : clients)
        EXPECT_EQ(c->callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    EXPECT_GE(clients[0]->waitForSignalWith({"InterfacesAdded / ", first}), 0) << first;
    std::set<std::string> out;
    g_autoptr(GVariant) objects = clients[0]->managedObjects();
    g_autofree gchar *printed = g_variant_print(objects, FALSE);
    for (const auto &[path, name] : kNames)
        if (strstr(printed, path.c_str()))
            out.insert(name);
    return out;
}

struct FilterCase {
    const char *name;
    const char *dict;
    const char *first; /* the path element of one reported device */
    std::set<std::string> reported;
};

void PrintTo(const FilterCase &c, std::ostream *os)
{
    *os << c.name;
}

class SimFilter : public SimTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SimFilter, ReportsWhatTheFilterLetsThrough)
{
    startSim("filter.ini");
    SimClient client;
    ASSERT_EQ(set_filter(client, GetParam().dict), "");
    EXPECT_EQ(discovered({&client}, GetParam().first), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, SimFilter,
    ::testing::Values(
        FilterCase{"None", "@a{sv} {}", "dev_30_00_00_00_00_01", {"alpha", "beta", "gamma", "delta"}},
        FilterCase{"Uuid", "{'UUIDs': <['180d']>}", "dev_30_00_00_00_00_01", {"alpha"}},
        FilterCase{"UuidsAnyOf",
                   "{'UUIDs': <['0000180d-0000-1000-8000-00805f9b34fb', 'FEAA']>}",
                   "dev_30_00_00_00_00_01",
                   {"alpha", "delta"}},
        FilterCase{"Rssi", "{'RSSI': <int16 -65>}", "dev_30_00_00_00_00_01", {"alpha", "gamma"}},
        FilterCase{"RssiAndUuid",
                   "{'RSSI': <int16 -85>, 'UUIDs': <['180f', 'feaa']>}",
                   "dev_30_00_00_00_00_02",
                   {"beta"}},
        FilterCase{"PathlossNeedsTxPower", "{'Pathloss': <uint16 45>}", "dev_31_00_00_00_00_03", {"gamma"}},
        FilterCase{"PatternOfTheName", "{'Pattern': <'Alp'>}", "dev_30_00_00_00_00_01", {"alpha", "delta"}},
        FilterCase{"PatternOfTheAddress", "{'Pattern': <'31:00'>}", "dev_31_00_00_00_00_03", {"gamma"}},
        FilterCase{"TransportLe",
                   "{'Transport': <'le'>, 'DuplicateData': <false>}",
                   "dev_30_00_00_00_00_01",
                   {"alpha", "beta", "gamma", "delta"}}),
    [](const ::testing::TestParamInfo<FilterCase> &info) { return std::string(info.param.name); });

class SimFilters : public SimTest {};

/* Each client's filter counts for what it wants; the proximity is the
 * loosest of all; a discovering client without a filter lifts them all. */
TEST_F(SimFilters, SeveralClientsTogether)
{
    startSim("filter.ini");
    {
        SimClient a, b;
        ASSERT_EQ(set_filter(a, "{'UUIDs': <['180d']>}"), "");
        ASSERT_EQ(set_filter(b, "{'UUIDs': <['180f']>}"), "");
        EXPECT_EQ(discovered({&a, &b}, "dev_30_00_00_00_00_01"), (std::set<std::string>{"alpha", "beta"}));
    }
    startSim("filter.ini");
    {
        SimClient a, b;
        ASSERT_EQ(set_filter(a, "{'RSSI': <int16 -50>}"), "");
        ASSERT_EQ(set_filter(b, "{'RSSI': <int16 -85>}"), "");
        EXPECT_EQ(discovered({&a, &b}, "dev_30_00_00_00_00_01"),
                  (std::set<std::string>{"alpha", "beta", "gamma"}));
    }
    startSim("filter.ini");
    {
        SimClient a, b;
        ASSERT_EQ(set_filter(a, "{'UUIDs': <['180d']>}"), "");
        EXPECT_EQ(discovered({&a, &b}, "dev_30_00_00_00_00_04"),
                  (std::set<std::string>{"alpha", "beta", "gamma", "delta"}));
    }
    startSim("filter.ini");
    {
        /* A filter of a client that does not discover counts for nothing. */
        SimClient a, b;
        ASSERT_EQ(set_filter(b, "{'UUIDs': <['180d']>}"), "");
        EXPECT_EQ(discovered({&a}, "dev_30_00_00_00_00_04"),
                  (std::set<std::string>{"alpha", "beta", "gamma", "delta"}));
    }
}

/* The empty dictionary drops the client's filter. */
TEST_F(SimFilters, AnEmptyDictionaryClearsTheFilter)
{
    startSim("filter.ini");
    SimClient client;
    ASSERT_EQ(set_filter(client, "{'UUIDs': <['180d']>}"), "");
    ASSERT_EQ(set_filter(client, "@a{sv} {}"), "");
    EXPECT_EQ(discovered({&client}, "dev_30_00_00_00_00_04"),
              (std::set<std::string>{"alpha", "beta", "gamma", "delta"}));
}

/* BlueZ refuses a filter it cannot take with InvalidArguments, and one on
 * an adapter that is off with NotReady. */
TEST_F(SimFilters, RefusalsAndTheKeysItKnows)
{
    startSim("filter.ini");
    SimClient client;
    for (const char *bad : {"{'RSSI': <int16 -60>, 'Pathloss': <uint16 30>}", "{'Colour': <'red'>}",
                            "{'RSSI': <-60>}", "{'RSSI': <int16 40>}", "{'Pathloss': <uint16 200>}",
                            "{'Transport': <'usb'>}", "{'UUIDs': <['not-a-uuid']>}", "{'Pattern': <5>}"})
        EXPECT_EQ(set_filter(client, bad), bluez::kErrorInvalidArguments) << bad;
    g_autoptr(GVariant) keys =
        client.call(bluez::kAdapterPath, bluez::kAdapterInterface, "GetDiscoveryFilters", nullptr);
    ASSERT_NE(keys, nullptr);
    g_autofree gchar *printed = g_variant_print(keys, FALSE);
    EXPECT_STREQ(printed, "(['UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', "
                          "'Pattern'],)");
    ASSERT_EQ(client.callError(bluez::kAdapterPath, "org.freedesktop.DBus.Properties", "Set",
                               g_variant_new_parsed("('org.bluez.Adapter1', 'Powered', <false>)")),
              "");
    EXPECT_EQ(set_filter(client, "{'UUIDs': <['180d']>}"), bluez::kErrorNotReady);
}

} // namespace
