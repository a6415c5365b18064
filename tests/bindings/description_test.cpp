// SPDX-License-Identifier: MIT
/* The interface descriptions and the GObject properties derived from them:
 * D-Bus names, signatures and access in description order, property IDs 1
 * to N in that order on proxy and skeleton classes, nick and blurb equal to
 * the D-Bus name, and the GObject type of each D-Bus type. */
#include <map>

#include <gtest/gtest.h>

#include "binding_bus.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace binding_test {
namespace {

constexpr int R = G_DBUS_PROPERTY_INFO_FLAGS_READABLE;
constexpr int RW = G_DBUS_PROPERTY_INFO_FLAGS_READABLE | G_DBUS_PROPERTY_INFO_FLAGS_WRITABLE;

struct Property {
    const char *gobject;
    const char *dbus;
    const char *signature;
    int access;
};

struct Interface {
    const char *name;
    const char *typeName;
    GDBusInterfaceInfo *(*info)();
    GType (*interfaceType)();
    GType (*proxyType)();
    GType (*skeletonType)();
    std::vector<Property> properties;
};

const std::vector<Interface> &interfaces()
{
    static const std::vector<Interface> all = {
        {bluez::kAdapterInterface,
         "OrgBluezAdapter1",
         org_bluez_adapter1_interface_info,
         org_bluez_adapter1_get_type,
         org_bluez_adapter1_proxy_get_type,
         org_bluez_adapter1_skeleton_get_type,
         {{"address", "Address", "s", R},
          {"address-type", "AddressType", "s", R},
          {"name", "Name", "s", R},
          {"alias", "Alias", "s", RW},
          {"class", "Class", "u", R},
          {"powered", "Powered", "b", RW},
          {"discoverable", "Discoverable", "b", RW},
          {"discoverable-timeout", "DiscoverableTimeout", "u", RW},
          {"pairable", "Pairable", "b", RW},
          {"pairable-timeout", "PairableTimeout", "u", RW},
          {"discovering", "Discovering", "b", R},
          {"uuids", "UUIDs", "as", R},
          {"modalias", "Modalias", "s", R}}},
        {bluez::kDeviceInterface,
         "OrgBluezDevice1",
         org_bluez_device1_interface_info,
         org_bluez_device1_get_type,
         org_bluez_device1_proxy_get_type,
         org_bluez_device1_skeleton_get_type,
         {{"address", "Address", "s", R},
          {"address-type", "AddressType", "s", R},
          {"name", "Name", "s", R},
          {"alias", "Alias", "s", RW},
          {"class", "Class", "u", R},
          {"appearance", "Appearance", "q", R},
          {"icon", "Icon", "s", R},
          {"paired", "Paired", "b", R},
          {"trusted", "Trusted", "b", RW},
          {"blocked", "Blocked", "b", RW},
          {"legacy-pairing", "LegacyPairing", "b", R},
          {"rssi", "RSSI", "n", R},
          {"connected", "Connected", "b", R},
          {"uuids", "UUIDs", "as", R},
          {"modalias", "Modalias", "s", R},
          {"adapter", "Adapter", "o", R},
          {"tx-power", "TxPower", "n", R},
          {"manufacturer-data", "ManufacturerData", "a{qv}", R},
          {"service-data", "ServiceData", "a{sv}", R},
          {"services-resolved", "ServicesResolved", "b", R},
          {"gatt-services", "GattServices", "ao", R}}},
        {bluez::kGattServiceInterface,
         "OrgBluezGattService1",
         org_bluez_gatt_service1_interface_info,
         org_bluez_gatt_service1_get_type,
         org_bluez_gatt_service1_proxy_get_type,
         org_bluez_gatt_service1_skeleton_get_type,
         {{"uuid", "UUID", "s", R},
          {"device", "Device", "o", R},
          {"primary", "Primary", "b", R},
          {"characteristics", "Characteristics", "ao", R}}},
        {bluez::kGattCharacteristicInterface,
         "OrgBluezGattCharacteristic1",
         org_bluez_gatt_characteristic1_interface_info,
         org_bluez_gatt_characteristic1_get_type,
         org_bluez_gatt_characteristic1_proxy_get_type,
         org_bluez_gatt_characteristic1_skeleton_get_type,
         {{"uuid", "UUID", "s", R},
          {"service", "Service", "o", R},
          {"value", "Value", "ay", R},
          {"notifying", "Notifying", "b", R},
          {"flags", "Flags", "as", R},
          {"descriptors", "Descriptors", "ao", R},
          {"write-acquired", "WriteAcquired", "b", R},
          {"notify-acquired", "NotifyAcquired", "b", R}}},
        {bluez::kGattDescriptorInterface,
         "OrgBluezGattDescriptor1",
         org_bluez_gatt_descriptor1_interface_info,
         org_bluez_gatt_descriptor1_get_type,
         org_bluez_gatt_descriptor1_proxy_get_type,
         org_bluez_gatt_descriptor1_skeleton_get_type,
         {{"uuid", "UUID", "s", R},
          {"characteristic", "Characteristic", "o", R},
          {"value", "Value", "ay", R}}},
    };
    return all;
}

/* The GObject type and range a D-Bus type maps to. */
struct Mapped {
    GType type;
    gint64 minimum, maximum; /* for numbers */
};
Mapped mapped(const std::string &signature)
{
    if (signature == "s" || signature == "o" || signature == "ay")
        return {G_TYPE_STRING, 0, 0};
    if (signature == "b")
        return {G_TYPE_BOOLEAN, 0, 0};
    if (signature == "u")
        return {G_TYPE_UINT, 0, G_MAXUINT32};
    if (signature == "q")
        return {G_TYPE_UINT, 0, G_MAXUINT16};
    if (signature == "n")
        return {G_TYPE_INT, G_MININT16, G_MAXINT16};
    if (signature == "as" || signature == "ao")
        return {G_TYPE_STRV, 0, 0};
    return {G_TYPE_VARIANT, 0, 0};
}

/* A value of each D-Bus type that differs from the property default. */
const char *sample(const std::string &signature)
{
    static const std::map<std::string, const char *> samples = {
        {"s", "'v'"},
        {"o", "objectpath '/v'"},
        {"ay", "b'v'"},
        {"b", "true"},
        {"u", "uint32 7"},
        {"q", "uint16 7"},
        {"n", "int16 -7"},
        {"as", "['v']"},
        {"ao", "[objectpath '/v']"},
        {"a{sv}", "{'k': <1>}"},
        {"a{qv}", "{uint16 1: <1>}"},
    };
    return samples.at(signature);
}

/* Reads property `id` through the class's own getter, as GObject does. */
std::string readById(GObject *object, guint id, GParamSpec *pspec, const char *signature)
{
    GValue value = G_VALUE_INIT;
    g_value_init(&value, pspec->value_type);
    G_OBJECT_GET_CLASS(object)->get_property(object, id, &value, pspec);
    Owned<GVariant> variant(g_dbus_gvalue_to_gvariant(&value, G_VARIANT_TYPE(signature)));
    g_value_unset(&value);
    return print(variant.get());
}

class Descriptions : public BusTest {};

TEST_F(Descriptions, PropertiesFollowDescriptionOrder)
{
    for (const Interface &i : interfaces()) {
        SCOPED_TRACE(i.name);
        const GDBusInterfaceInfo *info = i.info();
        EXPECT_STREQ(info->name, i.name);
        EXPECT_STREQ(g_type_name(i.interfaceType()), i.typeName);
        EXPECT_EQ(g_type_name(i.proxyType()), std::string(i.typeName) + "Proxy");
        EXPECT_EQ(g_type_name(i.skeletonType()), std::string(i.typeName) + "Skeleton");
        EXPECT_TRUE(g_type_is_a(i.proxyType(), G_TYPE_DBUS_PROXY));
        EXPECT_TRUE(g_type_is_a(i.proxyType(), i.interfaceType()));
        EXPECT_TRUE(g_type_is_a(i.skeletonType(), G_TYPE_DBUS_INTERFACE_SKELETON));
        EXPECT_TRUE(g_type_is_a(i.skeletonType(), i.interfaceType()));

        size_t described = 0;
        while (info->properties && info->properties[described])
            ++described;
        ASSERT_EQ(described, i.properties.size());

        /* A proxy that only holds what the test puts into its cache, and a
         * skeleton: property n must be the one behind ID n + 1 in both. */
        ErrorSlot error;
        Owned<GObject> proxy(G_OBJECT(g_initable_new(
            i.proxyType(), nullptr, error.out(), "g-flags",
            G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, "g-name",
            server_.name(), "g-connection", client_.get(), "g-object-path", "/ids", "g-interface-name",
            i.name, nullptr)));
        ASSERT_TRUE(proxy) << error.message();
        Owned<GObject> skeleton(G_OBJECT(g_object_new(i.skeletonType(), nullptr)));
        gpointer iface = g_type_default_interface_ref(i.interfaceType());

        for (size_t n = 0; n < i.properties.size(); ++n) {
            const Property &p = i.properties[n];
            SCOPED_TRACE(p.dbus);
            const GDBusPropertyInfo *d = info->properties[n];
            EXPECT_STREQ(d->name, p.dbus);
            EXPECT_STREQ(d->signature, p.signature);
            EXPECT_EQ(int(d->flags), p.access);

            GParamSpec *pspec = g_object_interface_find_property(iface, p.gobject);
            ASSERT_NE(pspec, nullptr);
            EXPECT_STREQ(g_param_spec_get_nick(pspec), p.dbus);
            EXPECT_STREQ(g_param_spec_get_blurb(pspec), p.dbus);

            const guint id = guint(n + 1);
            Owned<GVariant> value = parse(p.signature, sample(p.signature));
            const std::string expected = print(value.get());
            g_dbus_proxy_set_cached_property(G_DBUS_PROXY(proxy.get()), p.dbus, value.get());
            EXPECT_EQ(readById(proxy.get(), id, pspec, p.signature), expected) << "proxy ID " << id;
            g_dbus_proxy_set_cached_property(G_DBUS_PROXY(proxy.get()), p.dbus, nullptr);
            GValue written = G_VALUE_INIT;
            g_dbus_gvariant_to_gvalue(value.get(), &written);
            g_object_set_property(skeleton.get(), p.gobject, &written);
            g_value_unset(&written);
            EXPECT_EQ(readById(skeleton.get(), id, pspec, p.signature), expected) << "skeleton ID " << id;
            EXPECT_EQ(pspec->flags & G_PARAM_READWRITE, G_PARAM_READWRITE);
            const Mapped m = mapped(p.signature);
            EXPECT_EQ(pspec->value_type, m.type) << g_type_name(pspec->value_type);
            if (m.type == G_TYPE_UINT) {
                EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->minimum, guint(m.minimum));
                EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->maximum, guint(m.maximum));
                EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->default_value, 0u);
            } else if (m.type == G_TYPE_INT) {
                EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->minimum, gint(m.minimum));
                EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->maximum, gint(m.maximum));
                EXPECT_EQ(G_PARAM_SPEC_INT(pspec)->default_value, 0);
            } else if (m.type == G_TYPE_VARIANT) {
                gchar *type = g_variant_type_dup_string(G_PARAM_SPEC_VARIANT(pspec)->type);
                EXPECT_STREQ(type, p.signature);
                g_free(type);
                EXPECT_EQ(G_PARAM_SPEC_VARIANT(pspec)->default_value, nullptr);
            } else if (m.type == G_TYPE_BOOLEAN) {
                EXPECT_FALSE(G_PARAM_SPEC_BOOLEAN(pspec)->default_value);
            } else if (m.type == G_TYPE_STRING) {
                EXPECT_EQ(G_PARAM_SPEC_STRING(pspec)->default_value, nullptr);
            }
        }
        g_type_default_interface_unref(iface);
    }
}

} // namespace
} // namespace binding_test
