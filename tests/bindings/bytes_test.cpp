// SPDX-License-Identifier: MIT
/* The two forms of byte arrays: NUL-terminated byte strings (both Value
 * properties, the descriptor's methods) and exact GVariants (the
 * characteristic's ReadValue and WriteValue). */
#include "binding_bus.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"

namespace binding_test {
namespace {

// Checks over a private bus what becomes of `ay` values when they pass through the bindings. Each
// test puts an object on the server thread, builds a proxy for it in the test's thread, makes
// blocking calls or reads cached properties, and compares results in text form. Where the binding
// hands out a C string, the last byte and the first zero decide what survives; where it hands out
// a GVariant, each byte must come back. The descriptor and the property tests use a hand-written
// RemoteObject, the characteristic's methods a real skeleton with handlers.
class ByteArrays : public BusTest {};

// Takes over `value` and frees it once its text is copied. The quotes keep an empty string ('')
// apart from a null pointer (NULL).
std::string owned(gchar *value)
{
    Owned<gchar> held(value);
    return held ? "'" + std::string(held.get()) + "'" : "NULL";
}
// Gives the same text as owned() but frees nothing, for getters whose string still belongs to the
// proxy.
std::string borrowed(const gchar *value)
{
    return value ? "'" + std::string(value) + "'" : "NULL";
}

/* A cached Value reads as its bytes up to the first zero when its last byte
 * is zero, and as the empty string otherwise. */
TEST_F(ByteArrays, CachedValueReadsAsByteString)
{
    struct Cached {
        bool descriptor;
        const char *bytes;
        const char *expected;
    };
    // For example, 41 00 42 00 ends in zero and so counts as a string, but reading stops at the
    // first zero and gives 'A'; 41 42 has no closing zero and gives ''.
    const std::vector<Cached> values = {
        {false, "[byte 0x41, 0x42]", "''"},
        {false, "[byte 0x41, 0x42, 0x00]", "'AB'"},
        {false, "[byte 0x41, 0x00, 0x42, 0x00]", "'A'"},
        {false, "@ay []", "''"},
        {false, "[byte 0x00]", "''"},
        {true, "[byte 0x78, 0x79, 0x7a]", "''"},
        {true, "[byte 0x78, 0x79, 0x7a, 0x00]", "'xyz'"},
    };
    int index = 0;
    for (const Cached &v : values) {
        SCOPED_TRACE(std::string(v.descriptor ? "descriptor " : "characteristic ") + v.bytes);
        // Each row gets a path of its own (/value/0, /value/1 and so on), so a proxy can't meet
        // the object of another row.
        std::string path = "/value/" + std::to_string(index++);
        RemoteObject remote(server_, path.c_str(),
                            v.descriptor ? org_bluez_gatt_descriptor1_interface_info()
                                         : org_bluez_gatt_characteristic1_interface_info());
        // The value has to be in place before the proxy is built: construction loads the property
        // cache, and set() announces nothing that would update it later.
        remote.set("Value", parse("ay", v.bytes).get());
        if (v.descriptor) {
            auto p = proxy(org_bluez_gatt_descriptor1_proxy_new_sync, path.c_str());
            ASSERT_TRUE(p);
            EXPECT_EQ(borrowed(org_bluez_gatt_descriptor1_get_value(p.get())), v.expected);
            EXPECT_EQ(owned(org_bluez_gatt_descriptor1_dup_value(p.get())), v.expected);
        } else {
            auto p = proxy(org_bluez_gatt_characteristic1_proxy_new_sync, path.c_str());
            ASSERT_TRUE(p);
            EXPECT_EQ(borrowed(org_bluez_gatt_characteristic1_get_value(p.get())), v.expected);
            EXPECT_EQ(owned(org_bluez_gatt_characteristic1_dup_value(p.get())), v.expected);
        }
    }
}

/* The descriptor's WriteValue sends the string with its terminating zero;
 * its ReadValue answer reads by the byte-string rule. */
TEST_F(ByteArrays, DescriptorMethodsUseByteStrings)
{
    RemoteObject remote(server_, "/descriptor", org_bluez_gatt_descriptor1_interface_info());
    auto p = proxy(org_bluez_gatt_descriptor1_proxy_new_sync, "/descriptor");
    ASSERT_TRUE(p);
    Owned<GVariant> options = parse("a{sv}", "{'offset': <uint16 0>}");

    struct Written {
        const char *value;
        const char *wire;
    };
    // The closing zero is part of what is sent: "abc" goes out as four bytes, and "" as one zero
    // byte, not as an empty array.
    for (const Written &w :
         std::vector<Written>{{"abc", "[byte 0x61, 0x62, 0x63, 0x00]"}, {"", "[byte 0x00]"}}) {
        SCOPED_TRACE(w.value);
        // Requests pile up over the rows, so the count before the call is also the index of the
        // request this row adds.
        const size_t before = remote.requestCount();
        ErrorSlot error;
        ASSERT_TRUE(org_bluez_gatt_descriptor1_call_write_value_sync(p.get(), w.value, options.get(), nullptr,
                                                                     error.out()))
            << error.message();
        ASSERT_EQ(remote.requestCount(), before + 1);
        RemoteObject::Request call = remote.request(before);
        EXPECT_EQ(call.member, "WriteValue");
        // The recorded value is the whole parameter tuple: child 0 is the byte array, child 1 the
        // options. Each child comes as a new reference, which the handle releases.
        Owned<GVariant> bytes(g_variant_get_child_value(call.value.get(), 0));
        Owned<GVariant> passed(g_variant_get_child_value(call.value.get(), 1));
        EXPECT_EQ(print(bytes.get()), print(parse("ay", w.wire).get()));
        EXPECT_EQ(print(passed.get()), print(options.get()));
    }

    struct Read {
        const char *wire;
        const char *expected;
    };
    for (const Read &r : std::vector<Read>{{"[byte 0x78, 0x79, 0x7a, 0x00]", "'xyz'"},
                                           {"[byte 0x78, 0x79, 0x7a]", "''"},
                                           {"[byte 0x78, 0x00, 0x7a, 0x00]", "'x'"}}) {
        SCOPED_TRACE(r.wire);
        // GVariant text needs the trailing comma in a tuple of one element; the first row becomes
        // ([byte 0x78, 0x79, 0x7a, 0x00],).
        Owned<gchar> tuple(g_strdup_printf("(%s,)", r.wire));
        remote.setReply("ReadValue", parse("(ay)", tuple.get()).get());
        gchar *value = nullptr;
        ErrorSlot error;
        ASSERT_TRUE(org_bluez_gatt_descriptor1_call_read_value_sync(p.get(), options.get(), &value, nullptr,
                                                                    error.out()))
            << error.message();
        EXPECT_EQ(owned(value), r.expected);
    }
}

/* What the characteristic skeleton's handlers see and answer. */
struct CharacteristicServer {
    std::mutex mutex; /* guards answer, written */
    // Set by the test's thread before each read and sent by the handler on the server thread.
    Owned<GVariant> answer;
    // Goes the other way: stored by the handler, compared by the test's thread.
    Owned<GVariant> written;
};

// Answers with whatever the test last stored. Returning TRUE marks the call as handled; with FALSE
// the skeleton would reply with an error itself.
gboolean answerReadValue(OrgBluezGattCharacteristic1 *object, GDBusMethodInvocation *invocation, GVariant *,
                         gpointer data)
{
    auto *server = static_cast<CharacteristicServer *>(data);
    std::lock_guard<std::mutex> lock(server->mutex);
    org_bluez_gatt_characteristic1_complete_read_value(object, invocation, server->answer.get());
    return TRUE;
}

// Takes a reference because `value` is only lent for the handler's run. It is stored before the
// call is completed, so it is already there when the client's blocking call returns.
gboolean answerWriteValue(OrgBluezGattCharacteristic1 *object, GDBusMethodInvocation *invocation,
                          GVariant *value, GVariant *, gpointer data)
{
    auto *server = static_cast<CharacteristicServer *>(data);
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        server->written.reset(g_variant_ref(value));
    }
    org_bluez_gatt_characteristic1_complete_write_value(object, invocation);
    return TRUE;
}

/* The characteristic's ReadValue and WriteValue carry any bytes, zeros
 * included, exactly as a GVariant. */
TEST_F(ByteArrays, CharacteristicMethodsCarryExactBytes)
{
    CharacteristicServer state;
    // The handlers are connected before the export, so no call can reach the skeleton without
    // them. run() returns only after the body has finished, so the object exists when the proxy is
    // built.
    server_.run([&] {
        auto *skeleton = server_.keep(org_bluez_gatt_characteristic1_skeleton_new());
        g_signal_connect(skeleton, "handle-read-value", G_CALLBACK(answerReadValue), &state);
        g_signal_connect(skeleton, "handle-write-value", G_CALLBACK(answerWriteValue), &state);
        server_.exportOnServer(G_DBUS_INTERFACE_SKELETON(skeleton), "/characteristic");
    });
    auto p = proxy(org_bluez_gatt_characteristic1_proxy_new_sync, "/characteristic");
    ASSERT_TRUE(p);
    Owned<GVariant> options = parse("a{sv}", "{}");

    // The byte-string rule would turn 00 01 00 ff into an empty string, and the rows with and
    // without a closing zero must stay different here.
    for (const char *bytes : {"[byte 0x00, 0x01, 0x00, 0xff]", "@ay []", "[byte 0x61, 0x62, 0x63]",
                              "[byte 0x61, 0x62, 0x63, 0x00]", "[byte 0x00]"}) {
        SCOPED_TRACE(bytes);
        Owned<GVariant> expected = parse("ay", bytes);
        {
            // The lock must be released before the read below: that call blocks this thread until
            // the handler, which takes the same mutex, has answered.
            std::lock_guard<std::mutex> lock(state.mutex);
            state.answer.reset(g_variant_ref(expected.get()));
        }
        GVariant *read = nullptr;
        ErrorSlot error;
        ASSERT_TRUE(org_bluez_gatt_characteristic1_call_read_value_sync(p.get(), options.get(), &read,
                                                                        nullptr, error.out()))
            << error.message();
        Owned<GVariant> value(read);
        EXPECT_EQ(print(value.get()), print(expected.get()));

        ASSERT_TRUE(org_bluez_gatt_characteristic1_call_write_value_sync(p.get(), expected.get(),
                                                                         options.get(), nullptr, error.out()))
            << error.message();
        // No call follows in this round, and the lock ends with it, before the next row's calls
        // need the handlers again.
        std::lock_guard<std::mutex> lock(state.mutex);
        EXPECT_EQ(print(state.written.get()), print(expected.get()));
    }
}

} // namespace
} // namespace binding_test
