// SPDX-License-Identifier: MIT
#include "trace.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "glib_handles.h"
#include "object_list.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"

namespace vantle_trace {

namespace {

using vantle_glib::Owned;

// Drives org.bluez through a fixed series of calls on two bus connections and turns the replies
// and signals into normalised lines, grouped by step; it also saves, loads and compares such
// traces. The script thread makes the calls and waits, while message filters in GDBus's worker
// thread append lines to a shared, locked log. Recording starts once the unique name of BlueZ's
// connection is known. Each step clears the log, makes its calls, waits for the expected signals
// and copies the log into the trace. Comparison aligns the lines of equally named steps by their
// longest common subsequence.
const int kCallTimeoutMs = 25000;

/* Properties that come and go with the radio (advertising data), and a
 * device's Modalias, which BlueZ learns from the PnP ID at a time of its
 * own after connecting: left out of the trace. */
bool is_noise(const std::string &iface, const std::string &name)
{
    static const std::set<std::string> radio = {"RSSI",        "TxPower",          "ManufacturerData",
                                                "ServiceData", "AdvertisingFlags", "AdvertisingData"};
    // Modalias is dropped for devices only; an adapter's Modalias stays in the trace.
    return radio.count(name) || (name == "Modalias" && iface == bluez::kDeviceInterface);
}

/* org.bluez.Battery1, which BlueZ's battery profile adds to a device some
 * time after it connects, is left out likewise. */
bool is_noise_interface(const std::string &iface)
{
    return iface == bluez::kBatteryInterface;
}

/* "org.bluez.Device1" -> "Device1", "org.freedesktop.DBus.Properties" -> "Properties" */
std::string short_interface(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

/* A value as the trace keeps it: booleans by value, the rest by type. */
std::string value_text(GVariant *value)
{
    // Booleans keep their value because they carry the state changes the script waits for, such as
    // "Connected=true". A string property shows only its type, as in "Address:s", so addresses and
    // names do not make two traces differ.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
        return g_variant_get_boolean(value) ? "=true" : "=false";
    return std::string(":") + g_variant_get_type_string(value);
}

/* "Name=true", "Name:s" of each property of an "a{sv}" of one interface,
 * in the dictionary's order, noise left out. */
std::vector<std::string> property_entries(const std::string &iface, GVariant *props)
{
    std::vector<std::string> entries;
    GVariantIter iter;
    const gchar *name;
    GVariant *value;
    g_variant_iter_init(&iter, props);
    // The name is borrowed from the dictionary, but the value is a new reference on each round,
    // which the Owned wrapper drops at the end of the loop body, also for skipped entries.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        Owned<GVariant> owned(value);
        if (!is_noise(iface, name))
            entries.push_back(name + value_text(value));
    }
    return entries;
}

/* The properties of one interface, names sorted, noise left out. */
std::string properties_text(const std::string &iface, GVariant *props)
{
    std::vector<std::string> entries = property_entries(iface, props);
    // Sorting makes two objects with the same properties give the same text, whatever order their
    // dictionaries had. Signals use property_entries() directly, so there the sender's order
    // remains part of the trace.
    std::sort(entries.begin(), entries.end());
    std::string out = "{";
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i ? " " : "") + entries[i];
    return out + "}";
}

/* "Device1{...}" of each interface of an "a{sa{sv}}", in the dictionary's
 * order, noise left out. */
std::vector<std::string> interface_entries(GVariant *ifaces)
{
    std::vector<std::string> entries;
    GVariantIter iter;
    const gchar *name;
    GVariant *props;
    g_variant_iter_init(&iter, ifaces);
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
        Owned<GVariant> owned(props);
        // An interface left with no properties after filtering still gives an entry, such as
        // "Device1{}", since its presence is worth comparing.
        if (!is_noise_interface(name))
            entries.push_back(short_interface(name) + properties_text(name, props));
    }
    return entries;
}


/* Everything one run records, fed from GDBus's worker threads of both
 * connections; `lock` guards every member. */
struct Log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines; /* of the current step */
    std::string devicePath;
    std::string bluezOwner;
    std::string pending[2]; /* the method each connection waits for; "" = not recorded */

    // Takes the lock itself, so it must not be called with the lock held: std::mutex is not
    // recursive. Waking the waiters here is what lets waitFor() react to lines from the worker
    // thread.
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
        changed.notify_all();
    }
    // Tests the condition before sleeping, against the lines gathered since the step began, so a
    // signal that arrived during an earlier call of the step still counts. The condition runs with
    // the lock held and must not call add(). Returns false when the time runs out.
    bool waitFor(const std::function<bool(const std::vector<std::string> &)> &condition, double seconds)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::duration<double>(seconds),
                                [&] { return condition(lines); });
    }
};

/* The role of a path, or "" for paths the trace leaves out (other
 * adapters, other devices). */
std::string role_of(const std::string &path, const std::string &device)
{
    if (path == "/")
        return "/";
    if (path == bluez::kRootPath)
        return "bluez";
    if (path == bluez::kAdapterPath)
        return "adapter";
    if (path == device)
        return "device";
    // The slash in the prefix keeps out paths that merely begin with the same characters. With the
    // device at ".../dev_X", the path ".../dev_X/service0001" becomes "device/service0001", which
    // removes the address from the trace.
    if (path.rfind(device + "/", 0) == 0)
        return "device" + path.substr(device.size());
    return "";
}

/* One of the script's connections.  The copy a filter holds (and with it
 * the log) lives until GDBus drops the filter, which may be after the
 * script has removed it: filters run in GDBus's worker thread. */
struct Client {
    GDBusConnection *bus;
    int index;
    std::shared_ptr<Log> log;
    const char *label() const { return index == 0 ? "" : "client2 "; }
};

// Turns one signal into at most one line, for example "signal device PropertiesChanged Device1
// Connected=true". Signals from objects without a role are dropped here, before their bodies are
// looked at.
void record_signal(Client &c, GDBusMessage *message, const std::string &device)
{
    GVariant *body = g_dbus_message_get_body(message);
    const char *member = g_dbus_message_get_member(message);
    const char *iface = g_dbus_message_get_interface(message);
    std::string role = role_of(g_dbus_message_get_path(message), device);
    if (!body || !member || !iface || role.empty() || c.index != 0)
        return; /* the second client's copies of the signals are the same */
    // The type is checked before unpacking because g_variant_get() requires a body that matches
    // its format string; a signal of another shape is passed over.
    if (!strcmp(member, "PropertiesChanged") && g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
        const gchar *name;
        g_autoptr(GVariant) changed = nullptr;
        // The format "^a&s" allocates only the array and borrows its strings from the body, so
        // g_autofree on the array is enough and the strings must not be freed.
        g_autofree const gchar **invalidated = nullptr;
        g_variant_get(body, "(&s@a{sv}^a&s)", &name, &changed, &invalidated);
        if (is_noise_interface(name))
            return;
        std::string line = "signal " + role + " PropertiesChanged " + short_interface(name);
        // Stays false when filtering left nothing, as in a signal that carries only RSSI. Such a
        // signal gives no line at all, because their number depends on the radio and would differ
        // from run to run.
        bool any = false;
        for (const std::string &entry : property_entries(name, changed)) {
            line += " " + entry;
            any = true;
        }
        for (const gchar **p = invalidated; *p; ++p)
            if (!is_noise(name, *p)) {
                // Invalidated properties arrive without a value and are marked with a minus, for
                // example " -Name", to tell them from changed ones.
                line += std::string(" -") + *p;
                any = true;
            }
        if (any)
            c.log->add(line);
        return;
    }
    if (!strcmp(member, "InterfacesAdded") && g_variant_is_of_type(body, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        const gchar *path;
        g_autoptr(GVariant) ifaces = nullptr;
        g_variant_get(body, "(&o@a{sa{sv}})", &path, &ifaces);
        // The object that appeared is named in the body; the path checked above is that of the
        // object manager which sent the signal.
        std::string added = role_of(path, device);
        if (added.empty())
            return;
        const std::vector<std::string> entries = interface_entries(ifaces);
        if (entries.empty())
            return;
        std::string line = "signal InterfacesAdded " + added;
        for (const std::string &entry : entries)
            line += " " + entry;
        c.log->add(line);
        return;
    }
    if (!strcmp(member, "InterfacesRemoved") && g_variant_is_of_type(body, G_VARIANT_TYPE("(oas)"))) {
        const gchar *path;
        g_autofree const gchar **names = nullptr;
        g_variant_get(body, "(&o^a&s)", &path, &names);
        std::string removed = role_of(path, device);
        if (removed.empty())
            return;
        std::vector<std::string> list;
        for (const gchar **n = names; *n; ++n)
            if (!is_noise_interface(*n))
                list.push_back(short_interface(*n));
        if (list.empty())
            return;
        std::sort(list.begin(), list.end());
        std::string line = "signal InterfacesRemoved " + removed;
        for (auto &n : list)
            line += " " + n;
        c.log->add(line);
    }
}

// Watches incoming messages without altering them. Returning the message passes it on to GDBus;
// returning null would swallow it, and the waiting call would never see its reply. Runs in the
// worker thread, so whatever it shares with the script goes through the log's lock.
GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer data)
{
    auto *c = static_cast<Client *>(data);
    if (!incoming)
        return message;
    std::string device, owner;
    {
        // Copies what it needs and lets the lock go, because record_signal() ends in Log::add(),
        // which takes the same lock.
        std::lock_guard<std::mutex> guard(c->log->lock);
        device = c->log->devicePath;
        owner = c->log->bluezOwner;
    }
    // Nothing is recorded until prepare() has stored the owner. After that, replies of the bus
    // daemon itself, such as those to AddMatch, have another sender and cannot be mistaken for
    // BlueZ's answers.
    if (owner.empty() || g_strcmp0(g_dbus_message_get_sender(message), owner.c_str()) != 0)
        return message;
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
        record_signal(*c, message, device);
        return message;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR)
        return message;
    std::string method;
    {
        // A reply is matched to the connection's outstanding call and not to a serial number,
        // which relies on the script making its calls one at a time. Reading and clearing under
        // one lock lets each recorded call claim a single reply.
        std::lock_guard<std::mutex> guard(c->log->lock);
        method = c->log->pending[c->index];
        c->log->pending[c->index].clear();
    }
    // Replies to calls made with recording off, such as the one in sync(), end here.
    if (method.empty())
        return message;
    // Only the error's name is kept, not its message text. The lines look like "reply Connect ok"
    // or "client2 reply StopDiscovery ok".
    if (type == G_DBUS_MESSAGE_TYPE_ERROR)
        c->log->add(std::string(c->label()) + "reply " + method + " error " +
                    (g_dbus_message_get_error_name(message) ? g_dbus_message_get_error_name(message) : "?"));
    else
        c->log->add(std::string(c->label()) + "reply " + method + " ok");
    return message;
}

/* The script, step by step. */
class Script {
public:
    Script(GDBusConnection *bus, GDBusConnection *second, const RunOptions &options, Trace &trace)
        : options_(options), trace_(trace), shared_(std::make_shared<Log>()),
          log_(*shared_), clients_{{bus, 0, shared_}, {second, 1, shared_}}
    {
        device_ = bluez::devicePath(options.address);
        // Written without the lock, which is fine only because no filter is installed yet; the
        // loop below starts the sharing with the worker thread.
        log_.devicePath = device_;
        // Each filter gets a heap copy of its Client, freed by the destroy callback when GDBus
        // drops the filter. The shared pointer in that copy keeps the log alive for a filter still
        // running while the script is being destroyed.
        for (int i = 0; i < 2; ++i)
            filters_[i] = vantle_glib::MessageFilter(
                clients_[i].bus,
                g_dbus_connection_add_filter(clients_[i].bus, filter, new Client(clients_[i]),
                                             [](gpointer p) { delete static_cast<Client *>(p); }));
    }
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    bool run(std::string &error);

private:
    bool prepare(std::string &error);
    void begin(const char *step);
    void end();
    bool fail(std::string &error, const std::string &what);
    /* Calls `method` through `call` (a typed binding), recording its answer. */
    void typed(int client, const char *method, const std::function<gboolean(GError **)> &call);
    GVariant *plain(const char *path, const char *iface, const char *method, GVariant *params,
                    const char *reply, bool recorded = true);
    void sync();
    void tree(bool gatt);
    bool waitFor(const std::function<bool(const std::vector<std::string> &)> &condition, double seconds)
    {
        return log_.waitFor(condition, seconds);
    }
    static bool has(const std::vector<std::string> &lines, const std::string &a, const std::string &b = "")
    {
        // Both texts must occur in the same line. Looking for them separately could pair the
        // interface named in one signal with a property from another.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
            return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
        });
    }
    unsigned attributesAdded(const std::vector<std::string> &lines) const
    {
        // Counts signals for objects below the device. "signal InterfacesAdded device/service0001
        // ..." counts, while the line for the device itself has a space after "device" and does
        // not.
        return std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("signal InterfacesAdded device/", 0) == 0;
        });
    }
    std::string attributeWithUuid(const char *iface, const char *uuid);
    bool characteristic(const char *uuid, Owned<OrgBluezGattCharacteristic1> &out, std::string &error);

    const RunOptions &options_;
    Trace &trace_;
    std::shared_ptr<Log> shared_;
    Log &log_;
    Client clients_[2];
    std::string device_;
    Owned<OrgBluezAdapter1> adapter_, adapter2_;
    Owned<OrgBluezDevice1> device1_;
    Owned<OrgBluezGattCharacteristic1> battery_, custom_;
    vantle_glib::MessageFilter filters_[2]; /* of clients_, removed first */
};

// Also discards lines that came in after the previous step was closed, so they do not show up at
// the head of the new one.
void Script::begin(const char *step)
{
    std::lock_guard<std::mutex> guard(log_.lock);
    log_.lines.clear();
    trace_.steps.push_back({step, {}});
}

/* Closes the step after a round trip, so that whatever BlueZ sent before
 * answering it belongs to this step. */
void Script::end()
{
    // Must come before the lock is taken: the reply to this call passes through filter(), which
    // needs the lock, so holding it here would block both threads until the call timed out.
    sync();
    std::lock_guard<std::mutex> guard(log_.lock);
    trace_.steps.back().lines = log_.lines;
    log_.lines.clear();
}

// Returns false so that callers can return its result directly. Within an open step it stores the
// lines gathered so far, without the closing round trip, so the trace shows how far the step got.
// Before the first step, the message carries no step name.
bool Script::fail(std::string &error, const std::string &what)
{
    error = trace_.steps.empty() ? what : trace_.steps.back().name + ": " + what;
    std::lock_guard<std::mutex> guard(log_.lock);
    if (!trace_.steps.empty())
        trace_.steps.back().lines = log_.lines;
    return false;
}

// The pending method and the "call" line are set before the call goes out, since the reply may
// reach the filter before call() returns. The error is not examined: an error reply from BlueZ is
// a result to record, and the script goes on. A call that times out leaves its "call" line without
// a "reply" line.
void Script::typed(int client, const char *method, const std::function<gboolean(GError **)> &call)
{
    {
        std::lock_guard<std::mutex> guard(log_.lock);
        log_.pending[client] = method;
    }
    log_.add(std::string(clients_[client].label()) + "call " + method);
    g_autoptr(GError) error = nullptr;
    call(&error);
}

// Always uses the first connection and consumes a floating params. Returns a reference the caller
// owns, or null on any failure, including a reply that is not of the type asked for; the error
// itself is dropped.
GVariant *Script::plain(const char *path, const char *iface, const char *method, GVariant *params,
                        const char *reply, bool recorded)
{
    {
        std::lock_guard<std::mutex> guard(log_.lock);
        log_.pending[0] = recorded ? method : "";
    }
    if (recorded)
        log_.add(std::string("call ") + method);
    g_autoptr(GError) error = nullptr;
    return g_dbus_connection_call_sync(clients_[0].bus, bluez::kBusName, path, iface, method, params,
                                       reply ? G_VARIANT_TYPE(reply) : nullptr,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
}

void Script::sync()
{
    // The value does not matter, only the order: D-Bus delivers messages from one sender in
    // sequence, so once this answer is back the first connection's filter has handled the signals
    // BlueZ sent before it.
    g_autoptr(GVariant) r = plain(bluez::kAdapterPath, bluez::kPropertiesInterface, "Get",
                                  g_variant_new("(ss)", bluez::kAdapterInterface, "Address"), nullptr, false);
}

/* The object tree as GetManagedObjects lists it: one line per object and
 * interface, objects in the answer's order; `gatt` adds the device's
 * attributes, else only the daemon, the adapter and the device. */
void Script::tree(bool gatt)
{
    // This call is recorded, so its "call" and "reply" lines stand before the object lines, which
    // are added only after it has returned.
    g_autoptr(GVariant) reply = plain(bluez::kObjectManagerPath, bluez::kObjectManagerInterface,
                                      "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    if (!reply)
        return;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    vantle_glib::for_each_object(objects, [&](const gchar *path, GVariant *ifaces) {
        std::string role = role_of(path, device_);
        // Without `gatt`, a role containing a slash is an attribute such as "device/service0001"
        // and is skipped. The root "/" contains one too, so it is let through by name.
        if (role.empty() || !(gatt || role.find('/') == std::string::npos || role == "/"))
            return true;
        std::vector<std::string> lines = interface_entries(ifaces);
        std::sort(lines.begin(), lines.end());
        for (auto &l : lines)
            log_.add("object " + role + " " + l);
        return true;
    });
}

/* The path of the first attribute with this interface and UUID. */
std::string Script::attributeWithUuid(const char *iface, const char *uuid)
{
    // Recording is off because this lookup happens between steps. A failed call and a UUID that is
    // not found both give an empty path.
    g_autoptr(GVariant) reply = plain(bluez::kObjectManagerPath, bluez::kObjectManagerInterface,
                                      "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", false);
    if (!reply)
        return "";
    std::string found;
    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    vantle_glib::for_each_object(objects, [&](const gchar *path, GVariant *ifaces) {
        g_autoptr(GVariant) props = g_variant_lookup_value(ifaces, iface, G_VARIANT_TYPE_VARDICT);
        const gchar *u = nullptr;
        // The prefix limits the search to attributes of this device, since the tree may hold
        // others with the same UUID. The comparison ignores case, as the hex digits of a UUID may
        // be written either way.
        if (props && g_str_has_prefix(path, (device_ + "/").c_str()) &&
            g_variant_lookup(props, "UUID", "&s", &u) && g_ascii_strcasecmp(u, uuid) == 0)
            found = path;
        return found.empty();
    });
    return found;
}

bool Script::characteristic(const char *uuid, Owned<OrgBluezGattCharacteristic1> &out, std::string &error)
{
    std::string path = attributeWithUuid(bluez::kGattCharacteristicInterface, uuid);
    if (path.empty())
        return fail(error, std::string("no characteristic ") + uuid);
    g_autoptr(GError) e = nullptr;
    // With these flags the proxy neither fetches properties nor subscribes to signals, so creating
    // it adds no GetAll traffic. The signals the script waits for come through the match rules
    // from prepare() instead.
    out.reset(org_bluez_gatt_characteristic1_proxy_new_sync(
        clients_[0].bus,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
        bluez::kBusName, path.c_str(), nullptr, &e));
    return out ? true : fail(error, e->message);
}

// Runs before the first begin(), so nothing it does appears as a step. The order matters: the
// owner must be known before the filters accept messages, and the match rules must be in place
// before the first recorded call.
bool Script::prepare(std::string &error)
{
    g_autoptr(GError) e = nullptr;
    // BlueZ's messages carry its unique name as sender, something like ":1.5", and not
    // "org.bluez", so the filter needs the owner to recognise them. The name must already be
    // owned, or the run ends here.
    g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
        clients_[0].bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", bluez::kBusName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &e);
    if (!owner)
        return fail(error, std::string("org.bluez is not on the bus: ") + e->message);
    {
        std::lock_guard<std::mutex> guard(log_.lock);
        const gchar *name;
        g_variant_get(owner, "(&s)", &name);
        log_.bluezOwner = name;
    }
    // A filter sees only what the bus delivers to its connection, and the proxies below do not
    // subscribe to anything, so the signals have to be requested here.
    for (auto &c : clients_) {
        g_autoptr(GVariant) r = g_dbus_connection_call_sync(
            c.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
            g_variant_new("(s)", "type='signal',sender='org.bluez'"), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &e);
        if (!r)
            return fail(error, std::string("AddMatch: ") + e->message);
    }
    const auto flags =
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS | G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START);
    // Each proxy is made only if the one before it was, so e is set at most once and a null
    // device1_ stands for a failure of any of the three.
    adapter_.reset(org_bluez_adapter1_proxy_new_sync(clients_[0].bus, flags, bluez::kBusName,
                                                     bluez::kAdapterPath, nullptr, &e));
    if (adapter_)
        adapter2_.reset(org_bluez_adapter1_proxy_new_sync(clients_[1].bus, flags, bluez::kBusName,
                                                          bluez::kAdapterPath, nullptr, &e));
    if (adapter2_)
        device1_.reset(org_bluez_device1_proxy_new_sync(clients_[0].bus, flags, bluez::kBusName,
                                                        device_.c_str(), nullptr, &e));
    if (!device1_)
        return fail(error, e->message);
    /* A device BlueZ still knows from before is forgotten first, unrecorded. */
    g_autoptr(GVariant) r = plain(bluez::kAdapterPath, bluez::kAdapterInterface, "RemoveDevice",
                                  g_variant_new("(o)", device_.c_str()), nullptr, false);
    return true;
}

bool Script::run(std::string &error)
{
    if (!prepare(error))
        return false;
    const std::string dev = "signal device PropertiesChanged Device1";

    begin("start");
    tree(false);
    end();

    begin("discover");
    typed(0, "StartDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_start_discovery_sync(adapter_.get(), nullptr, e);
    });
    // The space after "device" selects the device object itself; its attributes would read
    // "device/...".
    if (!waitFor([](auto &l) { return has(l, "signal InterfacesAdded device "); }, options_.discoverSeconds))
        return fail(error, "the peripheral was not found");
    // Records the answer to a second start by a client that is already discovering. The other
    // client then joins and leaves while this one's discovery is still running. BlueZ shares
    // discovery between clients, so Discovering=false is awaited only after the first client has
    // stopped too.
    typed(0, "StartDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_start_discovery_sync(adapter_.get(), nullptr, e);
    });
    typed(1, "StartDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_start_discovery_sync(adapter2_.get(), nullptr, e);
    });
    typed(1, "StopDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_stop_discovery_sync(adapter2_.get(), nullptr, e);
    });
    typed(0, "StopDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_stop_discovery_sync(adapter_.get(), nullptr, e);
    });
    if (!waitFor(
            [](auto &l) { return has(l, "signal adapter PropertiesChanged Adapter1", "Discovering=false"); },
            10))
        return fail(error, "the discovery did not end");
    // Asks once more with no discovery left, to record that answer as well.
    typed(0, "StopDiscovery", [&](GError **e) {
        return org_bluez_adapter1_call_stop_discovery_sync(adapter_.get(), nullptr, e);
    });
    end();

    begin("connect");
    typed(0, "Connect",
          [&](GError **e) { return org_bluez_device1_call_connect_sync(device1_.get(), nullptr, e); });
    // Needs both conditions, so that the step does not close with objects still to come. With
    // --attributes 12, the wait ends once ServicesResolved=true has been seen along with at least
    // twelve InterfacesAdded lines below the device.
    if (!waitFor(
            [&](auto &l) {
                return has(l, dev, "ServicesResolved=true") && attributesAdded(l) >= options_.attributes;
            },
            30))
        return fail(error, "no ServicesResolved with " + std::to_string(options_.attributes) + " attributes");
    // Repeats the call on a device that is already connected; the answer belongs to the same step.
    typed(0, "Connect",
          [&](GError **e) { return org_bluez_device1_call_connect_sync(device1_.get(), nullptr, e); });
    end();

    begin("walk");
    tree(true);
    end();

    // Possible only now, as the attributes appear in the tree after the services are resolved.
    if (!characteristic("00002a19-0000-1000-8000-00805f9b34fb", battery_, error) ||
        !characteristic("6e7a0002-9d3c-4b1f-a5e2-0c4d5e6f7a80", custom_, error))
        return false;
    OrgBluezGattCharacteristic1 *battery = battery_.get(), *custom = custom_.get();
    // Sinking the floating reference keeps the empty dictionary alive for both the read and the
    // write; otherwise the first call would consume it.
    g_autoptr(GVariant) noOptions =
        g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));

    begin("read");
    // The value read is freed unseen: the trace records only whether the call succeeded, not the
    // bytes.
    typed(0, "ReadValue", [&](GError **e) {
        g_autoptr(GVariant) value = nullptr;
        return org_bluez_gatt_characteristic1_call_read_value_sync(battery, noOptions, &value, nullptr, e);
    });
    end();

    begin("write");
    typed(0, "WriteValue", [&](GError **e) {
        static const guint8 bytes[] = {'v', 'a', 'n', 't', 'l', 'e'};
        GVariant *value = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, sizeof bytes, 1);
        return org_bluez_gatt_characteristic1_call_write_value_sync(custom, value, noOptions, nullptr, e);
    });
    end();

    begin("notify");
    typed(0, "StartNotify", [&](GError **e) {
        return org_bluez_gatt_characteristic1_call_start_notify_sync(battery, nullptr, e);
    });
    // Waiting for the property to turn true before stopping fixes the order of the two changes in
    // the trace.
    if (!waitFor([](auto &l) { return has(l, "PropertiesChanged GattCharacteristic1", "Notifying=true"); },
                 10))
        return fail(error, "Notifying did not turn true");
    typed(0, "StopNotify", [&](GError **e) {
        return org_bluez_gatt_characteristic1_call_stop_notify_sync(battery, nullptr, e);
    });
    if (!waitFor([](auto &l) { return has(l, "PropertiesChanged GattCharacteristic1", "Notifying=false"); },
                 10))
        return fail(error, "Notifying did not turn false");
    end();

    begin("unsupported");
    // The answers are not checked here; as elsewhere, they are only recorded, and judging them is
    // left to the comparison.
    typed(0, "ConnectProfile", [&](GError **e) {
        return org_bluez_device1_call_connect_profile_sync(
            device1_.get(), "00001234-0000-1000-8000-00805f9b34fb", nullptr, e);
    });
    typed(0, "CancelPairing",
          [&](GError **e) { return org_bluez_device1_call_cancel_pairing_sync(device1_.get(), nullptr, e); });
    end();

    begin("disconnect");
    typed(0, "Disconnect",
          [&](GError **e) { return org_bluez_device1_call_disconnect_sync(device1_.get(), nullptr, e); });
    if (!waitFor([&](auto &l) { return has(l, dev, "Connected=false"); }, 15))
        return fail(error, "Connected did not turn false");
    // Repeats the call after the link is down, to record the answer for a device that is not
    // connected.
    typed(0, "Disconnect",
          [&](GError **e) { return org_bluez_device1_call_disconnect_sync(device1_.get(), nullptr, e); });
    end();

    begin("remove");
    typed(0, "RemoveDevice", [&](GError **e) {
        return org_bluez_adapter1_call_remove_device_sync(adapter_.get(), device_.c_str(), nullptr, e);
    });
    if (!waitFor([](auto &l) { return has(l, "signal InterfacesRemoved device "); }, 10))
        return fail(error, "the device was not removed");
    // The device object is gone by now, but the proxies still address its old path. These last two
    // calls record what BlueZ answers for a device it no longer knows.
    typed(0, "RemoveDevice", [&](GError **e) {
        return org_bluez_adapter1_call_remove_device_sync(adapter_.get(), device_.c_str(), nullptr, e);
    });
    typed(0, "Connect",
          [&](GError **e) { return org_bluez_device1_call_connect_sync(device1_.get(), nullptr, e); });
    end();
    return true;
}

/* The lines a and b have in common, in order (longest common subsequence). */
std::vector<std::pair<int, int>> common_lines(const std::vector<std::string> &a,
                                              const std::vector<std::string> &b)
{
    // len[i][j] is the length of the longest common subsequence of a from i on and b from j on.
    // The extra row and column stay 0 and stand for an exhausted side, so the table is filled from
    // the end backwards. Time and memory grow with n times m.
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<int>> len(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            len[i][j] = a[i] == b[j] ? len[i + 1][j + 1] + 1 : std::max(len[i + 1][j], len[i][j + 1]);
    std::vector<std::pair<int, int>> out;
    // Walks forward along a longest match. For a = x y z and b = x z it pairs (0,0); then y
    // differs from z, and len[2][1] = 1 beats len[1][2] = 0, so a advances and (2,1) is paired. On
    // a tie a advances first.
    for (size_t i = 0, j = 0; i < n && j < m;) {
        if (a[i] == b[j]) {
            out.emplace_back(i++, j++);
        } else if (len[i + 1][j] >= len[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

const std::vector<std::string> &lines_of(const Trace &t, const std::string &step)
{
    // Being static, the empty list can be returned by reference. A step that one trace lacks thus
    // compares as empty, and the lines of the other trace all become differences.
    static const std::vector<std::string> none;
    for (const auto &s : t.steps)
        if (s.name == step)
            return s.lines;
    return none;
}

} // namespace

bool record(GDBusConnection *bus, GDBusConnection *second, const RunOptions &options, Trace &trace,
            std::string &error)
{
    // The script holds options and trace by reference and lives only for this call. Steps added
    // before a failure stay in trace, so the caller can still write them out.
    Script script(bus, second, options, trace);
    return script.run(error);
}

std::string to_text(const Trace &trace)
{
    // Starts with "#", which from_text() skips, so a saved trace can be read back unchanged by
    // this header.
    std::string out = "# vantle-trace 1: one scripted client run, normalised (tools/vantle-trace/trace.h)\n";
    for (const auto &s : trace.steps) {
        out += "[" + s.name + "]\n";
        for (const auto &l : s.lines)
            out += l + "\n";
    }
    return out;
}

bool from_text(const std::string &text, Trace &trace, std::string &error)
{
    // Appends to trace without clearing it, so callers pass an empty one. Steps read before a
    // failure remain in it.
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so that the number in the error message is the one
        // an editor shows.
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            // Strips the brackets: "[connect]" has 9 characters, and the 7 from index 1 on are
            // "connect".
            trace.steps.push_back({line.substr(1, line.size() - 2), {}});
        } else if (trace.steps.empty()) {
            error = "line " + std::to_string(number) + ": outside a step";
            return false;
        } else {
            trace.steps.back().lines.push_back(line);
        }
    }
    return true;
}

std::vector<Difference> compare(const Trace &reference, const Trace &other)
{
    // Step names in the reference's order, followed by those found only in the other trace. A name
    // is listed once, so steps are paired by name and not by position.
    std::vector<std::string> steps;
    for (const Trace *t : {&reference, &other})
        for (const auto &s : t->steps)
            if (std::find(steps.begin(), steps.end(), s.name) == steps.end())
                steps.push_back(s.name);
    std::vector<Difference> out;
    for (const auto &step : steps) {
        const auto &a = lines_of(reference, step);
        const auto &b = lines_of(other, step);
        auto common = common_lines(a, b);
        // A closing pair just past both ends makes the loop below flush what follows the last
        // common line; without it, trailing differences would be lost.
        common.emplace_back(a.size(), b.size());
        int i = 0, j = 0;
        // Lines before each common pair are differences, those of the reference (true) first. For
        // a = x y z and b = x z w the pairs are (0,0), (2,1) and the closing (3,3): the second
        // reports y as reference only, the last reports w as other only.
        for (auto [ci, cj] : common) {
            for (; i < ci; ++i)
                out.push_back({step, true, a[i]});
            for (; j < cj; ++j)
                out.push_back({step, false, b[j]});
            i = ci + 1;
            j = cj + 1;
        }
    }
    return out;
}

std::vector<std::string> kept_patterns(const std::string &markdown, bool withRacy)
{
    std::vector<std::string> patterns;
    std::istringstream in(markdown);
    std::string line;
    while (std::getline(in, line)) {
        // Only lines with a bar in the first column count as table rows; the text around the table
        // is ignored.
        if (line.rfind("|", 0) != 0)
            continue;
        std::vector<std::string> cells;
        // Dropping the leading bar puts the number in cells[0], the status in cells[2] and the
        // trace line in cells[3]. Cells are split at each bar, so a pattern cannot contain one
        // itself.
        std::stringstream row(line.substr(1));
        for (std::string cell; std::getline(row, cell, '|');)
            cells.push_back(cell);
        /* | # | difference | status | trace line | why | */
        const bool accepted = cells.size() >= 4 && (cells[2].find("kept") != std::string::npos ||
                                                    cells[2].find("open") != std::string::npos ||
                                                    (withRacy && cells[2].find("racy") != std::string::npos));
        // This also passes over the header and the ruler under it, whose status cells contain none
        // of the accepted words.
        if (!accepted)
            continue;
        const std::string &pattern = cells[3];
        // Takes the text between the first and the last backtick, so a cell should hold one quoted
        // pattern: "`signal device *`" gives "signal device *". With fewer than two backticks the
        // row adds nothing.
        size_t open = pattern.find('`'), close = pattern.rfind('`');
        if (open != std::string::npos && close > open)
            patterns.push_back(pattern.substr(open + 1, close - open - 1));
    }
    return patterns;
}

bool is_kept(const Difference &difference, const std::vector<std::string> &patterns)
{
    // The pattern must match the whole text, with "*" for any run of characters and "?" for a
    // single one. The text is the same one the compare command prints after "DIFF", which makes it
    // the form to copy into the table.
    const std::string text = difference.text();
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string &p) { return g_pattern_match_simple(p.c_str(), text.c_str()); });
}

} // namespace vantle_trace
