// SPDX-License-Identifier: MIT
/* The simulator's trace of the scripted client run against BlueZ 5.66's
 * (tools/vantle-sim/bluez-5.66.trace, recorded in the VM by ./run e2e): every
 * difference must be one that tools/vantle-sim/FIDELITY.md keeps on
 * purpose (or lists as open, or as BlueZ's own race), and every difference
 * kept or open there must still exist. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "trace.h"

using namespace vantle_test;
using namespace vantle_trace;

namespace {

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Trace parse(const std::string &text)
{
    Trace trace;
    std::string error;
    EXPECT_TRUE(from_text(text, trace, error)) << error;
    return trace;
}

class Fidelity : public SimTest {};

TEST_F(Fidelity, SimulatorDiffersFromBlueZOnlyWhereTheTableKeepsIt)
{
    startSim("vm-peripheral.ini");
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = PrivateBus::instance().openConnection(&error);
    g_autoptr(GDBusConnection) second = PrivateBus::instance().openConnection(&error);
    ASSERT_NE(second, nullptr) << error->message;
    RunOptions options;
    options.address = "00:AA:01:01:00:01";
    options.attributes = 22;
    options.discoverSeconds = 10;
    Trace sim;
    std::string failure;
    const bool recorded = record(bus, second, options, sim, failure);
    std::ofstream(::testing::TempDir() + "vantle-sim.trace") << to_text(sim);
    ASSERT_TRUE(recorded) << failure << "\n" << to_text(sim);

    const std::string dir = VANTLE_SOURCE_DIR "/tools/vantle-sim/";
    const Trace real = parse(file_text(dir + "bluez-5.66.trace"));
    ASSERT_FALSE(real.steps.empty());
    const auto patterns = kept_patterns(file_text(dir + "FIDELITY.md"));
    const auto differences = compare(real, sim);
    for (const auto &d : differences)
        EXPECT_TRUE(is_kept(d, patterns)) << "not in FIDELITY.md: " << d.text();
    for (const auto &p : kept_patterns(file_text(dir + "FIDELITY.md"), false))
        EXPECT_TRUE(std::any_of(differences.begin(), differences.end(),
                                [&](const Difference &d) { return is_kept(d, {p}); }))
            << "kept in FIDELITY.md, but no longer a difference: " << p;
}

/* The comparison itself: order counts, lines of either side are listed
 * with their step, and the table's kept rows become patterns. */
TEST(TraceCompare, ListsEveryLineOfEitherSideInOrderAndReadsTheKeptRows)
{
    const Trace real = parse("[a]\nx\ny\nz\n[b]\nq\n");
    const Trace other = parse("[a]\ny\nx\nz\nw\n[c]\nr\n");
    std::vector<std::string> texts;
    for (const auto &d : compare(real, other))
        texts.push_back(d.text());
    EXPECT_THAT(texts, ::testing::ElementsAre("a: - x", "a: + x", "a: + w", "b: - q", "c: + r"));

    const auto patterns = kept_patterns("| # | difference | status | trace line | why |\n"
                                        "|---|---|---|---|---|\n"
                                        "| 1 | one | kept | `a: + w` | because |\n"
                                        "| 2 | two | mended | `a: - x` | fixed |\n"
                                        "| 3 | three | open | `c: + *` | later |\n");
    EXPECT_THAT(patterns, ::testing::ElementsAre("a: + w", "c: + *"));
    EXPECT_TRUE(is_kept({"c", false, "r"}, patterns));
    EXPECT_FALSE(is_kept({"a", true, "x"}, patterns));
}

} // namespace
