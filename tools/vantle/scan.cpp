// SPDX-License-Identifier: MIT
/* vantle scan: one discovery through the entry points.  The library hands
 * over a name and an address; the rest of what BlueZ holds for a device it
 * reports (signal strength, address type, UUIDs, manufacturer and service
 * data) is read from the bus right then, and the filters are applied here.
 * Devices BlueZ knows that stayed silent during the discovery are shown
 * after it, once, marked known. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "cli.h"
#include "vantle/bluez_names.h"
#include "vantle/uuid.h"

namespace vantle_cli {

namespace {

struct Advertised {
    std::string address;
    std::string name;
    bool named = true;  /* false: BlueZ holds no Name (the library never reports it) */
    bool known = false; /* known to BlueZ and silent during the discovery */
    bool hasRssi = false;
    int rssi = 0;
    std::string addressType;
    bool hasTxPower = false;
    int txPower = 0;
    std::vector<std::string> uuids;
    std::vector<std::pair<guint16, std::string>> manufacturer;    /* id, hex bytes */
    std::vector<std::pair<std::string, std::string>> serviceData; /* UUID, hex bytes */
};

/* The bytes of an "ay" (or of a variant holding one) as hex; false when the
 * value is something else. */
bool hex_bytes(GVariant *value, std::string &out)
{
    Owned<GVariant> inner(g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                              : g_variant_ref(value));
    if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BYTESTRING))
        return false;
    gsize n = 0;
    const auto *data = static_cast<const guint8 *>(g_variant_get_fixed_array(inner.get(), &n, 1));
    out.clear();
    for (gsize i = 0; i < n; i++) {
        char byte[3];
        g_snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return true;
}

/* The entries of a property that maps keys to bytes (ManufacturerData
 * "a{qv}" by company id, ServiceData "a{sv}" by UUID), the bytes as hex;
 * `entry` is the GVariant format of one entry, with `Key` its key's C type. */
template <typename Key, typename Entries>
void read_byte_entries(GVariant *props, const char *property, const char *type, const char *entry,
                       Entries &out)
{
    g_autoptr(GVariant) dict = g_variant_lookup_value(props, property, G_VARIANT_TYPE(type));
    if (!dict)
        return;
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    Key key;
    GVariant *value;
    while (g_variant_iter_next(&iter, entry, &key, &value)) {
        Owned<GVariant> owned(value);
        std::string bytes;
        if (hex_bytes(value, bytes))
            out.emplace_back(key, bytes);
    }
}

void read_data(GVariant *props, Advertised &a)
{
    read_byte_entries<guint16>(props, "ManufacturerData", "a{qv}", "{qv}", a.manufacturer);
    read_byte_entries<const char *>(props, "ServiceData", "a{sv}", "{&sv}", a.serviceData);
}

/* 127: "RSSI is not available", as HCI reports it. */
constexpr gint16 kRssiNotAvailable = 127;

/* What BlueZ has announced of each device, kept from its signals
 * (InterfacesAdded and -Removed, PropertiesChanged of Device1) on top of one
 * GetManagedObjects at the start: a device the library reports is then
 * described without a round trip to BlueZ, which would hold up the
 * library's discovery loop once per device.  One the cache has not heard of
 * yet is read with GetAll instead.
 *
 * The signals are read by a message filter on GDBus's worker thread, as
 * each message arrives and before the library's own handlers see it: a
 * signal subscription would have each of them (thousands a second in a
 * crowd) dispatched a second time, to a context of the tool's own, and
 * would wake that thread for each. */
class DeviceCache {
public:
    DeviceCache(GDBusConnection *bus);
    ~DeviceCache();
    DeviceCache(const DeviceCache &) = delete;
    DeviceCache &operator=(const DeviceCache &) = delete;
    /* The Device1 properties ("a{sv}") of the device of hci0, or null when
     * BlueZ has no such device; any thread. */
    Owned<GVariant> properties(const std::string &address);
    /* The devices of hci0 with a name, as the library lists known devices
     * (address and name), sorted by address. */
    std::vector<__vantle_device> named();
    /* The addresses of the devices of hci0 without a name, which the
     * library neither reports nor lists, sorted; `heard` tells whether BlueZ
     * announced the device or a change of it since the cache was made. */
    struct Nameless {
        std::string address;
        bool heard = false;
    };
    std::vector<Nameless> nameless();

private:
    /* What the filter writes, shared with it: GLib frees its reference only
     * once no call of the filter can still be running. */
    struct Store {
        /* lock guards the rest: written on GDBus's worker thread (and by
         * the constructor), read on the discovering and the main thread. */
        std::mutex lock;
        std::map<std::string, PropertyMap> devices; /* by object path */
        std::set<std::string> heard;                /* paths signalled since the cache was made */
        /* BlueZ's unique name when the cache was made (empty: it had
         * none), the one sender the filter reads; set before the filter is
         * added, only read after. */
        std::string bluez;
        /* Until GetManagedObjects' answer is merged, the devices removed
         * since the filter was added: the answer may still hold them. */
        bool loading = true;
        std::set<std::string> removedEarly;
        void signal(const char *path, const char *member, GVariant *parameters);
        void merge(const std::string &path, GVariant *props, bool overwrite)
        {
            merge_properties(props, devices[path], overwrite);
        }
    };
    static GDBusMessage *onMessage(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                   gpointer store);
    void match(const char *method);

    GDBusConnection *bus_; /* borrowed from the command */
    std::shared_ptr<Store> store_ = std::make_shared<Store>();
    vantle_glib::MessageFilter filter_;
};

/* The signals the filter reads, asked of the bus daemon for this
 * connection (the library asks for them too; the daemon sends each message
 * once either way). */
const char *const kCacheRules[] = {
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "arg0='org.bluez.Device1'",
};

DeviceCache::DeviceCache(GDBusConnection *bus) : bus_(bus)
{
    if (!bus_)
        return;
    g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", bluez::kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr);
    if (owner) {
        const char *name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        store_->bluez = name;
    }
    filter_ = vantle_glib::MessageFilter(
        bus_,
        g_dbus_connection_add_filter(bus_, onMessage, new std::shared_ptr<Store>(store_), [](gpointer store) {
            delete static_cast<std::shared_ptr<Store> *>(store);
        }));
    match("AddMatch");
    /* Then what BlueZ holds already; a signal that came first wins. */
    Owned<GVariant> objects = managed_objects(bus_, nullptr);
    Store &s = *store_;
    std::lock_guard<std::mutex> guard(s.lock);
    if (objects)
        for_each_object(objects.get(), [&s](const char *path, GVariant *interfaces) {
            g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
            if (device && !s.removedEarly.count(path))
                s.merge(path, device, false);
            return true;
        });
    s.loading = false;
    s.removedEarly.clear();
}

DeviceCache::~DeviceCache()
{
    if (!bus_)
        return;
    match("RemoveMatch");
    filter_.reset();
}

/* AddMatch or RemoveMatch of the rules; a refusal leaves the cache to the
 * rules the library holds, and to GetAll. */
void DeviceCache::match(const char *method)
{
    for (const char *rule : kCacheRules) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply)
            g_printerr("vantle scan: %s: %s\n", method, dbus_error_text(error->message).c_str());
    }
}

/* GDBus's worker thread, for every message the connection receives: it
 * only looks, and passes each one on as it came.  BlueZ's object manager
 * signals at "/", its objects' changes below /org/bluez. */
GDBusMessage *DeviceCache::onMessage(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                     gpointer data)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
        return message;
    Store &store = **static_cast<std::shared_ptr<Store> *>(data);
    const char *path = g_dbus_message_get_path(message);
    const char *interface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    GVariant *body = g_dbus_message_get_body(message);
    if (!path || !interface || !member || !body ||
        (!store.bluez.empty() && g_strcmp0(g_dbus_message_get_sender(message), store.bluez.c_str()) != 0))
        return message;
    if (strcmp(interface, bluez::kObjectManagerInterface) == 0 ||
        (strcmp(interface, bluez::kPropertiesInterface) == 0 && g_str_has_prefix(path, "/org/bluez/")))
        store.signal(path, member, body);
    return message;
}

void DeviceCache::Store::signal(const char *path, const char *member, GVariant *parameters)
{
    if (strcmp(member, "InterfacesAdded") == 0 &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        const char *object;
        g_autoptr(GVariant) interfaces = nullptr;
        g_variant_get(parameters, "(&o@a{sa{sv}})", &object, &interfaces);
        g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
        if (device) {
            std::lock_guard<std::mutex> guard(lock);
            merge(object, device, true);
            heard.insert(object);
        }
    } else if (strcmp(member, "InterfacesRemoved") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) {
        const char *object;
        g_autofree const gchar **interfaces = nullptr;
        g_variant_get(parameters, "(&o^a&s)", &object, &interfaces);
        std::lock_guard<std::mutex> guard(lock);
        for (const gchar **name = interfaces; *name; name++)
            if (strcmp(*name, bluez::kDeviceInterface) == 0) {
                devices.erase(object);
                if (loading)
                    removedEarly.insert(object);
            }
    } else if (strcmp(member, "PropertiesChanged") == 0 &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
        const char *interface = nullptr;
        g_variant_get_child(parameters, 0, "&s", &interface);
        if (strcmp(interface, bluez::kDeviceInterface) != 0)
            return;
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        g_autofree const gchar **invalidated = nullptr;
        g_variant_get_child(parameters, 2, "^a&s", &invalidated);
        std::lock_guard<std::mutex> guard(lock);
        merge(path, changed, true);
        heard.insert(path);
        for (const gchar **name = invalidated; name && *name; name++)
            devices[path].erase(*name);
    }
}

Owned<GVariant> DeviceCache::properties(const std::string &address)
{
    const std::string path = bluez::devicePath(address);
    {
        std::lock_guard<std::mutex> guard(store_->lock);
        auto it = store_->devices.find(path);
        if (it != store_->devices.end() && !it->second.empty()) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
            for (const auto &[name, value] : it->second)
                g_variant_builder_add(&builder, "{sv}", name.c_str(), value.get());
            return Owned<GVariant>(g_variant_ref_sink(g_variant_builder_end(&builder)));
        }
    }
    return bus_ ? device_properties(bus_, address) : Owned<GVariant>();
}

std::vector<__vantle_device> DeviceCache::named()
{
    const std::string below = std::string(bluez::kAdapterPath) + "/";
    std::vector<__vantle_device> out;
    std::lock_guard<std::mutex> guard(store_->lock);
    for (const auto &[path, props] : store_->devices) {
        auto name = props.find("Name");
        auto address = props.find("Address");
        if (!g_str_has_prefix(path.c_str(), below.c_str()) || name == props.end() || address == props.end() ||
            !g_variant_is_of_type(name->second.get(), G_VARIANT_TYPE_STRING) ||
            !g_variant_is_of_type(address->second.get(), G_VARIANT_TYPE_STRING))
            continue;
        out.push_back({g_variant_get_string(name->second.get(), nullptr),
                       g_variant_get_string(address->second.get(), nullptr)});
    }
    std::sort(out.begin(), out.end(),
              [](const __vantle_device &x, const __vantle_device &y) { return x.address < y.address; });
    return out;
}

std::vector<DeviceCache::Nameless> DeviceCache::nameless()
{
    const std::string below = std::string(bluez::kAdapterPath) + "/";
    std::vector<Nameless> out;
    std::lock_guard<std::mutex> guard(store_->lock);
    for (const auto &[path, props] : store_->devices) {
        auto address = props.find("Address");
        if (!g_str_has_prefix(path.c_str(), below.c_str()) || props.count("Name") || address == props.end() ||
            !g_variant_is_of_type(address->second.get(), G_VARIANT_TYPE_STRING))
            continue;
        out.push_back({g_variant_get_string(address->second.get(), nullptr), store_->heard.count(path) > 0});
    }
    std::sort(out.begin(), out.end(),
              [](const Nameless &x, const Nameless &y) { return x.address < y.address; });
    return out;
}

/* What BlueZ holds of a device of hci0; `ofHci0` false when hci0 has no
 * such device (one of another adapter). */
Advertised read_advertised(DeviceCache &cache, const __vantle_device &device, bool known,
                           bool *ofHci0 = nullptr)
{
    Advertised a;
    a.address = device.address;
    a.name = device.name;
    a.known = known;
    Owned<GVariant> props = cache.properties(device.address);
    if (ofHci0)
        *ofHci0 = props != nullptr;
    if (!props)
        return a;
    gint16 rssi;
    if (g_variant_lookup(props.get(), "RSSI", "n", &rssi) && rssi != kRssiNotAvailable) {
        a.hasRssi = true;
        a.rssi = rssi;
    }
    const char *text;
    if (g_variant_lookup(props.get(), "AddressType", "&s", &text))
        a.addressType = text;
    gint16 txPower;
    if (g_variant_lookup(props.get(), "TxPower", "n", &txPower)) {
        a.hasTxPower = true;
        a.txPower = txPower;
    }
    g_autoptr(GVariant) uuids = g_variant_lookup_value(props.get(), "UUIDs", G_VARIANT_TYPE_STRING_ARRAY);
    if (uuids) {
        g_autofree const gchar **list = g_variant_get_strv(uuids, nullptr);
        for (const gchar **u = list; *u; u++)
            a.uuids.push_back(*u);
    }
    read_data(props.get(), a);
    return a;
}

struct Filter {
    std::string name; /* case-folded; empty: any */
    bool byService = false;
    bt_uuid_t service{};
    bool byRssi = false;
    int rssiMin = 0;

    bool matches(const Advertised &a) const
    {
        if (!name.empty()) {
            g_autofree gchar *folded = g_utf8_casefold(a.name.c_str(), -1);
            if (!strstr(folded, name.c_str()))
                return false;
        }
        if (byRssi && (!a.hasRssi || a.rssi < rssiMin))
            return false;
        if (!byService)
            return true;
        std::vector<std::string> advertised = a.uuids;
        for (const auto &entry : a.serviceData)
            advertised.push_back(entry.first);
        return std::any_of(advertised.begin(), advertised.end(), [this](const std::string &text) {
            bt_uuid_t uuid;
            return bt_string_to_uuid(&uuid, text.c_str()) == 0 && bt_uuid_cmp(&uuid, &service) == 0;
        });
    }
};

std::string plain_line(const Advertised &a, bool longForm)
{
    std::string text = a.address + "\t" + (a.named ? plain_text(a.name) : kNoNameMark) + "\t" +
                       (a.known     ? "known"
                        : a.hasRssi ? std::to_string(a.rssi)
                                    : "none");
    if (!longForm)
        return text;
    text += "\n  address type: " + (a.addressType.empty() ? "unknown" : plain_text(a.addressType));
    if (a.hasTxPower)
        text += "\n  tx power: " + std::to_string(a.txPower) + " dBm";
    for (size_t i = 0; i < a.uuids.size(); i++)
        text += (i == 0 ? "\n  UUIDs: " : ", ") + plain_text(a.uuids[i]);
    for (const auto &[id, bytes] : a.manufacturer) {
        g_autofree gchar *entry = g_strdup_printf("\n  manufacturer 0x%04x: %s", id, bytes.c_str());
        text += entry;
    }
    for (const auto &[uuid, bytes] : a.serviceData)
        text += "\n  service data " + plain_text(uuid) + ": " + bytes;
    return text;
}

/* A JSON member holding the number, or null when there is none. */
void add_int_or_null(JsonBuilder *b, const char *member, bool has, int value)
{
    json_builder_set_member_name(b, member);
    if (has)
        json_builder_add_int_value(b, value);
    else
        json_builder_add_null_value(b);
}

void device_json(JsonBuilder *b, const Advertised &a)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "address");
    json_builder_add_string_value(b, a.address.c_str());
    json_builder_set_member_name(b, "name");
    if (a.named)
        json_builder_add_string_value(b, a.name.c_str());
    else
        json_builder_add_null_value(b);
    add_int_or_null(b, "rssi", a.hasRssi, a.rssi);
    json_builder_set_member_name(b, "known");
    json_builder_add_boolean_value(b, a.known);
    add_string_or_null(b, "address_type", a.addressType);
    add_int_or_null(b, "tx_power", a.hasTxPower, a.txPower);
    json_builder_set_member_name(b, "uuids");
    json_builder_begin_array(b);
    for (const std::string &uuid : a.uuids)
        json_builder_add_string_value(b, uuid.c_str());
    json_builder_end_array(b);
    json_builder_set_member_name(b, "manufacturer_data");
    json_builder_begin_array(b);
    for (const auto &[id, bytes] : a.manufacturer) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "id");
        json_builder_add_int_value(b, id);
        json_builder_set_member_name(b, "data");
        json_builder_add_string_value(b, bytes.c_str());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "service_data");
    json_builder_begin_array(b);
    for (const auto &[uuid, bytes] : a.serviceData) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "uuid");
        json_builder_add_string_value(b, uuid.c_str());
        json_builder_set_member_name(b, "data");
        json_builder_add_string_value(b, bytes.c_str());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
}

void print_json(const std::vector<Advertised> &devices, double seconds)
{
    g_autoptr(JsonBuilder) b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "devices");
    json_builder_begin_array(b);
    for (const Advertised &a : devices)
        device_json(b, a);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "seconds");
    json_builder_add_double_value(b, seconds);
    json_builder_end_object(b);
    Output::printJson(b);
}

const char *plural(size_t n, const char *one, const char *many)
{
    return n == 1 ? one : many;
}

struct ScanOptions {
    gint seconds = 30;
    gboolean longForm = FALSE;
    gchar *name = nullptr;    /* owned */
    gchar *service = nullptr; /* owned */
    gint rssiMin = G_MININT;  /* G_MININT: not given */
    ~ScanOptions()
    {
        g_free(name);
        g_free(service);
    }
};

/* kExitOk, or the usage error's status. */
int make_filter(const ScanOptions &options, Filter &filter)
{
    if (options.name && *options.name) {
        g_autofree gchar *folded = g_utf8_casefold(options.name, -1);
        filter.name = folded;
    }
    if (options.service) {
        filter.byService = true;
        if (bt_string_to_uuid(&filter.service, options.service) != 0)
            return usage_error("scan", "--service must be a UUID (180d, 0x180D or a 128-bit one)");
    }
    if (options.rssiMin != G_MININT) {
        if (options.rssiMin < -127 || options.rssiMin > 20)
            return usage_error("scan", "--rssi-min must be between -127 and 20 (dBm)");
        filter.byRssi = true;
        filter.rssiMin = options.rssiMin;
    }
    return kExitOk;
}

/* What BlueZ can filter itself, asked on the process's shared system-bus
 * connection, the one the library discovers on, so that BlueZ applies it
 * to the library's discovery: it then creates and announces no device
 * the filter drops.  The filter's own check stays for the rest (the name,
 * service data).  A refusal is logged and changes nothing but the cost. */
void ask_bluez_to_filter(GDBusConnection *bus, const Filter &filter, bool verbose)
{
    if (!bus || (!filter.byService && !filter.byRssi))
        return;
    GVariantBuilder dict;
    g_variant_builder_init(&dict, G_VARIANT_TYPE_VARDICT);
    if (filter.byService) {
        char uuid[BT_UUID_STRING_LEN + 1] = "";
        bt_uuid_to_string(&filter.service, uuid, sizeof uuid);
        const gchar *uuids[] = {uuid, nullptr};
        g_variant_builder_add(&dict, "{sv}", "UUIDs", g_variant_new_strv(uuids, -1));
    }
    if (filter.byRssi)
        g_variant_builder_add(&dict, "{sv}", "RSSI", g_variant_new_int16(gint16(filter.rssiMin)));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        bluez_call(bus, bluez::kAdapterPath, bluez::kAdapterInterface, "SetDiscoveryFilter",
                   g_variant_new("(@a{sv})", g_variant_builder_end(&dict)), "()", &error);
    if (!reply && verbose)
        g_printerr(
            "vantle scan: BlueZ did not take the discovery filter (%s); every device is checked here\n",
            dbus_error_text(error->message).c_str());
}

/* The discovery, the silent known devices after it, the summary. */
int scan(EventThread &events, const ScanOptions &options, const Filter &filter, bool json, bool verbose)
{
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ask_bluez_to_filter(bus, filter, verbose);
    DeviceCache cache(bus);
    /* shown_lock guards `shown`: appended by the discovering thread (the
     * library's callback), read by the main thread after the discovery. */
    std::mutex shown_lock;
    std::vector<Advertised> shown;
    const bool longForm = options.longForm;
    auto show = [&](Advertised a) {
        if (!filter.matches(a))
            return std::string();
        std::string line = json ? std::string() : plain_line(a, longForm);
        std::lock_guard<std::mutex> guard(shown_lock);
        shown.push_back(std::move(a));
        return line;
    };

    DiscoveryRequest request;
    request.seconds = options.seconds;
    request.status = "Scanning";
    request.line = [&](const __vantle_device &d) { return show(read_advertised(cache, d, false)); };
    const DiscoveryResult result = run_discovery(events, request);
    if (!result.started)
        return discovery_failed();
    std::set<std::string> reported;
    for (const __vantle_device &d : result.devices)
        reported.insert(d.address);
    /* Devices without a name, which the library does not report: those
     * BlueZ heard during the discovery, once it is over, so that a device
     * that tells its name a moment after it appears is shown once, by the
     * library, with its name. */
    const std::vector<DeviceCache::Nameless> nameless = cache.nameless();
    auto show_nameless = [&](const DeviceCache::Nameless &n) {
        bool ofHci0 = false;
        Advertised a = read_advertised(cache, {std::string(), n.address}, !n.heard, &ofHci0);
        a.named = false;
        const std::string line = ofHci0 ? show(std::move(a)) : std::string();
        if (!line.empty())
            Output::line(line);
    };
    for (const DeviceCache::Nameless &n : nameless)
        if (n.heard && !reported.count(n.address))
            show_nameless(n);
    size_t found;
    {
        std::lock_guard<std::mutex> guard(shown_lock);
        found = shown.size();
    }

    /* The known ones the discovery did not report: silent all along, named
     * or not, sorted by address. */
    std::vector<__vantle_device> silent;
    /* From the cache, not vantle_load_local_devices(): the library would
     * make a device proxy for each of them, ~1 ms apiece. */
    for (const __vantle_device &d : cache.named())
        if (!reported.count(d.address))
            silent.push_back(d);
    auto next_nameless = nameless.begin();
    auto show_nameless_before = [&](const std::string *address) {
        for (; next_nameless != nameless.end() && (!address || next_nameless->address < *address);
             ++next_nameless)
            if (!next_nameless->heard && !reported.count(next_nameless->address))
                show_nameless(*next_nameless);
    };
    for (const __vantle_device &d : silent) {
        show_nameless_before(&d.address);
        bool ofHci0 = false;
        Advertised a = read_advertised(cache, d, true, &ofHci0);
        if (!ofHci0)
            continue;
        const std::string line = show(std::move(a));
        if (!line.empty())
            Output::line(line);
    }
    show_nameless_before(nullptr);

    std::lock_guard<std::mutex> guard(shown_lock);
    if (json) {
        print_json(shown, result.seconds);
    } else if (Output::live()) {
        const size_t silent = shown.size() - found;
        g_autofree gchar *more = silent ? g_strdup_printf(", %zu more known to BlueZ", silent) : g_strdup("");
        g_autofree gchar *summary =
            g_strdup_printf("Found %zu %s in %.1f s%s%s.", found, plural(found, "device", "devices"),
                            result.seconds, result.interrupted ? " (interrupted)" : "", more);
        Output::line(summary);
    }
    return kExitOk;
}

} // namespace

int cmd_scan(int argc, char **argv)
{
    ScanOptions options;
    const GOptionEntry entries[] = {
        {"seconds", 0, 0, G_OPTION_ARG_INT, &options.seconds,
         "Stop the discovery after N seconds (1 to 30; default 30, the library's full discovery)", "N"},
        {"long", 0, 0, G_OPTION_ARG_NONE, &options.longForm,
         "Also show address type, transmit power, UUIDs, manufacturer and service data, indented "
         "below each device",
         nullptr},
        {"name", 0, 0, G_OPTION_ARG_STRING, &options.name,
         "Show only devices whose name contains TEXT (case does not matter)", "TEXT"},
        {"service", 0, 0, G_OPTION_ARG_STRING, &options.service,
         "Show only devices that advertise the service UUID (in UUIDs or service data)", "UUID"},
        {"rssi-min", 0, 0, G_OPTION_ARG_INT, &options.rssiMin,
         "Show only devices heard at DBM or stronger (-127 to 20)", "DBM"},
        VANTLE_OPTION_END};
    GlobalOptions global;
    if (!parse_command_line(
            "scan", "",
            "Runs one discovery and shows each device as it is found, one line\n"
            "\"ADDRESS<tab>NAME<tab>RSSI\": RSSI in dBm, or \"none\" when BlueZ has none.\n"
            "Devices without a name follow once the discovery is over, with \"(no name)\"\n"
            "as their NAME (null in JSON).  Then the devices BlueZ knows that stayed\n"
            "silent, once each, with \"known\" in place of the RSSI.  Control characters and backslashes in names are written\n"
            "as \\xNN and \\\\.  On a terminal a live line shows the elapsed and remaining\n"
            "time and the count shown.  Ctrl-C ends the discovery early and cleanly.\n"
            "With --json, one document with every field of every device shown.",
            entries, true, global, argc, argv, 0, "takes no arguments"))
        return kExitUsage;
    if (options.seconds < 1 || options.seconds > 30)
        return usage_error("scan", "--seconds must be between 1 and 30");
    Filter filter;
    if (const int status = make_filter(options, filter); status != kExitOk)
        return status;
    return with_adapter(global, live_line_wanted(global), [&](EventThread &events) {
        return scan(events, options, filter, global.json, global.verbose);
    });
}

} // namespace vantle_cli
