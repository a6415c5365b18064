// SPDX-License-Identifier: MIT
/* vantle capture against the simulator: the scenario it writes, a replica
 * served from it that captures the same again, secrets left out, and the
 * notifications it records. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include "cli_process.h"
#include "glib_handles.h"
#include "harness.h"

using namespace vantle_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char kStrap[] = "F4:12:FA:6C:3B:01"; /* of the default scenario */
const char kSensor[] = "C0:00:00:00:00:01";

std::string temp_file(const char *name)
{
    g_autofree gchar *dir = g_dir_make_tmp("vantle-capture-XXXXXX", nullptr);
    return std::string(dir) + "/" + name;
}

std::string read_file(const std::string &path)
{
    gchar *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return "";
    g_autofree gchar *owned = text;
    return text;
}

class Capture : public SimTest {
protected:
    /* Captures the device into a new file; its text, or empty (a failure). */
    std::string capture(const char *address, std::vector<std::string> extra = {})
    {
        std::string path = temp_file("replica.ini");
        std::vector<std::string> argv{VANTLE_CLI, "capture", address, "-o", path};
        argv.insert(argv.end(), extra.begin(), extra.end());
        last_ = run_child(argv, {}, 60s);
        EXPECT_EQ(last_.status, 0) << last_.description;
        EXPECT_THAT(last_.out, HasSubstr("Captured " + std::string(address) + " into " + path));
        files_.push_back(path);
        return read_file(path);
    }
    ~Capture() override
    {
        for (const auto &f : files_) {
            g_unlink(f.c_str());
            g_autofree gchar *dir = g_path_get_dirname(f.c_str());
            g_rmdir(dir);
        }
    }
    ChildResult last_;
    std::vector<std::string> files_;
};

/* The default scenario's strap, captured, served and captured again: the
 * same file, with its tree, handles, flags and values. */
TEST_F(Capture, AReplicaCapturesTheSameAgain)
{
    startSim("default.ini");
    std::string first = capture(kStrap);
    ASSERT_FALSE(first.empty());
    for (const char *part :
         {"[device device]\naddress=F4:12:FA:6C:3B:01\naddress-type=random\n"
          "name=HR Strap 6C3B\n",
          "appearance=0x0341\nuuids=180d,180f\n", "[service device/s000c]\nuuid=180d\nhandle=0x000c\n",
          "[characteristic device/s000c/c000d]\nuuid=2a37\nhandle=0x000d\nflags=notify\n\n",
          "[descriptor device/s000c/c000d/d000f]\nuuid=2902\nhandle=0x000f\nvalue=00 00\n",
          "[characteristic device/s000c/c0010]\nuuid=2a38\nhandle=0x0010\nflags=read\nvalue=01\n",
          "[characteristic device/s0012/c0013]\nuuid=2a19\nhandle=0x0013\nflags=read,notify\n"
          "value=5a\n"})
        EXPECT_THAT(first, HasSubstr(part));
    startSim(files_.back());
    std::string second = capture(kStrap);
    EXPECT_EQ(second, first);
}

/* Advertisement data of every kind; a value behind encrypt-read only with
 * --include-secured. */
TEST_F(Capture, TakesTheAdvertisementAndLeavesSecretsOut)
{
    startSim("capture.ini");
    std::string text = capture(kSensor);
    for (const char *part :
         {"address-type=random\nname=Capture Me\nrssi=-47\ntx-power=4\nappearance=0x0340\n"
          "manufacturer-id=0x0059\nmanufacturer-data=01 02 03\nservice-data=feaa: 10 f4 02\n",
          "[characteristic device/s0020/c0023]\nuuid=12345678-1234-5678-1234-56789abcdef2\nhandle=0x0023\n"
          "flags=read\nvalue=66 72 6f 6e 74 20 64 6f 6f 72\n",
          "[descriptor device/s0020/c0023/d0024]\nuuid=2901\nhandle=0x0024\nvalue=4c 61 62 65 6c\n",
          "[characteristic device/s0020/c0021]\nuuid=12345678-1234-5678-1234-56789abcdef1\nhandle=0x0021\n"
          "flags=encrypt-read,write\n\n"})
        EXPECT_THAT(text, HasSubstr(part));
    EXPECT_THAT(text, Not(HasSubstr("5e c2 e7")));
    EXPECT_THAT(last_.err, HasSubstr("no value for characteristic 12345678-1234-5678-1234-56789abcdef1 "
                                     "(handle 0x0021): it needs encryption (--include-secured takes it)"));

    std::string secured = capture(kSensor, {"--include-secured"});
    EXPECT_THAT(secured, HasSubstr("flags=encrypt-read,write\nvalue=5e c2 e7\n"));
}

/* 127 is what a controller gives for an RSSI or transmit power it does not
 * know: no such value goes into the file, which the simulator then
 * serves. */
TEST_F(Capture, LeavesOutWhatTheControllerDoesNotKnow)
{
    startSim("capture.ini");
    const std::string quiet = Simulator::devicePath("C0:00:00:00:00:02");
    sim().setProperty(quiet, "org.bluez.Device1", "RSSI", g_variant_new_int16(127));
    sim().setProperty(quiet, "org.bluez.Device1", "TxPower", g_variant_new_int16(127));
    std::string text = capture("C0:00:00:00:00:02", {"--timeout", "1"});
    EXPECT_THAT(text, HasSubstr("name=Quiet\n"));
    EXPECT_THAT(text, Not(HasSubstr("rssi=")));
    EXPECT_THAT(text, Not(HasSubstr("tx-power=")));
    startSim(files_.back()); /* throws, failing the test, if the file is refused */
}

/* The values a characteristic notified, in their order, at rising times
 * within the recording, which notify-repeat closes; a replica serves them. */
TEST_F(Capture, RecordsNotificationsAtTheirTimes)
{
    startSim("capture.ini");
    std::string text = capture(kSensor, {"--notifications", "1"});
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_list_separator(file, ',');
    ASSERT_TRUE(g_key_file_load_from_data(file, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
    const char *group = "characteristic device/s0010/c0011";
    gsize nv = 0, nt = 0;
    g_auto(GStrv) values = g_key_file_get_string_list(file, group, "notify-values", &nv, nullptr);
    g_auto(GStrv) times = g_key_file_get_string_list(file, group, "notify-times", &nt, nullptr);
    g_autofree gchar *repeat = g_key_file_get_string(file, group, "notify-repeat", nullptr);
    ASSERT_GE(nv, 1u) << text;
    ASSERT_EQ(nt, nv) << text;
    ASSERT_NE(repeat, nullptr) << text;
    const char *cycle[] = {"06 48", "06 4a", "07 4d 00"};
    double previous = 0;
    for (gsize i = 0; i < nv; i++) {
        EXPECT_STREQ(values[i], cycle[i % 3]) << i;
        double t = g_ascii_strtod(times[i], nullptr);
        EXPECT_GT(t, previous) << i;
        previous = t;
    }
    double end = g_ascii_strtod(repeat, nullptr);
    EXPECT_GE(end, 1.0);
    EXPECT_GT(end, previous);

    /* The replica notifies the recorded values, first of all the first. */
    startSim(files_.back());
    ChildResult r = run_child({VANTLE_CLI, "notify", kSensor, "2a37", "--count", "2"}, {}, 30s);
    ASSERT_EQ(r.status, 0) << r.description;
    EXPECT_THAT(r.out, HasSubstr("06 48"));
}

} // namespace
