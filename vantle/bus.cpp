// SPDX-License-Identifier: MIT
#include "vantle/bus.h"

GError *closed_bus_error(GDBusConnection *connection)
{
    GDBusConnection *shared = nullptr;
    if (connection == nullptr) {
        /* The singleton GDBus hands out while anyone holds it; made anew
         * (and so open) otherwise, which the proxy would have done. */
        shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        connection = shared;
    }
    GError *error = nullptr;
    if (connection != nullptr && g_dbus_connection_is_closed(connection))
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
    if (shared != nullptr)
        g_object_unref(shared);
    return error;
}
