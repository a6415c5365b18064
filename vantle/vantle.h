// SPDX-License-Identifier: MIT
/*
 * vantle: find Bluetooth Low Energy devices and connect to them through the
 * BlueZ daemon on the D-Bus system bus.
 *
 * A host program calls these seven entry points (C++ linkage) and defines the
 * log stream `kestlog_fd` that the library writes its diagnostics to.
 * Threading rules a host must keep:
 *  - vantle_init_adapter() and vantle_close_adapter() must not overlap any
 *    other call;
 *  - vantle_start_discovery() blocks its caller for up to 30 seconds and runs
 *    both callbacks on the thread that dispatches GLib's global default main
 *    context: normally the discovering thread itself, or a connection's event
 *    thread while a connection is open;
 *  - vantle_stop_discovery() may be called from inside the device-found
 *    callback or from any other thread while a discovery runs;
 *  - vantle_load_local_devices(), vantle_connect() and vantle_disconnect()
 *    may be called from several threads at once: they run one at a time, a
 *    later one waiting until the earlier one has returned.  A
 *    vantle_connect() while another connect of the adapter is in progress
 *    (on another thread, or from a callback run inside its wait) is refused:
 *    false, with an error line, and nothing is sent to BlueZ for it.  Any of
 *    the three called from a callback that runs inside a vantle_connect() on
 *    the same thread, or on a connection's event thread while another of
 *    them runs, is refused the same way;
 *  - vantle_load_local_devices() and vantle_connect() must still not be
 *    called from another thread while a discovery runs (its handlers use
 *    the device registry outside that order); from inside the device-found
 *    callback they may be;
 *  - a callback must not call vantle_init_adapter(), vantle_close_adapter() or
 *    vantle_start_discovery();
 *  - main contexts: every loop of the library (the discovery, the connect
 *    wait, a connection's event thread) iterates GLib's global default main
 *    context, while the object-manager client (made by the first
 *    vantle_start_discovery() and kept until vantle_close_adapter()) and
 *    the device proxies deliver their signals to the thread-default context
 *    of the thread that made them.  Call the entry points from threads whose
 *    thread-default context is the global default one, that is, not between
 *    g_main_context_push_thread_default() and its pop.  Otherwise the
 *    signals go to a context no library loop runs: the discovery finds no
 *    devices and runs its 30 seconds, and a connect waits its full 4
 *    seconds for services it never hears of.  A host's own loop may run
 *    the global default context on another thread: that loop then
 *    dispatches the library's notices while the library's loops wait for
 *    it, so a host handler that holds that loop up delays the discovery's
 *    reports and a connect, which waits for it at most 4 seconds before it
 *    sends Connect and no longer than its 4-second wait after;
 *  - sources of the host's own on the global default context: while a
 *    library loop runs, they are dispatched by the thread that runs it
 *    (the discovering thread, a connecting thread during its wait, a
 *    connection's event thread), as the callbacks are, and the same rules
 *    hold for them; one that holds its thread up holds the library's
 *    notices up with it.
 *
 * The bus: the library uses GLib's shared system-bus connection (the one
 * g_bus_get() returns to every part of the process) and turns its
 * exit-on-close off while the adapter exists, so that the bus daemon going
 * away does not end the host; the entry points then fail with their error
 * lines.  vantle_close_adapter() puts exit-on-close back as the adapter
 * found it.  A host that wants to end with the bus can watch that
 * connection's "closed" signal.
 *
 * While the adapter exists (from a vantle_init_adapter() that got the bus
 * until vantle_close_adapter()) the library keeps a message filter on that
 * shared connection, which every user of the connection in the process
 * sees: incoming PropertiesChanged, InterfacesAdded and InterfacesRemoved
 * signals (of org.freedesktop.DBus.Properties and ObjectManager, from any
 * sender) whose body is not of their interface's signature ("sa{sv}as",
 * "oa{sa{sv}}", "oas") are dropped, and the answer to a GetManagedObjects
 * call sent on the connection (to any destination) whose body is not
 * "a{oa{sa{sv}}}" is replaced by the error
 * org.freedesktop.DBus.Error.InvalidSignature.  GLib's object-manager
 * client unpacks such messages unchecked and would crash on them; nothing
 * else is dropped or changed.
 */
#ifndef VANTLE_VANTLE_H
#define VANTLE_VANTLE_H

#include <cstdio>
#include <string>
#include <vector>

#include "vantle/vantle-export.h"

/* One device as handed to the host: the values of BlueZ's "Name" and
 * "Address" properties.  A record passed to a callback is a temporary: copy
 * what you keep, never keep the pointer.  Only devices of the library's
 * adapter "hci0" (BlueZ's "Adapter" property; a device without one counts
 * too) are reported, listed and registered, each under its "Address"
 * whatever its object path spells. */
struct __vantle_device {
    std::string name;
    std::string address;
};

/* Called once for each device that a running discovery newly registers. */
typedef void (*vantle_device_discovered_callback)(__vantle_device *device, void *userData);

/* Called when BlueZ reports a change of a device's "Connected" property while
 * a discovery runs; `connected` is the new value. */
typedef void (*vantle_connection_changed_callback)(__vantle_device *device, void *userData, bool connected);

/* The log stream, defined by the host.  The library writes one line per
 * diagnostic and never opens, flushes or closes it. */
extern FILE *kestlog_fd;

/* Creates the process-wide adapter if needed, connects to the system bus and
 * asks BlueZ to power "hci0" on.  True when the adapter proxy exists. */
VANTLE_EXPORT bool vantle_init_adapter(vantle_connection_changed_callback callback, void *userData);

/* Tears everything down and deletes the adapter. */
VANTLE_EXPORT void vantle_close_adapter();

/* Runs one discovery of 30 seconds, blocking; true once it has ended, false
 * when it could not start.  A second start while one runs (from another
 * thread, or from a callback) is refused: false at once, with the
 * duplicate-task error, and the running discovery goes on.  A stop or the time-out ends it at once, except
 * while a new named device is being read from BlueZ: a read that BlueZ never
 * answers holds the discovery for the D-Bus call time-out (25 s) at most. */
VANTLE_EXPORT bool vantle_start_discovery(vantle_device_discovered_callback callback, void *userData);

/* Ends a running discovery early; true whenever an adapter exists. */
VANTLE_EXPORT bool vantle_stop_discovery();

/* Appends a record for every named device BlueZ already knows and registers
 * each; the vector is not cleared.  True when BlueZ's object list was read. */
VANTLE_EXPORT bool vantle_load_local_devices(std::vector<__vantle_device> &devices);

/* Connects to a registered device, waits at most 4 seconds for BlueZ to
 * report its services resolved, and walks its primary services.  True when
 * BlueZ accepted the request and the link held through the wait; that
 * includes a device whose ServicesResolved never came: true after the full
 * 4 seconds, the device connected, with the services BlueZ had exported by
 * then (as a rule none).  False when BlueZ refuses (after the 4-second
 * wait all the same), when the device ends the connection before its
 * services are resolved, and at once when another connect is in
 * progress. */
VANTLE_EXPORT bool vantle_connect(const char *address);

/* Ends the current connection, if any. */
VANTLE_EXPORT void vantle_disconnect();

#endif /* VANTLE_VANTLE_H */
