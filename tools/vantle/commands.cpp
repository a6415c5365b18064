// SPDX-License-Identifier: MIT
/* The commands list and connect: each one a short conversation with the
 * library through its entry points. */
#include <algorithm>
#include <cstdio>
#include <utility>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

// Writes the devices in the order of the vector, so the caller's sort decides the order in the
// JSON as well. The whole document is built before anything is printed.
void print_devices_json(const std::vector<BluezDevice> &devices)
{
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "devices");
    json_builder_begin_array(builder);
    for (const BluezDevice &device : devices) {
        json_builder_begin_object(builder);
        json_builder_set_member_name(builder, "address");
        json_builder_add_string_value(builder, device.address.c_str());
        json_builder_set_member_name(builder, "name");
        // The flag decides, not the text: a device that has no name gets a JSON null, so a reader
        // can tell it from one whose name is an empty string.
        if (device.named)
            json_builder_add_string_value(builder, device.name.c_str());
        else
            json_builder_add_null_value(builder);
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);
    json_builder_end_object(builder);
    Output::printJson(builder);
}

/* The devices the library lists, and those of hci0 BlueZ holds without a
 * name, which it does not; sorted by address. */
bool known_devices(std::vector<BluezDevice> &out)
{
    std::vector<__vantle_device> named;
    // The one failure this function reports. The caller prints the message, and nothing has been
    // added to `out` by then.
    if (!vantle_load_local_devices(named))
        return false;
    // These are marked as named without looking at the text, because the library registers only
    // devices that have a Name.
    for (const __vantle_device &d : named)
        out.push_back({d.address, true, d.name});
    // The nameless devices are an addition to the library's list: if the bus or BlueZ's object
    // list cannot be had, they are left out and the call still succeeds with the named ones.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    Owned<GVariant> objects = bus ? managed_objects(bus, nullptr) : Owned<GVariant>();
    // Only entries without a name are taken over. The named ones came from the library above and
    // would otherwise be listed twice.
    if (objects)
        for (BluezDevice &d : hci0_devices(objects.get()))
            if (!d.named)
                out.push_back(std::move(d));
    // The two sources were appended one after the other, so the merged list needs a sort.
    // Addresses compare as text, character by character, which puts 0A:... before 1B:... as long
    // as both use the same letter case.
    std::sort(out.begin(), out.end(),
              [](const BluezDevice &a, const BluezDevice &b) { return a.address < b.address; });
    return true;
}

} // namespace

/* ---- list ---------------------------------------------------------------- */

/* The addresses of hci0's devices, straight from BlueZ's object list. */
int list_addresses(const GlobalOptions &global)
{
    // The status of a failed preparation is handed on as the exit code, before any output is set
    // up.
    if (const int status = prepare(global); status != kExitOk)
        return status;
    Output::init(false);
    Owned<GDBusConnection> bus;
    Owned<GVariant> objects = objects_or_fail(bus);
    if (!objects)
        return kExitFailure;
    // Printed in the order hci0_devices returns them, without a sort, and with nothing but the
    // address on the line, so that a completion script can use each line as it is.
    for (const BluezDevice &device : hci0_devices(objects.get()))
        Output::line(device.address);
    return kExitOk;
}

// Checks the options against each other first, then takes one of two ways: --addresses asks BlueZ
// directly, everything else runs inside with_adapter, whose callback gives the exit status.
int cmd_list(int argc, char **argv)
{
    GlobalOptions global;
    // GLib writes a whole gboolean, which is an int, through these pointers. A C++ bool would be
    // too small for that write.
    gboolean addresses = FALSE, longForm = FALSE;
    const GOptionEntry entries[] = {
        {"addresses", 0, 0, G_OPTION_ARG_NONE, &addresses,
         "Print only the addresses, read straight from BlueZ without opening the adapter (what the bash "
         "completion offers)",
         nullptr},
        {"long", 0, 0, G_OPTION_ARG_NONE, &longForm,
         "Add Paired, Bonded and Trusted (yes or no) to each device", nullptr},
        VANTLE_OPTION_END};
    if (!parse_command_line("list", "",
                            "Shows the devices BlueZ already knows, sorted by address, one line\n"
                            "\"ADDRESS<tab>NAME\" each; \"(no name)\" for a device without one (null in\n"
                            "JSON).  Control characters and backslashes in names are written as \\xNN\n"
                            "and \\\\.",
                            entries, true, global, argc, argv, 0, "takes no arguments"))
        return kExitUsage;
    // Conflicts are tested after parsing and before any work. With --addresses, --json and --long
    // all given, this message is the one shown, as its test comes first.
    if (addresses && global.json)
        return usage_error("list", "--addresses prints plain lines; --json does not go with it");
    if (addresses && longForm)
        return usage_error("list", "--addresses prints the addresses alone; --long does not go with it");
    // Must stay ahead of with_adapter: this way is meant to work without opening the adapter.
    if (addresses)
        return list_addresses(global);
    return with_adapter(global, [&] {
        std::vector<BluezDevice> devices;
        if (!known_devices(devices)) {
            fail_message("BlueZ's device list cannot be read (run with --verbose to see why)");
            return kExitFailure;
        }
        // Tested before the plain JSON branch because the long form has a JSON shape of its own.
        // With --long --json the other order would drop the extra properties.
        if (longForm) {
            print_known_long(devices, global.json);
            return kExitOk;
        }
        if (global.json) {
            print_devices_json(devices);
            return kExitOk;
        }
        // The tab separates the two columns. A name goes through plain_text first, so a control
        // character in it, such as a tab, cannot look like another column.
        for (const BluezDevice &device : devices)
            Output::line(device.address + "\t" + (device.named ? plain_text(device.name) : kNoNameMark));
        return kExitOk;
    });
}

/* ---- connect ------------------------------------------------------------- */

namespace {

// What the command line sets for connect. The numbers are plain ints because GLib's option parser
// stores its integer arguments through int pointers.
struct ConnectOptions {
    std::string address;
    // 0 disconnects right after the services are printed, -1 holds without a time limit, and a
    // positive number is a time in seconds.
    int hold = 0;
    int timeout = 10;
    bool json = false;
};

// Runs on the event thread for each property change of the held device and fires the latch when
// the change says that the link is down. `latch` is the Latch on hold_connection's stack, so the
// subscription must be gone before that function returns.
void on_device_properties_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                  const gchar *, GVariant *parameters, gpointer latch)
{
    // PropertiesChanged carries the interface name, a dictionary of changed values and a list of
    // invalidated names; index 1 is the dictionary.
    g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
    gboolean connected = TRUE;
    // Most property changes do not mention Connected. The lookup then fails and the change is
    // ignored, so a new signal strength, for example, does not end the hold.
    if (g_variant_lookup(changed, "Connected", "b", &connected) && !connected)
        static_cast<Latch *>(latch)->fire("device");
}

// Asks BlueZ for the present value instead of waiting for a signal. Every failure counts as not
// connected: an error reply, a device object that is gone, or no answer within 5000 ms.
bool still_connected(GDBusConnection *bus, const std::string &path)
{
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, bluez::kBusName, path.c_str(), bluez::kPropertiesInterface, "Get",
                                    g_variant_new("(ss)", bluez::kDeviceInterface, "Connected"),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply)
        return false;
    g_autoptr(GVariant) value = nullptr;
    // The reply wraps the property in a variant. Unpacking it gives a new reference, which
    // g_autoptr releases.
    g_variant_get(reply, "(v)", &value);
    // The type is tested first because g_variant_get_boolean may only be called on a boolean.
    return g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
}

/* Holds the connection until the time is up (hold > 0; never for a negative
 * hold), Ctrl-C, or the device ending it.  Returns what ended it. */
std::string hold_connection(EventThread &events, const std::string &path, int hold)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    // Declared before the timer and the subscription, so it is destroyed after them; both hold a
    // reference or pointer to it.
    Latch latch;
    AttachedSource timer;
    vantle_glib::Subscription subscription;
    // The call returns once the handlers are in place, so the checks below run with everything
    // already armed.
    events.invokeSync([&] {
        events.onInterrupt([&latch] { latch.fire("interrupt"); });
        // A hold of 5 becomes a timer of 5000 ms. A negative hold sets none, which leaves Ctrl-C
        // and the device as the ways out.
        if (hold > 0)
            timer = events.addTimeout(static_cast<unsigned>(hold) * 1000, [&latch] {
                latch.fire("timeout");
                // Returning false makes the timer fire once.
                return false;
            });
        /* Subscribed on the event thread, so the signal is delivered there. */
        if (bus)
            subscription =
                subscribe_signal(bus, bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged",
                                 path.c_str(), bluez::kDeviceInterface, on_device_properties_changed, &latch);
    });
    // Covers a Ctrl-C that arrived before the handler above was set, for instance while the
    // services were being read.
    if (events.interrupted())
        latch.fire("interrupt");
    // Has to come after the subscription. A link lost before subscribing sends no further signal,
    // so only this question finds it; one lost later is signalled. Asking first would leave a gap
    // in which the loss goes unseen and an unlimited hold would go on. A missing bus ends the hold
    // too, as no signal could arrive.
    if (!bus || !still_connected(bus, path))
        latch.fire("device");
    // Blocks the main thread until one of the sources fires. The result is the word that source
    // passed: interrupt, timeout or device.
    const std::string reason = latch.wait();
    // Taken down on the event thread, and waited for: once this returns, no callback can be
    // running or still start with a reference to the latch, which is about to leave the stack.
    events.invokeSync([&] {
        events.onInterrupt({});
        timer.reset();
        subscription.reset();
    });
    return reason;
}

// The column widths follow the header: a handle takes six characters and two spaces, a UUID 36
// characters, the length of its full 128-bit text. Handles 1 and 5 print as 0x0001 and 0x0005.
void print_services_table(const std::vector<ServiceRow> &rows)
{
    Output::line("START   END     UUID                                  SERVICE");
    for (const ServiceRow &row : rows) {
        g_autofree gchar *text = g_strdup_printf("0x%04x  0x%04x  %-36s  %s", row.start, row.end,
                                                 row.uuid.c_str(), row.name.c_str());
        // A service without a well-known name would leave the padding of the UUID column at the
        // end of the line. This cuts it off in place.
        g_strchomp(text);
        Output::line(text);
    }
}

// A null `name` stands for a device without one and becomes a JSON null. Called after the
// disconnect, so that `endedBy` is final and the document describes a finished connection.
void print_connect_json(const ConnectOptions &options, const std::string *name, const std::string &path,
                        const std::vector<ServiceRow> &rows, const std::string &endedBy)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "address");
    json_builder_add_string_value(b, options.address.c_str());
    json_builder_set_member_name(b, "name");
    if (name)
        json_builder_add_string_value(b, name->c_str());
    else
        json_builder_add_null_value(b);
    json_builder_set_member_name(b, "path");
    json_builder_add_string_value(b, path.c_str());
    json_builder_set_member_name(b, "services");
    json_builder_begin_array(b);
    for (const ServiceRow &row : rows) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "start_handle");
        // Handles are numbers here, so JSON shows them in decimal: 0x0010 in the table is 16 in
        // this field.
        json_builder_add_int_value(b, row.start);
        json_builder_set_member_name(b, "end_handle");
        json_builder_add_int_value(b, row.end);
        json_builder_set_member_name(b, "uuid");
        json_builder_add_string_value(b, row.uuid.c_str());
        add_string_or_null(b, "name", row.name);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    // Holds "none" when no hold was asked for, otherwise the word returned by hold_connection.
    json_builder_set_member_name(b, "ended_by");
    json_builder_add_string_value(b, endedBy.c_str());
    json_builder_end_object(b);
    Output::printJson(b);
}

// The result points into the vector and is valid until that vector is changed or destroyed. The
// comparison is exact, so the address must already be in the normalised form.
const __vantle_device *find(const std::vector<__vantle_device> &devices, const std::string &address)
{
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const __vantle_device &d) { return d.address == address; });
    return it == devices.end() ? nullptr : &*it;
}

// Progress text for people. With --json it is dropped, which leaves the JSON document as the only
// thing this command prints as its result.
void say(const ConnectOptions &options, const std::string &text)
{
    if (!options.json)
        Output::line(text);
}

/* Prints the services, holds, disconnects: the part after the device has
 * been connected. */
int connected(EventThread &events, const ConnectOptions &options, const std::string &name, bool named)
{
    std::string path, error;
    std::vector<ServiceRow> rows;
    int status = kExitOk;
    // A failure here skips the hold but not the rest: the link is up, so control must still reach
    // the disconnect below.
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
        // Blocks for the length of the hold. `path` was filled in by read_primary_services, which
        // is why the hold depends on that call having succeeded.
        endedBy = hold_connection(events, path, options.hold);
        if (endedBy == "device")
            say(options, "The device ended the connection.");
    }
    // On the way of every outcome above, also when the device has already ended the link, so that
    // the link's state is cleared in one place.
    disconnect_device(options.address);
    say(options, "Disconnected.");
    // After a failed read there is no document, just the error message and the exit status.
    if (options.json && status == kExitOk)
        print_connect_json(options, named ? &name : nullptr, path, rows, endedBy);
    return status;
}

} // namespace

namespace {

/* Whose link connect_device handed over, so that disconnect_device ends it
 * the right way: the library's (vantle_disconnect), another client's
 * (BlueZ answered AlreadyConnected: the library holds none) or the tool's
 * own, made over the bus for a device without a name; the last two end
 * with Disconnect on the device.  Main thread only. */
enum class Link { Library, OtherClient, OverBus };
// Set by connect_device and connect_nameless, read and put back to Library by disconnect_device.
// Library is also the resting value, for which nothing is sent over the bus.
Link gLink = Link::Library;

/* BlueZ has the device, but without a Name: the library never registers it. */
bool known_without_name(const std::string &address)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    Owned<GVariant> props = bus ? device_properties(bus, address) : Owned<GVariant>();
    // Two conditions: BlueZ must hold the device, and its properties must lack a Name. A device
    // BlueZ does not know gives false, which lets connect_device go on to search for it.
    return props && !g_variant_lookup(props.get(), "Name", "&s", nullptr);
}

/* One of the device's Device1 properties, as a boolean; false without it. */
bool device_flag(const std::string &address, const char *property)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    Owned<GVariant> props = bus ? device_properties(bus, address) : Owned<GVariant>();
    gboolean value = FALSE;
    // A missing bus, device or property, or one that is not a boolean, all read as false, so
    // callers treat "cannot tell" as "not set".
    return props && g_variant_lookup(props.get(), property, "b", &value) && value;
}

/* Services that BlueZ did not resolve within the wait: the same answer
 * whichever command asked and whoever connected. */
int services_unresolved(const std::string &address)
{
    // Uses gLink to choose how to end the link, so a caller must have set it before coming here.
    disconnect_device(address);
    fail_message("connected to %s, but BlueZ did not resolve its services within %d s", address.c_str(),
                 kServicesWaitSeconds);
    return kExitUnresolved;
}

// Returns the status as well as printing, so that a caller can end with it in one statement. The
// error text can come from BlueZ and is made printable first.
int refused(const std::string &address, const std::string &error)
{
    fail_message("could not connect to %s: %s", address.c_str(), plain_text(error).c_str());
    return kExitConnectFailed;
}

/* A device the library does not serve, connected by the tool itself. */
int connect_nameless(EventThread &events, const ConnectTarget &target)
{
    if (target.verbose)
        note_message("%s has no name, and the library serves only named devices: connecting it over "
                     "the bus",
                     target.address.c_str());
    if (!target.quiet)
        Output::line("Connecting to " + target.address + " " + kNoNameMark + "...");
    const BusLink link = connect_over_bus(events, target.address);
    // Recorded before the outcome is looked at, because the Unresolved case ends the link through
    // disconnect_device, which reads it.
    gLink = link.otherClient ? Link::OtherClient : Link::OverBus;
    // Only Resolved returns with gLink still naming a live link. The other cases leave it at
    // Library, so a later disconnect_device sends nothing over the bus for a link that is not
    // there.
    switch (link.outcome) {
    case BusLink::Resolved:
        return kExitOk;
    case BusLink::Unresolved:
        return services_unresolved(target.address);
    case BusLink::Interrupted: {
        /* BlueZ may have connected it after all: let it go, quietly. */
        std::string ignored;
        // A link that belongs to another client is left alone here; only an attempt of the tool's
        // own is undone.
        if (!link.otherClient)
            disconnect_over_bus(target.address, ignored);
        gLink = Link::Library;
        fail_message("interrupted while connecting to %s", target.address.c_str());
        return kExitFailure;
    }
    case BusLink::Lost:
        gLink = Link::Library;
        return refused(target.address, "the device ended the connection before its services were resolved");
    case BusLink::Refused:
        break;
    }
    gLink = Link::Library;
    return refused(target.address, link.error);
}

} // namespace

// Goes through four steps: look among the known devices, run a discovery, choose between the
// library and the bus, then connect and check that the services are resolved. On kExitOk the link
// is up and the caller must end it with disconnect_device; on any other status the message has
// been printed.
int connect_device(EventThread &events, const ConnectTarget &target, std::string &name, bool *named)
{
    gLink = Link::Library;
    if (named)
        *named = true;
    /* Known devices first: one that BlueZ knows needs no search.  The library
     * still wants one discovery request before it connects (its object
     * manager is made there), so a discovery runs anyway and is stopped as
     * soon as it runs, or as soon as the wanted device turns up.  One BlueZ
     * holds without a name is connected over the bus, without the library
     * and so without a discovery. */
    std::vector<__vantle_device> known;
    // The result is not checked: with an empty list the device just counts as unknown, and the
    // search below can still find it.
    vantle_load_local_devices(known);
    const __vantle_device *device = find(known, target.address);
    bool nameless = !device && known_without_name(target.address);
    DiscoveryResult result; /* holds the record `device` may point to */
    if (!nameless) {
        DiscoveryRequest request;
        request.seconds = target.timeout;
        // For a known device the stop is already waiting when the discovery loop starts, so the
        // search time in `seconds` is not used up.
        request.stopAtOnce = device != nullptr;
        request.status = "Looking for " + target.address;
        const std::string wanted = target.address;
        // Captures its own copy of the address, because the request is copied into state shared
        // with the event thread.
        request.wanted = [wanted](const __vantle_device &d) { return d.address == wanted; };
        /* A device without a name shows only on the bus. */
        request.stopOnDevice = bluez::devicePath(target.address);
        result = run_discovery(events, request);
        if (!result.started)
            return discovery_failed();
        // `device` may point into `known` or into `result`. Each further lookup runs only while it
        // is null, so reloading `known` cannot leave it pointing at a replaced record.
        if (!device)
            device = find(result.devices, target.address);
        /* One that told its name after the discovery stopped on its
         * object is registered here. */
        if (!device && !result.interrupted && vantle_load_local_devices(known))
            device = find(known, target.address);
        if (!device && result.interrupted) {
            fail_message("interrupted before %s was found", target.address.c_str());
            return kExitFailure;
        }
        // Asked again because the discovery may have made BlueZ create an object for the device
        // that still has no Name.
        nameless = !device && known_without_name(target.address);
        if (!device && !nameless) {
            fail_message("no device with address %s was found in %.0f s", target.address.c_str(),
                         result.seconds);
            return kExitNotFound;
        }
    }
    // Also catches a Ctrl-C that came when the device had already been found, which the test
    // inside the discovery branch lets through.
    if (events.interrupted()) {
        fail_message("interrupted before connecting to %s", target.address.c_str());
        return kExitFailure;
    }
    if (nameless) {
        // The caller learns of the missing name through `named`; the empty string alone would not
        // tell it from an empty name.
        name.clear();
        if (named)
            *named = false;
        return connect_nameless(events, target);
    }
    // `device` cannot be null here: without a record the function has either returned as not found
    // or taken the nameless way.
    name = device->name;
    if (!target.quiet)
        Output::line("Connecting to " + target.address + " (" + plain_text(name) + ")...");
    // Clears what an earlier attempt left, so that the text read after vantle_connect belongs to
    // this call.
    forget_library_connect_error();
    bool connected = vantle_connect(target.address.c_str());
    const std::string error = library_connect_error();
    /* Another client's link serves as well as one of our own. */
    if (!connected && error.rfind(bluez::kErrorAlreadyConnected, 0) == 0 &&
        device_flag(target.address, "Connected")) {
        // Takes both the error's prefix and BlueZ's own Connected property: the error alone could
        // be out of date by the time it is read.
        connected = true;
        gLink = Link::OtherClient;
    }
    /* Ctrl-C during the library's call ends the command once it returns. */
    if (events.interrupted()) {
        if (connected)
            disconnect_device(target.address);
        fail_message("interrupted while connecting to %s", target.address.c_str());
        return kExitFailure;
    }
    // With an error text the user sees the reason; without one, the next branch points to the log.
    // Both give the same exit status.
    if (!connected && !error.empty())
        return refused(target.address, error);
    if (!connected) {
        fail_message("could not connect to %s (run with --verbose to see the library's log)",
                     target.address.c_str());
        return kExitConnectFailed;
    }
    /* The library's wait ends on ServicesResolved or after its 4 s. */
    if (!device_flag(target.address, "ServicesResolved"))
        return services_unresolved(target.address);
    return kExitOk;
}

void disconnect_device(const std::string &address)
{
    // Called for each kind of link, before the kind is looked at.
    vantle_disconnect();
    // Reads and resets in one step, so a second call finds Library and does not send another
    // Disconnect.
    const Link link = std::exchange(gLink, Link::Library);
    if (link == Link::Library)
        return;
    std::string error;
    // A failure is reported but not returned, so it does not change the exit status of the
    // command.
    if (!disconnect_over_bus(address, error))
        fail_message("could not disconnect %s: %s", address.c_str(), plain_text(error).c_str());
}

// Everything the user typed is checked before the adapter is opened, so a usage error costs no
// radio work. The connection itself runs in the callback at the end.
int cmd_connect(int argc, char **argv)
{
    ConnectOptions options;
    const GOptionEntry entries[] = {
        {"hold", 0, 0, G_OPTION_ARG_INT, &options.hold,
         "Keep the connection SECONDS long (default 0: disconnect at once; -1: until Ctrl-C or "
         "until the device ends it)",
         "SECONDS"},
        {"timeout", 0, 0, G_OPTION_ARG_INT, &options.timeout,
         "Search at most SECONDS for a device BlueZ does not know yet (1 to 30, default 10)", "SECONDS"},
        VANTLE_OPTION_END};
    GlobalOptions global;
    if (!parse_command_line("connect", "ADDRESS",
                            "Connects to the device with this address, prints its primary services "
                            "(start and end\nhandle, UUID, name of well-known services), holds the "
                            "connection, then disconnects.\nA device BlueZ already knows connects "
                            "without being searched for.",
                            entries, true, global, argc, argv, 1, "needs exactly one ADDRESS"))
        return kExitUsage;
    // Exactly one argument has been enforced, so argv[1] exists. An empty result means that the
    // text is not an address.
    options.address = normalise_address(argv[1]);
    options.json = global.json;
    if (options.address.empty())
        return usage_error("connect", "ADDRESS must look like AA:BB:CC:DD:EE:FF");
    if (options.hold < -1)
        return usage_error("connect", "--hold must be -1, 0 or a number of seconds");
    // The upper limit equals the library's own discovery time of 30 s; a longer value could not
    // extend the search.
    if (options.timeout < 1 || options.timeout > 30)
        return usage_error("connect", "--timeout must be between 1 and 30");
    ConnectTarget target;
    target.address = options.address;
    target.timeout = options.timeout;
    target.quiet = options.json;
    target.verbose = global.verbose;
    // Options and target are captured by reference, and their values outlive the callback's use of
    // them because its status is returned from here.
    return with_adapter(global, live_line_wanted(global), [&](EventThread &events) {
        std::string name;
        bool named = true;
        // A failed connect needs no clean-up here. Only with the link up does connected() run, and
        // it also ends the link.
        if (const int status = connect_device(events, target, name, &named); status != kExitOk)
            return status;
        return connected(events, options, name, named);
    });
}

} // namespace vantle_cli
