// SPDX-License-Identifier: MIT
/* A host program for the bus-gone test.  It opens the adapter on the system
 * bus named by DBUS_SYSTEM_BUS_ADDRESS, lists and discovers, then waits for
 * the test to take the bus daemon away and tries every entry point again.
 *
 * Standard output, one line each: "ready", then after the line "gone" on
 * standard input "closed" once the shared connection has noticed, a
 * "results ..." line, an "again ..." line for a new adapter opened on the
 * closed connection, a "spare ..." line for an adapter opened before that
 * makes its first object-manager client and proxies on the closed one, and
 * "survived" just before a normal exit.  Being
 * killed by the bus closing shows as no "survived" and a signal status.
 *
 * Usage: fault_bus_host LOG-FILE KNOWN-ADDRESS NEWCOMER-ADDRESS */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "vantle/VantleAdapter.h"
#include "vantle/vantle.h"

FILE *kestlog_fd = nullptr;

namespace {

std::string newcomer;

void on_found(__vantle_device *device, void *)
{
    if (device->address == newcomer)
        vantle_stop_discovery();
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer closed)
{
    *static_cast<bool *>(closed) = true;
}

/* Iterates the default context, where the connection delivers "closed",
 * until it has or ten seconds have passed. */
bool wait_closed(const bool &closed)
{
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!closed && g_get_monotonic_time() < deadline) {
        g_autoptr(GSource) tick = g_timeout_source_new(50);
        g_source_set_callback(
            tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
    }
    return closed;
}

void say(const char *line)
{
    printf("%s\n", line);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s LOG-FILE KNOWN-ADDRESS NEWCOMER-ADDRESS\n", argv[0]);
        return 2;
    }
    kestlog_fd = fopen(argv[1], "w");
    if (kestlog_fd == nullptr)
        return 2;
    setvbuf(kestlog_fd, nullptr, _IONBF, 0);
    const char *known = argv[2];
    newcomer = argv[3];

    std::vector<__vantle_device> devices;
    if (!vantle_init_adapter(nullptr, nullptr) || !vantle_load_local_devices(devices) ||
        !vantle_start_discovery(on_found, nullptr))
        return 3;
    /* An adapter opened before the bus goes, that has not discovered yet:
     * what it makes on first use it then makes on a closed connection. */
    VantleAdapter spare;
    if (!spare.initDefaultAdapter(nullptr, nullptr))
        return 3;

    /* The shared connection the library took; the host only listens. */
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (bus == nullptr)
        return 3;
    bool closed = false;
    /* After the class handler, which is where exit-on-close would act. */
    g_signal_connect_after(bus, "closed", G_CALLBACK(on_closed), &closed);
    say("ready");

    char line[64];
    if (fgets(line, sizeof line, stdin) == nullptr || strcmp(line, "gone\n") != 0)
        return 4;
    if (!wait_closed(closed))
        return 5;
    say("closed");

    const gint64 start = g_get_monotonic_time();
    const bool started = vantle_start_discovery(on_found, nullptr);
    devices.clear();
    const bool listed = vantle_load_local_devices(devices);
    const bool connected = vantle_connect(known);
    const bool stopped = vantle_stop_discovery();
    vantle_disconnect();
    vantle_close_adapter();
    const double seconds = double(g_get_monotonic_time() - start) / G_USEC_PER_SEC;

    g_autofree gchar *results = g_strdup_printf("results start=%d list=%d connect=%d stop=%d seconds=%.1f",
                                                started, listed, connected, stopped, seconds);
    say(results);

    /* A new adapter on the closed connection, which the host still holds:
     * it opens nothing, and every call after fails as well. */
    const bool reopened = vantle_init_adapter(nullptr, nullptr);
    const bool restarted = vantle_start_discovery(on_found, nullptr);
    devices.clear();
    const bool relisted = vantle_load_local_devices(devices);
    const bool reconnected = vantle_connect(known);
    const bool restopped = vantle_stop_discovery();
    vantle_disconnect();
    vantle_close_adapter();
    g_autofree gchar *again = g_strdup_printf("again init=%d start=%d list=%d connect=%d stop=%d", reopened,
                                              restarted, relisted, reconnected, restopped);
    say(again);

    std::string value;
    const bool spareStarted = spare.startDiscovery(on_found, nullptr, 1);
    devices.clear();
    const bool spareListed = spare.loadDBusDevicesByProxy(devices);
    const bool spareRead = spare.getAdapterPropertyByProxy("Address", "/org/bluez/hci0", value);
    g_autofree gchar *spareResults =
        g_strdup_printf("spare start=%d list=%d read=%d", spareStarted, spareListed, spareRead);
    say(spareResults);
    g_signal_handlers_disconnect_by_data(bus, &closed);
    fclose(kestlog_fd);
    kestlog_fd = nullptr;
    say("survived");
    return 0;
}
