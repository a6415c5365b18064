// SPDX-License-Identifier: MIT
/* vantle capture: connects to a device, reads what BlueZ holds of it (its
 * advertisement, its GATT tree and every value that can be read), records
 * its notifications for a while if asked, and writes all of it as a
 * scenario that vantle-sim serves as a replica of the device. */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "gatt.h"
#include "vantle/bluez_names.h"

namespace vantle_cli {

namespace {

/* The read flags that need an encrypted link: a value behind one of them
 * is a secret of the bond and stays out of the file unless asked for. */
bool needs_encryption(const std::vector<std::string> &flags)
{
    // Whole flags are compared, so "encrypt-write" or "encrypt-notify" do not count: they say
    // nothing about reading the value.
    for (const char *f : {"encrypt-read", "encrypt-authenticated-read", "secure-read"})
        if (std::find(flags.begin(), flags.end(), f) != flags.end())
            return true;
    return false;
}

// Exact match against one flag; "read" is not found in a list that holds only "encrypt-read",
// which is why readable() asks for both.
bool has_flag(const std::vector<std::string> &flags, const char *flag)
{
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// An empty list counts as readable: when no flags are known, the read is tried and BlueZ's answer
// decides. A list such as {"write", "notify"} gives false and spares a call bound to fail.
bool readable(const std::vector<std::string> &flags)
{
    return flags.empty() || has_flag(flags, "read") || needs_encryption(flags);
}

// Copies a string array out of a property dictionary. A null dictionary, an absent key and a value
// of another type all give an empty list, so callers can pass a failed reply straight in.
std::vector<std::string> string_list(GVariant *dict, const char *key)
{
    std::vector<std::string> out;
    g_autoptr(GVariant) v = dict ? g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING_ARRAY) : nullptr;
    if (v) {
        // g_variant_get_strv allocates just the array; the strings still belong to v. Hence
        // g_autofree rather than a strv free, and copies into the result before v goes.
        g_autofree const gchar **items = g_variant_get_strv(v, nullptr);
        for (const gchar **i = items; *i; i++)
            out.push_back(*i);
    }
    return out;
}

// Comma-separated without spaces: {"read", "notify"} gives "read,notify", and an empty list gives
// an empty string. Commas inside an item are not escaped, so items must not contain any.
std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &i : items)
        out += (out.empty() ? "" : ",") + i;
    return out;
}

/* One notified value, microseconds after its characteristic's StartNotify
 * was sent. */
struct Notified {
    gint64 at;
    Bytes value;
};

/* The values notified while recording, by characteristic path: filled on
 * the event thread, read by the main thread once the subscriptions are
 * gone.  recorder_lock (mutex) guards the maps. */
struct Recorder {
    // Taken by onChanged on the event thread and by the main thread in record() and
    // notifications(); hold it for every access to the two maps.
    std::mutex mutex;
    std::map<std::string, gint64> started; /* path -> monotonic time of StartNotify */
    std::map<std::string, std::vector<Notified>> values;

    // Static because GDBus takes a plain C callback; the Recorder comes back through the user
    // data, so it must outlive the subscriptions.
    static void onChanged(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *,
                          GVariant *parameters, gpointer self)
    {
        // Read before anything else, so that unpacking the signal or waiting for the mutex does
        // not shift the recorded time.
        const gint64 now = g_get_monotonic_time();
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        g_autoptr(GVariant) value = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING);
        // A characteristic also announces other properties, such as Notifying, in the same signal;
        // those carry no Value.
        if (!value)
            return;
        auto *r = static_cast<Recorder *>(self);
        std::lock_guard<std::mutex> guard(r->mutex);
        // A value that arrives before record() has noted the start time of its path has nothing to
        // be measured from, and is dropped.
        auto start = r->started.find(path);
        if (start != r->started.end())
            r->values[path].push_back({now - start->second, bytes_of(value)});
    }
};

/* 127, the value a controller gives for an RSSI or transmit power it does
 * not know, and BlueZ passes on as it is. */
bool not_available(GVariant *value)
{
    // The type is tested first because g_variant_get_int16 may be called on an int16 only. Values
    // of other types, such as the ManufacturerData dictionary, therefore pass as available.
    return g_variant_is_of_type(value, G_VARIANT_TYPE_INT16) && g_variant_get_int16(value) == 127;
}

/* The advertisement as BlueZ announced it during a discovery of the
 * capture's own, before the connection: BlueZ drops a device's RSSI and
 * TxPower when a discovery ends, and a device it knows is connected after
 * a discovery request too short to hear it.  The discovery is filtered to
 * the one address and runs until its RSSI came, or for the search's
 * seconds.  Its signals come to a context of its own on the main thread,
 * iterated only here. */
class AdvertisementWatch {
public:
    AdvertisementWatch(GDBusConnection *bus, const std::string &address)
        : bus_(bus), path_(bluez::devicePath(address)), address_(address), context_(g_main_context_new())
    {
    }

    // Subscribes, sets the filter, starts the discovery, iterates the private context until RSSI
    // or the deadline, then undoes it in reverse. Failures are not returned: whatever was heard
    // stays in seen_, and the capture goes on without the rest.
    void run(int seconds)
    {
        // Asks the bus daemon rather than BlueZ, so the question has an answer even when BlueZ is
        // not running. A null bus, a failed call and a name without owner all leave `there` false.
        g_autoptr(GVariant) owned =
            bus_ ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "NameHasOwner",
                                               g_variant_new("(s)", bluez::kBusName), G_VARIANT_TYPE("(b)"),
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                 : nullptr;
        gboolean there = FALSE;
        if (owned)
            g_variant_get(owned, "(b)", &there);
        if (!there)
            return; /* the connection says why */
        // GDBus delivers a signal to the context that was the thread's default when it was
        // subscribed. The push must come before the subscriptions, or the signals would go
        // elsewhere and the loop below would wait out its deadline.
        g_main_context_push_thread_default(context_.get());
        {
            // Both subscriptions stand before StartDiscovery so that the first announcement is not
            // missed. A device BlueZ already knows shows up as PropertiesChanged, a new one as
            // InterfacesAdded, so both are needed.
            vantle_glib::Subscription changed =
                subscribe_signal(bus_, bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged",
                                 path_.c_str(), bluez::kDeviceInterface, onSignal, this);
            vantle_glib::Subscription added =
                subscribe_signal(bus_, bluez::kBusName, bluez::kObjectManagerInterface, "InterfacesAdded",
                                 bluez::kObjectManagerPath, nullptr, onSignal, this);
            // StartDiscovery is called only if the filter was accepted; the && keeps an unfiltered
            // discovery from running.
            if (filter(g_variant_new_parsed("{'Pattern': <%s>}", address_.c_str())) &&
                call("StartDiscovery")) {
                bool over = false;
                // Declared after `over`, whose address the callback holds, so the source is
                // destroyed first.
                AttachedSource deadline(g_timeout_source_new_seconds(guint(seconds)));
                g_source_set_callback(
                    deadline.get(),
                    [](gpointer flag) {
                        *static_cast<bool *>(flag) = true;
                        return G_SOURCE_REMOVE;
                    },
                    &over, nullptr);
                g_source_attach(deadline.get(), context_.get());
                // Each pass blocks until a source of the context is ready, so the loop does not
                // spin. An RSSI of 127 is not put into seen_ by take(), so it does not end the
                // wait.
                while (!over && !seen_.count("RSSI"))
                    g_main_context_iteration(context_.get(), TRUE);
                call("StopDiscovery");
            }
            // Clears the filter again, whether or not the discovery started, since BlueZ keeps it
            // for this client's later discoveries. The type is spelled out because an empty
            // dictionary has none that can be inferred.
            filter(g_variant_new_parsed("@a{sv} {}"));
        }
        // The inner block has ended both subscriptions; this runs what is still queued on the
        // context, without blocking, before it stops being the thread's default.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context_.get());
    }

    /* The last value announced, or null. */
    GVariant *seen(const char *key) const
    {
        // The pointer is borrowed from seen_, so it is good for as long as the watch lives and no
        // later signal replaces the value.
        auto it = seen_.find(key);
        return it == seen_.end() ? nullptr : it->second.get();
    }

private:
    // One adapter method without a result. A failure is printed and returned as false, which lets
    // run() carry on; `parameters` may be a floating variant, which the call takes over.
    bool call(const char *method, GVariant *parameters = nullptr)
    {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            bluez_call(bus_, bluez::kAdapterPath, bluez::kAdapterInterface, method, parameters, "()", &error);
        if (!reply)
            g_printerr("vantle capture: %s: %s\n", method, dbus_error_text(error->message).c_str());
        return reply != nullptr;
    }
    bool filter(GVariant *dict) { return call("SetDiscoveryFilter", g_variant_new("(@a{sv})", dict)); }

    // Serves both subscriptions and tells them apart by the signal's name.
    static void onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *member,
                         GVariant *parameters, gpointer self)
    {
        auto *w = static_cast<AdvertisementWatch *>(self);
        if (strcmp(member, "PropertiesChanged") == 0) {
            g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
            w->take(changed);
            return;
        }
        const gchar *path = nullptr;
        g_autoptr(GVariant) interfaces = nullptr;
        // InterfacesAdded is sent from the object manager's path for every new object, so the
        // device has to be picked out by the path in the arguments. `path` points into
        // `parameters`; `interfaces` is a reference of its own.
        g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces);
        g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
        if (w->path_ == path && device)
            w->take(device);
    }

    void take(GVariant *properties)
    {
        // A later announcement replaces an earlier one, except that a 127 is skipped: after an
        // RSSI of -60, a following 127 leaves -60 in place.
        for (const char *key : {"RSSI", "TxPower", "ManufacturerData", "ServiceData"}) {
            Owned<GVariant> v(g_variant_lookup_value(properties, key, nullptr));
            if (v && !not_available(v.get()))
                seen_[key] = std::move(v);
        }
    }

    GDBusConnection *bus_; /* the shared system-bus connection, the process's */
    std::string path_, address_;
    Owned<GMainContext> context_;
    std::map<std::string, Owned<GVariant>> seen_;
};

struct CaptureOptions {
    gchar *output = nullptr; /* owned */
    gint notifySeconds = 0;
    gboolean includeSecured = FALSE;
    // GOption allocates the file name, so it is freed here, on every way out of cmd_capture.
    ~CaptureOptions() { g_free(output); }
};

/* Writes the scenario, group by group, in the order the simulator reads it. */
class ScenarioWriter {
public:
    ScenarioWriter() : file_(g_key_file_new()) { g_key_file_set_list_separator(file_.get(), ','); }

    // Selects the group that later set() and comment() calls write to; nothing appears in the file
    // until the first set().
    void group(const std::string &name) { group_ = name; }
    void set(const char *key, const std::string &value)
    {
        g_key_file_set_string(file_.get(), group_.c_str(), key, value.c_str());
    }
    void comment(const std::string &text)
    {
        // A null key places the comment above the group itself instead of above one of its keys.
        g_key_file_set_comment(file_.get(), group_.c_str(), nullptr, text.c_str(), nullptr);
    }
    std::string text() const
    {
        g_autofree gchar *data = g_key_file_to_data(file_.get(), nullptr, nullptr);
        return data;
    }

private:
    Owned<GKeyFile> file_;
    std::string group_;
};

// At least four lower-case hex digits, zero-padded: handle 21 gives "0015". The padding keeps
// group names of equal length.
std::string hex4(uint16_t handle)
{
    g_autofree gchar *h = g_strdup_printf("%04x", handle);
    return h;
}

// Also used for other 16-bit numbers, the appearance and the manufacturer id: 832 gives "0x0340".
std::string handle_text(uint16_t handle)
{
    return "0x" + hex4(handle);
}

// Gathers one scenario in memory. device() goes first so that its group leads the file, and
// record() has to finish before tree(), because tree() writes each characteristic's notifications
// from what record() collected. The options, the address and the watch are held by reference and
// must outlive the object.
class Capture {
public:
    Capture(GDBusConnection *bus, const std::string &address, const CaptureOptions &options,
            const AdvertisementWatch &advertised)
        : bus_(bus), address_(address), options_(options), advertised_(advertised)
    {
    }

    void device();
    void tree(const GattTree &tree);
    /* Records the notifications of every notifying characteristic for the
     * seconds asked; kExitOk, or the status of a link lost meanwhile. */
    int record(EventThread &events, DeviceWatch &watch, const GattTree &tree);
    std::string text() const { return out_.text(); }
    std::string summary() const;

private:
    void attribute(const GattAttribute &a, const std::string &id);
    /* The bytes a ReadValue answers, or nothing (the failure told). */
    bool readValue(const GattAttribute &a, const char *interface, Bytes &value);
    void note(const GattAttribute &a, const std::string &why);
    /* notify-values, notify-times and notify-repeat of what was recorded. */
    void notifications(const GattAttribute &a);

    GDBusConnection *bus_;
    const std::string &address_;
    const CaptureOptions &options_;
    const AdvertisementWatch &advertised_;
    ScenarioWriter out_;
    Recorder recorder_;
    gint64 recorded_ = 0; /* microseconds the recording lasted */
    unsigned attributes_ = 0, values_ = 0, notifications_ = 0;
};

// Tells of a value left out on standard error; the capture goes on, and the attribute keeps its
// group without a value.
void Capture::note(const GattAttribute &a, const std::string &why)
{
    g_printerr("vantle capture: no value for %s %s (handle %s): %s\n", kind_name(a.kind),
               short_uuid(a.uuid).c_str(), handle_text(a.handle).c_str(), why.c_str());
}

bool Capture::readValue(const GattAttribute &a, const char *interface, Bytes &value)
{
    g_autoptr(GError) error = nullptr;
    // The options argument is an empty a{sv}; its element type is given explicitly because an
    // array without children cannot supply it.
    g_autoptr(GVariant) reply = bluez_call(
        bus_, a.path.c_str(), interface, "ReadValue",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), "(ay)", &error);
    if (!reply) {
        note(a, dbus_error_text(error->message));
        return false;
    }
    g_autoptr(GVariant) bytes = g_variant_get_child_value(reply, 0);
    // Assigned on success alone; after a failure the caller's `value` is as it was.
    value = bytes_of(bytes);
    return true;
}

/* What BlueZ holds of the device itself: its advertisement and identity.
 * Its pairing and connection state are the host's, not the device's. */
void Capture::device()
{
    /* What BlueZ holds now, and what it announced of the advertisement
     * during the capture's discovery for what it no longer holds. */
    Owned<GVariant> held = device_properties(bus_, address_);
    // Merges two sources into one dictionary so that the code below reads each property the same
    // way, wherever it came from.
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE_VARDICT);
    if (held) {
        GVariantIter iter;
        g_variant_iter_init(&iter, held.get());
        const gchar *key = nullptr;
        GVariant *value = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            // A 127 is not copied, which leaves room for the announced value below. Adding takes
            // its own reference, so the iterator's is released either way.
            if (!not_available(value))
                g_variant_builder_add(&all, "{sv}", key, value);
            g_variant_unref(value);
        }
    }
    for (const char *key : {"RSSI", "TxPower", "ManufacturerData", "ServiceData"}) {
        // What BlueZ holds now wins over what was announced: held -58 and announced -60 gives -58,
        // while no RSSI or 127 held gives -60. Because a held 127 was not copied above, no key is
        // entered twice.
        g_autoptr(GVariant) now = held ? g_variant_lookup_value(held.get(), key, nullptr) : nullptr;
        if ((!now || not_available(now)) && advertised_.seen(key))
            g_variant_builder_add(&all, "{sv}", key, advertised_.seen(key));
    }
    // The builder's result is floating; sinking it makes props the owner, and p and the strings
    // looked up below are borrowed from it.
    Owned<GVariant> props = vantle_glib::sink(g_variant_builder_end(&all));
    GVariant *p = props.get();
    out_.group("device device");
    out_.set("address", address_); /* the group exists from here on: a comment can go above it */
    out_.comment(" A replica of " + address_ +
                 ", written by vantle capture; serve it with\n"
                 " vantle-sim --scenario FILE.  Format: vantle-sim.ini(5).");
    const gchar *text = nullptr;
    if (p && g_variant_lookup(p, "AddressType", "&s", &text))
        out_.set("address-type", text);
    const gchar *name = nullptr;
    if (p && g_variant_lookup(p, "Name", "&s", &name))
        out_.set("name", name);
    // Without an alias of its own, BlueZ reports the name as Alias, or the address written with
    // dashes if there is no name. So it is written only when there is a name and the two differ.
    if (p && name && g_variant_lookup(p, "Alias", "&s", &text) && g_strcmp0(text, name) != 0)
        out_.set("alias", text);
    gint16 i16 = 0;
    guint16 u16 = 0;
    guint32 u32 = 0;
    if (p && g_variant_lookup(p, "RSSI", "n", &i16))
        out_.set("rssi", std::to_string(i16));
    if (p && g_variant_lookup(p, "TxPower", "n", &i16))
        out_.set("tx-power", std::to_string(i16));
    if (p && g_variant_lookup(p, "Appearance", "q", &u16))
        out_.set("appearance", handle_text(u16));
    if (p && g_variant_lookup(p, "Icon", "&s", &text))
        out_.set("icon", text);
    if (p && g_variant_lookup(p, "Class", "u", &u32)) {
        // Six hex digits for the 24-bit class of device: 1028 gives "0x000404".
        g_autofree gchar *c = g_strdup_printf("0x%06x", u32);
        out_.set("class", c);
    }
    g_autoptr(GVariant) mfr =
        p ? g_variant_lookup_value(p, "ManufacturerData", G_VARIANT_TYPE("a{qv}")) : nullptr;
    if (mfr && g_variant_n_children(mfr) > 0) {
        if (g_variant_n_children(mfr) > 1)
            g_printerr(
                "vantle capture: the device has %zu manufacturer data entries; only the first is kept\n",
                g_variant_n_children(mfr));
        g_autoptr(GVariant) data = nullptr;
        // The "v" in the format unwraps the inner variant into a new reference, released by
        // g_autoptr; u16 now holds the entry's id.
        g_variant_get_child(mfr, 0, "{qv}", &u16, &data);
        out_.set("manufacturer-id", handle_text(u16));
        out_.set("manufacturer-data", hex_text(bytes_of(data)));
    }
    g_autoptr(GVariant) svc = p ? g_variant_lookup_value(p, "ServiceData", G_VARIANT_TYPE("a{sv}")) : nullptr;
    if (svc && g_variant_n_children(svc) > 0) {
        std::vector<std::string> items;
        GVariantIter iter;
        g_variant_iter_init(&iter, svc);
        const gchar *uuid = nullptr;
        GVariant *data = nullptr;
        while (g_variant_iter_next(&iter, "{&sv}", &uuid, &data)) {
            // Takes over the reference the iterator hands out with each pass; `uuid` is borrowed
            // from svc and copied into the item.
            Owned<GVariant> owned(data);
            items.push_back(short_uuid(uuid) + ": " + hex_text(bytes_of(data)));
        }
        out_.set("service-data", joined(items));
    }
    std::vector<std::string> uuids;
    for (const auto &u : string_list(p, "UUIDs"))
        uuids.push_back(short_uuid(u));
    // Written even when the device has no UUIDs, as an empty list, unlike the optional keys above.
    out_.set("uuids", joined(uuids));
}

// Builds nested ids from the handles, so parent and child are linked by name: a service at handle
// 20, its characteristic at 21 and a descriptor at 23 give device/s0014, device/s0014/c0015 and
// device/s0014/c0015/d0017. Each parent is written before its children.
void Capture::tree(const GattTree &tree)
{
    for (const GattAttribute &s : tree.services) {
        const std::string sid = "device/s" + hex4(s.handle);
        attribute(s, sid);
        for (const GattAttribute &c : s.children) {
            const std::string cid = sid + "/c" + hex4(c.handle);
            attribute(c, cid);
            for (const GattAttribute &d : c.children)
                attribute(d, cid + "/d" + hex4(d.handle));
        }
    }
}

void Capture::attribute(const GattAttribute &a, const std::string &id)
{
    attributes_++;
    out_.group(std::string(kind_name(a.kind)) + " " + id);
    out_.set("uuid", short_uuid(a.uuid));
    out_.set("handle", handle_text(a.handle));
    // Services have no flags or value; "primary" is written for secondary services alone.
    if (a.kind == GattAttribute::Kind::Service) {
        if (!a.primary)
            out_.set("primary", "false");
        return;
    }
    const bool isChar = a.kind == GattAttribute::Kind::Characteristic;
    const char *interface = isChar ? bluez::kGattCharacteristicInterface : bluez::kGattDescriptorInterface;
    std::vector<std::string> flags = a.flags;
    if (!isChar) {
        // Descriptor flags are asked from BlueZ here rather than taken from the tree. If the call
        // fails, or there is no Flags property, the list is empty, no "flags" key is written, and
        // readable() still lets the read be tried.
        Owned<GVariant> props = properties_of(bus_, a.path, interface, nullptr);
        flags = string_list(props.get(), "Flags");
    }
    if (!flags.empty())
        out_.set("flags", joined(flags));
    if (isChar)
        notifications(a);
    Bytes value;
    if (!readable(flags))
        return;
    // Checked before the read, not after: without --include-secured no ReadValue is sent for such
    // a value.
    if (needs_encryption(flags) && !options_.includeSecured)
        note(a, "it needs encryption (--include-secured takes it)");
    else if (readValue(a, interface, value)) {
        // A read that succeeds with no bytes still writes the key and counts as a value.
        out_.set("value", hex_text(value));
        values_++;
    }
}

// Subscribes on the event thread, sends StartNotify for each characteristic from the calling
// thread, then sleeps on a latch until the time is up, Ctrl-C or the loss of the link. All
// callbacks point at locals or members here, so each way out removes them first.
int Capture::record(EventThread &events, DeviceWatch &watch, const GattTree &tree)
{
    std::vector<const GattAttribute *> notifying;
    // The pointers in `notifying` go into `tree`, which stays unchanged during the call.
    for (const GattAttribute &s : tree.services)
        for (const GattAttribute &c : s.children)
            if ((has_flag(c.flags, "notify") || has_flag(c.flags, "indicate")) &&
                (options_.includeSecured || !needs_encryption(c.flags)))
                notifying.push_back(&c);
    // recorded_ stays 0 and the recorder empty on this way out, so notifications() later writes
    // nothing.
    if (options_.notifySeconds <= 0 || notifying.empty())
        return kExitOk;
    std::vector<vantle_glib::Subscription> subscriptions;
    // Subscribed from the event thread so that the signals arrive there while this thread blocks
    // in calls, and before any StartNotify so that an immediate first value is caught.
    events.invokeSync([&] {
        for (const GattAttribute *c : notifying)
            subscriptions.push_back(subscribe_signal(
                bus_, bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged", c->path.c_str(),
                bluez::kGattCharacteristicInterface, Recorder::onChanged, &recorder_));
    });
    std::vector<const GattAttribute *> started;
    // Taken before the first StartNotify, so the measured length covers every characteristic's own
    // start time.
    const gint64 begin = g_get_monotonic_time();
    for (const GattAttribute *c : notifying) {
        {
            // The start is noted before the call, because a value can arrive before the reply
            // does. The lock ends with this block: holding it through the call would stall
            // onChanged on the event thread.
            std::lock_guard<std::mutex> guard(recorder_.mutex);
            recorder_.started[c->path] = g_get_monotonic_time();
        }
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = bluez_call(bus_, c->path.c_str(), bluez::kGattCharacteristicInterface,
                                               "StartNotify", nullptr, "()", &error);
        // One refusal does not end the recording; the characteristic is merely kept off the list
        // that gets StopNotify.
        if (reply)
            started.push_back(c);
        else
            g_printerr("vantle capture: no notifications of characteristic %s (handle %s): %s\n",
                       short_uuid(c->uuid).c_str(), handle_text(c->handle).c_str(),
                       dbus_error_text(error->message).c_str());
    }
    Latch done;
    AttachedSource timer;
    events.invokeSync([&] {
        // Starts counting once all StartNotify calls have been answered, so the recording lasts
        // the seconds asked plus the time those calls took. The upper limit of 3600 s makes
        // 3600000 ms, well within an unsigned.
        timer = events.addTimeout(unsigned(options_.notifySeconds) * 1000u, [&done] {
            done.fire("time");
            return false;
        });
        // Ctrl-C ends the recording early but not the capture: what came so far is kept, and the
        // function goes on to return kExitOk.
        events.onInterrupt([&done] { done.fire("interrupted"); });
        watch.onLinkLost([&done] { done.fire("lost"); });
    });
    const std::string why = done.wait();
    recorded_ = g_get_monotonic_time() - begin;
    // The timer and both callbacks hold the address of `done`, so they are removed on their own
    // thread, and waited for, before it goes out of scope.
    events.invokeSync([&] {
        timer.reset();
        events.onInterrupt({});
        watch.onLinkLost({});
    });
    // No StopNotify is sent, as the link it would concern is gone. The status returned makes
    // cmd_capture drop the whole scenario.
    if (why == "lost") {
        events.invokeSync([&] { subscriptions.clear(); });
        return link_ended(watch, address_, "while its notifications were recorded");
    }
    for (const GattAttribute *c : started) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply = bluez_call(bus_, c->path.c_str(), bluez::kGattCharacteristicInterface,
                                               "StopNotify", nullptr, "()", &error);
    }
    // Values are still recorded up to here, past the end taken above; notifications() leaves those
    // out by their time.
    events.invokeSync([&] { subscriptions.clear(); });
    return kExitOk;
}

/* Times in milliseconds: a value at or past the end of the recording
 * (notified while the recording stopped) is left out, so each time comes
 * before notify-repeat. */
void Capture::notifications(const GattAttribute &a)
{
    // Copied under the lock and formatted after it is released. A path without an entry leaves the
    // copy empty.
    std::vector<Notified> got;
    {
        std::lock_guard<std::mutex> guard(recorder_.mutex);
        auto it = recorder_.values.find(a.path);
        if (it != recorder_.values.end())
            got = it->second;
    }
    const gint64 endMs = recorded_ / 1000;
    std::vector<std::string> values, times;
    for (const Notified &n : got) {
        // Rounds to the nearest millisecond, while the end is cut down. With recorded_ at 10000400
        // the end is 10000 ms; a value at 1234567 becomes 1235 ms and stays, one at 9999600 rounds
        // up to 10000 ms and is left out.
        const gint64 ms = (n.at + 500) / 1000;
        if (ms >= endMs)
            continue;
        values.push_back(hex_text(n.value));
        // Integer arithmetic gives seconds with three decimals and a point in any locale: 1235 ms
        // is "1.235", 5 ms is "0.005".
        g_autofree gchar *t = g_strdup_printf("%" G_GINT64_FORMAT ".%03d", ms / 1000, int(ms % 1000));
        times.push_back(t);
    }
    // None of the three notify keys is written without a value, so notify-values and notify-times
    // appear together and with equally many items.
    if (values.empty())
        return;
    notifications_ += unsigned(values.size());
    out_.set("notify-values", joined(values));
    out_.set("notify-times", joined(times));
    g_autofree gchar *repeat = g_strdup_printf("%" G_GINT64_FORMAT ".%03d", endMs / 1000, int(endMs % 1000));
    out_.set("notify-repeat", repeat);
}

std::string Capture::summary() const
{
    g_autofree gchar *s =
        g_strdup_printf("%u attributes, %u values, %u notifications", attributes_, values_, notifications_);
    return s;
}

} // namespace

// Parses the options, listens for the advertisement, then lets run_on_device connect and run the
// capture, and writes the result last. Nothing is written unless the status is kExitOk, so a lost
// link leaves an existing output file untouched.
int cmd_capture(int argc, char **argv)
{
    DeviceOptions options;
    CaptureOptions capture;
    int status = kExitUsage;
    if (!parse_device_command(
            "capture", "ADDRESS",
            "Connects, reads the device's advertisement as BlueZ holds it (name, address type,\n"
            "appearance, tx power, UUIDs, manufacturer and service data, RSSI), its GATT tree\n"
            "with handles and flags and every value that can be read, records its notifications\n"
            "for --notifications SECONDS, disconnects and writes all of it as a scenario that\n"
            "vantle-sim serves as a replica of the device:\n"
            "  vantle capture AA:BB:CC:DD:EE:FF -o strap.ini --notifications 10\n"
            "  vantle-sim --scenario strap.ini -- my-tests\n"
            "The recorded notifications are replayed at their times, round and round.  Values\n"
            "that need encryption (encrypt-read, encrypt-authenticated-read, secure-read) are\n"
            "left out unless --include-secured; whatever cannot be read is told on standard\n"
            "error and left out.",
            {{"output", 'o', 0, G_OPTION_ARG_FILENAME, &capture.output,
              "Write the scenario to FILE (default: standard output)", "FILE"},
             {"notifications", 0, 0, G_OPTION_ARG_INT, &capture.notifySeconds,
              "Record the notifications of every notifying characteristic for SECONDS (0 to 3600)",
              "SECONDS"},
             {"include-secured", 0, 0, G_OPTION_ARG_NONE, &capture.includeSecured,
              "Also read the values that need encryption", nullptr}},
            1, "needs exactly one ADDRESS", options, argc, argv, status))
        return status;
    if (options.global.json)
        return usage_error("capture", "writes a scenario file; --json does not go with it");
    if (capture.notifySeconds < 0 || capture.notifySeconds > 3600)
        return usage_error("capture", "--notifications must be between 0 and 3600");
    std::string text, summary;
    // The connection may be null here: run() then returns at once, and run_on_device is left to
    // report the trouble.
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    AdvertisementWatch advertised(bus, options.target.address);
    advertised.run(options.target.timeout);
    status = run_on_device(
        options,
        [&](EventThread &events, DeviceWatch &watch, GDBusConnection *bus, const GattTree &tree) -> int {
            // Built inside the callback because it needs the connection and tree passed in; the
            // finished text and summary are copied out to the enclosing variables before it is
            // destroyed.
            Capture c(bus, options.target.address, capture, advertised);
            c.device();
            const int recorded = c.record(events, watch, tree);
            if (recorded != kExitOk)
                return recorded;
            c.tree(tree);
            text = c.text();
            summary = c.summary();
            return kExitOk;
        });
    if (status != kExitOk)
        return status;
    if (!capture.output) {
        fputs(text.c_str(), stdout);
        // Output is buffered, so a full disk or closed pipe may show only on the flush; checking
        // it turns that into a failure status. No summary is printed on this path, as it would end
        // up inside the scenario.
        return fflush(stdout) == 0 ? kExitOk : kExitFailure;
    }
    g_autoptr(GError) error = nullptr;
    // The length -1 means the text ends at its terminating null. GLib writes a temporary file and
    // renames it over the target, so a failed write does not leave half a scenario there.
    if (!g_file_set_contents(capture.output, text.c_str(), -1, &error)) {
        fail_message("cannot write %s: %s", capture.output, error->message);
        return kExitFailure;
    }
    printf("Captured %s into %s: %s\n", options.target.address.c_str(), capture.output, summary.c_str());
    return kExitOk;
}

} // namespace vantle_cli
