// SPDX-License-Identifier: MIT
/* vantle-trace: records the normalised trace of one scripted client run
 * against whatever owns org.bluez on the system bus, or compares two
 * traces.  See trace.h for the script and the normalisation, and
 * tools/vantle-sim/FIDELITY.md for what the comparison is for. */
#include <cstdio>
#include <string>

#include <gio/gio.h>

#include "trace.h"

namespace {

// Provides the command line around the trace library: one command records a run to a file or
// standard output, the other compares two saved traces. Recording opens two bus connections,
// passes them to the script and writes the resulting text even when the run failed. Comparing
// loads both traces, reads the optional table of kept differences into patterns and prints each
// difference with its verdict. Errors and usage mistakes go to standard error, and the exit status
// carries the result.
const char kUsage[] = "Usage:\n"
                      "  vantle-trace record --address ADDR --attributes N [--out FILE]\n"
                      "      run the script against org.bluez on the system bus (DBUS_SYSTEM_BUS_ADDRESS\n"
                      "      is honoured) with the peripheral ADDR, which has N GATT objects once\n"
                      "      resolved; write the trace to FILE (default: standard output)\n"
                      "  vantle-trace compare REFERENCE OTHER [--kept FIDELITY.md]\n"
                      "      list every difference of OTHER from REFERENCE; with --kept, those the\n"
                      "      table keeps on purpose are marked and only the others fail\n"
                      "Exit status: 0 done (compare: no difference that is not kept), 1 otherwise,\n"
                      "2 usage.\n";

int usage()
{
    fputs(kUsage, stderr);
    return 2;
}

GDBusConnection *system_bus_connection(GError **error)
{
    g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
    if (!address)
        return nullptr;
    // Opens a connection of its own on each call, where g_bus_get_sync() would hand out one shared
    // connection. The two clients of a recording need this: BlueZ tells clients apart by their
    // unique bus names.
    return g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
}

/* Parses a command's options; false, with GLib's message, on a bad one. */
bool parse_options(const char *parameters, const GOptionEntry *entries, int &argc, char **&argv)
{
    g_autoptr(GOptionContext) context = g_option_context_new(parameters);
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    // Parsing removes the options it recognises from argc and argv, so callers find the command
    // word in argv[0] and the positional arguments after it.
    if (g_option_context_parse(context, &argc, &argv, &error))
        return true;
    fprintf(stderr, "vantle-trace: %s\n", error->message);
    return false;
}

int record_command(int argc, char **argv)
{
    g_autofree gchar *address = nullptr, *out = nullptr;
    gint attributes = 0;
    GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, &address, "the peripheral's address", "ADDR"},
        {"attributes", 0, 0, G_OPTION_ARG_INT, &attributes, "its GATT objects once resolved", "N"},
        {"out", 0, 0, G_OPTION_ARG_FILENAME, &out, "where the trace goes", "FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    // An omitted --attributes leaves 0 and is refused together with negative values, which makes
    // the later cast to unsigned hold. After parsing only the command word may remain, hence argc
    // must be 1.
    if (!parse_options("record", entries, argc, argv) || !address || attributes <= 0 || argc != 1)
        return usage();
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = system_bus_connection(&error);
    // The second connection is tried only when the first one succeeded. So error is set at most
    // once, and it is set whenever second is null.
    g_autoptr(GDBusConnection) second = bus ? system_bus_connection(&error) : nullptr;
    if (!second) {
        fprintf(stderr, "vantle-trace: no system bus: %s\n", error->message);
        return 1;
    }
    vantle_trace::RunOptions options;
    options.address = address;
    options.attributes = static_cast<unsigned>(attributes);
    vantle_trace::Trace trace;
    std::string failure;
    const bool done = vantle_trace::record(bus, second, options, trace, failure);
    // Text is made before done is looked at, so a run that stopped halfway still leaves its steps
    // on disk for inspection, while the exit status stays 1.
    const std::string text = vantle_trace::to_text(trace);
    if (out && !g_file_set_contents(out, text.c_str(), static_cast<gssize>(text.size()), &error)) {
        fprintf(stderr, "vantle-trace: %s\n", error->message);
        return 1;
    }
    if (!out)
        fputs(text.c_str(), stdout);
    if (!done) {
        fprintf(stderr, "vantle-trace: %s\n", failure.c_str());
        return 1;
    }
    return 0;
}

bool load(const char *path, vantle_trace::Trace &trace)
{
    g_autofree gchar *text = nullptr;
    g_autoptr(GError) error = nullptr;
    std::string failure;
    if (!g_file_get_contents(path, &text, nullptr, &error)) {
        fprintf(stderr, "vantle-trace: %s\n", error->message);
        return false;
    }
    if (!vantle_trace::from_text(text, trace, failure)) {
        fprintf(stderr, "vantle-trace: %s: %s\n", path, failure.c_str());
        return false;
    }
    return true;
}

int compare_command(int argc, char **argv)
{
    g_autofree gchar *kept = nullptr;
    GOptionEntry entries[] = {
        {"kept", 0, 0, G_OPTION_ARG_FILENAME, &kept, "the table of kept differences", "FILE"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
    // Three arguments remain for a valid call: the command word, REFERENCE and OTHER.
    if (!parse_options("compare REFERENCE OTHER", entries, argc, argv) || argc != 3)
        return usage();
    vantle_trace::Trace reference, other;
    if (!load(argv[1], reference) || !load(argv[2], other))
        return 1;
    std::vector<std::string> patterns;
    if (kept) {
        g_autofree gchar *table = nullptr;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(kept, &table, nullptr, &error)) {
            fprintf(stderr, "vantle-trace: %s\n", error->message);
            return 1;
        }
        patterns = vantle_trace::kept_patterns(table);
    }
    // Kept differences are printed but do not count. With three differences of which two match a
    // pattern, unkept is 1 and the exit status is 1; with all three matched it is 0.
    int unkept = 0;
    for (const auto &d : vantle_trace::compare(reference, other)) {
        const bool isKept = vantle_trace::is_kept(d, patterns);
        unkept += isKept ? 0 : 1;
        printf("%s %s\n", isKept ? "kept" : "DIFF", d.text().c_str());
    }
    printf("vantle-trace: %d difference(s) not kept\n", unkept);
    return unkept == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    // Shifting by one makes the command word the argv[0] of the option parser: "vantle-trace
    // compare a b" arrives with argc 3 instead of 4.
    if (command == "record")
        return record_command(argc - 1, argv + 1);
    if (command == "compare")
        return compare_command(argc - 1, argv + 1);
    // Help that was asked for goes to standard output with status 0, unlike the same text after a
    // mistake.
    if (command == "--help" || command == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    return usage();
}
