// SPDX-License-Identifier: MIT
/* Device names that are format strings, huge, or full of control
 * characters, through the simulator: the records carry them byte for byte,
 * the log shows them in one line each, and nothing is read as a format. */
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/bluez_names.h"
#include "vantle/vantle.h"

namespace {

using namespace vantle_test;
using ::testing::StartsWith;

const char *const KNOWN = "71:00:00:00:00:01";
const char *const SEEN = "71:00:00:00:00:02";
const char *const ALIAS_LINE = "INFO: ---- ---- device_property_change: Alias: ";

struct NameCase {
    const char *label;
    std::string name;
};

std::ostream &operator<<(std::ostream &out, const NameCase &c)
{
    return out << c.label;
}

std::string huge()
{
    std::string name = "%s%n";
    for (int i = 0; name.size() < 64 * 1024; i++)
        name += static_cast<char>('a' + i % 26);
    return name;
}

class HostileNames : public SimTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override
    {
        startSim("empty.ini");
        ASSERT_TRUE(vantle_init_adapter(nullptr, nullptr));
    }
    void TearDown() override
    {
        vantle_close_adapter();
        SimTest::TearDown();
    }
};

/* The alias text that a log line shows, parsed back as the GVariant text
 * it is: the log never lets a control character through, so this is the
 * only way back to the bytes. */
std::string loggedAlias(const std::vector<std::string> &messages)
{
    for (const auto &m : messages)
        if (m.compare(0, strlen(ALIAS_LINE), ALIAS_LINE) == 0) {
            g_autoptr(GVariant) v =
                g_variant_parse(nullptr, m.c_str() + strlen(ALIAS_LINE), nullptr, nullptr, nullptr);
            if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
                return g_variant_get_string(v, nullptr);
            return "<unparseable: " + m + ">";
        }
    return "<no alias line>";
}

TEST_P(HostileNames, KeptVerbatimAndLoggedOnOneLine)
{
    const std::string &name = GetParam().name;
    const std::string path = sim().addDevice(KNOWN, name, -60, true);

    std::vector<__vantle_device> known;
    ASSERT_TRUE(vantle_load_local_devices(known));
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].name, name);

    sim().addDevice(SEEN, name);
    HostEvents found;
    found.onFound = stopDiscoveryAt(SEEN);
    ASSERT_TRUE(vantle_start_discovery(HostEvents::found, &found));
    ASSERT_EQ(found.foundCount(), 1u);
    EXPECT_EQ(found.foundEvents()[0].name, name);

    ASSERT_TRUE(vantle_connect(KNOWN));
    /* The alias starts out as the name; a different text is a change. */
    const std::string alias = "alias " + name;
    sim().setProperty(path, bluez::kDeviceInterface, "Alias", g_variant_new_string(alias.c_str()));
    ASSERT_TRUE(log().waitForMessageWith(
        [](const std::string &m) { return m.compare(0, strlen(ALIAS_LINE), ALIAS_LINE) == 0; }));
    EXPECT_EQ(loggedAlias(log().messages()), alias);
    vantle_disconnect();

    /* Every line the library wrote starts with its own prefix: no text
     * broke a line, and nothing but the text itself was printed. */
    for (const auto &line : log().lines())
        EXPECT_TRUE(line.rfind("[T] [", 0) == 0 || line.rfind("---- ---- [T] [", 0) == 0)
            << "a line that is not a log line: " << line.substr(0, 200);
    for (const auto &m : log().messages())
        for (unsigned char c : m)
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control character in: " << m.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileNames,
    ::testing::Values(NameCase{"PrintfConversions", "%s%n"},
                      NameCase{"ManyConversions", "%n%n%n%n%s%s%s%p%x%99999999d%"}, NameCase{"Huge", huge()},
                      NameCase{"ControlCharacters", "tab\there\nnew\rline\x1b[31mred\x7f\x01"},
                      NameCase{"TrailingNewlines", "name\n\n"},
                      NameCase{"NonAscii", "温度计 \xf0\x9f\x8c\xa1 Ünïcødé"}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

} // namespace
