/* The commands scan, list and connect: each one a short conversation with
 * the library through its entry points. */
#include <algorithm>
#include <cstdio>

#include "cli.h"

namespace vantle_cli {

namespace {

/* vantle_init_adapter() for the lifetime of a command, and
 * vantle_close_adapter() at its end, after every other call. */
class AdapterSession {
public:
    AdapterSession() : ok_(vantle_init_adapter(nullptr, nullptr)) {}
    ~AdapterSession() { vantle_close_adapter(); }
    AdapterSession(const AdapterSession &) = delete;
    AdapterSession &operator=(const AdapterSession &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

int usage_error(const char *command, const char *message)
{
    fprintf(stderr, "vantle %s: %s\nTry 'vantle %s --help'.\n", command, message, command);
    return kExitUsage;
}

int adapter_failed()
{
    fail_message("BlueZ's adapter hci0 cannot be opened (run with --verbose to see why)");
    return kExitNoBluez;
}

int discovery_failed()
{
    fail_message("the discovery could not start (run with --verbose to see the library's log)");
    return kExitFailure;
}

/* A live line, unless JSON is asked for or the library's lines go to the
 * terminal too (--verbose). */
bool live_line_wanted(const GlobalOptions &global)
{
    return !global.json && !(global.verbose && !global.logFile);
}

/* The steps every library command takes before its work: kExitOk, or the
 * status to end with. */
int prepare(const GlobalOptions &global)
{
    if (!open_log(global))
        return kExitFailure;
    return bluez_reachable(global.verbose) ? kExitOk : kExitNoBluez;
}

void devices_json(const std::vector<__vantle_device> &devices, JsonBuilder *builder)
{
    json_builder_set_member_name(builder, "devices");
    json_builder_begin_array(builder);
    for (const __vantle_device &device : devices) {
        json_builder_begin_object(builder);
        json_builder_set_member_name(builder, "address");
        json_builder_add_string_value(builder, device.address.c_str());
        json_builder_set_member_name(builder, "name");
        json_builder_add_string_value(builder, device.name.c_str());
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);
}

void print_devices_json(const std::vector<__vantle_device> &devices, const double *seconds)
{
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    devices_json(devices, builder);
    if (seconds) {
        json_builder_set_member_name(builder, "seconds");
        json_builder_add_double_value(builder, *seconds);
    }
    json_builder_end_object(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    Output::printJson(root);
}

const char *plural(size_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

} // namespace

/* ---- scan ---------------------------------------------------------------- */

int cmd_scan(int argc, char **argv)
{
    gint seconds = 30;
    const GOptionEntry entries[] = {
        {"seconds", 0, 0, G_OPTION_ARG_INT, &seconds,
         "Stop the discovery after N seconds (1 to 30; default 30, the library's full discovery)",
         "N"},
        VANTLE_OPTION_END};
    GlobalOptions global;
    if (!parse_command_line("scan", "",
                            "Runs one discovery and shows each device as it is found. On a terminal "
                            "a live line shows\nthe elapsed and remaining time and the count found; "
                            "piped, each device is one line\n\"ADDRESS<tab>NAME\". Ctrl-C ends the "
                            "discovery early and cleanly.",
                            entries, true, global, argc, argv))
        return kExitUsage;
    if (argc != 1)
        return usage_error("scan", "takes no arguments");
    if (seconds < 1 || seconds > 30)
        return usage_error("scan", "--seconds must be between 1 and 30");
    if (const int status = prepare(global); status != kExitOk)
        return status;

    Output::init(live_line_wanted(global));
    EventThread events;
    AdapterSession adapter;
    if (!adapter.ok())
        return adapter_failed();

    DiscoveryRequest request;
    request.seconds = seconds;
    request.status = "Scanning";
    request.printDevices = !global.json;
    const DiscoveryResult result = run_discovery(events, request);
    if (!result.started)
        return discovery_failed();
    if (global.json) {
        print_devices_json(result.devices, &result.seconds);
    } else if (Output::live()) {
        g_autofree gchar *summary =
            g_strdup_printf("Found %zu %s in %.1f s%s.", result.devices.size(),
                            plural(result.devices.size(), "device", "devices"), result.seconds,
                            result.interrupted ? " (interrupted)" : "");
        Output::line(summary);
    }
    return kExitOk;
}

/* ---- list ---------------------------------------------------------------- */

int cmd_list(int argc, char **argv)
{
    GlobalOptions global;
    if (!parse_command_line("list", "",
                            "Shows the devices BlueZ already knows, one line \"ADDRESS<tab>NAME\" "
                            "each.",
                            nullptr, true, global, argc, argv))
        return kExitUsage;
    if (argc != 1)
        return usage_error("list", "takes no arguments");
    if (const int status = prepare(global); status != kExitOk)
        return status;

    Output::init(false);
    AdapterSession adapter;
    if (!adapter.ok())
        return adapter_failed();
    std::vector<__vantle_device> devices;
    if (!vantle_load_local_devices(devices)) {
        fail_message("BlueZ's device list cannot be read (run with --verbose to see why)");
        return kExitFailure;
    }
    if (global.json) {
        print_devices_json(devices, nullptr);
        return kExitOk;
    }
    for (const __vantle_device &device : devices)
        Output::line(device.address + "\t" + device.name);
    return kExitOk;
}

/* ---- connect ------------------------------------------------------------- */

namespace {

struct ConnectOptions {
    std::string address;
    int hold = 0;
    int timeout = 10;
    bool json = false;
};

void on_device_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *, GVariant *parameters, gpointer latch)
{
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    gboolean connected = TRUE;
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected)
        static_cast<Latch *>(latch)->fire("device");
}

bool still_connected(GDBusConnection *bus, const std::string &path)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.bluez", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.bluez.Device1", "Connected"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return false;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(reply, "(v)", &value);
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

/* Holds the connection until the time is up (hold > 0; never for a negative
 * hold), Ctrl-C, or the device ending it.  Returns what ended it. */
std::string hold_connection(EventThread &events, const std::string &path, int hold)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    Latch latch;
    GSourcePtr timer;
    guint subscription = 0;
    events.invokeSync([&] {
        events.onInterrupt([&latch] { latch.fire("interrupt"); });
        if (hold > 0)
            timer = events.addTimeout(static_cast<unsigned>(hold) * 1000, [&latch] {
                latch.fire("timeout");
                return false;
            });
        /* Subscribed on the event thread, so the signal is delivered there. */
        if (bus)
            subscription = g_dbus_connection_signal_subscribe(
                bus, "org.bluez", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                path.c_str(), "org.bluez.Device1", G_DBUS_SIGNAL_FLAGS_NONE,
                on_device_properties_changed, &latch, nullptr);
    });
    if (events.interrupted())
        latch.fire("interrupt");
    if (!bus || !still_connected(bus, path))
        latch.fire("device");
    const std::string reason = latch.wait();
    events.invokeSync([&] {
        events.onInterrupt({});
        timer.reset();
        if (subscription)
            g_dbus_connection_signal_unsubscribe(bus, subscription);
    });
    return reason;
}

void print_services_table(const std::vector<ServiceRow> &rows)
{
    Output::line("START   END     UUID                                  SERVICE");
    for (const ServiceRow &row : rows) {
        g_autofree gchar *text = g_strdup_printf("0x%04x  0x%04x  %-36s  %s", row.start, row.end,
                                                 row.uuid.c_str(), row.name.c_str());
        g_strchomp(text);
        Output::line(text);
    }
}

void print_connect_json(const ConnectOptions &options, const std::string &name,
                        const std::string &path, const std::vector<ServiceRow> &rows,
                        const std::string &endedBy)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "address");
    json_builder_add_string_value(b, options.address.c_str());
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, name.c_str());
    json_builder_set_member_name(b, "path");
    json_builder_add_string_value(b, path.c_str());
    json_builder_set_member_name(b, "services");
    json_builder_begin_array(b);
    for (const ServiceRow &row : rows) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "start_handle");
        json_builder_add_int_value(b, row.start);
        json_builder_set_member_name(b, "end_handle");
        json_builder_add_int_value(b, row.end);
        json_builder_set_member_name(b, "uuid");
        json_builder_add_string_value(b, row.uuid.c_str());
        json_builder_set_member_name(b, "name");
        if (row.name.empty())
            json_builder_add_null_value(b);
        else
            json_builder_add_string_value(b, row.name.c_str());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "ended_by");
    json_builder_add_string_value(b, endedBy.c_str());
    json_builder_end_object(b);
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    Output::printJson(root);
}

const __vantle_device *find(const std::vector<__vantle_device> &devices,
                            const std::string &address)
{
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const __vantle_device &d) { return d.address == address; });
    return it == devices.end() ? nullptr : &*it;
}

void say(const ConnectOptions &options, const std::string &text)
{
    if (!options.json)
        Output::line(text);
}

/* Connects, prints the services, holds, disconnects: the part after the
 * device has been found. */
int connect_found(EventThread &events, const ConnectOptions &options, const std::string &name)
{
    say(options, "Connecting to " + options.address + " (" + name + ")...");
    if (!vantle_connect(options.address.c_str())) {
        fail_message("could not connect to %s (run with --verbose to see the library's log)",
                     options.address.c_str());
        return kExitConnectFailed;
    }
    std::string path, error;
    std::vector<ServiceRow> rows;
    int status = kExitOk;
    if (!read_primary_services(options.address, path, rows, error)) {
        fail_message("connected, but the services cannot be read: %s", error.c_str());
        status = kExitFailure;
    } else if (!options.json) {
        say(options, "Connected. Primary services:");
        print_services_table(rows);
    }

    std::string endedBy = "none";
    if (status == kExitOk && options.hold != 0) {
        if (options.hold > 0) {
            g_autofree gchar *text =
                g_strdup_printf("Holding the connection for %d s (Ctrl-C ends it)...", options.hold);
            say(options, text);
        } else {
            say(options, "Holding the connection until Ctrl-C or until the device ends it...");
        }
        endedBy = hold_connection(events, path, options.hold);
        if (endedBy == "device")
            say(options, "The device ended the connection.");
    }
    vantle_disconnect();
    say(options, "Disconnected.");
    if (options.json && status == kExitOk)
        print_connect_json(options, name, path, rows, endedBy);
    return status;
}

} // namespace

int cmd_connect(int argc, char **argv)
{
    ConnectOptions options;
    const GOptionEntry entries[] = {
        {"hold", 0, 0, G_OPTION_ARG_INT, &options.hold,
         "Keep the connection SECONDS long (default 0: disconnect at once; -1: until Ctrl-C or "
         "until the device ends it)",
         "SECONDS"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout,
         "Search at most SECONDS for a device BlueZ does not know yet (1 to 30, default 10)",
         "SECONDS"},
        VANTLE_OPTION_END};
    GlobalOptions global;
    if (!parse_command_line("connect", "ADDRESS",
                            "Connects to the device with this address, prints its primary services "
                            "(start and end\nhandle, UUID, name of well-known services), holds the "
                            "connection, then disconnects.\nA device BlueZ already knows connects "
                            "without being searched for.",
                            entries, true, global, argc, argv))
        return kExitUsage;
    if (argc != 2)
        return usage_error("connect", "needs exactly one ADDRESS");
    options.address = normalise_address(argv[1]);
    options.json = global.json;
    if (options.address.empty())
        return usage_error("connect", "ADDRESS must look like AA:BB:CC:DD:EE:FF");
    if (options.hold < -1)
        return usage_error("connect", "--hold must be -1, 0 or a number of seconds");
    if (options.timeout < 1 || options.timeout > 30)
        return usage_error("connect", "--timeout must be between 1 and 30");
    if (const int status = prepare(global); status != kExitOk)
        return status;

    Output::init(live_line_wanted(global));
    EventThread events;
    AdapterSession adapter;
    if (!adapter.ok())
        return adapter_failed();

    /* Known devices first: one that BlueZ knows needs no search.  The library
     * still wants one discovery request before it connects (its object
     * manager is made there), so a discovery runs anyway and is stopped as
     * soon as it runs, or as soon as the wanted device turns up. */
    std::vector<__vantle_device> known;
    vantle_load_local_devices(known);
    const __vantle_device *device = find(known, options.address);
    DiscoveryRequest request;
    request.seconds = options.timeout;
    request.stopAtOnce = device != nullptr;
    request.status = "Looking for " + options.address;
    request.printDevices = false;
    const std::string wanted = options.address;
    request.wanted = [wanted](const __vantle_device &d) { return d.address == wanted; };
    const DiscoveryResult result = run_discovery(events, request);
    if (!result.started)
        return discovery_failed();
    if (!device)
        device = find(result.devices, options.address);
    if (!device && result.interrupted) {
        fail_message("interrupted before %s was found", options.address.c_str());
        return kExitFailure;
    }
    if (!device) {
        fail_message("no device with address %s was found in %.0f s", options.address.c_str(),
                     result.seconds);
        return kExitNotFound;
    }
    const std::string name = device->name;
    if (events.interrupted()) {
        fail_message("interrupted before connecting to %s", options.address.c_str());
        return kExitFailure;
    }
    return connect_found(events, options, name);
}

} // namespace vantle_cli
