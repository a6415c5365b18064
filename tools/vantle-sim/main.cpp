// SPDX-License-Identifier: MIT
/* vantle-sim: serves a simulated BlueZ ("org.bluez") on a D-Bus bus. */
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <gio/gio.h>

#include "bluez.h"
#include "bus_filter.h"
#include "command.h"
#include "control.h"
#include "private_daemon.h"
#include "scenario.h"
#include "vantle/bluez_names.h"

using namespace vantle_sim;

namespace {

// Turns the command line into a running simulator and its exit status. The main function separates
// the command after "--", parses the options, loads the scenario, connects to a bus and then hands
// over to serve(), which blocks in the main loop. From there everything happens in callbacks
// sharing one Run: owning org.bluez starts the command or prints the ready line, while a signal, a
// lost name, a closed connection or the command's end quits the loop. Teardown then runs in a
// fixed order, so that queued messages leave before the connection closes.
const char kDescription[] =
    "Serves BlueZ's D-Bus interface (\"org.bluez\") with simulated devices, for tests\n"
    "and for running vantle without Bluetooth hardware.\n"
    "\n"
    "Bus: the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured), or --address ADDR,\n"
    "or --private-bus, which starts a dbus-daemon of its own, prints\n"
    "  DBUS_SYSTEM_BUS_ADDRESS=unix:path=...\n"
    "as its one line on stdout once the simulator is ready, and stops the daemon\n"
    "on exit.  Otherwise the one line on stdout names the scenario and the address.\n"
    "\n"
    "Command: vantle-sim [--scenario FILE] -- COMMAND [ARGS...] starts a private\n"
    "bus with the simulator on it, runs COMMAND once the simulator is ready, with\n"
    "DBUS_SYSTEM_BUS_ADDRESS naming that bus, stops everything when COMMAND ends\n"
    "and exits with its status (128 plus the signal that ended it; 127 when it\n"
    "cannot be started).  SIGTERM and SIGINT are passed on to COMMAND.  Nothing\n"
    "else is printed on stdout.  For example:\n"
    "  vantle-sim --scenario strap.ini -- python3 -m pytest tests/\n"
    "\n"
    "Scenario: a key file (see tools/vantle-sim/SCENARIOS.md); without --scenario\n"
    "the built-in default is served.  Groups:\n"
    "  [adapter]                   address, name, alias, powered, discoverable, pairable\n"
    "  [device D]                  address, name, name-delay, alias, rssi, rssi-interval,\n"
    "                              appear, known, connect=accept|refuse|gone,\n"
    "                              connect-error, connect-delay, resolve-delay,\n"
    "                              gatt-export=before-resolve|after-resolve, drop-after, ...\n"
    "  [service D/S]               uuid, handle, primary, path, device\n"
    "  [characteristic D/S/C]      uuid, handle, flags, value | value-text\n"
    "  [descriptor D/S/C/X]        uuid, handle, value | value-text\n"
    "Times are seconds; devices that are not known appear while a discovery runs,\n"
    "'appear' seconds after it started.\n"
    "\n"
    "Control (bus name io.vantle.Simulator, object /io/vantle/Simulator, interface\n"
    "io.vantle.Simulator1): AddDevice, RemoveDevice, SetProperty,\n"
    "EmitPropertiesChanged, Burst, PushValue, NotifyBurst, RemoveGattObject,\n"
    "DropConnection, FailNext, DelayNext, IgnoreNext, GetCalls, ClearCalls,\n"
    "WatchCalls (signal CallRecorded).  For example:\n"
    "  gdbus call --system -d io.vantle.Simulator -o /io/vantle/Simulator \\\n"
    "    -m io.vantle.Simulator1.FailNext Connect '' org.bluez.Error.Failed 'busy'\n";

// GOption writes straight into these fields, and the strings it stores are allocated for the
// caller, hence the destructor. Pass the struct by reference: a copy would free the same strings
// again.
struct Options {
    gchar *scenario = nullptr;
    gchar *address = nullptr;
    // A gboolean, not a bool, because G_OPTION_ARG_NONE stores through a gboolean pointer.
    gboolean privateBus = FALSE;
    ~Options()
    {
        g_free(scenario);
        g_free(address);
    }
};

/* Everything after the first "--" is the command to run; GOption would
 * also take words before it as the command. */
std::vector<std::string> split_command(int &argc, char **argv)
{
    // With "vantle-sim --private-bus -- ls --", the loop stops at i = 2, the command becomes "ls",
    // "--" and argc drops to 2. Later "--" words thus belong to the command. A "--" with nothing
    // after it gives an empty command, which main treats as none.
    std::vector<std::string> command;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--") == 0) {
            for (int j = i + 1; j < argc; j++)
                command.push_back(argv[j]);
            // Shortening the caller's argc hides the command from GOption; the null at argv[argc]
            // keeps the array terminated as C programs expect.
            argc = i;
            argv[i] = nullptr;
            break;
        }
    return command;
}

bool parse_options(int argc, char **argv, Options &o)
{
    GOptionEntry entries[] = {
        {"scenario", 's', 0, G_OPTION_ARG_FILENAME, &o.scenario, "Scenario to serve", "FILE"},
        {"address", 'a', 0, G_OPTION_ARG_STRING, &o.address, "D-Bus address of the bus to use", "ADDR"},
        {"private-bus", 'p', 0, G_OPTION_ARG_NONE, &o.privateBus,
         "Start a private dbus-daemon and serve on it", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    g_autoptr(GOptionContext) context =
        g_option_context_new("[-- COMMAND [ARGS...]] - simulated BlueZ on D-Bus");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_set_description(context, kDescription);
    g_autoptr(GError) error = nullptr;
    // On success GOption has removed the options it knew from these local copies of argc and argv,
    // so anything beyond the program name is a stray word, caught below. --help prints the
    // description and exits inside this call.
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        g_printerr("vantle-sim: %s\n", error->message);
        return false;
    }
    if (o.address && o.privateBus) {
        g_printerr("vantle-sim: --address and --private-bus exclude each other\n");
        return false;
    }
    if (argc > 1) {
        g_printerr("vantle-sim: unexpected argument '%s' (a command to run follows --)\n", argv[1]);
        return false;
    }
    return true;
}

// Reports its own error, so the caller only needs the result. The built-in scenario comes from the
// resources compiled into the program and needs no file at run time.
bool load_scenario(const Options &o, Scenario &scenario)
{
    g_autoptr(GError) error = nullptr;
    bool ok;
    if (o.scenario) {
        ok = scenario_load_file(o.scenario, scenario, &error);
    } else {
        g_autoptr(GBytes) data = g_resources_lookup_data("/io/vantle/sim/scenarios/default.ini",
                                                         G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
        gsize n = 0;
        // A failed lookup leaves data null and the error already set; the && then skips the
        // parser, and the message below is the lookup's.
        ok = data && scenario_load_data("default", static_cast<const char *>(g_bytes_get_data(data, &n)),
                                        g_bytes_get_size(data), scenario, &error);
    }
    if (!ok)
        g_printerr("vantle-sim: %s\n", error->message);
    return ok;
}

GDBusConnection *connect_bus(const std::string &address, GError **error)
{
    // An empty address means the system bus, where GLib itself honours DBUS_SYSTEM_BUS_ADDRESS.
    if (address.empty())
        return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    // MESSAGE_BUS_CONNECTION makes GLib say Hello to the daemon and get a unique name; without it
    // the connection would be peer-to-peer and could not own org.bluez.
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

/* Shell-safe as it stands, or single-quoted. */
std::string shell_word(const std::string &s)
{
    // "unix:path=/tmp/bus,guid=1f" has only characters from the list and is returned unchanged;
    // one space or semicolon anywhere gets the whole word quoted. This lets a shell evaluate the
    // printed assignment.
    for (char c : s)
        if (!g_ascii_isalnum(c) && !strchr("_/.:,=-+%@", c)) {
            g_autofree gchar *q = g_shell_quote(s.c_str());
            return q;
        }
    return s;
}

// Shared by the callbacks through a plain pointer, so it must outlive every handler registered
// with it. It owns neither the loop nor the command.
struct Run {
    GMainLoop *loop;
    std::string address;
    std::string source;
    bool privateBus;
    Command *command; /* null: serve until a signal */
    // Set to 1 by a lost name or a closed connection; while it is still 0, serve() takes the
    // command's status instead.
    int status = 0;
};

// Runs from the main loop once org.bluez is owned, which is the moment clients can rely on the
// simulator.
void on_bluez_acquired(GDBusConnection *, const gchar *, gpointer data)
{
    auto *run = static_cast<Run *>(data);
    if (run->command) {
        g_autoptr(GError) error = nullptr;
        if (!run->command->start(
                run->address, [run] { g_main_loop_quit(run->loop); }, &error)) {
            // The status stays 0 here on purpose of the rule in serve(): the exit status is then
            // the one the command object reports.
            g_printerr("vantle-sim: %s\n", error->message);
            g_main_loop_quit(run->loop);
        }
        // Returns before the ready line, since with a command stdout is left to that command.
        return;
    }
    if (run->privateBus)
        g_print("DBUS_SYSTEM_BUS_ADDRESS=%s\n", shell_word(run->address).c_str());
    else
        g_print("vantle-sim: serving scenario %s as org.bluez on %s\n", run->source.c_str(),
                run->address.c_str());
    // Stdout is block-buffered when it is a pipe, so without the flush a parent waiting for the
    // ready line would not see it.
    fflush(stdout);
}

// GLib calls this both when the name is already taken, as DO_NOT_QUEUE refuses to wait for it, and
// when it is lost later.
void on_name_lost(GDBusConnection *, const gchar *name, gpointer data)
{
    auto *run = static_cast<Run *>(data);
    g_printerr("vantle-sim: cannot own (or lost) the bus name %s\n", name);
    run->status = 1;
    g_main_loop_quit(run->loop);
}

/* Ends the simulator, or, while a command runs, passes the signal on to it
 * (the simulator ends with it). */
template <int Signal> gboolean on_signal(gpointer data)
{
    auto *run = static_cast<Run *>(data);
    if (run->command && run->command->running())
        run->command->signal(Signal);
    else
        g_main_loop_quit(run->loop);
    // Keeps the source installed, so a second SIGINT or SIGTERM is handled too.
    return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    auto *run = static_cast<Run *>(data);
    g_printerr("vantle-sim: the bus connection closed\n");
    run->status = 1;
    g_main_loop_quit(run->loop);
}

int serve(GDBusConnection *connection, Scenario scenario, Run &run)
{
    // GLib ends the process when a shared bus connection closes, unless told otherwise; turned
    // off, on_closed() runs and the teardown below still happens.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    vantle_glib::SignalHandler closed(connection,
                                      g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &run));
    BusFilter filter(connection);
    auto sim = std::make_unique<vantle_sim::Simulator>(connection, std::move(scenario), filter);
    sim->start();
    Control control(connection, *sim, filter);
    g_autoptr(GError) error = nullptr;
    if (!control.exportOn(&error)) {
        g_printerr("vantle-sim: %s\n", error->message);
        return 1;
    }
    /* The control name first: once org.bluez is owned, everything is ready. */
    vantle_glib::OwnedName controlName(g_bus_own_name_on_connection(connection, kControlBusName,
                                                                    G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                                    nullptr, on_name_lost, &run, nullptr));
    vantle_glib::OwnedName bluezName(
        g_bus_own_name_on_connection(connection, bluez::kBusName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_bluez_acquired, on_name_lost, &run, nullptr));
    // The name callbacks are dispatched from this loop, so none of them can call quit before it
    // runs.
    g_main_loop_run(run.loop);
    if (run.command) {
        run.command->stop(); /* the simulator failed under it */
        // A simulator failure outranks the command's result: a lost bus gives 1 even if the
        // command ended with 0, while a command ending with 3 under a healthy simulator gives 3.
        if (run.status == 0)
            run.status = run.command->status();
    }
    // The names go first, so clients see org.bluez leave the bus before its objects are torn down.
    // The flush then sends what is still queued.
    bluezName.reset();
    controlName.reset();
    sim.reset();
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // Disconnected before main closes the connection, which would otherwise be reported as a
    // failure.
    closed.reset();
    return run.status;
}

} // namespace

int main(int argc, char **argv)
{
    /* No fast bins: beside thousands of devices the heap keeps large free
     * regions (the replies that listed them all), and every message buffer
     * freed next to one made the allocator sweep all fast bins first, a
     * cost on each answer and signal that grew with the devices served. */
    mallopt(M_MXFAST, 0);

    Options options;
    Scenario scenario;
    std::vector<std::string> commandLine = split_command(argc, argv);
    // Bad usage and an unusable scenario both exit with 2; failures of the daemon or the bus below
    // exit with 1.
    if (!parse_options(argc, argv, options) || !load_scenario(options, scenario))
        return 2;
    std::unique_ptr<Command> command;
    if (!commandLine.empty()) {
        // Checked here because parse_options() only sees an explicit --private-bus, and a command
        // implies one.
        if (options.address) {
            g_printerr("vantle-sim: a command runs on a private bus; --address does not go with it\n");
            return 2;
        }
        options.privateBus = TRUE;
        command = std::make_unique<Command>(std::move(commandLine));
    }

    // Declared before the connection, so it is destroyed after the connection has been released.
    PrivateDaemon daemon;
    g_autoptr(GError) error = nullptr;
    std::string address = options.address ? options.address : "";
    if (options.privateBus) {
        if (!daemon.start(&error)) {
            g_printerr("vantle-sim: cannot start dbus-daemon: %s\n", error->message);
            return 1;
        }
        address = daemon.address();
    }
    g_autoptr(GDBusConnection) connection = connect_bus(address, &error);
    if (!connection) {
        g_printerr("vantle-sim: cannot connect to the bus: %s\n", error->message);
        return 1;
    }
    // Still empty only on the system bus; the address is looked up just for the ready line, with
    // plain words in its place if GLib cannot tell.
    if (address.empty()) {
        g_autofree gchar *a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        address = a ? a : "the system bus";
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    // Copies scenario.source, so it has to come before the scenario is moved into serve().
    Run run{loop, address, scenario.source, options.privateBus != FALSE, command.get()};
    vantle_glib::SourceId term(g_unix_signal_add(SIGTERM, on_signal<SIGTERM>, &run));
    vantle_glib::SourceId intr(g_unix_signal_add(SIGINT, on_signal<SIGINT>, &run));
    int status = serve(connection, std::move(scenario), run);
    term.reset();
    intr.reset();
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    return status;
}
