// SPDX-License-Identifier: MIT
/* vantle-bench-bare-scan SECONDS: the cheapest scanning client a peer row
 * can be set against.  One GDBus signal subscription to org.bluez's
 * InterfacesAdded on the system bus, StartDiscovery on hci0, and one line
 * per device that arrives with an address and a name, read from the signal
 * itself; no proxy, no object manager, no read of its own. */
#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>

#include "vantle/bluez_names.h"

namespace {

void on_added(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *params,
              gpointer)
{
    const gchar *path = nullptr;
    g_autoptr(GVariant) interfaces = nullptr;
    g_variant_get(params, "(&o@a{sa{sv}})", &path, &interfaces);
    g_autoptr(GVariant) device =
        g_variant_lookup_value(interfaces, bluez::kDeviceInterface, G_VARIANT_TYPE("a{sv}"));
    const gchar *address = nullptr, *name = nullptr;
    if (device && g_variant_lookup(device, "Address", "&s", &address) &&
        g_variant_lookup(device, "Name", "&s", &name))
        printf("%s %s\n", address, name);
}

gboolean on_timeout(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? g_ascii_strtod(argv[1], nullptr) : 5;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        fprintf(stderr, "bare-scan: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_signal_subscribe(bus, bluez::kBusName, bluez::kObjectManagerInterface,
                                       "InterfacesAdded", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_added, nullptr, nullptr);
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bluez::kBusName, bluez::kAdapterPath, bluez::kAdapterInterface, "StartDiscovery", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        fprintf(stderr, "bare-scan: StartDiscovery: %s\n", error->message);
        return 1;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add(guint(seconds * 1000), on_timeout, loop);
    g_main_loop_run(loop);
    return 0;
}
