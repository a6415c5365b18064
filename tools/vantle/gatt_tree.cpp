// SPDX-License-Identifier: MIT
/* BlueZ's GATT objects of the connected device, as the gatt, read, write
 * and notify commands see them.
 *
 * The objects are read with GetManagedObjects, straight from the bus.  When
 * they appear is BlueZ's business: BlueZ 5.66 mostly exports them before
 * ServicesResolved turns true, now and then right after it.  So the walk
 * waits by BlueZ's own signals (DeviceWatch, on the tool's event thread)
 * and trusts what it reads only once the device is resolved, has services,
 * and one more round trip shows the same objects: BlueZ sends its signals
 * before the answer to a later call, so objects it exported in one go are
 * all there by then. */
#include <algorithm>
#include <cstring>

#include "gatt.h"
#include "vantle/bluez_names.h"
#include "vantle/uuid.h"

namespace vantle_cli {

namespace {

// Five seconds in microseconds, the unit of g_get_monotonic_time, so it can be added to a clock
// reading directly. export_timed_out divides it back to whole seconds for its message.
constexpr gint64 kExportWaitUs = 5 * G_USEC_PER_SEC;

// The index is the kind: 0 for services, 1 for characteristics, 2 for descriptors. children_of
// casts that index to GattAttribute::Kind and uses it in kParentProperty too, so both arrays must
// keep the enum's order.
const char *const kInterfaces[] = {bluez::kGattServiceInterface, bluez::kGattCharacteristicInterface,
                                   bluez::kGattDescriptorInterface};
/* The property naming the parent of each kind. */
const char *const kParentProperty[] = {"Device", "Service", "Characteristic"};

/* ---- DeviceWatch's signals ------------------------------------------------- */

bool is_below(const char *path, const std::string &parent)
{
    // The slash test keeps out names that merely begin alike: below /a/dev_1, the path
    // /a/dev_1/service000c passes but /a/dev_12/service000c does not. For the parent itself the
    // index hits the terminating NUL, so an object is not below itself.
    return g_str_has_prefix(path, parent.c_str()) && path[parent.size()] == '/';
}

} // namespace

/* ---- DeviceWatch ----------------------------------------------------------- */

DeviceWatch::DeviceWatch(EventThread &events, GDBusConnection *bus, const std::string &devicePath)
    : events_(events), bus_(bus), devicePath_(devicePath)
{
    /* Subscribed on the event thread, so the signals are delivered there. */
    events_.invokeSync([this] {
        // Each subscription hands `this` to onSignal as a bare pointer, so the object must stay at
        // its address until the destructor has dropped them all.
        const auto subscribe = [this](const char *sender, const char *interface, const char *member,
                                      const char *path, const char *arg0) {
            subscriptions_.push_back(
                subscribe_signal(bus_, sender, interface, member, path, arg0, onSignal, this));
        };
        // A null member lets both InterfacesAdded and InterfacesRemoved through, for every object
        // BlueZ has; handle() sorts out which ones matter.
        subscribe(bluez::kBusName, bluez::kObjectManagerInterface, nullptr, "/", nullptr);
        // The first argument of PropertiesChanged is the interface name, so this match passes only
        // changes of the device's own Device properties, not those of its GATT objects.
        subscribe(bluez::kBusName, bluez::kPropertiesInterface, "PropertiesChanged", devicePath_.c_str(),
                  bluez::kDeviceInterface);
        // The bus daemon itself sends this signal, hence the different sender. The last filter
        // limits it to BlueZ's name, so handle() need not compare the name again.
        subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                  bluez::kBusName);
    });
}

DeviceWatch::~DeviceWatch()
{
    // Done on the thread that delivers the signals, so no handler can be half way through while
    // the subscriptions go. After this returns, nothing calls into the object any more.
    events_.invokeSync([this] {
        lostHandler_ = nullptr;
        subscriptions_.clear();
    });
}

void DeviceWatch::onSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                           const gchar *member, GVariant *parameters, gpointer self)
{
    // GDBus takes a plain function, so the object comes back through the user data given when
    // subscribing.
    static_cast<DeviceWatch *>(self)->handle(member, parameters);
}

/* Event thread. */
void DeviceWatch::handle(const char *member, GVariant *parameters)
{
    bool gone = false;
    if (strcmp(member, "PropertiesChanged") == 0) {
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        gboolean connected = TRUE;
        gone = g_variant_lookup(changed, "Connected", "b", &connected) && !connected;
    } else if (strcmp(member, "NameOwnerChanged") == 0) {
        const char *newOwner = "";
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
        gone = *newOwner == '\0';
        if (gone) {
            std::lock_guard<std::mutex> guard(mutex_);
            bluezGone_ = true;
        }
    } else if (strcmp(member, "InterfacesRemoved") == 0) {
        const char *object = nullptr;
        g_autofree const char **names = nullptr;
        g_variant_get(parameters, "(&o^a&s)", &object, &names);
        std::lock_guard<std::mutex> guard(mutex_);
        const bool device = devicePath_ == object && g_strv_contains(names, bluez::kDeviceInterface);
        const bool attribute = !attributePath_.empty() && is_below(object, devicePath_) &&
                               (attributePath_ == object || is_below(attributePath_.c_str(), object));
        gone = device || attribute;
        if (gone && removedObject_.empty() && !linkLost_)
            removedObject_ = object;
    } else if (strcmp(member, "InterfacesAdded") != 0) {
        return;
    }
    if (gone)
        lost();
    poke();
}

void DeviceWatch::lost()
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (linkLost_)
            return;
        linkLost_ = true;
    }
    g_cancellable_cancel(cancellable_.get());
    if (lostHandler_)
        lostHandler_();
}

void DeviceWatch::poke()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A counter and not a flag, so each waiter can tell what it has already seen. A signal that
    // arrives between a read of the objects and the wait is therefore not missed.
    changes_++;
    changed_.notify_all();
}

void DeviceWatch::interrupt()
{
    std::lock_guard<std::mutex> guard(mutex_);
    interrupted_ = true;
    // The counter must rise as well: waitForChange() looks only at it, and without this step a
    // woken thread would go back to sleep until its deadline.
    changes_++;
    changed_.notify_all();
}

template <typename T> T DeviceWatch::guarded(const T &value)
{
    // The value comes in by reference and is copied only under the lock. A parameter taken by
    // value would be copied before the lock was held.
    std::lock_guard<std::mutex> guard(mutex_);
    return value;
}

bool DeviceWatch::interrupted()
{
    return guarded(interrupted_);
}
uint64_t DeviceWatch::changes()
{
    return guarded(changes_);
}
bool DeviceWatch::linkLost()
{
    return guarded(linkLost_);
}
bool DeviceWatch::bluezGone()
{
    return guarded(bluezGone_);
}
std::string DeviceWatch::removedObject()
{
    return guarded(removedObject_);
}

void DeviceWatch::watchAttribute(const std::string &path)
{
    std::lock_guard<std::mutex> guard(mutex_);
    attributePath_ = path;
}

int link_ended(DeviceWatch &watch, const std::string &address, const char *during)
{
    if (watch.bluezGone()) {
        fail_message("BlueZ left the system bus %s", during);
        return kExitNoBluez;
    }
    const std::string removed = watch.removedObject();
    if (removed.empty())
        fail_message("%s ended the connection %s", address.c_str(), during);
    else
        fail_message("BlueZ removed %s of %s %s", removed.c_str(), address.c_str(), during);
    return kExitLinkLost;
}

bool DeviceWatch::waitForChange(uint64_t seen, gint64 deadlineUs)
{
    std::unique_lock<std::mutex> guard(mutex_);
    // A deadline already past gives a negative rest, which is clamped to 0 below: the counter is
    // then tested without sleeping.
    const gint64 left = deadlineUs - g_get_monotonic_time();
    // Returns true once the counter is above `seen`, at once if it already is: with seen = 3 and
    // changes_ = 4 there is no wait. The predicate also absorbs spurious wake-ups, and false means
    // the deadline came first.
    return changed_.wait_for(guard, std::chrono::microseconds(std::max<gint64>(left, 0)),
                             [&] { return changes_ > seen; });
}

void DeviceWatch::onLinkLost(std::function<void()> fn)
{
    lostHandler_ = std::move(fn);
    // lost() calls the handler only at the first loss, so one set after that would never hear of
    // it. It is called here instead, on the caller's thread. An empty function just removes the
    // handler.
    if (lostHandler_ && linkLost())
        lostHandler_();
}

/* ---- names -------------------------------------------------------------------- */

const char *kind_name(GattAttribute::Kind kind)
{
    switch (kind) {
    case GattAttribute::Kind::Service:
        return "service";
    case GattAttribute::Kind::Characteristic:
        return "characteristic";
    case GattAttribute::Kind::Descriptor:
        return "descriptor";
    }
    // Reached only by a value outside the enumerators. With no default label above, the compiler
    // can still warn when a new kind is not handled.
    return "attribute";
}

/* ---- the walk ------------------------------------------------------------------ */

namespace {

/* What one GetManagedObjects showed of the device. */
struct Snapshot {
    bool exists = false;
    bool connected = false;
    bool resolved = false;
    // Services, characteristics and descriptors together. read_gatt_tree() compares this number
    // between two rounds to see whether the export has settled.
    size_t gattObjects = 0;
    size_t services = 0;
    Owned<GVariant> objects; /* the answer's "a{oa{sa{sv}}}" */
};

uint16_t handle_of(GVariant *props, const char *path)
{
    guint16 handle = 0;
    if (g_variant_lookup(props, "Handle", "q", &handle))
        return handle;
    /* BlueZ names the objects after their handle: .../service000c/char000d */
    const char *tail = strrchr(path, '/');
    // The length includes the slash: "/char000d" gives 9, and its last four characters "000d" give
    // handle 13. Fewer than 5 cannot hold a slash and four digits.
    const size_t n = tail ? strlen(tail) : 0;
    if (n < 5)
        return 0;
    guint64 value = 0;
    // The whole tail must be hexadecimal, otherwise the result is 0, which stands for an unknown
    // handle and sorts first in children_of().
    return g_ascii_string_to_unsigned(tail + n - 4, 16, 0, 0xffff, &value, nullptr)
               ? static_cast<uint16_t>(value)
               : 0;
}

std::string name_of(GattAttribute::Kind kind, const std::string &uuid)
{
    uint16_t value = 0;
    // An attribute without a 16-bit UUID gets an empty name, as does one whose number the table
    // does not know.
    if (!uuid16_of(uuid.c_str(), value))
        return std::string();
    const char *name = kind == GattAttribute::Kind::Service          ? service_name(value)
                       : kind == GattAttribute::Kind::Characteristic ? characteristic_name(value)
                                                                     : descriptor_name(value);
    return name ? name : "";
}

bool take_snapshot(GDBusConnection *bus, const std::string &devicePath, GCancellable *cancellable,
                   Snapshot &snap, std::string &error)
{
    g_autoptr(GError) gerror = nullptr;
    snap = Snapshot();
    snap.objects = managed_objects(bus, &gerror, cancellable);
    if (!snap.objects) {
        error = dbus_error_text(gerror->message);
        return false;
    }
    for_each_object(snap.objects.get(), [&](const char *path, GVariant *interfaces) {
        if (devicePath == path) {
            g_autoptr(GVariant) device = g_variant_lookup_value(interfaces, bluez::kDeviceInterface, nullptr);
            gboolean value = FALSE;
            snap.exists = device != nullptr;
            snap.connected = device && g_variant_lookup(device, "Connected", "b", &value) && value;
            snap.resolved = device && g_variant_lookup(device, "ServicesResolved", "b", &value) && value;
        } else if (is_below(path, devicePath)) {
            for (size_t kind = 0; kind < 3; kind++) {
                g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, kInterfaces[kind], nullptr);
                if (!props)
                    continue;
                snap.gattObjects++;
                snap.services += kind == 0;
            }
        }
        return true;
    });
    return true;
}

/* The attributes of one kind whose parent property names `parent`. */
std::vector<GattAttribute> children_of(GVariant *objects, size_t kind, const std::string &parent,
                                       const std::string &devicePath)
{
    std::vector<GattAttribute> found;
    for_each_object(objects, [&](const char *path, GVariant *interfaces) {
        if (!is_below(path, devicePath))
            return true;
        g_autoptr(GVariant) props = g_variant_lookup_value(interfaces, kInterfaces[kind], nullptr);
        const char *owner = nullptr, *uuid = nullptr;
        // For services the parent is the device path itself. An object without a parent or UUID
        // property is left out, and so is everything under it, because the recursion starts only
        // from attributes that were accepted.
        if (!props || !g_variant_lookup(props, kParentProperty[kind], "&o", &owner) || parent != owner ||
            !g_variant_lookup(props, "UUID", "&s", &uuid))
            return true;
        GattAttribute a;
        a.kind = static_cast<GattAttribute::Kind>(kind);
        a.path = path;
        a.uuid = uuid;
        a.name = name_of(a.kind, a.uuid);
        a.handle = handle_of(props, path);
        gboolean primary = TRUE;
        // Only an object that has the property changes a.primary; the others keep the field's
        // default.
        if (g_variant_lookup(props, "Primary", "b", &primary))
            a.primary = primary;
        g_autofree const char **flags = nullptr;
        if (g_variant_lookup(props, "Flags", "^a&s", &flags))
            for (const char **f = flags; *f; f++)
                a.flags.push_back(*f);
        // Each accepted attribute searches all objects again for its own children. Descriptors,
        // kind 2, have none, which ends the recursion after three levels.
        if (kind < 2)
            a.children = children_of(objects, kind + 1, a.path, devicePath);
        found.push_back(std::move(a));
        return true;
    });
    // The order of the bus answer is not relied on. The sort is stable, so attributes with equal
    // handles, such as several unknown ones at 0, keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(),
                     [](const GattAttribute &x, const GattAttribute &y) { return x.handle < y.handle; });
    return found;
}

/* The wait for the GATT objects is over: none came, or they kept changing. */
int export_timed_out(const std::string &address, bool changing)
{
    const int seconds = static_cast<int>(kExportWaitUs / G_USEC_PER_SEC);
    if (changing)
        fail_message("BlueZ's GATT objects of %s kept changing for %d s", address.c_str(), seconds);
    else
        fail_message("BlueZ showed no GATT services of %s within %d s", address.c_str(), seconds);
    return kExitFailure;
}

} // namespace

int read_gatt_tree(DeviceWatch &watch, GDBusConnection *bus, const std::string &address, GattTree &tree)
{
    tree = GattTree();
    tree.devicePath = bluez::devicePath(address);
    const gint64 deadline = g_get_monotonic_time() + kExportWaitUs;
    size_t lastCount = 0;
    for (;;) {
        const uint64_t seen = watch.changes();
        Snapshot snap;
        std::string error;
        if (!take_snapshot(bus, tree.devicePath, watch.cancellable(), snap, error)) {
            if (watch.linkLost())
                return link_ended(watch, address, "before its GATT objects were read");
            fail_message("BlueZ's objects cannot be read: %s", error.c_str());
            return kExitFailure;
        }
        if (!snap.exists || !snap.connected || watch.linkLost())
            return link_ended(watch, address, "before its GATT objects were read");
        if (watch.interrupted()) {
            fail_message("interrupted before the GATT objects of %s were read", address.c_str());
            return kExitFailure;
        }
        const bool settling = snap.resolved && snap.services > 0;
        if (settling && snap.gattObjects == lastCount) {
            tree.services = children_of(snap.objects.get(), 0, tree.devicePath, tree.devicePath);
            return kExitOk;
        }
        lastCount = settling ? snap.gattObjects : 0;
        /* Settling takes one more round trip at once, otherwise a change is
         * waited for; either only while the deadline allows. */
        const bool again = settling
                               ? g_get_monotonic_time() < deadline
                               : watch.waitForChange(seen, deadline) || g_get_monotonic_time() < deadline;
        if (!again)
            return export_timed_out(address, settling);
    }
}

/* ---- finding an attribute --------------------------------------------------- */

namespace {

void collect(const std::vector<GattAttribute> &from, std::vector<const GattAttribute *> &out)
{
    // Depth first: a service, its first characteristic, that one's descriptors, then the next
    // characteristic. The pointers lead into the tree's own vectors and hold only while the tree
    // is left unchanged.
    for (const GattAttribute &a : from) {
        out.push_back(&a);
        collect(a.children, out);
    }
}

/* "2a37, 2a38 and 2902" of the characteristics and descriptors. */
std::string uuid_list(const std::vector<const GattAttribute *> &all)
{
    std::vector<std::string> uuids;
    for (const GattAttribute *a : all) {
        // Compared in the short form that is printed, so a UUID used by many attributes is listed
        // once, at its first place.
        const std::string u = short_uuid(a->uuid);
        if (a->kind != GattAttribute::Kind::Service &&
            std::find(uuids.begin(), uuids.end(), u) == uuids.end())
            uuids.push_back(u);
    }
    std::string text;
    // The last entry is joined with " and ", those between with a comma; with two entries there is
    // only the " and ".
    for (size_t i = 0; i < uuids.size(); i++)
        text += (i == 0 ? "" : i + 1 == uuids.size() ? " and " : ", ") + uuids[i];
    return text.empty() ? "none" : text;
}

} // namespace

bool valid_attribute_name(const char *which)
{
    bt_uuid_t uuid;
    // Checks the form only; whether the device has such an attribute is for find_attribute() to
    // say. An empty string is tried as a UUID.
    return which[0] == '/' ? g_variant_is_object_path(which) : bt_string_to_uuid(&uuid, which) == 0;
}

std::string short_uuid(const std::string &uuid)
{
    uint16_t value = 0;
    if (!uuid16_of(uuid.c_str(), value))
        return plain_text(uuid);
    // Padded to four digits, so 0x2a37 gives "2a37" and 0x000a gives "000a".
    g_autofree gchar *text = g_strdup_printf("%04x", value);
    return text;
}

// The result points into `tree` and is valid only as long as that is kept unchanged. `status` is
// written only when null is returned, after the message has been printed.
const GattAttribute *find_attribute(const GattTree &tree, const std::string &address,
                                    const std::string &which, int &status)
{
    std::vector<const GattAttribute *> all;
    collect(tree.services, all);
    const bool byPath = !which.empty() && which[0] == '/';
    bt_uuid_t wanted{};
    // With a path the UUID is not parsed and `wanted` stays unused. Text that is neither leaves
    // `parsed` false, matches nothing and ends as not found.
    const bool parsed = byPath || bt_string_to_uuid(&wanted, which.c_str()) == 0;
    std::vector<const GattAttribute *> matches[2]; /* characteristics, descriptors */
    for (const GattAttribute *a : all) {
        if (a->kind == GattAttribute::Kind::Service)
            continue;
        bt_uuid_t uuid;
        // UUIDs are compared in parsed form, so differences in spelling such as letter case do not
        // matter. Paths must be equal to the letter.
        const bool match = byPath ? a->path == which
                                  : parsed && bt_string_to_uuid(&uuid, a->uuid.c_str()) == 0 &&
                                        bt_uuid_cmp(&uuid, &wanted) == 0;
        if (match)
            matches[a->kind == GattAttribute::Kind::Descriptor].push_back(a);
    }
    // Descriptors are considered only if no characteristic matches, so a UUID found in both groups
    // is not ambiguous on that account.
    const auto &chosen = matches[0].empty() ? matches[1] : matches[0];
    if (chosen.size() == 1)
        return chosen.front();
    if (chosen.empty()) {
        fail_message("%s has no characteristic or descriptor %s; its characteristics and "
                     "descriptors: %s",
                     address.c_str(), plain_text(which).c_str(), uuid_list(all).c_str());
        status = kExitNotFound;
        return nullptr;
    }
    std::string paths;
    // Several services can hold the same characteristic, and 2902 may sit under many of them. The
    // paths are listed because only they tell the matches apart.
    for (const GattAttribute *a : chosen)
        paths += (paths.empty() ? "" : ", ") + a->path;
    fail_message("%s has %zu %ss %s (%s); give the object path of one", address.c_str(), chosen.size(),
                 kind_name(chosen.front()->kind), plain_text(which).c_str(), paths.c_str());
    status = kExitUsage;
    return nullptr;
}

/* ---- values ---------------------------------------------------------------------- */

Bytes bytes_of(GVariant *ay)
{
    // The variant must be an array of bytes, as the element size of 1 says. The bytes are copied,
    // so the result may outlive the variant; an empty array gives an empty vector.
    gsize n = 0;
    const auto *data = static_cast<const uint8_t *>(g_variant_get_fixed_array(ay, &n, 1));
    return Bytes(data, data + n);
}

GVariant *bytes_variant(const Bytes &bytes)
{
    // GLib copies the bytes, so `bytes` may go afterwards. The new variant has a floating
    // reference: the container or call it is passed to takes it over, and any other user has to
    // sink it.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

std::string hex_text(const Bytes &bytes, const char *separator)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * (2 + strlen(separator)));
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i > 0)
            text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

bool printable_text(const Bytes &bytes)
{
    return !bytes.empty() &&
           std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7f; });
}

namespace {

std::string quoted(const Bytes &bytes)
{
    std::string text = "\"";
    for (uint8_t b : bytes) {
        // Quotes and backslashes get a backslash, so the closing quote stays unambiguous. Control
        // bytes need no care here, since value_text() calls this only for printable values.
        if (b == '"' || b == '\\')
            text += '\\';
        text += static_cast<char>(b);
    }
    return text + "\"";
}

} // namespace

std::string value_text(const Bytes &bytes)
{
    if (bytes.empty())
        return "(empty)";
    return printable_text(bytes) ? hex_text(bytes) + "  " + quoted(bytes) : hex_text(bytes);
}

void value_json(JsonBuilder *b, const Bytes &bytes)
{
    json_builder_set_member_name(b, "hex");
    json_builder_add_string_value(b, hex_text(bytes, "").c_str());
    json_builder_set_member_name(b, "bytes");
    json_builder_begin_array(b);
    for (uint8_t byte : bytes)
        json_builder_add_int_value(b, byte);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "text");
    if (printable_text(bytes))
        json_builder_add_string_value(b, std::string(bytes.begin(), bytes.end()).c_str());
    else
        json_builder_add_null_value(b);
}

bool parse_hex(const char *text, Bytes &out)
{
    // Bytes are added as they are read, so after a false return `out` may hold the start of the
    // input and must not be used.
    out.clear();
    if (g_str_has_prefix(text, "0x") || g_str_has_prefix(text, "0X"))
        text += 2;
    const char *p = text;
    while (*p) {
        // A single separator may stand between two bytes, not before the first or after the last.
        // In "0a::1b" the second colon is read as a digit and refused.
        if (p != text && (*p == ':' || *p == ' ' || *p == '-')) {
            p++;
            if (!*p)
                return false;
        }
        const int high = g_ascii_xdigit_value(p[0]);
        // p[1] is read only when p[0] was a digit, so the read never passes the terminating NUL.
        // An odd digit at the end, as in "0a1", meets that NUL and fails.
        const int low = high < 0 ? -1 : g_ascii_xdigit_value(p[1]);
        if (low < 0)
            return false;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        p += 2;
    }
    // An empty text, or a bare "0x", is not a value.
    return !out.empty();
}

int gatt_call_failed(DeviceWatch &watch, const std::string &what, const GattAttribute &attribute,
                     const GError *error)
{
    // Null for errors that arose locally and did not come as a D-Bus error reply.
    g_autofree gchar *remote = g_dbus_error_get_remote_error(error);
    const std::string text = plain_text(dbus_error_text(error->message));
    // BlueZ's own answer is looked at first, so a refusal is reported as one even if the link has
    // been lost since.
    if (remote && g_str_has_prefix(remote, bluez::kErrorPrefix)) {
        fail_message("BlueZ refused to %s (%s): %s", what.c_str(), attribute.path.c_str(), text.c_str());
        return kExitRefused;
    }
    // Any other failure on a lost link is put down to the loss. The address is not known here, so
    // the message speaks of "the device".
    if (watch.linkLost())
        return link_ended(watch, "the device",
                          ("before BlueZ could " + what + " (" + attribute.path + ")").c_str());
    fail_message("could not %s (%s): %s", what.c_str(), attribute.path.c_str(), text.c_str());
    return kExitFailure;
}

} // namespace vantle_cli
