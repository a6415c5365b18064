// SPDX-License-Identifier: MIT
/* The primary services of a connected device.
 *
 * The entry points keep the services they collect to themselves, so the tool
 * collects them again with the library's exported walk: a GattConnection of
 * its own that never sends Connect.  It holds a device proxy (getProxy) and a
 * snapshot of BlueZ's objects from an object-manager client the tool makes
 * itself, and GattConnection::discoverServices() then applies the very rules
 * of the connection the library holds: the device's primary services, the
 * start handle from the service's object path and the end handle from the
 * highest characteristic below it.
 *
 * The client and the proxies are made while a private context is the
 * thread-default one, and nobody iterates it: their signal subscriptions stay
 * off GLib's global default context, which the library's event thread runs
 * while the connection is open.  All of them are released before the walk
 * returns. */
#include <algorithm>

#include "cli.h"
#include "vantle/GattConnection.h"
#include "vantle/bluez_names.h"
#include "vantle/uuid.h"

namespace vantle_cli {

namespace {

/* The record as a bt_uuid_t, for the library's text conversion. */
bool to_bt_uuid(const uuid_t &in, bt_uuid_t &out)
{
    switch (in.type) {
    case UUID_DESC_16:
        return bt_uuid16_create(&out, in.value.u16) == 0;
    case UUID_DESC_32:
        return bt_uuid32_create(&out, in.value.u32) == 0;
    case UUID_DESC_128:
        return bt_uuid128_create(&out, in.value.u128) == 0;
    default:
        return false;
    }
}

/* The 16-bit value of a UUID on the Bluetooth base UUID, if it is one. */
bool short_form(const bt_uuid_t &uuid, uint16_t &value)
{
    if (uuid.type == BT_UUID_TYPE_16) {
        value = uuid.value.u16;
        return true;
    }
    if (uuid.type != BT_UUID_TYPE_128)
        return false;
    const uint8_t *b = uuid.value.u128.data;
    bt_uuid_t base16, wide;
    bt_uuid16_create(&base16, static_cast<uint16_t>(b[2] << 8 | b[3]));
    bt_uuid_to_uuid128(&base16, &wide);
    if (b[0] != 0 || b[1] != 0 || bt_uuid_cmp(&wide, &uuid) != 0)
        return false;
    value = static_cast<uint16_t>(b[2] << 8 | b[3]);
    return true;
}

ServiceRow to_row(const primary_service_t &service)
{
    ServiceRow row;
    row.start = service.start_handle;
    row.end = service.end_handle;
    bt_uuid_t uuid;
    if (!to_bt_uuid(service.uuid, uuid)) {
        row.uuid = "unknown";
        return row;
    }
    char text[BT_UUID_STRING_LEN + 1];
    bt_uuid_to_string(&uuid, text, sizeof text);
    row.uuid = text;
    uint16_t value;
    if (short_form(uuid, value) && service_name(value))
        row.name = service_name(value);
    return row;
}

/* The object path of the device with this address among the client's
 * objects, or empty. */
std::string find_device_path(GDBusObjectManager *manager, const std::string &address)
{
    GList *objects = g_dbus_object_manager_get_objects(manager);
    std::string found;
    for (GList *l = objects; l && found.empty(); l = l->next) {
        GDBusObject *object = G_DBUS_OBJECT(l->data);
        Owned<GDBusInterface> device(g_dbus_object_get_interface(object, bluez::kDeviceInterface));
        if (!device)
            continue;
        Owned<GVariant> value(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(device.get()), "Address"));
        if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
            g_ascii_strcasecmp(g_variant_get_string(value.get(), nullptr), address.c_str()) == 0)
            found = g_dbus_object_get_object_path(object);
    }
    g_list_free_full(objects, g_object_unref);
    return found;
}

} // namespace

bool uuid16_of(const char *text, uint16_t &value)
{
    bt_uuid_t uuid;
    return text && bt_string_to_uuid(&uuid, text) == 0 && short_form(uuid, value);
}

bool read_primary_services(const std::string &address, std::string &devicePath, std::vector<ServiceRow> &rows,
                           std::string &error)
{
    Owned<GMainContext> quiet(g_main_context_new());
    g_main_context_push_thread_default(quiet.get());

    g_autoptr(GError) gerror = nullptr;
    Owned<GDBusObjectManager> manager(g_dbus_object_manager_client_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName,
        bluez::kObjectManagerPath, nullptr, nullptr, nullptr, nullptr, &gerror));
    std::vector<primary_service_t> services;
    bool ok = false;
    if (!manager) {
        error = gerror ? gerror->message : "no object manager";
    } else if ((devicePath = find_device_path(manager.get(), address)).empty()) {
        error = "BlueZ has no object for " + address;
    } else {
        GattConnection walker;
        if (walker.getProxy(devicePath.c_str())) {
            walker.mObjects = g_dbus_object_manager_get_objects(manager.get());
            ok = walker.discoverServices(manager.get(), services);
        }
        if (!ok)
            error = "cannot read the services of " + devicePath;
    }
    g_main_context_pop_thread_default(quiet.get());

    rows.clear();
    for (const primary_service_t &service : services)
        rows.push_back(to_row(service));
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ServiceRow &a, const ServiceRow &b) { return a.start < b.start; });
    return ok;
}

} // namespace vantle_cli
