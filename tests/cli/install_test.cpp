// SPDX-License-Identifier: MIT
/* The kit for host programs: vantle installed into a temporary prefix, the
 * installed headers compiled in a strict C++17 host, the example built
 * against the installed package with its CMake package and with pkg-config
 * (the library guide's own commands), then run against the simulator. */
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_process.h"
#include "harness.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

std::string guide_block(const std::string &marker)
{
    std::ifstream in(std::string(VANTLE_SOURCE_DIR) + "/doc/library.md");
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return std::string();
    const size_t start = text.find('\n', text.find("```", at)) + 1;
    return text.substr(start, text.find("\n```", start) - start + 1);
}

/* The "$ " lines of the library guide's kit block, as one script. */
std::string kit_script()
{
    std::string script = "set -euo pipefail\n";
    for (const std::string &line : split_lines(guide_block("<!-- kit commands, run by tests/cli -->")))
        if (line.rfind("$ ", 0) == 0)
            script += line.substr(2) + "\n";
    return script;
}

ChildResult bash(const std::string &script, const std::map<std::string, std::string> &env,
                 std::chrono::milliseconds deadline)
{
    return run_child({"bash", "-c", script}, env, deadline, VANTLE_SOURCE_DIR);
}

class Kit : public SimTest {
protected:
    void SetUp() override
    {
        g_autofree gchar *dir = g_dir_make_tmp("vantle-kit-XXXXXX", nullptr);
        work_ = dir;
        env_ = {{"BUILD", VANTLE_BINARY_DIR},
                {"PREFIX", work_ + "/prefix"},
                {"WORK", work_},
                {"CXX", VANTLE_CXX},
                {"CXXFLAGS", VANTLE_EXAMPLE_FLAGS},
                {"LDFLAGS", VANTLE_EXAMPLE_FLAGS},
                {"PKG_CONFIG_PATH", ""}};
    }
    void TearDown() override
    {
        run_child({"rm", "-rf", work_}, {}, 30s);
        SimTest::TearDown();
    }

    std::string work_;
    std::map<std::string, std::string> env_;
};

TEST_F(Kit, InstalledPackageBuildsTheExampleBothWaysAndItRuns)
{
    const std::string script = kit_script();
    ASSERT_THAT(script, HasSubstr("cmake --install")) << "the library guide's kit block is missing";
    ChildResult kit = bash(script, env_, 240s);
    ASSERT_EQ(kit.status, 0) << kit.description;

    /* Every installed header compiles on its own in a strict C++17 host. */
    ChildResult headers =
        bash("set -euo pipefail\n"
             "export PKG_CONFIG_PATH=$(dirname $(find \"$PREFIX\" -name vantle.pc))\n"
             "cd \"$PREFIX/include\"\n"
             "for h in $(find vantle -name '*.h'); do\n"
             "  echo \"#include <$h>\" | $CXX -std=c++17 -Wall -Wextra -Werror -pedantic-errors "
             "$(pkg-config --cflags vantle) -x c++ -fsyntax-only - || { echo \"$h\"; exit 1; }\n"
             "done\n"
             "find vantle -name '*.h' | wc -l\n",
             env_, 120s);
    ASSERT_EQ(headers.status, 0) << headers.description;
    EXPECT_GE(std::stoi(headers.out), 11) << "public headers and bindings installed";

    /* vantle.h includes no GLib header: a host links libvantle alone, and
     * GLib is only a private requirement. */
    ChildResult pc = bash("export PKG_CONFIG_PATH=\"$PREFIX/lib/pkgconfig\"\n"
                          "pkg-config --libs vantle; pkg-config --print-requires; echo ---\n"
                          "pkg-config --print-requires-private vantle\n",
                          env_, 30s);
    ASSERT_EQ(pc.status, 0) << pc.description;
    EXPECT_EQ(split_lines(pc.out).at(0), "-L" + work_ + "/prefix/lib/pkgconfig/../../lib -lvantle ")
        << pc.description;
    EXPECT_THAT(pc.out, HasSubstr("---\ngio-2.0\n")) << pc.description;

    /* Each example records the installed library's directory as a clean
     * absolute path. */
    for (const char *build : {"example-cmake", "example-make"}) {
        ChildResult d = run_child({"readelf", "-d", work_ + "/" + build + "/vantle-example"}, {}, 30s);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(d.out, m, std::regex("\\((RUNPATH|RPATH)\\)[^\\[]*\\[([^\\]]*)\\]")))
            << d.description;
        EXPECT_EQ(m[2].str(), work_ + "/prefix/lib") << build;
    }

    /* The first run finds the device by a discovery; by the second BlueZ
     * knows it. */
    startSim("cli.ini");
    const std::pair<const char *, const char *> runs[] = {{"example-cmake", "found"},
                                                          {"example-make", "known"}};
    for (const auto &[build, how] : runs) {
        sim().clearCalls();
        const std::string example = work_ + "/" + build + "/vantle-example";
        ChildResult r = run_child({example, "A0:00:00:00:00:01"}, {}, 60s);
        ASSERT_EQ(r.status, 0) << r.description;
        const auto lines = split_lines(r.out);
        EXPECT_THAT(lines, Contains(std::string(how) + " A0:00:00:00:00:01 Strap One")) << build;
        EXPECT_THAT(lines, Contains("connected to A0:00:00:00:00:01")) << build;
        EXPECT_EQ(lines.back(), "disconnected") << build;
        EXPECT_EQ(sim().callCount("StopDiscovery"), 1u) << build;
        EXPECT_EQ(sim().callCount("Disconnect"), 1u) << build;
    }

    /* A discovery BlueZ refuses is told apart from a device not found. */
    sim().failNext("StartDiscovery", bluez::kErrorNotReady, "Resource Not Ready");
    ChildResult refused = run_child({work_ + "/example-cmake/vantle-example", "A0:00:00:00:00:01"}, {}, 60s);
    EXPECT_EQ(refused.status, 1) << refused.description;
    EXPECT_EQ(refused.err, "the discovery could not start\n") << refused.description;

    /* The heart-rate host finds the strap by its Heart Rate service, reads
     * nothing it does not have (no battery), prints each rate as it comes
     * (8-bit and 16-bit values), and ends on Ctrl-C with StopNotify or when
     * the strap drops the link. */
    const std::string measurement = Simulator::devicePath("A0:00:00:00:00:01") + "/service000c/char000d";
    const std::pair<const char *, bool> hosts[] = {{"example-cmake", true}, {"example-make", false}};
    for (const auto &[build, interrupt] : hosts) {
        sim().clearCalls();
        ChildProcess host({work_ + "/" + build + "/vantle-heart-rate"});
        ASSERT_TRUE(sim().waitForCalls("StartNotify", 1, 30s)) << host.describe();
        sim().pushValue(measurement, {0x06, 0x48});
        sim().pushValue(measurement, {0x07, 0x2c, 0x01});
        ASSERT_TRUE(host.waitForOutput("heart rate: 300 bpm\n", 10s)) << host.describe();
        if (interrupt)
            host.signal(SIGINT);
        else
            sim().dropConnection("A0:00:00:00:00:01");
        ASSERT_TRUE(host.wait(15s)) << host.describe();
        EXPECT_EQ(host.status(), interrupt ? 0 : 3) << host.describe();
        EXPECT_THAT(host.out(), HasSubstr("connecting to A0:00:00:00:00:01\n"));
        EXPECT_THAT(host.out(), HasSubstr("heart rate: 72 bpm\nheart rate: 300 bpm\n"));
        EXPECT_THAT(host.out(), ::testing::EndsWith("disconnected\n")) << host.describe();
        EXPECT_EQ(sim().callCount("StopNotify"), interrupt ? 1u : 0u) << build;
    }

    /* The installed command-line host finds the installed library. */
    ChildResult installed = run_child({work_ + "/prefix/bin/vantle", "list"}, {}, 30s);
    EXPECT_EQ(installed.status, 0) << installed.description;
    EXPECT_THAT(installed.out, HasSubstr("A0:00:00:00:00:03\tLamp"));
}

} // namespace
