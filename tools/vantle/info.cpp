// SPDX-License-Identifier: MIT
/* vantle info: the properties BlueZ holds for one device or the adapter,
 * read straight from the bus (Properties.GetAll for each of the object's
 * BlueZ interfaces); the library is not involved. */
#include <algorithm>
#include <map>

#include "cli.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

using Interfaces = std::map<std::string, PropertyMap>; /* sorted by name */

bool has_address(GVariant *interfaces, const std::string &address)
{
    for (const char *interface : {bluez::kDeviceInterface, bluez::kAdapterInterface}) {
        g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, interface, nullptr);
        const char *value = nullptr;
        // `value` is borrowed from `props` and must be compared before that is released at the end
        // of the round. Letter case is ignored, so the target may be written either way.
        if (props && g_variant_lookup(props, "Address", "&s", &value) &&
            g_ascii_strcasecmp(value, address.c_str()) == 0)
            return true;
    }
    return false;
}

/* Finds the object: by path, or by the Address of a device or the adapter.
 * Fills the names of its BlueZ interfaces. */
std::string find_object(GVariant *objects, const std::string &target, bool byPath,
                        std::vector<std::string> &interfaceNames)
{
    std::string found;
    for_each_object(objects, [&](const char *path, GVariant *interfaces) {
        if (byPath ? target != path : !has_address(interfaces, target))
            return true;
        GVariantIter names;
        g_variant_iter_init(&names, interfaces);
        const char *name;
        // Borrows the name and skips the properties. Only BlueZ's own interfaces are kept, so the
        // standard D-Bus ones on the same object are not shown.
        while (g_variant_iter_next(&names, "{&s@a{sv}}", &name, nullptr))
            if (g_str_has_prefix(name, bluez::kInterfacePrefix))
                interfaceNames.push_back(name);
        std::sort(interfaceNames.begin(), interfaceNames.end());
        found = path;
        // Stops at the first match, so interfaceNames holds the interfaces of one object only. If
        // nothing matches, the path stays empty, which no real object path is.
        return false;
    });
    return found;
}

bool read_all(GDBusConnection *bus, const std::string &path, const std::vector<std::string> &interfaceNames,
              Interfaces &out)
{
    for (const std::string &interface : interfaceNames) {
        g_autoptr(GError) error = nullptr;
        Owned<GVariant> dict = properties_of(bus, path, interface.c_str(), &error);
        // The first failure ends the command: `out` may then be partly filled, and the caller
        // prints none of it.
        if (!dict) {
            fail_message("the properties of %s cannot be read: %s", path.c_str(), error->message);
            return false;
        }
        // out[interface] creates the entry, so an interface without properties still appears in
        // the output.
        merge_properties(dict.get(), out[interface], true);
    }
    return true;
}

std::string value_text(GVariant *value)
{
    // Strings are taken out directly because g_variant_print would put them in quotes. Object
    // paths are included, as g_variant_get_string accepts them too.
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
    // The maps give a fixed order of interfaces, so two runs can be compared. Indentation shows
    // the level: two spaces for an interface, four for a property.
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
            // The builder takes over the new node, so it is not freed here. Serializing keeps
            // numbers, booleans and arrays as JSON values instead of the text form print_text()
            // shows.
            json_builder_add_value(b, json_gvariant_serialize(value.get()));
        }
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
    Output::printJson(b);
}

} // namespace

int cmd_info(int argc, char **argv)
{
    GlobalOptions global;
    if (!parse_command_line("info", "ADDRESS|OBJECT-PATH",
                            "Shows the properties BlueZ holds for a device or the adapter, given "
                            "by its address\n(AA:BB:CC:DD:EE:FF) or its object path "
                            "(/org/bluez/hci0, /org/bluez/hci0/dev_...).",
                            nullptr, true, global, argc, argv, 1, "needs exactly one ADDRESS or OBJECT-PATH"))
        return kExitUsage;
    const bool byPath = argv[1][0] == '/';
    const std::string target = byPath ? std::string(argv[1]) : normalise_address(argv[1]);
    if (byPath ? !g_variant_is_object_path(argv[1]) : target.empty()) {
        g_autofree gchar *message = g_strdup_printf("'%s' is neither an address nor an object path", argv[1]);
        return usage_error("info", message);
    }
    if (const int status = prepare(global); status != kExitOk)
        return status;

    Output::init(false);
    Owned<GDBusConnection> owned;
    Owned<GVariant> objects = objects_or_fail(owned);
    if (!objects)
        return kExitFailure;
    GDBusConnection *bus = owned.get();
    std::vector<std::string> interfaceNames;
    const std::string path = find_object(objects.get(), target, byPath, interfaceNames);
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
