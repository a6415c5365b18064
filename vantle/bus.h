// SPDX-License-Identifier: MIT
/* The bus connections the library's proxies use.  Internal to libvantle;
 * not installed. */
#ifndef VANTLE_BUS_H
#define VANTLE_BUS_H

#include <gio/gio.h>

/* A new error, as GDBus reports a call on a closed connection, when
 * `connection` has closed (null: the shared system-bus connection, which
 * the proxies made for the bus type use, when it exists); null otherwise.
 * A proxy or an object-manager client made on a closed connection fails
 * only after GDBus has reported, with a critical message, that it could
 * not add the match rules of its signals, and a host running with
 * G_DEBUG=fatal-criticals ends there; asked first, the library fails with
 * its own lines instead. */
GError *closed_bus_error(GDBusConnection *connection);

#endif /* VANTLE_BUS_H */
