#include "bus_filter.h"

#include <cstring>

namespace vantle_sim {

const char *const kControlInterface = "io.vantle.Simulator1";

namespace {

const char kAdapterPrefix[] = "/org/bluez/hci0/";
const char kControlPath[] = "/io/vantle/Simulator";

struct PendingReply {
    GDBusConnection *connection; /* owned */
    GDBusMessage *reply;         /* owned */
};

gboolean send_pending(gpointer data)
{
    auto *p = static_cast<PendingReply *>(data);
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_send_message(p->connection, p->reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                        &error))
        g_printerr("vantle-sim: cannot send a held reply: %s\n", error->message);
    return G_SOURCE_REMOVE;
}

void free_pending(gpointer data)
{
    auto *p = static_cast<PendingReply *>(data);
    g_object_unref(p->connection);
    g_object_unref(p->reply);
    delete p;
}

std::string str(const char *s)
{
    return s ? s : "";
}

} // namespace

BusFilter::BusFilter(GDBusConnection *connection)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection)))
{
    filterId_ = g_dbus_connection_add_filter(connection_, filter, this, nullptr);
}

BusFilter::~BusFilter()
{
    g_dbus_connection_remove_filter(connection_, filterId_);
    g_object_unref(connection_);
}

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

void BusFilter::addFault(Fault fault)
{
    std::lock_guard<std::mutex> guard(lock_);
    faults_.push_back(std::move(fault));
}

void BusFilter::setExists(const std::string &path, bool exists)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (exists)
        existing_.insert(path);
    else
        existing_.erase(path);
}

void BusFilter::dropNextStandardChange(const std::string &path, const std::string &interface)
{
    std::lock_guard<std::mutex> guard(lock_);
    dropChanges_[{path, interface}]++;
}

GDBusMessage *BusFilter::filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                gpointer user_data)
{
    auto *self = static_cast<BusFilter *>(user_data);
    return incoming ? self->onIncoming(message) : self->onOutgoing(message);
}

/* Sends `reply` (taken) from the main context, after `delayMs`. */
void BusFilter::answerLater(GDBusMessage *reply, uint32_t delayMs)
{
    auto *p = new PendingReply{G_DBUS_CONNECTION(g_object_ref(connection_)), reply};
    g_timeout_add_full(G_PRIORITY_DEFAULT, delayMs, send_pending, p, free_pending);
}

GDBusMessage *BusFilter::onIncoming(GDBusMessage *message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    std::string iface = str(g_dbus_message_get_interface(message));
    std::string path = str(g_dbus_message_get_path(message));
    std::string member = str(g_dbus_message_get_member(message));
    if (iface == kControlInterface || path == kControlPath)
        return message;

    std::unique_lock<std::mutex> guard(lock_);
    calls_.push_back({member, iface, path, str(g_dbus_message_get_sender(message)),
                      g_get_monotonic_time() / 1e6});

    bool gone = path.rfind(kAdapterPrefix, 0) == 0 && !existing_.count(path);
    for (auto it = faults_.begin(); !gone && it != faults_.end(); ++it) {
        if (it->method != member || (!it->path.empty() && it->path != path))
            continue;
        Fault fault = *it;
        faults_.erase(it);
        if (fault.kind == FaultKind::Delay) {
            delayedReplies_[{str(g_dbus_message_get_sender(message)), g_dbus_message_get_serial(message)}] =
                fault.delayMs;
            return message;
        }
        guard.unlock();
        if (fault.kind == FaultKind::Fail)
            answerLater(g_dbus_message_new_method_error_literal(message, fault.errorName.c_str(),
                                                                fault.message.c_str()),
                        0);
        g_object_unref(message);
        return nullptr;
    }
    guard.unlock();
    if (!gone)
        return message;
    answerLater(g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownObject",
                                                "No such object path '%s'", path.c_str()),
                0);
    g_object_unref(message);
    return nullptr;
}

GDBusMessage *BusFilter::onOutgoing(GDBusMessage *message)
{
    GDBusMessageType type = g_dbus_message_get_message_type(message);
    std::lock_guard<std::mutex> guard(lock_);
    if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
        !delayedReplies_.empty()) {
        auto it = delayedReplies_.find(
            {str(g_dbus_message_get_destination(message)), g_dbus_message_get_reply_serial(message)});
        if (it == delayedReplies_.end())
            return message;
        uint32_t ms = it->second;
        delayedReplies_.erase(it);
        GDBusMessage *copy = g_dbus_message_copy(message, nullptr);
        g_object_unref(message);
        if (copy)
            answerLater(copy, ms);
        return nullptr;
    }
    if (type != G_DBUS_MESSAGE_TYPE_SIGNAL || dropChanges_.empty() ||
        g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus.Properties") != 0)
        return message;
    GVariant *body = g_dbus_message_get_body(message);
    const gchar *iface = nullptr;
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)")))
        return message;
    g_variant_get_child(body, 0, "&s", &iface);
    auto it = dropChanges_.find({str(g_dbus_message_get_path(message)), iface});
    if (it == dropChanges_.end())
        return message;
    if (--it->second == 0)
        dropChanges_.erase(it);
    g_object_unref(message);
    return nullptr;
}

} // namespace vantle_sim
