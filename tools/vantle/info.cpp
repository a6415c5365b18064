/* vantle info: the properties BlueZ holds for one device or the adapter,
 * read straight from the bus (Properties.GetAll for each of the object's
 * BlueZ interfaces); the library is not involved. */
#include <algorithm>
#include <cstdio>
#include <map>

#include "cli.h"

namespace vantle_cli {

namespace {

using Properties = std::map<std::string, GVariantPtr>;            /* sorted by name */
using Interfaces = std::map<std::string, Properties>;             /* sorted by name */

bool has_address(GVariant *interfaces, const std::string &address)
{
    for (const char *interface : {"org.bluez.Device1", "org.bluez.Adapter1"}) {
        g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, interface, nullptr);
        const char *value = nullptr;
        if (props && g_variant_lookup(props, "Address", "&s", &value) &&
            g_ascii_strcasecmp(value, address.c_str()) == 0)
            return true;
    }
    return false;
}

/* Finds the object: by path, or by the Address of a device or the adapter.
 * Fills the names of its BlueZ interfaces. */
std::string find_object(GVariant *managed, const std::string &target, bool byPath,
                        std::vector<std::string> &interfaceNames)
{
    g_autoptr(GVariant) objects = g_variant_get_child_value(managed, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const char *path;
    GVariant *interfaces;
    while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariantPtr owned(interfaces);
        if (byPath ? target != path : !has_address(interfaces, target))
            continue;
        GVariantIter names;
        g_variant_iter_init(&names, interfaces);
        const char *name;
        while (g_variant_iter_next(&names, "{&s@a{sv}}", &name, nullptr))
            if (g_str_has_prefix(name, "org.bluez."))
                interfaceNames.push_back(name);
        std::sort(interfaceNames.begin(), interfaceNames.end());
        return path;
    }
    return std::string();
}

bool read_all(GDBusConnection *bus, const std::string &path,
              const std::vector<std::string> &interfaceNames, Interfaces &out)
{
    for (const std::string &interface : interfaceNames) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            bluez_call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", interface.c_str()), "(a{sv})", &error);
        if (!reply) {
            fail_message("the properties of %s cannot be read: %s", path.c_str(), error->message);
            return false;
        }
        g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
        Properties &props = out[interface];
        GVariantIter iter;
        g_variant_iter_init(&iter, dict);
        const char *name;
        GVariant *value;
        while (g_variant_iter_next(&iter, "{&sv}", &name, &value))
            props[name] = GVariantPtr(value);
    }
    return true;
}

std::string value_text(GVariant *value)
{
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return plain_text(g_variant_get_string(value, nullptr));
    /* GVariant's text form escapes the strings inside. */
    g_autofree gchar *text = g_variant_print(value, FALSE);
    return text;
}

void print_text(const std::string &path, const Interfaces &interfaces)
{
    Output::line(path);
    for (const auto &[interface, props] : interfaces) {
        Output::line("  " + interface);
        for (const auto &[name, value] : props)
            Output::line("    " + name + ": " + value_text(value.get()));
    }
}

void print_json(const std::string &path, const Interfaces &interfaces)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "path");
    json_builder_add_string_value(b, path.c_str());
    json_builder_set_member_name(b, "interfaces");
    json_builder_begin_object(b);
    for (const auto &[interface, props] : interfaces) {
        json_builder_set_member_name(b, interface.c_str());
        json_builder_begin_object(b);
        for (const auto &[name, value] : props) {
            json_builder_set_member_name(b, name.c_str());
            json_builder_add_value(b, json_gvariant_serialize(value.get()));
        }
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
    g_autoptr(JsonNode) root = json_builder_get_root(b);
    Output::printJson(root);
}

} // namespace

int cmd_info(int argc, char **argv)
{
    GlobalOptions global;
    if (!parse_command_line("info", "ADDRESS|OBJECT-PATH",
                            "Shows the properties BlueZ holds for a device or the adapter, given "
                            "by its address\n(AA:BB:CC:DD:EE:FF) or its object path "
                            "(/org/bluez/hci0, /org/bluez/hci0/dev_...).",
                            nullptr, true, global, argc, argv))
        return kExitUsage;
    if (argc != 2) {
        fprintf(stderr, "vantle info: needs exactly one ADDRESS or OBJECT-PATH\n"
                        "Try 'vantle info --help'.\n");
        return kExitUsage;
    }
    const bool byPath = argv[1][0] == '/';
    const std::string target = byPath ? std::string(argv[1]) : normalise_address(argv[1]);
    if (byPath ? !g_variant_is_object_path(argv[1]) : target.empty()) {
        fprintf(stderr, "vantle info: '%s' is neither an address nor an object path\n"
                        "Try 'vantle info --help'.\n", argv[1]);
        return kExitUsage;
    }
    if (!open_log(global))
        return kExitFailure;
    if (!bluez_reachable(global.verbose))
        return kExitNoBluez;

    Output::init(false);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    g_autoptr(GVariant) managed =
        bus ? bluez_call(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                         nullptr, "(a{oa{sa{sv}}})", &error)
            : nullptr;
    if (!managed) {
        fail_message("BlueZ's object list cannot be read: %s", error->message);
        return kExitFailure;
    }
    std::vector<std::string> interfaceNames;
    const std::string path = find_object(managed, target, byPath, interfaceNames);
    if (path.empty()) {
        fail_message("BlueZ has no device or adapter %s", target.c_str());
        return kExitNotFound;
    }
    Interfaces interfaces;
    if (!read_all(bus, path, interfaceNames, interfaces))
        return kExitFailure;
    if (global.json)
        print_json(path, interfaces);
    else
        print_text(path, interfaces);
    return kExitOk;
}

} // namespace vantle_cli
