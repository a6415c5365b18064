// SPDX-License-Identifier: MIT
/* Pairing as the simulator shows it: the agent manager, Pair with agents
 * of each capability against devices of each kind, CancelPairing, the
 * bond's properties and its end with RemoveDevice, attributes that need
 * encryption, and BlueZ's own example agent pairing. */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bluetoothctl.h"
#include "glib_bytes.h"
#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::HasSubstr;

namespace {

const char kAgentManager[] = "org.bluez.AgentManager1";
const char kAgentPath[] = "/test/agent";
const char kSimpleAgent[] = "/usr/share/doc/bluez-test-scripts/examples/simple-agent";

std::string dev(const char *address)
{
    return Simulator::devicePath(address);
}

std::string agentCall(SimClient &c, const char *method, GVariant *parameters)
{
    return c.callError(bluez::kRootPath, kAgentManager, method, parameters);
}

/* Registers `path` with `capability` for the client (and as the default
 * agent when asked), serving it with `answers`. */
void registerAgent(SimClient &c, const char *capability, SimClient::AgentAnswers answers = {},
                   bool makeDefault = false)
{
    c.serveAgent(kAgentPath, answers);
    ASSERT_EQ(agentCall(c, "RegisterAgent", g_variant_new("(os)", kAgentPath, capability)), "");
    if (makeDefault) {
        ASSERT_EQ(agentCall(c, "RequestDefaultAgent", g_variant_new("(o)", kAgentPath)), "");
    }
}

bool boolean(SimClient &c, const std::string &path, const char *name)
{
    g_autoptr(GVariant) v = c.property(path, bluez::kDeviceInterface, name);
    return v && g_variant_get_boolean(v);
}

std::string pairError(SimClient &c, const std::string &device, std::string *message = nullptr)
{
    std::string name;
    g_autoptr(GVariant) r = c.call(device, bluez::kDeviceInterface, "Pair", nullptr, &name, message);
    return name;
}

/* Connects the device and waits until its services are resolved. */
bool connect_resolved(SimClient &c, const std::string &device)
{
    return c.callError(device, bluez::kDeviceInterface, "Connect").empty() &&
           c.waitForSignalWith({"PropertiesChanged " + device, "'ServicesResolved': <true>"}) >= 0;
}

/* ReadValue's bytes as text, or "error NAME: MESSAGE". */
std::string read_text(SimClient &c, const std::string &path)
{
    std::string name, message;
    g_autoptr(GVariant) r = c.call(path, bluez::kGattCharacteristicInterface, "ReadValue",
                                   g_variant_new_parsed("(@a{sv} {},)"), &name, &message);
    if (!r)
        return "error " + name + ": " + message;
    g_autoptr(GVariant) bytes = g_variant_get_child_value(r, 0);
    auto b = vantle_glib::variant_bytes(bytes);
    return std::string(b.begin(), b.end());
}

class SimPairing : public SimTest {};

/* One agent per client; the default agent is one a client registered. */
TEST_F(SimPairing, AgentManagerKeepsOneAgentPerClientAndTheDefault)
{
    startSim("pairing.ini");
    SimClient c;
    auto path = [](const char *p) { return g_variant_new("(o)", p); };
    EXPECT_EQ(agentCall(c, "RequestDefaultAgent", path(kAgentPath)), bluez::kErrorDoesNotExist);
    EXPECT_EQ(agentCall(c, "UnregisterAgent", path(kAgentPath)), bluez::kErrorDoesNotExist);
    EXPECT_EQ(agentCall(c, "RegisterAgent", g_variant_new("(os)", kAgentPath, "Bogus")),
              bluez::kErrorInvalidArguments);
    EXPECT_EQ(agentCall(c, "RegisterAgent", g_variant_new("(os)", kAgentPath, "")), "");
    EXPECT_EQ(agentCall(c, "RegisterAgent", g_variant_new("(os)", "/test/other", "DisplayOnly")),
              bluez::kErrorAlreadyExists);
    EXPECT_EQ(agentCall(c, "RequestDefaultAgent", path("/test/other")), bluez::kErrorDoesNotExist);
    EXPECT_EQ(agentCall(c, "RequestDefaultAgent", path(kAgentPath)), "");
    EXPECT_EQ(agentCall(c, "UnregisterAgent", path("/test/other")), bluez::kErrorDoesNotExist);
    EXPECT_EQ(agentCall(c, "UnregisterAgent", path(kAgentPath)), "");
    EXPECT_EQ(agentCall(c, "UnregisterAgent", path(kAgentPath)), bluez::kErrorDoesNotExist);
}

/* A client without an agent of its own pairs through the default one, the
 * agent that asked to be default last; when it goes, the one before it is
 * default again; without any, BlueZ pairs as a device without input or
 * output: Just Works, no agent asked. */
TEST_F(SimPairing, PairWithoutAnAgentOfItsOwnTakesTheDefaultOne)
{
    startSim("pairing.ini");
    SimClient caller, first, second;
    registerAgent(first, "KeyboardDisplay", {}, true);
    registerAgent(second, "NoInputNoOutput", {}, true);
    EXPECT_EQ(pairError(caller, dev("51:00:00:00:00:02")), "");
    EXPECT_EQ(agentCall(second, "UnregisterAgent", g_variant_new("(o)", kAgentPath)), "");
    EXPECT_EQ(pairError(caller, dev("51:00:00:00:00:03")), "");
    EXPECT_EQ(first.countSignalsWith({"Agent1.RequestConfirmation", dev("51:00:00:00:00:03")}), 1u);
    EXPECT_EQ(agentCall(first, "UnregisterAgent", g_variant_new("(o)", kAgentPath)), "");
    EXPECT_EQ(pairError(caller, dev("51:00:00:00:00:04")), "");
    EXPECT_EQ(first.countSignalsWith({"Agent1."}), 1u);
    EXPECT_EQ(second.countSignalsWith({"Agent1."}), 0u);
    EXPECT_TRUE(boolean(caller, dev("51:00:00:00:00:04"), "Paired"));
}

struct PairCase {
    const char *name;
    const char *address;
    const char *capability;
    SimClient::AgentAnswers answers;
    const char *asked; /* the agent call expected, "" for none */
    const char *error; /* Pair's error, "" for a bond */
};

void PrintTo(const PairCase &c, std::ostream *os)
{
    *os << c.name;
}

class SimPair : public SimTest, public ::testing::WithParamInterface<PairCase> {};

/* Which callback comes follows from the agent's capability and the
 * device's; a bond is announced as Bonded and Paired in one notice before
 * Pair's answer; a failed pairing drops the link; a second Pair of a
 * bonded device fails as BlueZ 5.66 fails it. */
TEST_P(SimPair, AsksTheAgentAsTheCapabilitiesMeet)
{
    const PairCase &p = GetParam();
    startSim("pairing.ini");
    SimClient c;
    c.recordErrors();
    registerAgent(c, p.capability, p.answers);
    const std::string d = dev(p.address);
    ASSERT_TRUE(connect_resolved(c, d));
    std::string message;
    EXPECT_EQ(pairError(c, d, &message), p.error);
    c.note("Pair answered");
    if (*p.asked)
        EXPECT_EQ(c.countSignalsWith({std::string("Agent1.") + p.asked, d}), 1u);
    else
        EXPECT_EQ(c.countSignalsWith({"Agent1."}), 0u);
    if (*p.error) {
        EXPECT_EQ(message, "Authentication Failed");
        int dropped = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <false>"});
        EXPECT_GT(dropped, c.waitForSignalWith({"Error org.bluez.Error.AuthenticationFailed"}));
        EXPECT_FALSE(boolean(c, d, "Paired"));
        EXPECT_FALSE(boolean(c, d, "Bonded"));
        return;
    }
    int bond = c.waitForSignalWith({"PropertiesChanged " + d, "{'Bonded': <true>, 'Paired': <true>}"});
    ASSERT_GE(bond, 0);
    EXPECT_LT(bond, c.waitForSignalWith({"Pair answered"}));
    EXPECT_TRUE(boolean(c, d, "Paired"));
    EXPECT_TRUE(boolean(c, d, "Bonded"));
    EXPECT_FALSE(boolean(c, d, "Trusted"));
    EXPECT_EQ(pairError(c, d), "org.bluez.Error.AuthenticationFailed");
    EXPECT_TRUE(boolean(c, d, "Connected"));
}

const char kFailed[] = "org.bluez.Error.AuthenticationFailed";

INSTANTIATE_TEST_SUITE_P(
    Capabilities, SimPair,
    ::testing::Values(
        PairCase{"JustWorksAsksNobody", "51:00:00:00:00:01", "KeyboardDisplay", {}, "", ""},
        PairCase{"PasskeyTyped", "51:00:00:00:00:02", "KeyboardOnly", {123456}, "RequestPasskey", ""},
        PairCase{
            "PasskeyMistyped", "51:00:00:00:00:02", "KeyboardDisplay", {123455}, "RequestPasskey", kFailed},
        PairCase{"PasskeyWithoutKeyboardIsJustWorks", "51:00:00:00:00:02", "DisplayYesNo", {}, "", ""},
        PairCase{"NumbersCompared", "51:00:00:00:00:03", "DisplayYesNo", {}, "RequestConfirmation", ""},
        PairCase{"NumbersRejected",
                 "51:00:00:00:00:03",
                 "KeyboardDisplay",
                 {0, true},
                 "RequestConfirmation",
                 kFailed},
        PairCase{"ConfirmWithKeyboardOnlyTypes",
                 "51:00:00:00:00:03",
                 "KeyboardOnly",
                 {424242},
                 "RequestPasskey",
                 ""},
        PairCase{"ConfirmWithoutInputIsJustWorks", "51:00:00:00:00:03", "NoInputNoOutput", {}, "", ""},
        PairCase{
            "DeviceTypesWhatTheAgentShows", "51:00:00:00:00:04", "DisplayOnly", {}, "DisplayPasskey", ""},
        PairCase{"BothType", "51:00:00:00:00:04", "KeyboardOnly", {7777}, "RequestPasskey", ""},
        PairCase{"DeviceRefuses", "51:00:00:00:00:05", "KeyboardDisplay", {}, "", kFailed}),
    [](const ::testing::TestParamInfo<PairCase> &info) { return std::string(info.param.name); });

/* The agent hears the number, or the passkey to show, of the device. */
TEST_F(SimPairing, AgentIsToldTheDevicesPasskey)
{
    startSim("pairing.ini");
    SimClient c;
    registerAgent(c, "KeyboardDisplay");
    EXPECT_EQ(pairError(c, dev("51:00:00:00:00:03")), "");
    EXPECT_GE(c.waitForSignalWith({"Agent1.RequestConfirmation", ", 424242)"}), 0);
    EXPECT_EQ(pairError(c, dev("51:00:00:00:00:04")), "");
    EXPECT_GE(c.waitForSignalWith({"Agent1.DisplayPasskey", ", 7777, 0)"}), 0);
}

/* Pair of a disconnected device connects it first. */
TEST_F(SimPairing, PairConnectsFirstThenBondsThenAnswers)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string d = dev("51:00:00:00:00:01");
    EXPECT_EQ(pairError(c, d), "");
    c.note("Pair answered");
    int connected = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <true>"});
    int bond = c.waitForSignalWith({"PropertiesChanged " + d, "'Paired': <true>"});
    ASSERT_GE(connected, 0);
    EXPECT_GT(bond, connected);
    EXPECT_GT(c.waitForSignalWith({"Pair answered"}), bond);
}

/* CancelPairing while the agent is asked: the agent hears Cancel, Pair
 * fails as cancelled, CancelPairing is answered, the link drops. */
TEST_F(SimPairing, CancelPairingMidwayCancelsTheAgentFirst)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string d = dev("51:00:00:00:00:03");
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "CancelPairing"), bluez::kErrorDoesNotExist);
    c.recordErrors();
    registerAgent(c, "KeyboardDisplay", {0, false, true});
    std::string error, message;
    std::thread pair([&] { error = pairError(c, d, &message); });
    ASSERT_GE(c.waitForSignalWith({"Agent1.RequestConfirmation"}), 0);
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "Pair"), bluez::kErrorInProgress);
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "CancelPairing"), "");
    pair.join();
    EXPECT_EQ(error, "org.bluez.Error.AuthenticationCanceled");
    EXPECT_EQ(message, "Authentication Canceled");
    int cancel = c.waitForSignalWith({"Agent1.Cancel"});
    int answered = c.waitForSignalWith({"Error org.bluez.Error.AuthenticationCanceled"});
    int dropped = c.waitForSignalWith({"PropertiesChanged " + d, "'Connected': <false>"});
    ASSERT_GE(cancel, 0);
    EXPECT_LT(cancel, answered);
    EXPECT_LT(answered, dropped);
    EXPECT_FALSE(boolean(c, d, "Paired"));
    EXPECT_EQ(c.callError(d, bluez::kDeviceInterface, "CancelPairing"), bluez::kErrorDoesNotExist);
}

/* RemoveDevice ends the bond: the device the next discovery finds is
 * neither paired, bonded nor trusted. */
TEST_F(SimPairing, RemoveDeviceForgetsTheBond)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string d = dev("51:00:00:00:00:06");
    EXPECT_TRUE(boolean(c, d, "Paired"));
    EXPECT_TRUE(boolean(c, d, "Trusted"));
    ASSERT_EQ(c.callError(d, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "RemoveDevice",
                          g_variant_new("(o)", d.c_str())),
              "");
    ASSERT_GE(c.waitForSignalWith({"InterfacesRemoved / ('" + d + "'", bluez::kDeviceInterface}), 0);
    ASSERT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery"), "");
    ASSERT_GE(c.waitForSignalWith({"InterfacesAdded / ('" + d + "'", "'Paired': <false>", "'Bonded': <false>",
                                   "'Trusted': <false>"}),
              0);
    EXPECT_EQ(c.callError(bluez::kAdapterPath, bluez::kAdapterInterface, "StopDiscovery"), "");
}

/* An attribute that needs more security than the link has makes BlueZ
 * pair by itself; when that cannot give it, the link drops and the read
 * fails with BlueZ's ATT error. */
TEST_F(SimPairing, ReadsThatNeedEncryptionPairFirst)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string jw = dev("51:00:00:00:00:01");
    ASSERT_TRUE(connect_resolved(c, jw));
    EXPECT_EQ(read_text(c, jw + "/service0010/char0011"), "sealed");
    EXPECT_TRUE(boolean(c, jw, "Paired"));
    EXPECT_EQ(read_text(c, jw + "/service0010/char0011"), "sealed");
    c.note("second read answered");
    EXPECT_EQ(read_text(c, jw + "/service0010/char0013"),
              "error org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
    c.note("authenticated read answered");
    int dropped = c.waitForSignalWith({"PropertiesChanged " + jw, "'Connected': <false>"});
    EXPECT_GT(dropped, c.waitForSignalWith({"second read answered"}));
    EXPECT_LT(dropped, c.waitForSignalWith({"authenticated read answered"}));
    EXPECT_TRUE(boolean(c, jw, "Paired"));
    EXPECT_EQ(read_text(c, jw + "/service0010/char0011"), "error org.bluez.Error.Failed: Not connected");

    /* Numbers to compare: BlueZ confirms them itself when it pairs on its
     * own, and the key is authenticated. */
    registerAgent(c, "KeyboardDisplay", {}, true);
    const std::string confirm = dev("51:00:00:00:00:03");
    ASSERT_TRUE(connect_resolved(c, confirm));
    EXPECT_EQ(read_text(c, confirm + "/service0010/char0011"), "signed");
    EXPECT_EQ(c.countSignalsWith({"Agent1."}), 0u);

    const std::string refuser = dev("51:00:00:00:00:05");
    ASSERT_TRUE(connect_resolved(c, refuser));
    EXPECT_EQ(read_text(c, refuser + "/service0010/char0011"),
              "error org.bluez.Error.Failed: Operation failed with ATT error: 0x0e");
    EXPECT_FALSE(boolean(c, refuser, "Paired"));
}

/* Writes that need security ask for it the same way; a write without one
 * is not delayed. */
TEST_F(SimPairing, WritesThatNeedSecureConnectionsFailOverJustWorks)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string jw = dev("51:00:00:00:00:01");
    ASSERT_TRUE(connect_resolved(c, jw));
    EXPECT_EQ(read_text(c, jw + "/service0010/char0015"), std::string(1, '\0'));
    std::string name, message;
    g_autoptr(GVariant) r =
        c.call(jw + "/service0010/char0015", bluez::kGattCharacteristicInterface, "WriteValue",
               g_variant_new_parsed("([byte 1], @a{sv} {})"), &name, &message);
    EXPECT_EQ(name, bluez::kErrorFailed);
    EXPECT_EQ(message, "Operation failed with ATT error: 0x0e");
    EXPECT_FALSE(boolean(c, jw, "Paired"));
    EXPECT_FALSE(boolean(c, jw, "Connected"));
}

/* BlueZ's own example agent (Debian's bluez-test-scripts) pairs with the
 * simulator, confirming the number on its terminal and trusting the
 * device. */
TEST_F(SimPairing, SimpleAgentFromBluezTestScriptsPairs)
{
    startSim("pairing.ini");
    SimClient c;
    const std::string d = dev("51:00:00:00:00:03");
    Bluetoothctl agent(
        {"/usr/bin/python3", "-u", kSimpleAgent, "-c", "KeyboardDisplay", "hci0", "51:00:00:00:00:03"});
    ASSERT_TRUE(agent.waitFor("Agent registered")) << agent.output();
    ASSERT_TRUE(agent.waitFor("RequestConfirmation (" + d + ", 424242)")) << agent.output();
    ASSERT_TRUE(agent.waitFor("Confirm passkey (yes/no): ")) << agent.output();
    agent.send("yes");
    ASSERT_TRUE(agent.waitFor("Device paired")) << agent.output();
    EXPECT_GE(c.waitForSignalWith({"PropertiesChanged " + d, "'Trusted': <true>"}), 0);
    EXPECT_TRUE(boolean(c, d, "Paired"));
    EXPECT_TRUE(boolean(c, d, "Bonded"));
}

} // namespace
