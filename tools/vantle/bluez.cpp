/* BlueZ read straight from the bus, for what the entry points do not hand
 * to a host: a device's advertised data, whether BlueZ knows a device
 * without a name, the properties `vantle info` shows. */
#include "cli.h"

namespace vantle_cli {

GVariant *bluez_call(GDBusConnection *bus, const char *path, const char *interface,
                     const char *method, GVariant *parameters, const char *replyType,
                     GError **error)
{
    return g_dbus_connection_call_sync(bus, "org.bluez", path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 10000,
                                       nullptr, error);
}

std::string device_path(const std::string &address)
{
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (char &c : path)
        if (c == ':')
            c = '_';
    return path;
}

GVariantPtr device_properties(GDBusConnection *bus, const std::string &address)
{
    GVariant *reply = bluez_call(bus, device_path(address).c_str(),
                                 "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.bluez.Device1"), "(a{sv})", nullptr);
    if (!reply)
        return GVariantPtr();
    GVariantPtr owned(reply);
    return GVariantPtr(g_variant_get_child_value(reply, 0));
}

} // namespace vantle_cli
