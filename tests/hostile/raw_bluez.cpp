// SPDX-License-Identifier: MIT
#include "raw_bluez.h"

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "vantle/bluez_names.h"

namespace hostile_test {

namespace {


// Plays a BlueZ daemon on one bus connection. GDBus's worker thread takes incoming method calls
// off the connection in a filter and queues them; the peer's own thread pops them in order, picks
// an answer by interface and member, and sends it. The object trees are parsed once, at
// construction, and only read afterwards, so they need no lock. The mutex covers the call counts
// and the scripted answers and signals, which a test may change while the peer serves; such a
// setting affects only calls handled after it is made.
GVariant *parse(const std::string &text, const GVariantType *type)
{
    g_autoptr(GError) error = nullptr;
    GVariant *value = g_variant_parse(type, text.c_str(), nullptr, nullptr, &error);
    if (value == nullptr)
        ADD_FAILURE() << "cannot parse '" << text << "': " << error->message;
    return value;
}

// The message sinks a floating body, or takes its own reference to any other, so a caller that
// holds a full reference still has to drop it. Null sends an answer without a body.
void reply(GDBusConnection *connection, GDBusMessage *call, GVariant *body /* floating ok */)
{
    g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_reply(call);
    if (body != nullptr)
        g_dbus_message_set_body(answer, body);
    g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

void fail(GDBusConnection *connection, GDBusMessage *call, const char *name, const char *text)
{
    g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_error_literal(call, name, text);
    g_dbus_connection_send_message(connection, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

} // namespace

std::string tree(const std::vector<std::string> &objects)
{
    // Two entries A and B give "{A, B}"; none gives "{}", which parses only because the
    // constructor names the type.
    std::string text = "{";
    for (size_t i = 0; i < objects.size(); i++)
        text += (i ? ", " : "") + objects[i];
    return text + "}";
}

RawBlueZ::RawBlueZ(const std::string &objects, const std::string &managed)
{
    objects_.reset(parse(objects, G_VARIANT_TYPE("a{oa{sa{sv}}}")));
    managed_.reset(parse(managed.empty() ? objects : managed, G_VARIANT_TYPE("a{oa{sa{sv}}}")));
    // Returning before the queue exists keeps ok() false and tells the destructor that there is no
    // thread to join.
    if (objects_ == nullptr || managed_ == nullptr)
        return;
    g_autoptr(GError) error = nullptr;
    connection_.reset(vantle_test::PrivateBus::instance().openConnection(&error));
    if (connection_ == nullptr) {
        ADD_FAILURE() << "raw peer: cannot connect: " << error->message;
        return;
    }
    // Made before the filter and the thread, since both use it.
    queue_.reset(g_async_queue_new());
    filter_ = vantle_glib::MessageFilter(
        connection_.get(), g_dbus_connection_add_filter(connection_.get(), filter, this, nullptr));
    thread_ = std::thread([this] { serve(); });
    // The name is requested last: once the bus grants it clients may call, and by then the filter,
    // queue and thread are in place.
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bluez::kBusName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (owned != nullptr)
        g_variant_get(owned, "(u)", &result);
    if (result != 1 /* primary owner */)
        ADD_FAILURE() << "raw peer: cannot own org.bluez"
                      << (error ? std::string(": ") + error->message : "");
}

RawBlueZ::~RawBlueZ()
{
    if (queue_ != nullptr) {
        // With the filter off no more calls are handed over. The queue is first in, first out, so
        // calls already in it are answered before serve() meets the peer's own address and
        // returns.
        filter_.reset();
        g_async_queue_push(queue_.get(), this);
        thread_.join();
    }
    // Closed only after the join, because the thread answers over this connection. The bus
    // releases the name with it, so a later peer can own it.
    if (connection_ != nullptr)
        g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    /* The queue, the connection and the trees go with the members. */
}

void RawBlueZ::afterStartDiscovery(std::vector<RawSignal> signals)
{
    std::lock_guard<std::mutex> guard(mutex_);
    afterStart_ = std::move(signals);
}

void RawBlueZ::afterConnect(std::vector<RawSignal> signals)
{
    std::lock_guard<std::mutex> guard(mutex_);
    afterConnect_ = std::move(signals);
}

void RawBlueZ::signalsBeforeReply()
{
    std::lock_guard<std::mutex> guard(mutex_);
    before_ = true;
}

void RawBlueZ::managedObjectsReply(const std::string &body)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A pointer, so that "" (answer without a body) differs from never set (answer with the tree).
    managedReply_ = std::make_unique<std::string>(body);
}

unsigned RawBlueZ::calls(const std::string &member) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto entry = calls_.find(member);
    return entry == calls_.end() ? 0 : entry->second;
}

/* Runs in GDBus's worker thread: hands method calls to the peer's thread. */
GDBusMessage *RawBlueZ::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self)
{
    // Replies and signals must pass through, or the constructor's own synchronous RequestName
    // would never see its answer.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    g_async_queue_push(static_cast<RawBlueZ *>(self)->queue_.get(), message); /* our reference */
    // Null drops the message, so GDBus does not answer the call itself.
    return nullptr;
}

void RawBlueZ::serve()
{
    for (;;) {
        gpointer item = g_async_queue_pop(queue_.get());
        if (item == this)
            return;
        g_autoptr(GDBusMessage) call = G_DBUS_MESSAGE(item);
        answer(call);
    }
}

// Returns a full reference the caller must release, or null when the path or the interface is not
// in the tree.
GVariant *RawBlueZ::properties(const char *path, const char *interface) const
{
    g_autoptr(GVariant) interfaces =
        g_variant_lookup_value(objects_.get(), path, G_VARIANT_TYPE("a{sa{sv}}"));
    if (interfaces == nullptr)
        return nullptr;
    return g_variant_lookup_value(interfaces, interface, G_VARIANT_TYPE("a{sv}"));
}

void RawBlueZ::answer(GDBusMessage *call)
{
    const char *interface = g_dbus_message_get_interface(call);
    const char *member = g_dbus_message_get_member(call);
    const char *path = g_dbus_message_get_path(call);
    GVariant *body = g_dbus_message_get_body(call);
    // A call may omit its interface; "Get" then becomes ".Get", matches no branch and gets the
    // unknown-method error.
    const std::string method = std::string(interface ? interface : "") + "." + member;
    std::vector<RawSignal> then;
    bool before;
    std::unique_ptr<std::string> managedReply;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Counted by member name alone, and before the answer goes out, so a caller that has its
        // reply finds the call counted.
        calls_[member]++;
        if (method == "org.bluez.Adapter1.StartDiscovery")
            then = afterStart_;
        else if (method == "org.bluez.Device1.Connect")
            then = afterConnect_;
        before = before_;
        if (managedReply_)
            managedReply = std::make_unique<std::string>(*managedReply_);
    }
    // One connection keeps its sending order, so these signals arrive ahead of the reply. For
    // other methods the list is empty.
    if (before)
        send(then);

    if (method == "org.freedesktop.DBus.ObjectManager.GetManagedObjects" && managedReply) {
        // No type is imposed: "('x',)" goes out as (s).
        g_autoptr(GVariant) shape = managedReply->empty() ? nullptr : parse(*managedReply, nullptr);
        reply(connection_.get(), call, shape);
    } else if (method == "org.freedesktop.DBus.ObjectManager.GetManagedObjects") {
        reply(connection_.get(), call, g_variant_new("(@a{oa{sa{sv}}})", managed_.get()));
    } else if (method == "org.freedesktop.DBus.Properties.GetAll" && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const char *name = nullptr;
        g_variant_get(body, "(&s)", &name);
        GVariant *all = properties(path, name);
        if (all == nullptr)
            fail(connection_.get(), call, bluez::kErrorInvalidArgs, "No such interface");
        else
            reply(connection_.get(), call, g_variant_new("(@a{sv})", all));
        // The tuple took its own reference, so the one from properties() is dropped here.
        if (all != nullptr)
            g_variant_unref(all);
    } else if (method == "org.freedesktop.DBus.Properties.Get" && body != nullptr &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
        const char *name = nullptr, *property = nullptr;
        g_variant_get(body, "(&s&s)", &name, &property);
        g_autoptr(GVariant) all = properties(path, name);
        // The lookup unwraps the variant, <true> to true, and "(v)" below wraps it again.
        g_autoptr(GVariant) value = all ? g_variant_lookup_value(all, property, nullptr) : nullptr;
        if (value == nullptr)
            fail(connection_.get(), call, bluez::kErrorInvalidArgs, "No such property");
        else
            reply(connection_.get(), call, g_variant_new("(v)", value));
    } else if (method == "org.freedesktop.DBus.Properties.Set" ||
               method == "org.bluez.Adapter1.StartDiscovery" ||
               method == "org.bluez.Adapter1.StopDiscovery" || method == "org.bluez.Device1.Connect" ||
               method == "org.bluez.Device1.Disconnect") {
        // Set is accepted for any path and leaves the tree as it was, so a later Get returns the
        // old value; the other methods need a known object.
        g_autoptr(GVariant) interfaces = g_variant_lookup_value(objects_.get(), path, nullptr);
        if (interfaces == nullptr && method != "org.freedesktop.DBus.Properties.Set")
            fail(connection_.get(), call, bluez::kErrorUnknownObject, "No such object");
        else
            reply(connection_.get(), call, nullptr);
    } else {
        fail(connection_.get(), call, bluez::kErrorUnknownMethod, "Not offered by this peer");
    }
    if (!before)
        send(then);
}

void RawBlueZ::send(const std::vector<RawSignal> &signals)
{
    for (const RawSignal &s : signals) {
        // A signal that does not parse is recorded as a test failure and skipped; the rest are
        // still sent.
        g_autoptr(GVariant) body = parse(s.body, nullptr);
        if (body == nullptr)
            continue;
        g_autoptr(GError) error = nullptr;
        if (!g_dbus_connection_emit_signal(connection_.get(), nullptr, s.path.c_str(), s.interface.c_str(),
                                           s.member.c_str(), body, &error))
            ADD_FAILURE() << "raw peer: cannot send " << s.member << ": " << error->message;
    }
}

} // namespace hostile_test
