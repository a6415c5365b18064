// SPDX-License-Identifier: MIT
/*
 * A heart-rate host of libvantle: finds a device that offers the Heart Rate
 * service (0x180D), connects through the entry points, reads its Battery
 * Level (0x2A19), subscribes to Heart Rate Measurement (0x2A37) and prints
 * the beats per minute as they arrive, until Ctrl-C or until the device
 * drops the link; then it stops the notifications, disconnects and closes.
 *
 *   vantle-heart-rate [ADDRESS] [-v]
 *
 * Without ADDRESS the first heart-rate device BlueZ knows or a discovery
 * finds is taken.  Exit status: 0 after Ctrl-C, 1 when no device was found
 * or the connection failed, 3 when the device dropped the link.
 *
 * The GATT work goes straight to BlueZ with the typed bindings the library
 * exports, on a GLib main context of the program's own: the proxies are made
 * while it is the thread-default context, so their signals arrive there
 * (never on the library's event thread, which runs GLib's global default
 * context while the connection is held).
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <glib-unix.h>
#include <vantle/dbus-bluez-src/org-bluez-device1.h>
#include <vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h>
#include <vantle/vantle.h>

/* Every host defines the library's log stream; -v sends it to stderr. */
FILE *kestlog_fd = nullptr;

namespace {

const char kHeartRateService[] = "0000180d-0000-1000-8000-00805f9b34fb";
const char kHeartRateMeasurement[] = "00002a37-0000-1000-8000-00805f9b34fb";
const char kBatteryLevel[] = "00002a19-0000-1000-8000-00805f9b34fb";

std::string device_path(const std::string &address)
{
    std::string path = "/org/bluez/hci0/dev_" + address;
    for (char &c : path)
        c = c == ':' ? '_' : c;
    return path;
}

/* Whether BlueZ lists the Heart Rate service among the device's UUIDs. */
bool offers_heart_rate(const std::string &address)
{
    OrgBluezDevice1 *device =
        org_bluez_device1_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS,
                                                 "org.bluez", device_path(address).c_str(), nullptr, nullptr);
    if (!device)
        return false;
    const gchar *const *uuids = org_bluez_device1_get_uuids(device);
    const bool offers = uuids && g_strv_contains(uuids, kHeartRateService);
    g_object_unref(device);
    return offers;
}

/* The program's own main context, and what lives on it. */
struct Session {
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    GDBusObjectManager *manager = nullptr;
    OrgBluezDevice1 *device = nullptr;
    OrgBluezGattCharacteristic1 *measurement = nullptr;
    bool linkLost = false;
    /* Set by the SIGINT source, dispatched by whichever thread iterates
     * the context (the stopping thread during the discovery). */
    std::atomic<bool> interrupted{false};

    ~Session()
    {
        g_clear_object(&measurement);
        g_clear_object(&device);
        g_clear_object(&manager);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

gboolean on_interrupt(gpointer data)
{
    auto *session = static_cast<Session *>(data);
    session->interrupted = true;
    g_main_loop_quit(session->loop);
    return G_SOURCE_CONTINUE;
}

/* ---- finding and connecting, through the entry points ---------------------- */

/* Shared by the discovering thread (the callback) and the stopping thread. */
struct Search {
    std::string wanted; /* an address, or empty for any heart-rate device */
    std::atomic<bool> over{false};
    std::atomic<bool> found{false};
    std::string address; /* written before `found` is set */
};

bool wanted(const Search &search, const __vantle_device &device)
{
    return search.wanted.empty() ? offers_heart_rate(device.address) : device.address == search.wanted;
}

/* On the thread blocked in vantle_start_discovery(). */
void on_device(__vantle_device *device, void *data)
{
    auto *search = static_cast<Search *>(data);
    if (search->found || !wanted(*search, *device))
        return;
    search->address = device->address;
    search->found = true;
    vantle_stop_discovery();
}

/* One discovery request (vantle_connect needs it), ended as soon as the
 * device is known or Ctrl-C comes: a stop sent before the discovery's loop
 * runs is lost, so it is repeated until vantle_start_discovery() returns. */
bool find_device(Search &search, Session &session)
{
    std::vector<__vantle_device> known;
    vantle_load_local_devices(known);
    for (const __vantle_device &device : known) {
        if (!search.found && wanted(search, device)) {
            search.address = device.address;
            search.found = true;
        }
    }
    std::thread stopper([&search, &session] {
        while (!search.over) {
            g_main_context_iteration(session.context, FALSE); /* Ctrl-C */
            if (search.found || session.interrupted)
                vantle_stop_discovery();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const bool ran = vantle_start_discovery(on_device, &search);
    search.over = true;
    stopper.join();
    if (!ran)
        fprintf(stderr, "the discovery could not start\n");
    else if (session.interrupted)
        fprintf(stderr, "interrupted\n");
    else if (!search.found)
        fprintf(stderr, "no heart-rate device was found\n");
    return ran && search.found && !session.interrupted;
}

/* ---- after connecting: the program's own context ---------------------------- */


/* The characteristic of this UUID below the device, or "". */
std::string find_characteristic(Session &session, const std::string &device, const char *uuid)
{
    std::string found;
    GList *objects = g_dbus_object_manager_get_objects(session.manager);
    for (GList *l = objects; l && found.empty(); l = l->next) {
        const char *path = g_dbus_object_get_object_path(G_DBUS_OBJECT(l->data));
        GDBusInterface *proxy =
            g_dbus_object_get_interface(G_DBUS_OBJECT(l->data), "org.bluez.GattCharacteristic1");
        GVariant *value = proxy ? g_dbus_proxy_get_cached_property(G_DBUS_PROXY(proxy), "UUID") : nullptr;
        if (value && g_str_has_prefix(path, (device + "/").c_str()) &&
            strcmp(g_variant_get_string(value, nullptr), uuid) == 0)
            found = path;
        if (value)
            g_variant_unref(value);
        if (proxy)
            g_object_unref(proxy);
    }
    g_list_free_full(objects, g_object_unref);
    return found;
}

gboolean on_wait_over(gpointer flag)
{
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}

/* BlueZ may export the GATT objects only after ServicesResolved: waits for
 * them by the object manager's signals, up to 5 s; Ctrl-C ends the wait. */
std::string wait_for_characteristic(Session &session, const std::string &device, const char *uuid)
{
    bool expired = false;
    GSource *timeout = g_timeout_source_new_seconds(5);
    g_source_set_callback(timeout, on_wait_over, &expired, nullptr);
    g_source_attach(timeout, session.context);
    std::string path;
    while ((path = find_characteristic(session, device, uuid)).empty() && !expired && !session.linkLost &&
           !session.interrupted)
        g_main_context_iteration(session.context, TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    return path;
}

/* Heart Rate Measurement: a flags byte, then the rate as 8 bits, or as 16
 * bits (little endian) when bit 0 of the flags is set. */
bool beats_per_minute(const guint8 *bytes, gsize n, unsigned &bpm)
{
    if (n < 2)
        return false;
    if (bytes[0] & 0x01) {
        if (n < 3)
            return false;
        bpm = static_cast<unsigned>(bytes[1] | bytes[2] << 8);
    } else {
        bpm = bytes[1];
    }
    return true;
}

void on_measurement(GDBusProxy *, GVariant *changed, const gchar *const *, gpointer)
{
    GVariant *value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
    if (!value)
        return;
    gsize n = 0;
    const auto *bytes = static_cast<const guint8 *>(g_variant_get_fixed_array(value, &n, 1));
    unsigned bpm = 0;
    if (beats_per_minute(bytes, n, bpm))
        printf("heart rate: %u bpm\n", bpm);
    else
        printf("heart rate: malformed measurement of %zu bytes\n", static_cast<size_t>(n));
    g_variant_unref(value);
}

void on_device_changed(GDBusProxy *, GVariant *changed, const gchar *const *, gpointer data)
{
    auto *session = static_cast<Session *>(data);
    gboolean connected = TRUE;
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected) {
        session->linkLost = true;
        g_main_loop_quit(session->loop);
    }
}

bool read_battery_level(const std::string &path)
{
    OrgBluezGattCharacteristic1 *battery = org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, "org.bluez", path.c_str(), nullptr,
        nullptr);
    GVariant *value = nullptr;
    GError *error = nullptr;
    const bool read = battery && org_bluez_gatt_characteristic1_call_read_value_sync(
                                     battery, g_variant_new("a{sv}", nullptr), &value, nullptr, &error);
    gsize n = 0;
    const auto *bytes = read ? static_cast<const guint8 *>(g_variant_get_fixed_array(value, &n, 1)) : nullptr;
    if (read && n == 1)
        printf("battery level: %u %%\n", bytes[0]);
    else
        fprintf(stderr, "the battery level cannot be read%s%s\n", error ? ": " : "",
                error ? error->message : "");
    if (value)
        g_variant_unref(value);
    g_clear_error(&error);
    g_clear_object(&battery);
    return read && n == 1;
}

/* Everything after vantle_connect(): 0 after Ctrl-C, 3 when the link was
 * lost, 1 on another failure. */
int monitor(Session &session, const std::string &address)
{
    const std::string device = device_path(address);
    GError *error = nullptr;
    g_main_context_push_thread_default(session.context);
    session.manager = g_dbus_object_manager_client_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, "org.bluez", "/", nullptr, nullptr,
        nullptr, nullptr, &error);
    if (session.manager)
        session.device = org_bluez_device1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, "org.bluez", device.c_str(), nullptr, &error);
    g_main_context_pop_thread_default(session.context);
    if (!session.device) {
        fprintf(stderr, "cannot watch %s through BlueZ: %s\n", address.c_str(), error->message);
        g_error_free(error);
        return 1;
    }
    g_signal_connect(session.device, "g-properties-changed", G_CALLBACK(on_device_changed), &session);

    int status = 1;
    /* BlueZ exports a device's GATT objects in one go: once the measurement
     * is there, so is the battery level if the device has one. */
    const std::string measurement = wait_for_characteristic(session, device, kHeartRateMeasurement);
    const bool over = session.interrupted || session.linkLost;
    const std::string battery = over ? "" : find_characteristic(session, device, kBatteryLevel);
    if (!battery.empty())
        read_battery_level(battery);
    else if (!measurement.empty() && !over)
        fprintf(stderr, "%s has no Battery Level\n", address.c_str());
    if (!measurement.empty() && !over) {
        g_main_context_push_thread_default(session.context);
        session.measurement = org_bluez_gatt_characteristic1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, "org.bluez", measurement.c_str(), nullptr, &error);
        g_main_context_pop_thread_default(session.context);
    }
    if (session.linkLost) {
        status = 3;
    } else if (session.interrupted) {
        status = 0;
    } else if (error) {
        fprintf(stderr, "cannot watch the Heart Rate Measurement of %s: %s\n", address.c_str(),
                error->message);
        g_clear_error(&error);
    } else if (!session.measurement) {
        fprintf(stderr, "%s has no Heart Rate Measurement\n", address.c_str());
    } else {
        g_signal_connect(session.measurement, "g-properties-changed", G_CALLBACK(on_measurement), nullptr);
        if (org_bluez_gatt_characteristic1_call_start_notify_sync(session.measurement, nullptr, &error)) {
            printf("subscribed to Heart Rate Measurement (Ctrl-C ends)\n");
            g_main_loop_run(session.loop);
            status = session.linkLost ? 3 : 0;
            if (!session.linkLost &&
                !org_bluez_gatt_characteristic1_call_stop_notify_sync(session.measurement, nullptr, &error)) {
                fprintf(stderr, "cannot unsubscribe: %s\n", error->message);
                g_clear_error(&error);
            }
        } else {
            fprintf(stderr, "cannot subscribe: %s\n", error->message);
            g_clear_error(&error);
        }
        g_signal_handlers_disconnect_by_func(session.measurement, (gpointer)on_measurement, nullptr);
    }
    if (session.linkLost)
        printf("%s dropped the link\n", address.c_str());
    g_signal_handlers_disconnect_by_data(session.device, &session);
    g_clear_error(&error);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Search search;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-v") == 0)
            kestlog_fd = stderr;
        else if (search.wanted.empty() && argv[i][0] != '-')
            search.wanted = argv[i];
        else {
            fprintf(stderr, "usage: %s [ADDRESS] [-v]\n", argv[0]);
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    /* Ctrl-C is a GLib signal source on the program's context from here on. */
    Session session;
    GSource *sigint = g_unix_signal_source_new(SIGINT);
    g_source_set_callback(sigint, on_interrupt, &session, nullptr);
    g_source_attach(sigint, session.context);

    int status = 1;
    if (!vantle_init_adapter(nullptr, nullptr)) {
        fprintf(stderr, "cannot open BlueZ's adapter\n");
    } else if (find_device(search, session)) {
        printf("connecting to %s\n", search.address.c_str());
        if (!vantle_connect(search.address.c_str())) {
            fprintf(stderr, "cannot connect to %s\n", search.address.c_str());
        } else {
            status = monitor(session, search.address);
            vantle_disconnect();
            printf("disconnected\n");
        }
    }
    vantle_close_adapter(); /* last, after every other call has returned */
    g_source_destroy(sigint);
    g_source_unref(sigint);
    return status;
}
