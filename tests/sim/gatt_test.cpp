// SPDX-License-Identifier: MIT
/* GATT as BlueZ 5.66 serves a remote device (its answers checked in the
 * VM): reads and writes by flags and options, the cached Value,
 * descriptors, notification sessions per client, the AcquireNotify and
 * AcquireWrite sockets, the scenario's own notifications, the control's
 * pushes and bursts, and bluetoothctl's gatt menu. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gio/gunixfdlist.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>

#include "bluetoothctl.h"
#include "control_names.h"
#include "glib_bytes.h"
#include "harness.h"
#include "sim_client.h"
#include "vantle/bluez_names.h"

using namespace vantle_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<uint8_t>;

// Checks a simulated remote device's GATT objects through the D-Bus calls, property changes and
// sockets a client would use. The constants are object paths in the scenario, and the free helpers
// turn each call into an Answer or an Acquired that the tests can compare. SimGatt starts the
// simulator and connects the device before each of its tests, since the paths are usable once the
// services are resolved. The tests then act as the client through SimClient and as the device
// through sim(), and compare whole byte strings so that zero bytes and lengths count too.
const std::string kDev = Simulator::devicePath("60:00:00:00:00:01");
// These paths are built from one another, so their order matters: objects at namespace scope in
// one file are initialised from top to bottom.
const std::string kMeasurement = kDev + "/service0010/char0011";
const std::string kMeasurementCcc = kMeasurement + "/desc0013";
const std::string kLocation = kDev + "/service0010/char0014";
const std::string kControl = kDev + "/service0010/char0016";
const std::string kData = kDev + "/service0020/char0021";
const std::string kDescription = kData + "/desc0023";
const std::string kExtra = kData + "/desc0024";
const std::string kSecret = kData + "/desc0026";
// Readable, notifying and writable without response, so it has Notifying, NotifyAcquired and
// WriteAcquired together; the session, socket and burst tests use it for that.
const std::string kStream = kDev + "/service0020/char0025";
const std::string kStreamCcc = kStream + "/desc0027";
// Sends indications, not notifications: StartNotify works on it, AcquireNotify is refused.
const std::string kAlarm = kDev + "/service0020/char0028";

// Leaves out the terminating zero and stops at the first one, so values with zero bytes inside are
// written as lists instead.
Bytes text_bytes(const char *text)
{
    return Bytes(text, text + strlen(text));
}

// Low byte first, as the burst counters arrive: 258 is 0x0102 and gives 02 01 00 00.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

using vantle_glib::bytes_variant;
using vantle_glib::variant_bytes;

/* A call's outcome: the D-Bus error (empty on success) and its message,
 * or the bytes a read returned. */
struct Answer {
    // A failed read and an empty value both leave bytes empty; error tells them apart.
    std::string error, message;
    Bytes bytes;
};

// The path decides the interface: descriptor objects have "/desc" in theirs. The options are
// GVariant text, and the empty dictionary needs its type spelled out because there is no entry to
// infer it from.
Answer read_value(SimClient &c, const std::string &path, const char *options = "@a{sv} {}")
{
    Answer a;
    const char *iface = path.find("/desc") != std::string::npos ? bluez::kGattDescriptorInterface
                                                                : bluez::kGattCharacteristicInterface;
    g_autoptr(GVariant) r =
        c.call(path, iface, "ReadValue", g_variant_new("(@a{sv})", g_variant_new_parsed(options)), &a.error,
               &a.message);
    if (r) {
        // The reply is a tuple, so the byte array is its first child.
        g_autoptr(GVariant) bytes = g_variant_get_child_value(r, 0);
        a.bytes = variant_bytes(bytes);
    }
    return a;
}

Answer write_value(SimClient &c, const std::string &path, const Bytes &value,
                   const char *options = "@a{sv} {}")
{
    Answer a;
    const char *iface = path.find("/desc") != std::string::npos ? bluez::kGattDescriptorInterface
                                                                : bluez::kGattCharacteristicInterface;
    // A successful write returns nothing of use; the reply is held just so that it is released.
    g_autoptr(GVariant) r =
        c.call(path, iface, "WriteValue",
               g_variant_new("(@ay@a{sv})", bytes_variant(value), g_variant_new_parsed(options)), &a.error,
               &a.message);
    return a;
}

// For the characteristic methods without arguments, StartNotify and StopNotify; descriptors do not
// have them.
Answer call(SimClient &c, const std::string &path, const char *method)
{
    Answer a;
    g_autoptr(GVariant) r =
        c.call(path, bluez::kGattCharacteristicInterface, method, nullptr, &a.error, &a.message);
    return a;
}

// A missing property reads as false too. Whether the property exists is checked separately,
// through GetAll.
bool boolean(SimClient &c, const std::string &path, const char *name)
{
    g_autoptr(GVariant) v = c.property(path, bluez::kGattCharacteristicInterface, name);
    return v && g_variant_get_boolean(v);
}

// Reads the cached Value property and does not ask the device, unlike read_value. A missing
// property gives de ad, which cannot pass for an empty cache.
Bytes value_property(SimClient &c, const std::string &path)
{
    g_autoptr(GVariant) v =
        c.property(path,
                   path.find("/desc") != std::string::npos ? bluez::kGattDescriptorInterface
                                                           : bluez::kGattCharacteristicInterface,
                   "Value");
    return v ? variant_bytes(v) : Bytes{0xde, 0xad};
}

/* AcquireNotify or AcquireWrite: the socket handed out, its MTU, or the
 * error. */
struct Acquired {
    // Owned by this struct and closed with it; -1 means that no socket was handed out. Pass it by
    // reference, since a copy would close the same descriptor a second time.
    int fd = -1;
    guint16 mtu = 0;
    std::string error, message;
    ~Acquired()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Needs the call variant that carries file descriptors: the reply's "h" is merely an index into a
// list sent beside the message.
void acquire(SimClient &c, const std::string &path, const char *method, Acquired &out)
{
    g_autoptr(GError) error = nullptr;
    GUnixFDList *fds = nullptr;
    g_autoptr(GVariant) r = g_dbus_connection_call_with_unix_fd_list_sync(
        c.connection(), bluez::kBusName, path.c_str(), bluez::kGattCharacteristicInterface, method,
        g_variant_new_parsed("(@a{sv} {},)"), G_VARIANT_TYPE("(hq)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &fds, nullptr, &error);
    // Takes over the reference the call returned, so the early return below releases it as well.
    // The pointer stays null if no list came.
    g_autoptr(GUnixFDList) list = fds;
    if (!r) {
        // Null when the error did not come from the other side, a timeout for example; the local
        // message then stands in for the name.
        g_autofree gchar *name = g_dbus_error_get_remote_error(error);
        out.error = name ? name : error->message;
        // Removes the prefix with the remote error name that GDBus puts in front, so the message
        // can be compared with BlueZ's bare text.
        g_dbus_error_strip_remote_error(error);
        out.message = error->message;
        return;
    }
    gint32 index = 0;
    g_variant_get(r, "(hq)", &index, &out.mtu);
    // The list hands out a duplicate, so the descriptor stays open after the list is released and
    // belongs to out.
    out.fd = g_unix_fd_list_get(list, index, &error);
}

// If the query fails the type stays 0, which does not match SOCK_SEQPACKET.
int socket_type(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    return type;
}

/* The next packet, or nothing at the end of the stream; fails the test
 * after the deadline. */
std::optional<Bytes> next_packet(int fd, int timeoutMs = 5000)
{
    pollfd p{fd, POLLIN, 0};
    // A closed peer also wakes poll, so the end of the stream reaches recv below and does not run
    // into the deadline.
    if (poll(&p, 1, timeoutMs) != 1) {
        ADD_FAILURE() << "no packet within " << timeoutMs << " ms";
        return std::nullopt;
    }
    // Larger than the MTU of 517 the tests expect. A sequenced-packet socket drops whatever part
    // of a packet does not fit, so a smaller buffer could cut values short.
    Bytes buffer(600);
    // One recv takes exactly one packet, even if more are waiting.
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0)
        return std::nullopt;
    buffer.resize(size_t(n));
    return buffer;
}

class SimGatt : public SimTest {
protected:
    // Also used to reconnect within a test. A failed ASSERT leaves just this function, not the
    // test that called it.
    void connect()
    {
        // Without this the ServicesResolved signal of an earlier connection could satisfy the wait
        // below.
        client.clearSignals();
        ASSERT_EQ(client.callError(kDev, bluez::kDeviceInterface, "Connect"), "");
        /* Resolved, and the objects there (exported before it, or at once
         * after it, or kept from an earlier connection). */
        ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kDev, "'ServicesResolved': <true>"}), 0);
    }
    void SetUp() override
    {
        // The simulator has to be up before Connect can be answered.
        startSim("gatt.ini");
        connect();
    }
    /* A round trip to the simulator: every signal it sent before is
     * recorded afterwards. */
    void barrier(SimClient &c)
    {
        // The value does not matter, only the reply. D-Bus keeps the order of messages from one
        // sender to one receiver, so earlier signals arrive ahead of it.
        g_autoptr(GVariant) v = c.property(kStream, bluez::kGattCharacteristicInterface, "UUID");
    }

    // Created with the fixture, hence before SetUp starts the simulator, and on the bus from the
    // first signal on.
    SimClient client;
};

/* Reads and writes in order (writes change what later reads see), each with
 * BlueZ 5.66's answer. */
struct Step {
    const char *what;
    // A reference, so it must name a string that outlives the table; the path constants do.
    const std::string &path;
    bool write;
    Bytes bytes; /* written, or expected from a read */
    const char *options;
    const char *error; /* "" for success */
    // Compared only when an error is expected.
    const char *message;
};

// Runs the table on one connection, so moving or removing a row can change the answers of later
// ones. An offset equal to the length is still valid: reading there gives nothing, writing there
// appends. One beyond it is refused.
TEST_F(SimGatt, ReadsAndWritesAnswerByFlagsAndOptionsAsBlueZ)
{
    const char *none = "@a{sv} {}";
    const char *ns = bluez::kErrorNotSupported, *nsText = "Operation is not supported";
    const char *np = bluez::kErrorNotPermitted;
    const char *ia = bluez::kErrorInvalidArguments;
    // Writes replace everything from the offset on. After 00 01 00, writing ff 00 at 1 leaves 00
    // ff 00, and writing 05 at 0 leaves just 05. For a read-only characteristic the type picks the
    // answer: none gives NotSupported, a request gives NotPermitted, and a command succeeds
    // because no response would report that the device dropped it.
    const Step steps[] = {
        {"read", kData, false, {0x00, 0x61, 0x00, 0x62, 0x00}, none, "", ""},
        {"read from 1", kData, false, {0x61, 0x00, 0x62, 0x00}, "{'offset': <@q 1>}", "", ""},
        {"read at the end", kData, false, {}, "{'offset': <@q 5>}", "", ""},
        {"read beyond", kData, false, {}, "{'offset': <@q 6>}", ia, "Invalid offset"},
        {"offset of the wrong type",
         kData,
         false,
         {},
         "{'offset': <@u 0>}",
         ia,
         "Invalid arguments in method call"},
        {"option keys in any case", kData, false, {0x00, 0x62, 0x00}, "{'Offset': <@q 2>}", "", ""},
        {"read of notify only", kMeasurement, false, {}, none, np, "Read not permitted"},
        {"read of write only", kControl, false, {}, none, np, "Read not permitted"},
        {"write request", kData, true, {0x00, 0x01, 0x00}, "{'type': <'request'>}", "", ""},
        {"read back", kData, false, {0x00, 0x01, 0x00}, none, "", ""},
        {"write from 1", kData, true, {0xff, 0x00}, "{'offset': <@q 1>}", "", ""},
        {"read back", kData, false, {0x00, 0xff, 0x00}, none, "", ""},
        {"write beyond", kData, true, {0x7a}, "{'offset': <@q 4>}", ia, "Invalid offset"},
        {"command without the flag is sent", kData, true, {0x05}, "{'type': <'command'>}", "", ""},
        {"read back", kData, false, {0x05}, none, "", ""},
        {"command with an offset",
         kData,
         true,
         {0x05},
         "{'type': <'command'>, 'offset': <@q 1>}",
         ns,
         nsText},
        {"unknown type", kData, true, {0x05}, "{'type': <'bogus'>}", ns, nsText},
        {"empty type", kData, true, {0x05}, "{'type': <''>}", ns, nsText},
        {"type in any case", kData, true, {0x06}, "{'type': <'Request'>}", "", ""},
        {"read back", kData, false, {0x06}, none, "", ""},
        {"type of the wrong type",
         kData,
         true,
         {0x05},
         "{'type': <@q 1>}",
         ia,
         "Invalid arguments in method call"},
        {"write to read only", kLocation, true, {0x02}, none, ns, nsText},
        {"request to read only", kLocation, true, {0x02}, "{'type': <'request'>}", np, "Write not permitted"},
        {"command to read only", kLocation, true, {0x02}, "{'type': <'command'>}", "", ""},
        {"which the device drops", kLocation, false, {0x01}, none, "", ""},
        {"write only", kControl, true, {0x01, 0x00}, none, "", ""},
        {"without response by its flags", kStream, true, {0x00, 0x00, 0x09}, none, "", ""},
        {"read back", kStream, false, {0x00, 0x00, 0x09}, none, "", ""},
        {"descriptor", kDescription, false, text_bytes("user description"), none, "", ""},
        {"descriptor from 5", kDescription, false, text_bytes("description"), "{'offset': <@q 5>}", "", ""},
        {"descriptor beyond", kDescription, false, {}, "{'offset': <@q 99>}", ia, "Invalid offset"},
        {"read-only descriptor", kDescription, true, {0x01}, none, np, "Write not permitted"},
        {"configuration descriptor", kMeasurementCcc, true, {0x01, 0x00}, none, np, "Write not permitted"},
        {"configuration unsubscribed", kMeasurementCcc, false, {0x00, 0x00}, none, "", ""},
        {"writable descriptor", kExtra, true, {0x00, 0x00, 0x07}, none, "", ""},
        {"read back", kExtra, false, {0x00, 0x00, 0x07}, none, "", ""},
        {"descriptor from 3", kExtra, true, {0x08}, "{'offset': <@q 3>}", "", ""},
        {"read back", kExtra, false, {0x00, 0x00, 0x07, 0x08}, none, "", ""},
        {"write-only descriptor", kSecret, false, {}, none, np, "Read not permitted"},
        {"written", kSecret, true, {0x00}, none, "", ""},
    };
    for (const Step &s : steps) {
        // Several rows are called "read back", so the path and options are needed to tell which
        // one failed.
        SCOPED_TRACE(std::string(s.what) + " " + s.path + " " + s.options);
        Answer a =
            s.write ? write_value(client, s.path, s.bytes, s.options) : read_value(client, s.path, s.options);
        EXPECT_EQ(a.error, s.error);
        // True for a non-empty error name. Failed rows compare the message, successful reads the
        // bytes, and successful writes nothing more.
        if (*s.error) {
            EXPECT_EQ(a.message, s.message);
        } else if (!s.write) {
            EXPECT_EQ(a.bytes, s.bytes);
        }
    }
}

/* BlueZ keeps what it read as Value (empty until then), zero-filled up to
 * an offset, and announces the whole cached value after every read. */
TEST_F(SimGatt, ReadsAreCachedAsValueAndAnnounced)
{
    EXPECT_EQ(value_property(client, kData), Bytes{});
    EXPECT_EQ(value_property(client, kDescription), Bytes{});
    // The reply holds the bytes from offset 2 on, while the cache puts two zeros in front to keep
    // them in place: 00 62 00 becomes 00 00 00 62 00.
    EXPECT_EQ(read_value(client, kData, "{'offset': <@q 2>}").bytes, (Bytes{0x00, 0x62, 0x00}));
    EXPECT_EQ(value_property(client, kData), (Bytes{0x00, 0x00, 0x00, 0x62, 0x00}));
    EXPECT_EQ(read_value(client, kData).bytes, (Bytes{0x00, 0x61, 0x00, 0x62, 0x00}));
    // Repeated on purpose: an unchanged value is announced again, which makes the third entry in
    // the list below.
    EXPECT_EQ(read_value(client, kData).bytes, (Bytes{0x00, 0x61, 0x00, 0x62, 0x00}));
    EXPECT_EQ(write_value(client, kData, {0x01}).error, "");
    EXPECT_EQ(value_property(client, kData), (Bytes{0x00, 0x61, 0x00, 0x62, 0x00}))
        << "a write leaves the cache";
    EXPECT_THAT(client.values(kData),
                ElementsAre(Bytes{0x00, 0x00, 0x00, 0x62, 0x00}, Bytes{0x00, 0x61, 0x00, 0x62, 0x00},
                            Bytes{0x00, 0x61, 0x00, 0x62, 0x00}));
    EXPECT_EQ(read_value(client, kDescription, "{'offset': <@q 10>}").bytes, text_bytes("iption"));
    // "user description" has 16 characters, so reading from 10 returns the last six, and the cache
    // holds ten zeros followed by those six.
    Bytes cached(10, 0);
    for (uint8_t b : text_bytes("iption"))
        cached.push_back(b);
    EXPECT_THAT(client.values(kDescription), ElementsAre(cached));

    /* A new connection starts with nothing cached. */
    sim().dropConnection("60:00:00:00:00:01");
    // Wait until the link is really down; connect() clears the record and needs a fresh resolution
    // to wait for.
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kDev, "'Connected': <false>"}), 0);
    connect();
    EXPECT_EQ(value_property(client, kData), Bytes{});
}

/* Which of Notifying, NotifyAcquired and WriteAcquired a characteristic
 * has depends on its flags, as in BlueZ's tree. */
TEST_F(SimGatt, AcquiredAndNotifyingExistByFlags)
{
    // Turns the property list into a set that can be compared exactly: a missing property of the
    // three is entered as "no ..." and the ones not under test are taken out, so an unexpected
    // extra property fails the comparison too.
    auto names = [&](const std::string &path) {
        g_autoptr(GVariant) r = client.call(path, bluez::kPropertiesInterface, "GetAll",
                                            g_variant_new("(s)", bluez::kGattCharacteristicInterface));
        std::set<std::string> out;
        g_autoptr(GVariant) all = r ? g_variant_get_child_value(r, 0) : nullptr;
        GVariantIter iter;
        const gchar *name;
        if (all) {
            g_variant_iter_init(&iter, all);
            // "&s" lends the key without copying it; the set makes its own copy, which stays valid
            // after the reply is released.
            while (g_variant_iter_next(&iter, "{&sv}", &name, nullptr))
                out.insert(name);
        }
        for (const char *n : {"Notifying", "NotifyAcquired", "WriteAcquired"})
            if (!out.count(n))
                out.insert(std::string("no ") + n);
        for (const char *n : {"UUID", "Service", "Value", "Flags", "Descriptors", "MTU"})
            out.erase(n);
        return out;
    };
    using S = std::set<std::string>;
    EXPECT_EQ(names(kLocation), (S{"no Notifying", "no NotifyAcquired", "no WriteAcquired"}));
    // Indicating is enough for Notifying but not for NotifyAcquired, which needs notifications.
    EXPECT_EQ(names(kAlarm), (S{"Notifying", "no NotifyAcquired", "no WriteAcquired"}));
    EXPECT_EQ(names(kMeasurement), (S{"Notifying", "NotifyAcquired", "no WriteAcquired"}));
    EXPECT_EQ(names(kStream), (S{"Notifying", "NotifyAcquired", "WriteAcquired"}));
}

/* One session per client: Notifying follows the first and the last, each
 * value is announced once per session (BlueZ registers one callback per
 * session), in order, zero bytes and all; a client leaving the bus ends its
 * session. */
TEST_F(SimGatt, NotificationSessionsArePerClient)
{
    // On the heap so that it can leave the bus in the middle of the test, by reset().
    auto other = std::make_unique<SimClient>();
    EXPECT_EQ(call(*other, kStream, "StopNotify").error, bluez::kErrorFailed);
    EXPECT_EQ(call(*other, kStream, "StopNotify").message, "No notify session started");
    EXPECT_EQ(call(client, kLocation, "StartNotify").error, bluez::kErrorNotSupported);
    ASSERT_EQ(call(client, kStream, "StartNotify").error, "");
    ASSERT_EQ(call(client, kStream, "StartNotify").error, "")
        << "a second StartNotify of one client succeeds";
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kStream, "'Notifying': <true>"}), 0);
    // The configuration descriptor is two bytes, low byte first: bit 0 turns on notifications, bit
    // 1 indications, hence 02 00 for the alarm below.
    EXPECT_EQ(read_value(client, kStreamCcc).bytes, (Bytes{0x01, 0x00}));
    EXPECT_EQ(call(client, kAlarm, "StartNotify").error, "");
    EXPECT_EQ(read_value(client, kAlarm + "/desc002a").bytes, (Bytes{0x02, 0x00})) << "indications";

    sim().pushValue(kStream, {0x00, 0x5a, 0x00});
    ASSERT_TRUE(client.waitForValues(kStream, 1));
    ASSERT_EQ(call(*other, kStream, "StartNotify").error, "");
    sim().pushValue(kStream, {0x01});
    // One value while a single session was open, then one value announced to two sessions: 1 + 2 =
    // 3.
    ASSERT_TRUE(client.waitForValues(kStream, 3));
    const uint32_t n = 500;
    sim().notifyBurst(kStream, n);
    // Two sessions double the burst: 3 + 2 * 500 = 1003 announcements.
    ASSERT_TRUE(client.waitForValues(kStream, 3 + 2 * n));
    // Lets late extras arrive before the exact count is checked; the wait above ends as soon as
    // enough are there.
    barrier(client);
    auto values = client.values(kStream);
    ASSERT_EQ(values.size(), 3 + 2 * n);
    EXPECT_EQ(values[0], (Bytes{0x00, 0x5a, 0x00}));
    EXPECT_EQ(values[1], Bytes{0x01});
    EXPECT_EQ(values[2], Bytes{0x01});
    for (uint32_t i = 0; i < n; i++) {
        // Both copies of a value come before the next value: i = 0 sits at 3 and 4, i = 499 at
        // 1001 and 1002.
        ASSERT_EQ(values[3 + 2 * i], le32(i)) << i;
        ASSERT_EQ(values[4 + 2 * i], le32(i)) << i;
    }
    EXPECT_EQ(value_property(client, kStream), le32(n - 1));
    // The second client's session did not announce Notifying again, as it was already true.
    EXPECT_EQ(client.countSignalsWith({"PropertiesChanged " + kStream, "'Notifying': <true>"}), 1u);

    EXPECT_EQ(call(client, kStream, "StopNotify").error, "");
    EXPECT_TRUE(boolean(client, kStream, "Notifying")) << "the other client still listens";
    // Leaves without StopNotify, so its session, the last one, must end with its connection.
    other.reset();
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kStream, "'Notifying': <false>"}), 0);
    EXPECT_EQ(read_value(client, kStreamCcc).bytes, (Bytes{0x00, 0x00}));
    size_t before = client.values(kStream).size();
    sim().pushValue(kStream, {0x02});
    // Nothing is expected, so there is no signal to wait for; the round trip proves that none was
    // on its way.
    barrier(client);
    EXPECT_EQ(client.values(kStream).size(), before) << "nothing is sent without a subscriber";
    EXPECT_EQ(read_value(client, kStream).bytes, Bytes{0x02}) << "the pushed value is the device's";
}

/* The scenario's notify-interval and notify-values: round and round while
 * subscribed, with the configuration descriptor following. */
TEST_F(SimGatt, TheDeviceNotifiesOnItsOwnWhileSubscribed)
{
    ASSERT_EQ(call(client, kMeasurement, "StartNotify").error, "");
    // Seven values are two full rounds of three and the first value again, which shows the wrap
    // twice.
    ASSERT_TRUE(client.waitForValues(kMeasurement, 7));
    auto values = client.values(kMeasurement);
    // The values differ in length and two contain or end in zero, so padding or cutting would
    // show.
    const Bytes cycle[] = {{0x06, 0x48}, {0x07, 0x4d, 0x00}, {0x06, 0x00}};
    for (size_t i = 0; i < 7; i++)
        EXPECT_EQ(values[i], cycle[i % 3]) << i;
    EXPECT_EQ(read_value(client, kMeasurementCcc).bytes, (Bytes{0x01, 0x00}));
    EXPECT_EQ(call(client, kMeasurement, "StopNotify").error, "");
    EXPECT_EQ(read_value(client, kMeasurementCcc).bytes, (Bytes{0x00, 0x00}));
}

/* notify-times: each value no earlier than its time after the
 * subscription, and the recording again after notify-repeat.  The times
 * are lower bounds from a moment before StartNotify was sent, so a slow
 * machine only makes them later. */
class SimReplay : public SimTest {};

TEST_F(SimReplay, RecordedNotificationsKeepTheirTimes)
{
    startSim("replay.ini");
    SimClient client;
    const std::string dev = Simulator::devicePath("70:00:00:00:00:01");
    const std::string chr = dev + "/service0010/char0011";
    ASSERT_EQ(client.callError(dev, bluez::kDeviceInterface, "Connect"), "");
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + dev, "'ServicesResolved': <true>"}), 0);
    const Bytes a{0x06, 0x48}, b{0x06, 0x4a};
    // Seconds after the subscription. The recording a, b comes at 0.05 and 0.35, and again 0.6
    // later, at 0.65 and 0.95.
    const double due[] = {0.05, 0.35, 0.65, 0.95};
    // Taken before the call, so the measured times can only be longer than the simulator's own.
    gint64 start = g_get_monotonic_time();
    ASSERT_EQ(call(client, chr, "StartNotify").error, "");
    for (size_t i = 0; i < G_N_ELEMENTS(due); i++) {
        ASSERT_TRUE(client.waitForValues(chr, i + 1)) << i;
        double at = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
        // The 2 ms allow for small differences in timer rounding.
        EXPECT_GE(at, due[i] - 0.002) << "value " << i << " came early";
    }
    EXPECT_THAT(client.values(chr), ElementsAre(a, b, a, b));
}

/* AcquireNotify: a SOCK_SEQPACKET socket with the MTU; the values then go
 * there, one packet each, and nowhere else; Notifying stays false. */
TEST_F(SimGatt, AcquireNotifyCarriesEveryValueOnItsSocket)
{
    ASSERT_EQ(call(client, kStream, "StartNotify").error, "");
    {
        Acquired busy;
        acquire(client, kStream, "AcquireNotify", busy);
        // An open StartNotify session blocks the socket, even for the client that holds the
        // session.
        EXPECT_EQ(busy.error, bluez::kErrorInProgress);
        EXPECT_EQ(busy.message, "In Progress");
    }
    ASSERT_EQ(call(client, kStream, "StopNotify").error, "");
    {
        Acquired none;
        acquire(client, kAlarm, "AcquireNotify", none);
        EXPECT_EQ(none.error, bluez::kErrorNotSupported) << "indications are not acquired";
    }
    // On the heap so that closing the client's end can be placed exactly, by reset().
    auto s = std::make_unique<Acquired>();
    acquire(client, kStream, "AcquireNotify", *s);
    ASSERT_EQ(s->error, "");
    EXPECT_EQ(socket_type(s->fd), SOCK_SEQPACKET);
    EXPECT_EQ(s->mtu, 517);
    EXPECT_TRUE(boolean(client, kStream, "NotifyAcquired"));
    EXPECT_FALSE(boolean(client, kStream, "Notifying"));
    Acquired again;
    acquire(client, kStream, "AcquireNotify", again);
    // The block works both ways: while the socket is out, a second AcquireNotify and a StartNotify
    // are refused alike.
    EXPECT_EQ(again.error, bluez::kErrorNotPermitted);
    EXPECT_EQ(again.message, "Notify acquired");
    EXPECT_EQ(call(client, kStream, "StartNotify").message, "Notify acquired");
    EXPECT_EQ(read_value(client, kStreamCcc).bytes, (Bytes{0x01, 0x00}));

    sim().pushValue(kStream, {0x00, 0x00, 0x01, 0x00});
    EXPECT_EQ(next_packet(s->fd), (Bytes{0x00, 0x00, 0x01, 0x00}));
    const uint32_t n = 2000; /* more than the socket holds at once */
    // Rate 0 sends without pacing. The last argument puts an 8-byte time stamp before the 4-byte
    // counter, which makes packets of 12 bytes.
    sim().notifyBurst(kStream, n, 0, true);
    int64_t last = 0;
    for (uint32_t i = 0; i < n; i++) {
        auto p = next_packet(s->fd);
        ASSERT_TRUE(p && p->size() == 12) << i;
        int64_t stamp = 0;
        // Copied because the packet is a plain byte array; the stamp is in the machine's own byte
        // order.
        memcpy(&stamp, p->data(), 8);
        // Equal stamps are allowed, as two packets can be made within one tick of the clock.
        ASSERT_GE(stamp, last) << i;
        last = stamp;
        ASSERT_EQ(Bytes(p->begin() + 8, p->end()), le32(i)) << i;
    }
    // A stray PropertiesChanged would be recorded by now, so the empty list below means something.
    barrier(client);
    EXPECT_TRUE(client.values(kStream).empty()) << "no PropertiesChanged while acquired";

    s.reset(); /* the client closes its end */
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kStream, "'NotifyAcquired': <false>"}), 0);
    EXPECT_EQ(read_value(client, kStreamCcc).bytes, (Bytes{0x00, 0x00}));

    /* StopNotify ends an acquired notification too; so does the link. */
    for (bool drop : {false, true}) {
        // Scoped to one round, so the socket is closed before the next round acquires again.
        Acquired a;
        acquire(client, kStream, "AcquireNotify", a);
        ASSERT_EQ(a.error, "");
        // Sent just before the end and read just after it, to show that ending the session does
        // not discard queued packets.
        sim().pushValue(kStream, {0x07});
        if (drop)
            sim().dropConnection("60:00:00:00:00:01");
        else
            EXPECT_EQ(call(client, kStream, "StopNotify").error, "");
        EXPECT_EQ(next_packet(a.fd), Bytes{0x07}) << "what was sent is still read";
        EXPECT_EQ(next_packet(a.fd), std::nullopt) << "then the end of the stream";
    }
    // The second round dropped the link, so the device has to be connected again before its
    // property can be read.
    connect();
    EXPECT_FALSE(boolean(client, kStream, "NotifyAcquired"));
}

/* AcquireWrite: packets from the client are write commands. */
TEST_F(SimGatt, AcquireWriteTakesPacketsAsWriteCommands)
{
    {
        Acquired none;
        acquire(client, kData, "AcquireWrite", none);
        EXPECT_EQ(none.error, bluez::kErrorNotSupported) << "no write-without-response";
    }
    auto s = std::make_unique<Acquired>();
    acquire(client, kStream, "AcquireWrite", *s);
    ASSERT_EQ(s->error, "");
    EXPECT_EQ(socket_type(s->fd), SOCK_SEQPACKET);
    EXPECT_EQ(s->mtu, 517);
    EXPECT_TRUE(boolean(client, kStream, "WriteAcquired"));
    Acquired again;
    acquire(client, kStream, "AcquireWrite", again);
    EXPECT_EQ(again.message, "Write acquired");
    // While the socket is out, WriteValue is refused even for the client that holds it.
    Answer w = write_value(client, kStream, {0x01});
    EXPECT_EQ(w.error, bluez::kErrorNotPermitted);
    EXPECT_EQ(w.message, "Write acquired");

    const Bytes first{0x09, 0x00, 0x09}, second{0x0a, 0x00, 0x00, 0x0b};
    // Each send is one packet and so one write; the results 3 and 4 confirm that both went out
    // whole.
    ASSERT_EQ(send(s->fd, first.data(), first.size(), 0), 3);
    ASSERT_EQ(send(s->fd, second.data(), second.size(), 0), 4);
    s.reset(); /* the simulator reads both before it sees the end */
    ASSERT_GE(client.waitForSignalWith({"PropertiesChanged " + kStream, "'WriteAcquired': <false>"}), 0);
    // The second packet replaced the first and was not joined to it: four bytes, not seven.
    EXPECT_EQ(read_value(client, kStream).bytes, second);
    EXPECT_EQ(write_value(client, kStream, {0x01}).error, "");
}

/* A burst at a rate comes from a timer, in order; a second burst of the
 * same characteristic is refused while the first runs. */
TEST_F(SimGatt, BurstAtARateArrivesInOrder)
{
    ASSERT_EQ(call(client, kStream, "StartNotify").error, "");
    const uint32_t n = 40;
    // Forty values at 400 a second take about 100 ms, time enough for the second request to meet a
    // running burst.
    sim().notifyBurst(kStream, n, 400);
    g_autoptr(GError) error = nullptr;
    // Calls the control interface directly, because here the error is the wanted result.
    g_autoptr(GVariant) refused =
        g_dbus_connection_call_sync(PrivateBus::instance().connection(), vantle_sim::kControlBusName,
                                    vantle_sim::kControlPath, vantle_sim::kControlInterface, "NotifyBurst",
                                    g_variant_new("(oudb)", kStream.c_str(), 1u, 0.0, FALSE), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(refused, nullptr);
    ASSERT_TRUE(client.waitForValues(kStream, n));
    auto values = client.values(kStream);
    // Exactly n, so the refused burst has not slipped its single value in.
    ASSERT_EQ(values.size(), n);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_EQ(values[i], le32(i)) << i;
}

/* bluetoothctl's gatt menu, line by line as a user types it. */
TEST_F(SimGatt, BluetoothctlGattMenuReadsWritesAndNotifies)
{
    Bluetoothctl b;
    b.send("menu gatt");
    ASSERT_TRUE(b.waitFor("Menu gatt:")) << b.output();
    b.send("select-attribute " + kData);
    // Commands are answered asynchronously; waiting for the prompt makes sure that the attribute
    // is selected before it is read.
    ASSERT_TRUE(b.waitFor("[Strap:/service0020/char0021]#")) << b.output();
    b.send("read");
    ASSERT_TRUE(b.waitFor("00 61 00 62 00")) << b.output();
    b.send("write \"0x11 0x00 0x22\"");
    ASSERT_TRUE(b.waitFor("Attempting to write")) << b.output();
    b.send("read");
    ASSERT_TRUE(b.waitFor("11 00 22")) << b.output();
    b.send("select-attribute " + kLocation);
    b.send("write 0x02");
    // The write names no type, so the read-only characteristic answers NotSupported, as in the
    // table of reads and writes.
    ASSERT_TRUE(b.waitFor("Failed to write: org.bluez.Error.NotSupported")) << b.output();
    b.send("select-attribute " + kStream);
    b.send("notify on");
    ASSERT_TRUE(b.waitFor("Notify started")) << b.output();
    // Pushed only after "Notify started", since a value without a subscriber is not announced.
    sim().pushValue(kStream, {0x00, 0x42, 0x00, 0x43});
    ASSERT_TRUE(b.waitFor("00 42 00 43")) << b.output();
    b.send("notify off");
    ASSERT_TRUE(b.waitFor("Notify stopped")) << b.output();
}

} // namespace
