// SPDX-License-Identifier: MIT
/* BlueZ read straight from the bus, for what the entry points do not hand
 * to a host: a device's advertised data, whether BlueZ knows a device
 * without a name, the properties `vantle info` shows, the GATT objects of
 * the connected device.  BlueZ's object list is read here for all of them
 * (and walked with vantle_glib::for_each_object). */
#include <algorithm>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

GVariant *bluez_call(GDBusConnection *bus, const char *path, const char *interface, const char *method,
                     GVariant *parameters, const char *replyType, GError **error, GCancellable *cancellable)
{
    return g_dbus_connection_call_sync(bus, bluez::kBusName, path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable,
                                       error);
}

namespace {

/* The one value of a reply "(X)", or null for no reply. */
Owned<GVariant> only_value(GVariant *reply)
{
    if (!reply)
        return Owned<GVariant>();
    Owned<GVariant> owned(reply);
    return Owned<GVariant>(g_variant_get_child_value(reply, 0));
}

} // namespace

Owned<GVariant> properties_of(GDBusConnection *bus, const std::string &path, const char *interface,
                              GError **error)
{
    return only_value(bluez_call(bus, path.c_str(), bluez::kPropertiesInterface, "GetAll",
                                 g_variant_new("(s)", interface), "(a{sv})", error));
}

Owned<GVariant> device_properties(GDBusConnection *bus, const std::string &address)
{
    return properties_of(bus, bluez::devicePath(address), bluez::kDeviceInterface, nullptr);
}

Owned<GVariant> managed_objects(GDBusConnection *bus, GError **error, GCancellable *cancellable)
{
    return only_value(bluez_call(bus, bluez::kObjectManagerPath, bluez::kObjectManagerInterface,
                                 "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", error, cancellable));
}

vantle_glib::Subscription subscribe_signal(GDBusConnection *bus, const char *sender, const char *interface,
                                           const char *member, const char *path, const char *arg0,
                                           GDBusSignalCallback callback, gpointer data)
{
    /* GDBus reports a subscription on a closed connection with a critical
     * message (its match rule cannot be sent); no signal can come anyway. */
    if (g_dbus_connection_is_closed(bus))
        return vantle_glib::Subscription();
    return vantle_glib::Subscription(
        bus, g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr));
}

Owned<GVariant> objects_or_fail(Owned<GDBusConnection> &bus)
{
    g_autoptr(GError) error = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
    Owned<GVariant> objects = bus ? managed_objects(bus.get(), &error) : Owned<GVariant>();
    if (!objects)
        fail_message("BlueZ's object list cannot be read: %s", error->message);
    return objects;
}

std::vector<BluezDevice> hci0_devices(GVariant *objects)
{
    const std::string below = std::string(bluez::kAdapterPath) + "/";
    std::vector<BluezDevice> out;
    for_each_object(objects, [&](const char *path, GVariant *interfaces) {
        g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
        const char *address = nullptr, *name = nullptr;
        if (!device || !g_str_has_prefix(path, below.c_str()) ||
            !g_variant_lookup(device, "Address", "&s", &address))
            return true;
        BluezDevice d;
        d.address = address;
        d.named = g_variant_lookup(device, "Name", "&s", &name);
        if (d.named)
            d.name = name;
        out.push_back(std::move(d));
        return true;
    });
    std::sort(out.begin(), out.end(),
              [](const BluezDevice &x, const BluezDevice &y) { return x.address < y.address; });
    return out;
}

void merge_properties(GVariant *dict, PropertyMap &into, bool overwrite)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    const char *name;
    GVariant *value;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        Owned<GVariant> owned(value);
        if (overwrite || !into.count(name))
            into[name] = std::move(owned);
    }
}

} // namespace vantle_cli
