// SPDX-License-Identifier: MIT
#include "bus_filter.h"

#include "discovery_filter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "control_names.h"
#include "object_list.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

// The trailing slash limits the check in onIncoming to objects below the adapter: the adapter's
// own path does not start with this prefix, so it can never count as gone.
const std::string kAdapterPrefix = std::string(bluez::kAdapterPath) + "/";

// Passes from answerLater to the timeout source, which owns it from then on. Its own connection
// reference keeps the connection alive until the reply is sent, even if the BusFilter goes first.
struct PendingReply {
    GDBusConnection *connection; /* owned */
    GDBusMessage *reply;         /* owned */
};

// Runs once per reply, since G_SOURCE_REMOVE ends the source. Releasing the data is left to
// free_pending, so nothing is unreferenced here; a failed send is only printed.
gboolean send_pending(gpointer data)
{
    auto *p = static_cast<PendingReply *>(data);
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(p->connection, p->reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        &error))
        g_printerr("vantle-sim: cannot send a held reply: %s\n", error->message);
    return G_SOURCE_REMOVE;
}

// The source's destroy notify: GLib calls it when the source goes, whether or not it has fired, so
// both references are dropped exactly once.
void free_pending(gpointer data)
{
    auto *p = static_cast<PendingReply *>(data);
    g_object_unref(p->connection);
    g_object_unref(p->reply);
    delete p;
}

// Header fields that a message lacks come back from GDBus as NULL, which std::string must not be
// built from; here they turn into "".
std::string str(const char *s)
{
    return s ? s : "";
}

using bluez::kIntrospectableInterface;
using bluez::kObjectManagerInterface;
using bluez::kPropertiesInterface;

/* A GATT object's last path element: service, char or desc and four hex
 * digits. */
bool is_attribute(const std::string &element)
{
    for (const char *kind : {"service", "char", "desc"}) {
        size_t n = strlen(kind);
        // The length is tested first, so the digits start at n and are exactly four: "char000b"
        // has 4 + 4 characters and passes, "char000B" fails because only lower-case digits count.
        if (element.size() == n + 4 && element.compare(0, n, kind) == 0 &&
            element.find_first_not_of("0123456789abcdef", n) == std::string::npos)
            return true;
    }
    return false;
}

/* BlueZ's order of GetManagedObjects: its object tree walked depth first,
 * each object before its children.  BlueZ lists the attributes of a device
 * last one first (highest handle first); other siblings come in path order. */
bool bluez_order(const std::string &a, const std::string &b)
{
    // i stays on the slash that starts the current element, so pa and pb include it and substr(1)
    // is valid even for "/". Comparing "/" with "/org" gives the elements "/" and "/org", and the
    // root sorts first.
    size_t i = 0;
    while (true) {
        size_t ea = a.find('/', i + 1), eb = b.find('/', i + 1);
        std::string pa = a.substr(i, ea == std::string::npos ? std::string::npos : ea - i);
        std::string pb = b.substr(i, eb == std::string::npos ? std::string::npos : eb - i);
        if (pa != pb) {
            // With four lower-case hex digits, text order is numeric order within one kind:
            // "/service0010" is greater than "/service000a" and so is listed before it.
            if (is_attribute(pa.substr(1)) && is_attribute(pb.substr(1)))
                return pa > pb;
            return pa < pb;
        }
        // All elements so far were equal, so a path that ends here is an ancestor of the other. If
        // both end, the paths are equal and the result is false, as std::sort requires of its
        // comparison.
        if (ea == std::string::npos || eb == std::string::npos)
            return ea == std::string::npos && eb != std::string::npos; /* the parent first */
        // Equal elements up to here mean that ea and eb are the same offset, so one index serves
        // both paths.
        i = ea;
    }
}

/* One object's interfaces as BlueZ lists them: with the standard
 * Introspectable and Properties interfaces, which carry no properties
 * (/org/bluez, whose interfaces have no properties, lists no Properties).
 * Floating reference. */
GVariant *with_standard_interfaces(const char *path, GVariant *interfaces)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&b, "{s@a{sv}}", kIntrospectableInterface,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    GVariantIter iter;
    const gchar *name;
    GVariant *props;
    g_variant_iter_init(&iter, interfaces);
    // The name is borrowed from the container, but props is a new reference for each entry, hence
    // the unref at the end of the loop body.
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
        // Both standard interfaces are added outside this loop; skipping them here keeps them from
        // appearing twice.
        if (strcmp(name, kIntrospectableInterface) != 0 && strcmp(name, kPropertiesInterface) != 0)
            g_variant_builder_add(&b, "{s@a{sv}}", name, props);
        g_variant_unref(props);
    }
    if (strcmp(path, bluez::kRootPath) != 0)
        g_variant_builder_add(&b, "{s@a{sv}}", kPropertiesInterface,
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
    return g_variant_builder_end(&b);
}

/* The object manager's messages as BlueZ sends them (its order of objects,
 * the standard interfaces on every object), or NULL for a message that is
 * not one of them.  GDBus's object manager lists its objects in hash order,
 * so a device could come before its adapter; some clients (bluetoothctl)
 * then drop the device. */
GVariant *reshaped_body(GDBusMessage *message, bool treeReply)
{
    GVariant *body = g_dbus_message_get_body(message);
    // A reply does not name the method it answers, so treeReply has to come from the serial that
    // onIncoming noted. An error reply to the same call has another body type and is left as it
    // is.
    if (treeReply && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
        std::vector<std::pair<std::string, vantle_glib::Owned<GVariant>>> objects;
        g_autoptr(GVariant) all = g_variant_get_child_value(body, 0);
        vantle_glib::for_each_object(all, [&objects](const char *path, GVariant *interfaces) {
            // Each entry holds its own reference, so the value can be sorted and rebuilt after the
            // walk has moved on.
            objects.emplace_back(path, g_variant_ref(interfaces));
            return true;
        });
        std::sort(objects.begin(), objects.end(),
                  [](const auto &x, const auto &y) { return bluez_order(x.first, y.first); });
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
        for (const auto &[p, i] : objects)
            g_variant_builder_add(&b, "{o@a{sa{sv}}}", p.c_str(),
                                  with_standard_interfaces(p.c_str(), i.get()));
        return g_variant_new("(@a{oa{sa{sv}}})", g_variant_builder_end(&b));
    }
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
        g_strcmp0(g_dbus_message_get_interface(message), kObjectManagerInterface) != 0 || !body)
        return nullptr;
    const gchar *member = g_dbus_message_get_member(message);
    if (g_strcmp0(member, "InterfacesAdded") == 0 &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(oa{sa{sv}})"))) {
        const gchar *path;
        g_autoptr(GVariant) interfaces = nullptr;
        g_variant_get(body, "(&o@a{sa{sv}})", &path, &interfaces);
        return g_variant_new("(o@a{sa{sv}})", path, with_standard_interfaces(path, interfaces));
    }
    if (g_strcmp0(member, "InterfacesRemoved") == 0 && g_variant_is_of_type(body, G_VARIANT_TYPE("(oas)"))) {
        const gchar *path;
        g_autofree const gchar **names = nullptr;
        // Only the array of names is allocated, which is why g_autofree suffices; the path and the
        // strings in the array point into the body and are copied when the new value is built.
        g_variant_get(body, "(&o^a&s)", &path, &names);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&b, "s", kPropertiesInterface);
        g_variant_builder_add(&b, "s", kIntrospectableInterface);
        for (const gchar **n = names; *n; ++n)
            if (strcmp(*n, kIntrospectableInterface) != 0 && strcmp(*n, kPropertiesInterface) != 0)
                g_variant_builder_add(&b, "s", *n);
        return g_variant_new("(o@as)", path, g_variant_builder_end(&b));
    }
    return nullptr;
}

/* A copy of `message` (taken) with `body` (floating). */
GDBusMessage *with_body(GDBusMessage *message, GVariant *body)
{
    // GDBus locks a message once it is being sent, so the body can only be replaced on a copy. The
    // original is released in either case; if the copy fails, the floating body is sunk and freed
    // and the caller gets NULL.
    GDBusMessage *copy = g_dbus_message_copy(message, nullptr);
    g_object_unref(message);
    if (copy)
        g_dbus_message_set_body(copy, body);
    else
        g_variant_unref(g_variant_ref_sink(body));
    return copy;
}

} // namespace

BusFilter::BusFilter(GDBusConnection *connection) : connection_(G_DBUS_CONNECTION(g_object_ref(connection)))
{
    /* Added once every member exists: the filter runs on GDBus's worker
     * thread from now on, and is removed before any member goes. */
    filter_ = vantle_glib::MessageFilter(connection,
                                         g_dbus_connection_add_filter(connection, filter, this, nullptr));
}

BusFilter::~BusFilter()
{
    // Members are destroyed in reverse order of declaration, so without this reset filter_ would
    // outlive lock_ and the containers that the callback uses.
    filter_.reset();
}

// Returns a copy made under the lock, so the caller can go through it while the worker thread
// records further calls.
std::vector<RecordedCall> BusFilter::calls()
{
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}

void BusFilter::clearCalls()
{
    std::lock_guard<std::mutex> guard(lock_);
    calls_.clear();
}

// The watchers form a set: registering a name twice still sends it one signal per call, and a
// single forgetWatcher ends that.
void BusFilter::watchCalls(const std::string &watcher)
{
    std::lock_guard<std::mutex> guard(lock_);
    watchers_.insert(watcher);
}

void BusFilter::forgetWatcher(const std::string &watcher)
{
    std::lock_guard<std::mutex> guard(lock_);
    watchers_.erase(watcher);
}

// onIncoming removes a fault when it is used, so each one affects a single call; two faults for
// the same method hit the next two calls in the order added.
void BusFilter::addFault(Fault fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(std::move(fault));
}

// Applies to every object below the adapter, GATT objects included. A path has to be entered
// before clients call it, or onIncoming answers for it and GDBus does not see the call.
void BusFilter::setExists(const std::string &path, bool exists)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (exists)
        existing_.insert(path);
    else
        existing_.erase(path);
}

// Requests add up: two of them for the same pair drop the next two signals. The request must be
// made before the signal is sent, since onOutgoing decides as the message passes.
void BusFilter::dropNextStandardChange(const std::string &path, const std::string &interface)
{
    std::lock_guard<std::mutex> guard(lock_);
    dropChanges_[{path, interface}]++;
}

// A GDBus filter owns the message it receives: it returns that message or a replacement to let it
// through, or releases it and returns NULL to stop it.
GDBusMessage *BusFilter::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                gpointer user_data)
{
    auto *self = static_cast<BusFilter *>(user_data);
    return incoming ? self->onIncoming(message) : self->onOutgoing(message);
}

/* Sends `reply` (taken) from the main context, after `delayMs`. */
void BusFilter::answerLater(GDBusMessage *reply, uint32_t delayMs)
{
    // The source is attached to the default main context, so this can be called from the worker
    // thread, and even a delay of 0 defers the send. The reply then passes through onOutgoing like
    // any other outgoing message.
    auto *p = new PendingReply{G_DBUS_CONNECTION(g_object_ref(connection_.get())), reply};
    g_timeout_add_full(G_PRIORITY_DEFAULT, delayMs, send_pending, p, free_pending);
}

/* Adds the call to the record and tells the watchers. */
void BusFilter::record(GDBusMessage *message, const std::string &member, const std::string &iface,
                       const std::string &path)
{
    RecordedCall call{member, iface, path, str(g_dbus_message_get_sender(message)), 0};
    std::vector<std::string> watchers;
    {
        // The time is taken under the same lock as the append, which keeps the record in time
        // order. The watchers are copied so that the signals go out without holding lock_.
        std::lock_guard<std::mutex> guard(lock_);
        call.time = g_get_monotonic_time() / 1e6;
        calls_.push_back(call);
        watchers.assign(watchers_.begin(), watchers_.end());
    }
    for (const auto &watcher : watchers) {
        g_autoptr(GError) error = nullptr;
        if (!g_dbus_connection_emit_signal(
                connection_.get(), watcher.c_str(), kControlPath, kControlInterface, "CallRecorded",
                g_variant_new("(ssssd)", call.method.c_str(), call.interface.c_str(), call.path.c_str(),
                              call.sender.c_str(), call.time),
                &error))
            g_printerr("vantle-sim: cannot tell %s of a call: %s\n", watcher.c_str(), error->message);
    }
}

GDBusMessage *BusFilter::onIncoming(GDBusMessage *message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    std::string iface = str(g_dbus_message_get_interface(message));
    std::string path = str(g_dbus_message_get_path(message));
    std::string member = str(g_dbus_message_get_member(message));
    // Control calls skip everything below: they are not recorded, use up no fault and are not
    // checked for existence. Either test suffices, because a method call may omit its interface.
    if (iface == kControlInterface || path == kControlPath)
        return message;

    // Must come before the lock is taken, since record locks the same non-recursive mutex. Calls
    // that are then failed, ignored or answered with UnknownObject are recorded too.
    record(message, member, iface, path);
    std::unique_lock<std::mutex> guard(lock_);
    // Serials are unique only per sender, so the pair identifies the call; its reply carries the
    // same two values as destination and reply serial.
    if (member == "GetManagedObjects" && path == "/")
        treeReplies_.insert({str(g_dbus_message_get_sender(message)), g_dbus_message_get_serial(message)});

    bool gone = path.rfind(kAdapterPrefix, 0) == 0 && !existing_.count(path);
    // A call to a gone object skips the loop and leaves the queued faults for later calls.
    // Otherwise the first fault with this method and with an empty or equal path is taken.
    for (auto it = faults_.begin(); !gone && it != faults_.end(); ++it) {
        if (it->method != member || (!it->path.empty() && it->path != path))
            continue;
        // Copied first, because erasing the entry invalidates the iterator and the fault is still
        // needed.
        Fault fault = *it;
        faults_.erase(it);
        // The call goes on to its handler at once and only the reply is held. The delay counts
        // from the reply: with 500 ms and a handler that answers after 200 ms, the client waits
        // about 700 ms.
        if (fault.kind == FaultKind::Delay) {
            delayedReplies_[{str(g_dbus_message_get_sender(message)), g_dbus_message_get_serial(message)}] =
                fault.delayMs;
            return message;
        }
        guard.unlock();
        // Ignore sends nothing, so the client waits until its own timeout. The error reply is
        // built before the message is released, as it takes the sender and serial from it.
        if (fault.kind == FaultKind::Fail)
            answerLater(g_dbus_message_new_method_error_literal(message, fault.errorName.c_str(),
                                                                fault.message.c_str()),
                        0);
        g_object_unref(message);
        return nullptr;
    }
    guard.unlock();
    // Reached only if no fault matched, so a fault queued for GetDiscoveryFilters takes precedence
    // over this answer.
    if (!gone && member == "GetDiscoveryFilters" && iface == bluez::kAdapterInterface &&
        path == bluez::kAdapterPath) {
        /* BlueZ's Adapter1 has it; the interface the simulator serves does
         * not, so it is answered here. */
        GVariantBuilder keys;
        g_variant_builder_init(&keys, G_VARIANT_TYPE_STRING_ARRAY);
        for (const char *key : kDiscoveryFilterKeys)
            g_variant_builder_add(&keys, "s", key);
        GDBusMessage *reply = g_dbus_message_new_method_reply(message);
        g_dbus_message_set_body(reply, g_variant_new("(as)", &keys));
        answerLater(reply, 0);
        g_object_unref(message);
        return nullptr;
    }
    if (!gone)
        return message;
    answerLater(g_dbus_message_new_method_error(message, bluez::kErrorUnknownObject,
                                                "No such object path '%s'", path.c_str()),
                0);
    g_object_unref(message);
    return nullptr;
}

GDBusMessage *BusFilter::onOutgoing(GDBusMessage *message)
{
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    std::lock_guard<std::mutex> guard(lock_);
    bool treeReply = false;
    // Erasing looks the call up and forgets it in one step. Error replies are included so that a
    // failed GetManagedObjects does not leave its entry behind.
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)
        treeReply = treeReplies_.erase({str(g_dbus_message_get_destination(message)),
                                        g_dbus_message_get_reply_serial(message)}) > 0;
    // Reshaping comes before the delay check, so a held reply already has its final body when it
    // is copied.
    if (GVariant *body = reshaped_body(message, treeReply)) {
        message = with_body(message, body);
        if (!message)
            return nullptr;
    }
    if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
        !delayedReplies_.empty()) {
        auto it = delayedReplies_.find(
            {str(g_dbus_message_get_destination(message)), g_dbus_message_get_reply_serial(message)});
        if (it == delayedReplies_.end())
            return message;
        uint32_t ms = it->second;
        // The held copy comes through this function again when it is sent. With its entry gone by
        // then, it is not delayed a second time.
        delayedReplies_.erase(it);
        // The copy is unlocked, so GDBus can give it a new serial when send_pending sends it;
        // returning NULL stops the original.
        GDBusMessage *copy = g_dbus_message_copy(message, nullptr);
        g_object_unref(message);
        if (copy)
            answerLater(copy, ms);
        return nullptr;
    }
    if (type != G_DBUS_MESSAGE_TYPE_SIGNAL || dropChanges_.empty() ||
        g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), kPropertiesInterface) != 0)
        return message;
    GVariant *body = g_dbus_message_get_body(message);
    const gchar *iface = nullptr;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        return message;
    g_variant_get_child(body, 0, "&s", &iface);
    // The match goes by path, interface and order of arrival alone, so the standard signal has to
    // pass before one the simulator sends in its place. The key copies iface, which points into
    // the message's body.
    auto it = dropChanges_.find({str(g_dbus_message_get_path(message)), iface});
    if (it == dropChanges_.end())
        return message;
    // After two requests the count is 2: the first signal lowers it to 1, the second to 0 and
    // removes the entry, and the third goes through.
    if (--it->second == 0)
        dropChanges_.erase(it);
    g_object_unref(message);
    return nullptr;
}

} // namespace vantle_sim
