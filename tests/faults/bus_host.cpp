// SPDX-License-Identifier: MIT
/* A host program for the bus-gone test.  It opens the adapter on the system
 * bus named by DBUS_SYSTEM_BUS_ADDRESS, lists and discovers, then waits for
 * the test to take the bus daemon away and tries every entry point again.
 *
 * Standard output, one line each: "ready", then after the line "gone" on
 * standard input "closed" once the shared connection has noticed, a
 * "results ..." line, and "survived" just before a normal exit.  Being
 * killed by the bus closing shows as no "survived" and a signal status.
 *
 * Usage: fault_bus_host LOG-FILE KNOWN-ADDRESS NEWCOMER-ADDRESS */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gio/gio.h>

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
    g_signal_handlers_disconnect_by_data(bus, &closed);
    fclose(kestlog_fd);
    kestlog_fd = nullptr;
    say("survived");
    return 0;
}
