// SPDX-License-Identifier: MIT
/* A connection made over the bus, without the library: for a device BlueZ
 * holds without a name, which the library never registers and so cannot
 * connect.  Connect on the device, then the wait the library makes for
 * ServicesResolved (kServicesWaitSeconds), told by the device's own
 * PropertiesChanged on the tool's event thread.  Ctrl-C cancels the call
 * or ends the wait at once. */
#include <cstring>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

/* As long as GDBus waits by default: BlueZ answers Connect only once the
 * link is up or has failed. */
constexpr int kConnectCallMs = 25000;

/* Event thread: the device's property changes. */
void on_device_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                       GVariant *parameters, gpointer latch)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)")))
        return;
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    gboolean value = FALSE;
    if (g_variant_lookup(changed, "Connected", "b", &value) && !value)
        static_cast<Latch *>(latch)->fire("lost");
    else if (g_variant_lookup(changed, "ServicesResolved", "b", &value) && value)
        static_cast<Latch *>(latch)->fire("resolved");
}

} // namespace

BusLink connect_over_bus(EventThread &events, const std::string &address)
{
    BusLink link;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        link.outcome = BusLink::Refused;
        link.error = error->message;
        return link;
    }
    const std::string path = bluez::devicePath(address);
    Latch latch;
    Owned<GCancellable> cancel(g_cancellable_new());
    AttachedSource timer;
    vantle_glib::Subscription subscription;
    events.invokeSync([&] {
        events.onInterrupt([&] {
            g_cancellable_cancel(cancel.get());
            latch.fire("interrupt");
        });
        subscription =
            subscribe_signal(bus, bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged",
                             path.c_str(), bluez::kDeviceInterface, on_device_changed, &latch);
    });
    if (events.interrupted())
        g_cancellable_cancel(cancel.get());

    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bluez::kBusName, path.c_str(), bluez::kDeviceInterface, "Connect", nullptr, G_VARIANT_TYPE("()"),
        G_DBUS_CALL_FLAGS_NONE, kConnectCallMs, cancel.get(), &error);
    std::string reason;
    if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        reason = "interrupt";
    } else if (!reply) {
        link.error = dbus_error_text(error->message);
        /* Another client's link serves as well as one of our own. */
        link.otherClient = link.error.rfind(bluez::kErrorAlreadyConnected, 0) == 0;
        if (!link.otherClient)
            reason = "refused";
    }
    if (reason.empty()) {
        events.invokeSync([&] {
            timer = events.addTimeout(kServicesWaitSeconds * 1000, [&latch] {
                latch.fire("timeout");
                return false;
            });
        });
        /* What BlueZ holds now: the signals above tell only of changes. */
        Owned<GVariant> props = device_properties(bus, address);
        gboolean value = FALSE;
        if (!props || (g_variant_lookup(props.get(), "Connected", "b", &value) && !value))
            latch.fire("lost");
        else if (g_variant_lookup(props.get(), "ServicesResolved", "b", &value) && value)
            latch.fire("resolved");
        reason = latch.wait();
    }
    events.invokeSync([&] {
        events.onInterrupt({});
        timer.reset();
        subscription.reset();
    });

    link.outcome = reason == "resolved"    ? BusLink::Resolved
                   : reason == "timeout"   ? BusLink::Unresolved
                   : reason == "lost"      ? BusLink::Lost
                   : reason == "interrupt" ? BusLink::Interrupted
                                           : BusLink::Refused;
    return link;
}

bool disconnect_over_bus(const std::string &address, std::string &error)
{
    g_autoptr(GError) gerror = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerror);
    g_autoptr(GVariant) reply =
        bus ? bluez_call(bus, bluez::devicePath(address).c_str(), bluez::kDeviceInterface, "Disconnect",
                         nullptr, "()", &gerror)
            : nullptr;
    if (reply)
        return true;
    error = dbus_error_text(gerror->message);
    return false;
}

} // namespace vantle_cli
