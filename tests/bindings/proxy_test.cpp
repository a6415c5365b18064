// SPDX-License-Identifier: MIT
/* The client side of the bindings: the property cache behind the getters,
 * writes through a proxy, and the converted arrays. */
#include <atomic>

#include "binding_bus.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace binding_test {
namespace {

using ProxyPtr = Owned<GDBusProxy>;
using ProxyFactory = std::function<ProxyPtr(const char *path)>;

std::string text(const gchar *value)
{
    return value ? "'" + std::string(value) + "'" : "NULL";
}
std::string ownedText(gchar *owned)
{
    Owned<gchar> held(owned);
    return text(held.get());
}
std::string text(const gchar *const *array)
{
    if (array == nullptr)
        return "NULL";
    std::string joined = "[";
    for (const gchar *const *item = array; *item; ++item)
        joined += (item == array ? "'" : ", '") + std::string(*item) + "'";
    return joined + "]";
}
std::string number(long long value)
{
    return std::to_string(value);
}
std::string boolean(gboolean value)
{
    return value ? "TRUE" : "FALSE";
}
std::string owned(GVariant *value)
{
    return print(Owned<GVariant>(value).get());
}

/* The children of an array of strings or object paths. */
std::vector<std::string> children(GVariant *array)
{
    std::vector<std::string> items;
    for (gsize i = 0; i < g_variant_n_children(array); ++i) {
        Owned<GVariant> child(g_variant_get_child_value(array, i));
        items.emplace_back(g_variant_get_string(child.get(), nullptr));
    }
    return items;
}

class ProxyTest : public BusTest {
protected:
    /* Calls Properties.Get asynchronously and waits for the reply in the
     * test's context: every reply and signal the server sent before it has
     * been dispatched by then. */
    Owned<GVariant> getAsync(const char *path, const char *interface, const char *property)
    {
        struct Reply {
            bool done = false;
            Owned<GVariant> value;
        } reply;
        g_dbus_connection_call(
            client_.get(), server_.name(), path, bluez::kPropertiesInterface, "Get",
            g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *out = static_cast<Reply *>(data);
                Owned<GVariant> tuple(
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                if (tuple) {
                    GVariant *value = nullptr;
                    g_variant_get(tuple.get(), "(v)", &value);
                    out->value.reset(value);
                }
                out->done = true;
            },
            &reply);
        EXPECT_TRUE(waitUntil([&] { return reply.done; })) << "no answer to Get " << property;
        return std::move(reply.value);
    }
};

void countNotify(GObject *, GParamSpec *, gpointer count)
{
    ++*static_cast<int *>(count);
}

/* What the getters answer from the proxy's cache: nothing cached gives NULL,
 * 0 or FALSE; cached numbers keep their sign and range. */
TEST_F(ProxyTest, GettersAnswerFromTheCache)
{
    RemoteObject emptyAdapter(server_, "/empty/adapter", org_bluez_adapter1_interface_info());
    RemoteObject emptyDevice(server_, "/empty/device", org_bluez_device1_interface_info());
    RemoteObject emptyCharacteristic(server_, "/empty/characteristic",
                                     org_bluez_gatt_characteristic1_interface_info());
    RemoteObject emptyService(server_, "/empty/service", org_bluez_gatt_service1_interface_info());
    RemoteObject device(server_, "/cached/device", org_bluez_device1_interface_info());
    const char *manufacturer = "{uint16 76: <[byte 0x02, 0x00, 0x15]>}";
    device.set("RSSI", parse("n", "-60").get());
    device.set("TxPower", parse("n", "-32768").get());
    device.set("Appearance", parse("q", "65535").get());
    device.set("Class", parse("u", "4294967295").get());
    device.set("Name", parse("s", "'band'").get());
    device.set("Connected", parse("b", "true").get());
    device.set("Adapter", parse("o", "'/org/bluez/hci0'").get());
    device.set("UUIDs", parse("as", "['180d', '180f']").get());
    device.set("ManufacturerData", parse("a{qv}", manufacturer).get());

    Owned<OrgBluezAdapter1> adapter = proxy(org_bluez_adapter1_proxy_new_sync, "/empty/adapter");
    Owned<OrgBluezDevice1> bare = proxy(org_bluez_device1_proxy_new_sync, "/empty/device");
    Owned<OrgBluezGattCharacteristic1> characteristic =
        proxy(org_bluez_gatt_characteristic1_proxy_new_sync, "/empty/characteristic");
    Owned<OrgBluezGattService1> service = proxy(org_bluez_gatt_service1_proxy_new_sync, "/empty/service");
    Owned<OrgBluezDevice1> cached = proxy(org_bluez_device1_proxy_new_sync, "/cached/device");
    ASSERT_TRUE(adapter && bare && characteristic && service && cached);
    OrgBluezAdapter1 *a = adapter.get();
    OrgBluezDevice1 *b = bare.get();
    OrgBluezDevice1 *d = cached.get();
    OrgBluezGattCharacteristic1 *c = characteristic.get();
    OrgBluezGattService1 *s = service.get();

    struct Answer {
        const char *getter;
        std::function<std::string()> read;
        std::string expected;
    };
    const std::vector<Answer> answers = {
        {"adapter1_get_address", [&] { return text(org_bluez_adapter1_get_address(a)); }, "NULL"},
        {"adapter1_get_powered", [&] { return boolean(org_bluez_adapter1_get_powered(a)); }, "FALSE"},
        {"adapter1_get_class", [&] { return number(org_bluez_adapter1_get_class(a)); }, "0"},
        {"adapter1_get_uuids", [&] { return text(org_bluez_adapter1_get_uuids(a)); }, "NULL"},
        {"adapter1_dup_alias", [&] { return ownedText(org_bluez_adapter1_dup_alias(a)); }, "NULL"},
        {"device1_get_rssi", [&] { return number(org_bluez_device1_get_rssi(b)); }, "0"},
        {"device1_get_tx_power", [&] { return number(org_bluez_device1_get_tx_power(b)); }, "0"},
        {"device1_get_appearance", [&] { return number(org_bluez_device1_get_appearance(b)); }, "0"},
        {"device1_get_connected", [&] { return boolean(org_bluez_device1_get_connected(b)); }, "FALSE"},
        {"device1_get_manufacturer_data", [&] { return print(org_bluez_device1_get_manufacturer_data(b)); },
         "(null)"},
        {"device1_dup_manufacturer_data", [&] { return owned(org_bluez_device1_dup_manufacturer_data(b)); },
         "(null)"},
        {"device1_get_gatt_services", [&] { return text(org_bluez_device1_get_gatt_services(b)); }, "NULL"},
        {"device1_dup_uuids", [&] { return text(Owned<gchar *>(org_bluez_device1_dup_uuids(b)).get()); },
         "NULL"},
        {"gatt_characteristic1_get_value", [&] { return text(org_bluez_gatt_characteristic1_get_value(c)); },
         "NULL"},
        {"gatt_characteristic1_dup_value",
         [&] { return ownedText(org_bluez_gatt_characteristic1_dup_value(c)); }, "NULL"},
        {"gatt_service1_get_primary", [&] { return boolean(org_bluez_gatt_service1_get_primary(s)); },
         "FALSE"},
        {"gatt_service1_get_device", [&] { return text(org_bluez_gatt_service1_get_device(s)); }, "NULL"},
        {"cached device1_get_rssi", [&] { return number(org_bluez_device1_get_rssi(d)); }, "-60"},
        {"cached device1_get_tx_power", [&] { return number(org_bluez_device1_get_tx_power(d)); }, "-32768"},
        {"cached device1_get_appearance", [&] { return number(org_bluez_device1_get_appearance(d)); },
         "65535"},
        {"cached device1_get_class", [&] { return number(org_bluez_device1_get_class(d)); }, "4294967295"},
        {"cached device1_get_name", [&] { return text(org_bluez_device1_get_name(d)); }, "'band'"},
        {"cached device1_get_connected", [&] { return boolean(org_bluez_device1_get_connected(d)); }, "TRUE"},
        {"cached device1_get_adapter", [&] { return text(org_bluez_device1_get_adapter(d)); },
         "'/org/bluez/hci0'"},
        {"cached device1_get_uuids", [&] { return text(org_bluez_device1_get_uuids(d)); },
         "['180d', '180f']"},
        {"cached device1 GObject property rssi",
         [&] {
             gint rssi = 0;
             g_object_get(d, "rssi", &rssi, nullptr);
             return number(rssi);
         },
         "-60"},
        {"cached device1_get_manufacturer_data",
         [&] { return print(org_bluez_device1_get_manufacturer_data(d)); },
         print(parse("a{qv}", manufacturer).get())},
    };
    for (const Answer &answer : answers)
        EXPECT_EQ(answer.read(), answer.expected) << answer.getter;

    /* get_ hands out the cached dictionary itself; dup_ a reference of the
     * caller's own, which outlives the proxy and its cache. */
    Owned<GVariant> inCache(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(d), "ManufacturerData"));
    EXPECT_EQ(org_bluez_device1_get_manufacturer_data(d), inCache.get());
    Owned<GVariant> copy(org_bluez_device1_dup_manufacturer_data(d));
    Owned<gchar> name(org_bluez_device1_dup_name(d));
    inCache.reset();
    cached.reset();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(print(copy.get()), print(parse("a{qv}", manufacturer).get()));
    EXPECT_STREQ(name.get(), "band");
}

/* A write through a proxy returns at once, reaches the remote object as a
 * Properties.Set, and leaves the cache alone until the remote announces the
 * change. */
TEST_F(ProxyTest, WriteReturnsAtOnceAndCacheFollowsAnnouncements)
{
    struct Write {
        const char *path;
        GDBusInterfaceInfo *info;
        const char *property;
        const char *gobject;
        const char *type;
        const char *initial;
        const char *written;
        ProxyFactory make;
        std::function<void(GDBusProxy *)> write;
        std::function<std::string(GDBusProxy *)> read;
        const char *before;
        const char *after;
    };
    const std::vector<Write> writes = {
        {"/write/powered", org_bluez_adapter1_interface_info(), "Powered", "powered", "b", "false", "true",
         [&](const char *p) { return generic(org_bluez_adapter1_proxy_new_sync, p); },
         [](GDBusProxy *p) { org_bluez_adapter1_set_powered(ORG_BLUEZ_ADAPTER1(p), TRUE); },
         [](GDBusProxy *p) { return boolean(org_bluez_adapter1_get_powered(ORG_BLUEZ_ADAPTER1(p))); },
         "FALSE", "TRUE"},
        {"/write/alias", org_bluez_adapter1_interface_info(), "Alias", "alias", "s", "'old'", "'new name'",
         [&](const char *p) { return generic(org_bluez_adapter1_proxy_new_sync, p); },
         [](GDBusProxy *p) { org_bluez_adapter1_set_alias(ORG_BLUEZ_ADAPTER1(p), "new name"); },
         [](GDBusProxy *p) { return text(org_bluez_adapter1_get_alias(ORG_BLUEZ_ADAPTER1(p))); }, "'old'",
         "'new name'"},
        {"/write/timeout", org_bluez_adapter1_interface_info(), "DiscoverableTimeout", "discoverable-timeout",
         "u", "180", "4294967295",
         [&](const char *p) { return generic(org_bluez_adapter1_proxy_new_sync, p); },
         [](GDBusProxy *p) {
             org_bluez_adapter1_set_discoverable_timeout(ORG_BLUEZ_ADAPTER1(p), 4294967295u);
         },
         [](GDBusProxy *p) {
             return number(org_bluez_adapter1_get_discoverable_timeout(ORG_BLUEZ_ADAPTER1(p)));
         },
         "180", "4294967295"},
        {"/write/trusted", org_bluez_device1_interface_info(), "Trusted", "trusted", "b", "false", "true",
         [&](const char *p) { return generic(org_bluez_device1_proxy_new_sync, p); },
         [](GDBusProxy *p) { org_bluez_device1_set_trusted(ORG_BLUEZ_DEVICE1(p), TRUE); },
         [](GDBusProxy *p) { return boolean(org_bluez_device1_get_trusted(ORG_BLUEZ_DEVICE1(p))); }, "FALSE",
         "TRUE"},
    };
    for (const Write &w : writes) {
        SCOPED_TRACE(w.property);
        RemoteObject remote(server_, w.path, w.info);
        remote.set(w.property, parse(w.type, w.initial).get());
        ProxyPtr p = w.make(w.path);
        ASSERT_TRUE(p);
        int notified = 0;
        Owned<gchar> detailed(g_strconcat("notify::", w.gobject, nullptr));
        g_signal_connect(p.get(), detailed.get(), G_CALLBACK(countNotify), &notified);

        /* Keep the server busy so that it cannot answer: a write that waited
         * for the answer would hang here until the gate times out. */
        std::mutex gateMutex; /* guards entered, open */
        std::condition_variable gateCond;
        bool entered = false, open = false;
        std::atomic<bool> gateTimedOut{false};
        auto gate = server_.post([&] {
            std::unique_lock<std::mutex> lock(gateMutex);
            entered = true;
            gateCond.notify_all();
            gateTimedOut = !gateCond.wait_for(lock, 5s, [&] { return open; });
        });
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            ASSERT_TRUE(gateCond.wait_for(lock, 5s, [&] { return entered; }));
        }
        w.write(p.get());
        EXPECT_EQ(w.read(p.get()), w.before) << "the cache changed without an announcement";
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            open = true;
        }
        gateCond.notify_all();
        ASSERT_TRUE(gate->finished());
        EXPECT_FALSE(gateTimedOut) << "the write blocked until the remote could answer";

        ASSERT_TRUE(waitUntil([&] { return remote.requestCount() == 1; }));
        RemoteObject::Request set = remote.request(0);
        EXPECT_EQ(set.member, "Set");
        EXPECT_EQ(set.property, w.property);
        EXPECT_EQ(print(set.value.get()), print(parse(w.type, w.written).get()));

        /* The remote holds the new value and has answered the write, but it
         * has announced nothing: the cache keeps the old value. */
        Owned<GVariant> remoteValue = getAsync(w.path, w.info->name, w.property);
        EXPECT_EQ(print(remoteValue.get()), print(parse(w.type, w.written).get()));
        EXPECT_EQ(w.read(p.get()), w.before);
        EXPECT_EQ(notified, 0) << "a notification without a change of the cache";
        const int notifiedBefore = notified;

        Owned<gchar> changed(g_strdup_printf("{'%s': <@%s %s>}", w.property, w.type, w.written));
        Owned<GVariant> announced = parse("a{sv}", changed.get());
        ASSERT_TRUE(announced);
        remote.announce(announced.get());
        ASSERT_TRUE(waitUntil([&] { return notified > notifiedBefore; }));
        EXPECT_EQ(w.read(p.get()), w.after);
    }
}

/* A write the remote refuses shows only as one GLib warning (no log domain)
 * naming the property, the unit's interface and the error the bus returned. */
TEST_F(ProxyTest, RefusedWriteShowsOnlyAsWarning)
{
    struct Refusal {
        const char *interface;
        const char *path;
        std::function<void()> exportSkeleton;
        ProxyFactory make;
        const char *property;
        const char *type;
        const char *value;
        std::function<void(GDBusProxy *)> write;
    };
    const std::vector<Refusal> refusals = {
        {bluez::kAdapterInterface, "/refuse/adapter",
         [&] { server_.exportSkeleton(org_bluez_adapter1_skeleton_new, "/refuse/adapter"); },
         [&](const char *p) { return generic(org_bluez_adapter1_proxy_new_sync, p); }, "Address", "s",
         "'00:11:22:33:44:55'",
         [](GDBusProxy *p) { org_bluez_adapter1_set_address(ORG_BLUEZ_ADAPTER1(p), "00:11:22:33:44:55"); }},
        {bluez::kDeviceInterface, "/refuse/device",
         [&] { server_.exportSkeleton(org_bluez_device1_skeleton_new, "/refuse/device"); },
         [&](const char *p) { return generic(org_bluez_device1_proxy_new_sync, p); }, "RSSI", "n", "-1",
         [](GDBusProxy *p) { org_bluez_device1_set_rssi(ORG_BLUEZ_DEVICE1(p), -1); }},
        {bluez::kGattServiceInterface, "/refuse/service",
         [&] { server_.exportSkeleton(org_bluez_gatt_service1_skeleton_new, "/refuse/service"); },
         [&](const char *p) { return generic(org_bluez_gatt_service1_proxy_new_sync, p); }, "Primary", "b",
         "true",
         [](GDBusProxy *p) { org_bluez_gatt_service1_set_primary(ORG_BLUEZ_GATT_SERVICE1(p), TRUE); }},
        {bluez::kGattCharacteristicInterface, "/refuse/characteristic",
         [&] {
             server_.exportSkeleton(org_bluez_gatt_characteristic1_skeleton_new, "/refuse/characteristic");
         },
         [&](const char *p) { return generic(org_bluez_gatt_characteristic1_proxy_new_sync, p); },
         "Notifying", "b", "true",
         [](GDBusProxy *p) {
             org_bluez_gatt_characteristic1_set_notifying(ORG_BLUEZ_GATT_CHARACTERISTIC1(p), TRUE);
         }},
        {bluez::kGattDescriptorInterface, "/refuse/descriptor",
         [&] { server_.exportSkeleton(org_bluez_gatt_descriptor1_skeleton_new, "/refuse/descriptor"); },
         [&](const char *p) { return generic(org_bluez_gatt_descriptor1_proxy_new_sync, p); }, "UUID", "s",
         "'2902'",
         [](GDBusProxy *p) { org_bluez_gatt_descriptor1_set_uuid(ORG_BLUEZ_GATT_DESCRIPTOR1(p), "2902"); }},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.interface);
        r.exportSkeleton();
        ProxyPtr p = r.make(r.path);
        ASSERT_TRUE(p);
        Owned<GVariant> before(g_dbus_proxy_get_cached_property(p.get(), r.property));

        LogCapture log;
        r.write(p.get());
        ASSERT_TRUE(waitUntil([&] { return !log.entries().empty(); })) << "no warning";

        /* The same request made directly: the warning must carry its error. */
        ErrorSlot refusal;
        Owned<GVariant> value = parse(r.type, r.value);
        Owned<GVariant> reply(
            g_dbus_connection_call_sync(client_.get(), server_.name(), r.path, bluez::kPropertiesInterface,
                                        "Set", g_variant_new("(ssv)", r.interface, r.property, value.get()),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, refusal.out()));
        ASSERT_EQ(reply, nullptr) << "the bus accepted a write of a read-only property";
        Owned<gchar> expected(g_strdup_printf("Error setting property '%s' on interface %s: %s (%s, %d)",
                                              r.property, r.interface, refusal.get()->message,
                                              g_quark_to_string(refusal.get()->domain), refusal.get()->code));
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, G_LOG_LEVEL_WARNING);
        EXPECT_EQ(entries[0].message, expected.get());

        Owned<GVariant> after(g_dbus_proxy_get_cached_property(p.get(), r.property));
        EXPECT_EQ(print(after.get()), print(before.get()));
    }
}

/* Array properties are converted once per change.  A handler connected to
 * "g-properties-changed" in the ordinary way runs before the binding's class
 * handler: it sees the new cached value but still the array converted
 * before; a handler connected after sees the new array and the notification. */
TEST_F(ProxyTest, ArraysAreConvertedOncePerChange)
{
    struct ArrayProperty {
        const char *path;
        GDBusInterfaceInfo *info;
        const char *property;
        const char *gobject;
        const char *type;
        const char *initial;
        const char *changed;
        ProxyFactory make;
        const gchar *const *(*get)(GDBusProxy *);
    };
    const std::vector<ArrayProperty> properties = {
        {"/arrays/adapter", org_bluez_adapter1_interface_info(), "UUIDs", "uuids", "as",
         "['00001800-0000-1000-8000-00805f9b34fb', '0000180a-0000-1000-8000-00805f9b34fb']",
         "['0000180f-0000-1000-8000-00805f9b34fb']",
         [&](const char *p) { return generic(org_bluez_adapter1_proxy_new_sync, p); },
         [](GDBusProxy *p) { return org_bluez_adapter1_get_uuids(ORG_BLUEZ_ADAPTER1(p)); }},
        {"/arrays/device", org_bluez_device1_interface_info(), "GattServices", "gatt-services", "ao",
         "['/org/bluez/hci0/dev_1/service0001', '/org/bluez/hci0/dev_1/service0008']",
         "['/org/bluez/hci0/dev_1/service000c']",
         [&](const char *p) { return generic(org_bluez_device1_proxy_new_sync, p); },
         [](GDBusProxy *p) { return org_bluez_device1_get_gatt_services(ORG_BLUEZ_DEVICE1(p)); }},
        {"/arrays/service", org_bluez_gatt_service1_interface_info(), "Characteristics", "characteristics",
         "ao", "['/s/char0002']", "['/s/char0002', '/s/char0004']",
         [&](const char *p) { return generic(org_bluez_gatt_service1_proxy_new_sync, p); },
         [](GDBusProxy *p) {
             return org_bluez_gatt_service1_get_characteristics(ORG_BLUEZ_GATT_SERVICE1(p));
         }},
        {"/arrays/characteristic", org_bluez_gatt_characteristic1_interface_info(), "Flags", "flags", "as",
         "['read', 'notify']", "[]",
         [&](const char *p) { return generic(org_bluez_gatt_characteristic1_proxy_new_sync, p); },
         [](GDBusProxy *p) {
             return org_bluez_gatt_characteristic1_get_flags(ORG_BLUEZ_GATT_CHARACTERISTIC1(p));
         }},
    };

    /* What one "g-properties-changed" handler saw. */
    struct Probe {
        Probe(const ArrayProperty *p, const int *n) : property(p), notified(n) {}
        const ArrayProperty *property;
        const int *notified;
        bool ran = false;
        std::string cached;
        std::vector<std::string> converted;
        int notifiedBefore = -1;
    };
    auto look = [](GDBusProxy *p, GVariant *, const gchar *const *, gpointer data) {
        auto *probe = static_cast<Probe *>(data);
        Owned<GVariant> cached(g_dbus_proxy_get_cached_property(p, probe->property->property));
        probe->ran = true;
        probe->cached = print(cached.get());
        probe->converted = strings(probe->property->get(p));
        probe->notifiedBefore = *probe->notified;
    };

    for (const ArrayProperty &a : properties) {
        SCOPED_TRACE(a.property);
        Owned<GVariant> initial = parse(a.type, a.initial);
        Owned<GVariant> changed = parse(a.type, a.changed);
        RemoteObject remote(server_, a.path, a.info);
        remote.set(a.property, initial.get());
        ProxyPtr p = a.make(a.path);
        ASSERT_TRUE(p);

        const gchar *const *first = a.get(p.get());
        EXPECT_EQ(strings(first), children(initial.get()));
        EXPECT_EQ(a.get(p.get()), first) << "the array was converted again without a change";

        int notified = 0;
        Owned<gchar> detailed(g_strconcat("notify::", a.gobject, nullptr));
        g_signal_connect(p.get(), detailed.get(), G_CALLBACK(countNotify), &notified);
        Probe before(&a, &notified), after(&a, &notified);
        g_signal_connect(p.get(), "g-properties-changed", G_CALLBACK(+look), &before);
        g_signal_connect_after(p.get(), "g-properties-changed", G_CALLBACK(+look), &after);

        Owned<gchar> announced(g_strdup_printf("{'%s': <@%s %s>}", a.property, a.type, a.changed));
        remote.announce(parse("a{sv}", announced.get()).get());
        ASSERT_TRUE(waitUntil([&] { return after.ran; }));
        EXPECT_TRUE(before.ran);
        EXPECT_EQ(before.cached, print(changed.get()));
        EXPECT_EQ(before.converted, children(initial.get()));
        EXPECT_EQ(before.notifiedBefore, 0);
        EXPECT_EQ(after.converted, children(changed.get()));
        EXPECT_EQ(after.notifiedBefore, 1);
        EXPECT_EQ(strings(a.get(p.get())), children(changed.get()));

        /* An invalidated property leaves the cache and its converted array. */
        remote.announce(parse("a{sv}", "{}").get(), {a.property});
        ASSERT_TRUE(waitUntil([&] { return notified == 2; }));
        EXPECT_EQ(a.get(p.get()), nullptr);
    }
}

} // namespace
} // namespace binding_test
