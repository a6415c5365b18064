// SPDX-License-Identifier: MIT
#include "gatt.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include "presence.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace vantle_sim {

namespace {

const char kCccUuid[] = "00002902-0000-1000-8000-00805f9b34fb";
/* The ATT MTU BlueZ 5.66 negotiates with a BlueZ peripheral, and hands out
 * with AcquireNotify and AcquireWrite. */
const guint16 kAttMtu = 517;
/* The largest packet a client may write to an AcquireWrite socket. */
const size_t kMaxPacket = kAttMtu - 3;

bool has_flag(const std::vector<std::string> &flags, const char *word)
{
    return std::find(flags.begin(), flags.end(), word) != flags.end();
}

/* Any flag of the kind: "read" also matches "encrypt-read" and the like. */
bool has_flag_part(const std::vector<std::string> &flags, const char *word)
{
    return std::any_of(flags.begin(), flags.end(),
                       [word](const std::string &f) { return f.find(word) != std::string::npos; });
}

void return_error(GDBusMethodInvocation *invocation, const char *name, const char *message)
{
    g_dbus_method_invocation_return_dbus_error(invocation, name, message);
}

/* BlueZ's answers: the names and texts of its error replies. */
gboolean invalid_arguments(GDBusMethodInvocation *invocation)
{
    return_error(invocation, bluez::kErrorInvalidArguments, "Invalid arguments in method call");
    return TRUE;
}

gboolean invalid_offset(GDBusMethodInvocation *invocation)
{
    return_error(invocation, bluez::kErrorInvalidArguments, "Invalid offset");
    return TRUE;
}

gboolean not_permitted(GDBusMethodInvocation *invocation, const char *message)
{
    return_error(invocation, bluez::kErrorNotPermitted, message);
    return TRUE;
}

/* The "offset" (q) and "type" (s) options of ReadValue and WriteValue;
 * keys (and types' values) match in any case, as BlueZ reads them.  False
 * when one has the wrong type. */
bool parse_options(GVariant *options, guint16 &offset, std::optional<std::string> *type)
{
    GVariantIter iter;
    const gchar *key;
    GVariant *value;
    offset = 0;
    g_variant_iter_init(&iter, options);
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        g_autoptr(GVariant) v = value;
        bool ok = true;
        if (g_ascii_strcasecmp(key, "offset") == 0) {
            ok = g_variant_is_of_type(v, G_VARIANT_TYPE_UINT16);
            if (ok)
                offset = g_variant_get_uint16(v);
        } else if (type && g_ascii_strcasecmp(key, "type") == 0) {
            ok = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING);
            if (ok)
                *type = g_variant_get_string(v, nullptr);
        }
        if (!ok)
            return false;
    }
    return true;
}

/* The method's arguments from the message itself, so that zero bytes
 * pass whatever the binding's argument type. */
GVariant *argument(GDBusMethodInvocation *invocation, gsize index)
{
    return g_variant_get_child_value(g_dbus_method_invocation_get_parameters(invocation), index);
}

std::string hex4(const char *prefix, uint16_t handle)
{
    g_autofree gchar *s = g_strdup_printf("%s%04x", prefix, handle);
    return s;
}

GattObject *gatt_of(gpointer data)
{
    return static_cast<GattObject *>(data);
}

Bytes burst_value(uint32_t sequence, bool stamp)
{
    Bytes out;
    auto put = [&out](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    if (stamp)
        put(static_cast<uint64_t>(g_get_monotonic_time()), 8);
    put(sequence, 4);
    return out;
}

} // namespace

/* --------------------------------------------------------- AcquiredSocket */

AcquiredSocket::AcquiredSocket(int fd, std::function<void(const Bytes &)> received,
                               std::function<void()> closed)
    : fd_(fd), received_(std::move(received)), closed_(std::move(closed))
{
    watch_ =
        vantle_glib::SourceId(g_unix_fd_add(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onReady, this));
}

AcquiredSocket::~AcquiredSocket()
{
    watch_.reset();
    outWatch_.reset();
    close(fd_);
}

void AcquiredSocket::send(const Bytes &packet)
{
    waiting_.push_back(packet);
    if (!outWatch_)
        drain();
}

/* Sends what waits until the socket is full; then waits to be writable. */
void AcquiredSocket::drain()
{
    while (!waiting_.empty()) {
        const Bytes &p = waiting_.front();
        if (::send(fd_, p.data(), p.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
                break;
            waiting_.clear(); /* the reader is gone; the hang-up follows */
            break;
        }
        waiting_.pop_front();
    }
    if (waiting_.empty()) {
        outWatch_.reset();
    } else if (!outWatch_) {
        outWatch_ = vantle_glib::SourceId(g_unix_fd_add(fd_, G_IO_OUT, onWritable, this));
    }
}

gboolean AcquiredSocket::onWritable(gint, GIOCondition, gpointer data)
{
    auto *self = static_cast<AcquiredSocket *>(data);
    guint id = self->outWatch_.get();
    self->drain();
    return self->outWatch_.get() == id ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

/* One packet in; false at the end of the stream or on an error. */
bool AcquiredSocket::receive()
{
    Bytes buffer(kMaxPacket);
    ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0)
        return false;
    buffer.resize(static_cast<size_t>(n));
    received_(buffer);
    return true;
}

gboolean AcquiredSocket::onReady(gint, GIOCondition condition, gpointer data)
{
    auto *self = static_cast<AcquiredSocket *>(data);
    if (condition & G_IO_IN) {
        if (self->receive())
            return G_SOURCE_CONTINUE; /* what is left is read before the hang-up */
    } else if (!(condition & (G_IO_HUP | G_IO_ERR))) {
        return G_SOURCE_CONTINUE;
    }
    self->watch_.release();
    std::function<void()> closed = self->closed_;
    closed(); /* may delete the socket */
    return G_SOURCE_REMOVE;
}

/* ------------------------------------------------------------- GattObject */

GattObject::GattObject(Kind kind, std::string path, GDBusInterfaceSkeleton *iface, Bytes value,
                       std::vector<std::string> flags)
    : kind_(kind), path_(std::move(path)), object_(g_dbus_object_skeleton_new(path_.c_str())), iface_(iface),
      value_(std::move(value)), flags_(std::move(flags))
{
    g_dbus_object_skeleton_add_interface(object_.get(), iface);
    if (kind_ != Kind::Service)
        presence_set_bytes(iface, "Value", bytes_variant({}));
    connectHandlers();
}

GattObject::~GattObject()
{
    g_signal_handlers_disconnect_by_data(iface_.get(), this);
}

bool GattObject::canNotify() const
{
    return kind_ == Kind::Characteristic && flags_allow_notify(flags_);
}

void GattObject::connectHandlers()
{
    GDBusInterfaceSkeleton *s = iface_.get();
    switch (kind_) {
    case Kind::Service:
        break;
    case Kind::Characteristic:
        g_signal_connect(s, "handle-read-value", G_CALLBACK(onReadValue), this);
        g_signal_connect(s, "handle-write-value", G_CALLBACK(onCharWriteValue), this);
        g_signal_connect(s, "handle-start-notify", G_CALLBACK(onStartNotify), this);
        g_signal_connect(s, "handle-stop-notify", G_CALLBACK(onStopNotify), this);
        g_signal_connect(s, "handle-acquire-write", G_CALLBACK(onAcquireWrite), this);
        g_signal_connect(s, "handle-acquire-notify", G_CALLBACK(onAcquireNotify), this);
        break;
    case Kind::Descriptor:
        g_signal_connect(s, "handle-read-value", G_CALLBACK(onReadValue), this);
        g_signal_connect(s, "handle-write-value", G_CALLBACK(onDescWriteValue), this);
        break;
    }
}

/* BlueZ keeps what it read in its cache (zero-filled up to the offset, the
 * rest kept from an earlier read unless the offset is 0) and announces the
 * whole cached value, changed or not. */
void GattObject::cache(guint16 offset, const Bytes &part)
{
    if (offset == 0)
        cached_.clear();
    if (cached_.size() < offset + part.size())
        cached_.resize(offset + part.size(), 0);
    std::copy(part.begin(), part.end(), cached_.begin() + offset);
    presence_set_bytes(iface_.get(), "Value", bytes_variant(cached_));
    emitValue();
}

/* One PropertiesChanged carrying only the cached Value, sent at once (after
 * whatever the skeleton still has to announce). */
void GattObject::emitValue()
{
    GDBusConnection *connection = g_dbus_interface_skeleton_get_connection(iface_.get());
    if (!connection)
        return;
    g_dbus_interface_skeleton_flush(iface_.get());
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Value", bytes_variant(cached_));
    const char *iface = g_dbus_interface_skeleton_get_info(iface_.get())->name;
    g_autoptr(GError) error = nullptr;
    if (!g_dbus_connection_emit_signal(
            connection, nullptr, path_.c_str(), bluez::kPropertiesInterface, "PropertiesChanged",
            g_variant_new("(sa{sv}@as)", iface, &changed, g_variant_new_strv(nullptr, 0)), &error))
        g_warning("vantle-sim: %s: %s", path_.c_str(), error->message);
}

gboolean GattObject::onReadValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, GVariant *,
                                 gpointer data)
{
    return gatt_of(data)->readValue(invocation);
}

/* ReadValue of both interfaces: the remote answers from the device's value
 * (an attribute with flags but no read flag refuses), BlueZ caches the
 * part. */
/* BlueZ's answer to a method of an attribute of a disconnected device. */
static gboolean not_connected(GDBusMethodInvocation *invocation)
{
    return_error(invocation, bluez::kErrorFailed, "Not connected");
    return TRUE;
}

int flags_security(const std::vector<std::string> &flags, bool write)
{
    const char *kind = write ? "write" : "read";
    int level = 0;
    for (const auto &f : flags) {
        if (f == std::string("encrypt-") + kind)
            level = std::max(level, 1);
        else if (f == std::string("encrypt-authenticated-") + kind)
            level = std::max(level, 2);
        else if (f == std::string("secure-") + kind)
            level = std::max(level, 3);
    }
    return level;
}

/* BlueZ meets an attribute that needs more security than the link has by
 * pairing (or encrypting with the bond it has) and asking again; when that
 * fails the link is gone and the request ends in the ATT error BlueZ
 * reports for it. */
gboolean GattObject::secured(GDBusMethodInvocation *invocation, bool write, std::function<gboolean()> go)
{
    int level = flags_security(flags_, write);
    if (level == 0 || !security_ || security_->securityLevel() >= level)
        return go();
    security_->raiseSecurity(level, [invocation, go](bool ok) {
        if (ok)
            go();
        else
            return_error(invocation, bluez::kErrorFailed, "Operation failed with ATT error: 0x0e");
    });
    return TRUE;
}

gboolean GattObject::readValue(GDBusMethodInvocation *invocation)
{
    if (!linked_)
        return not_connected(invocation);
    g_autoptr(GVariant) options = argument(invocation, 0);
    guint16 offset = 0;
    if (!parse_options(options, offset, nullptr))
        return invalid_arguments(invocation);
    if (!flags_.empty() && !has_flag_part(flags_, "read"))
        return not_permitted(invocation, "Read not permitted");
    return secured(invocation, false, [this, invocation, offset] { return readAt(invocation, offset); });
}

gboolean GattObject::readAt(GDBusMethodInvocation *invocation, guint16 offset)
{
    if (offset > value_.size())
        return invalid_offset(invocation);
    Bytes part(value_.begin() + offset, value_.end());
    cache(offset, part);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes_variant(part)));
    return TRUE;
}

bool GattObject::writePermitted() const
{
    return flags_.empty() || has_flag_part(flags_, "write");
}

gboolean GattObject::onCharWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, GVariant *,
                                      GVariant *, gpointer data)
{
    return gatt_of(data)->writeCharacteristic(invocation);
}

gboolean GattObject::onDescWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      const gchar *, GVariant *, gpointer data)
{
    return gatt_of(data)->writeDescriptor(invocation);
}

/* A characteristic's WriteValue, chosen as BlueZ chooses: "request" (or
 * "reliable") is a write request the device may refuse; "command" is sent
 * whatever the flags, and a device without a write permission drops it;
 * without a type the flags decide, "write" before
 * "write-without-response". */
gboolean GattObject::writeCharacteristic(GDBusMethodInvocation *invocation)
{
    if (!linked_)
        return not_connected(invocation);
    if (writeSocket_)
        return not_permitted(invocation, "Write acquired");
    g_autoptr(GVariant) value = argument(invocation, 0);
    g_autoptr(GVariant) options = argument(invocation, 1);
    guint16 offset = 0;
    std::optional<std::string> type;
    if (!parse_options(options, offset, &type))
        return invalid_arguments(invocation);
    auto is = [&type](const char *word) { return g_ascii_strcasecmp(type->c_str(), word) == 0; };
    bool request = type ? is("request") || is("reliable")
                        : flags_.empty() || has_flag(flags_, "write") || flags_security(flags_, true) > 0;
    bool command = type ? is("command") : has_flag(flags_, "write-without-response");
    if (!request && (!command || offset))
        return return_not_supported(invocation);
    if (request && !writePermitted())
        return not_permitted(invocation, "Write not permitted");
    if (request && offset > value_.size())
        return invalid_offset(invocation);
    std::shared_ptr<GVariant> bytes(g_variant_ref(value), g_variant_unref);
    return secured(invocation, true, [this, invocation, offset, bytes] {
        if (writePermitted())
            writeAt(offset, bytes.get());
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return TRUE;
    });
}

/* BlueZ refuses writes to a Client Characteristic Configuration itself:
 * StartNotify and StopNotify are the way. */
gboolean GattObject::writeDescriptor(GDBusMethodInvocation *invocation)
{
    if (!linked_)
        return not_connected(invocation);
    g_autoptr(GVariant) value = argument(invocation, 0);
    g_autoptr(GVariant) options = argument(invocation, 1);
    guint16 offset = 0;
    if (!parse_options(options, offset, nullptr))
        return invalid_arguments(invocation);
    g_autoptr(GVariant) uuid = presence_get(iface_.get(), "UUID");
    if (g_strcmp0(g_variant_get_string(uuid, nullptr), kCccUuid) == 0 || !writePermitted())
        return not_permitted(invocation, "Write not permitted");
    if (offset > value_.size())
        return invalid_offset(invocation);
    std::shared_ptr<GVariant> bytes(g_variant_ref(value), g_variant_unref);
    return secured(invocation, true, [this, invocation, offset, bytes] {
        writeAt(offset, bytes.get());
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return TRUE;
    });
}

void GattObject::writeAt(guint16 offset, GVariant *bytes)
{
    Bytes written = variant_bytes(bytes);
    value_.resize(offset);
    value_.insert(value_.end(), written.begin(), written.end());
}

gboolean GattObject::onStartNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    return gatt_of(data)->startNotify(invocation);
}

/* One session per client; a client's second StartNotify succeeds and
 * changes nothing.  Notifying turns true with the first session. */
gboolean GattObject::startNotify(GDBusMethodInvocation *invocation)
{
    if (!linked_)
        return not_connected(invocation);
    if (notifySocket_)
        return not_permitted(invocation, "Notify acquired");
    if (!canNotify())
        return return_not_supported(invocation);
    bool first = sessions_.empty();
    sessions_.insert(g_dbus_method_invocation_get_sender(invocation));
    /* BlueZ 5.66 announces Notifying before it answers. */
    if (first) {
        store(iface_.get(), "Notifying", g_variant_new_boolean(TRUE));
        g_dbus_interface_skeleton_flush(iface_.get());
        subscriptionChanged();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean GattObject::onStopNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    return gatt_of(data)->stopNotify(invocation);
}

/* Ends the caller's session, or an acquired notification (whoever asks). */
gboolean GattObject::stopNotify(GDBusMethodInvocation *invocation)
{
    if (notifySocket_) {
        closeNotifySocket();
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return TRUE;
    }
    if (!sessions_.erase(g_dbus_method_invocation_get_sender(invocation))) {
        return_error(invocation, bluez::kErrorFailed, "No notify session started");
        return TRUE;
    }
    if (sessions_.empty()) {
        store(iface_.get(), "Notifying", g_variant_new_boolean(FALSE));
        g_dbus_interface_skeleton_flush(iface_.get());
        subscriptionChanged();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean GattObject::onAcquireWrite(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    GUnixFDList *, GVariant *, gpointer data)
{
    return gatt_of(data)->acquire(invocation, true);
}

gboolean GattObject::onAcquireNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, GVariant *,
                                     gpointer data)
{
    return gatt_of(data)->acquire(invocation, false);
}

/* AcquireWrite and AcquireNotify: a socket pair, the client's end in the
 * reply with the MTU.  Notifications then go to the socket only (Notifying
 * stays false); writes come from it as write commands. */
gboolean GattObject::acquire(GDBusMethodInvocation *invocation, bool write)
{
    if (!linked_)
        return not_connected(invocation);
    if (write ? writeSocket_ != nullptr : notifySocket_ != nullptr)
        return not_permitted(invocation, write ? "Write acquired" : "Notify acquired");
    if (!write && !sessions_.empty()) {
        return_error(invocation, bluez::kErrorInProgress, "In Progress");
        return TRUE;
    }
    if (write ? !has_flag(flags_, "write-without-response") : !has_flag(flags_, "notify"))
        return return_not_supported(invocation);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) < 0) {
        return_error(invocation, bluez::kErrorFailed, g_strerror(errno));
        return TRUE;
    }
    g_autoptr(GUnixFDList) list = g_unix_fd_list_new_from_array(&fds[1], 1); /* takes fds[1] */
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(hq)", 0, kAttMtu),
                                                            list);
    if (write) {
        writeSocket_ = std::make_unique<AcquiredSocket>(
            fds[0],
            [this](const Bytes &packet) {
                if (writePermitted())
                    value_ = packet;
            },
            [this] { closeWriteSocket(); });
        store(iface_.get(), "WriteAcquired", g_variant_new_boolean(TRUE));
    } else {
        notifySocket_ = std::make_unique<AcquiredSocket>(
            fds[0], [](const Bytes &) {}, [this] { closeNotifySocket(); });
        notifyOwner_ = g_dbus_method_invocation_get_sender(invocation);
        store(iface_.get(), "NotifyAcquired", g_variant_new_boolean(TRUE));
        subscriptionChanged();
    }
    return TRUE;
}

void GattObject::closeNotifySocket()
{
    if (!notifySocket_)
        return;
    notifySocket_.reset();
    notifyOwner_.clear();
    store(iface_.get(), "NotifyAcquired", g_variant_new_boolean(FALSE));
    subscriptionChanged();
}

void GattObject::closeWriteSocket()
{
    if (!writeSocket_)
        return;
    writeSocket_.reset();
    store(iface_.get(), "WriteAcquired", g_variant_new_boolean(FALSE));
}

/* The device's side of a subscription: its configuration descriptor and
 * its own notifications follow whether anyone listens. */
void GattObject::subscriptionChanged()
{
    if (ccc_) {
        uint8_t bits = !subscribed() ? 0 : has_flag(flags_, "notify") ? 1 : 2;
        ccc_->value_ = {bits, 0};
    }
    if (!subscribed())
        notifyTimer_.cancel();
    else if (!notifyValues_.empty() && !notifyTimer_.active())
        scheduleNotify(notifyGaps_[nextNotify_]);
}

/* notify-interval is the rhythm whose gaps are all the same. */
void GattObject::notifyOnItsOwn(const CharacteristicDef &def)
{
    notifyValues_ = def.notifyValues;
    notifyGaps_.clear();
    nextNotify_ = 0;
    notifyRepeatGap_ = -1;
    if (notifyValues_.empty())
        return;
    if (def.notifyTimes.empty()) {
        notifyGaps_.assign(notifyValues_.size(), def.notifyInterval);
        notifyRepeatGap_ = def.notifyInterval;
        return;
    }
    for (size_t i = 0; i < def.notifyTimes.size(); i++)
        notifyGaps_.push_back(def.notifyTimes[i] - (i ? def.notifyTimes[i - 1] : 0));
    if (def.notifyRepeat > 0)
        notifyRepeatGap_ = def.notifyRepeat - def.notifyTimes.back() + def.notifyTimes.front();
}

void GattObject::scheduleNotify(double seconds)
{
    notifyTimer_.once(seconds, [this] { tick(); });
}

/* A recording without repeat ends with its last value; the next
 * subscription plays it again. */
void GattObject::tick()
{
    notify(notifyValues_[nextNotify_]);
    nextNotify_ = (nextNotify_ + 1) % notifyValues_.size();
    if (nextNotify_ != 0)
        scheduleNotify(notifyGaps_[nextNotify_]);
    else if (notifyRepeatGap_ >= 0)
        scheduleNotify(notifyRepeatGap_);
}

/* Each StartNotify session registers its own notification callback with
 * BlueZ, so each value is announced once per session. */
void GattObject::notify(const Bytes &value)
{
    value_ = value;
    if (notifySocket_) {
        notifySocket_->send(value);
        return;
    }
    if (sessions_.empty())
        return;
    cached_ = value;
    presence_set_bytes(iface_.get(), "Value", bytes_variant(cached_));
    for (size_t i = 0; i < sessions_.size(); i++)
        emitValue();
}

bool GattObject::burst(uint32_t count, double rate, bool stamp)
{
    if (burstTimer_.active())
        return false;
    burst_.count = count;
    burst_.sent = 0;
    burst_.rate = rate;
    burst_.stamp = stamp;
    burst_.start = g_get_monotonic_time();
    /* The first step comes from the main loop, after the caller's answer. */
    if (rate <= 0)
        burstTimer_.once(0, [this] { burstStep(); });
    else
        burstTimer_.every(std::max(0.001, 1 / rate), [this] { burstStep(); });
    return true;
}

/* Sends what is due by now: everything at once without a rate. */
void GattObject::burstStep()
{
    uint32_t due = burst_.count;
    if (burst_.rate > 0) {
        double elapsed = (g_get_monotonic_time() - burst_.start) / 1e6;
        due = static_cast<uint32_t>(std::min<double>(burst_.count, std::floor(elapsed * burst_.rate) + 1));
    }
    while (burst_.sent < due)
        notify(burst_value(burst_.sent++, burst_.stamp));
    if (burst_.sent >= burst_.count)
        burstTimer_.cancel();
}

void GattObject::clientGone(const std::string &sender)
{
    if (notifySocket_ && notifyOwner_ == sender)
        closeNotifySocket();
    if (sessions_.erase(sender) && sessions_.empty()) {
        store(iface_.get(), "Notifying", g_variant_new_boolean(FALSE));
        subscriptionChanged();
    }
}

void GattObject::disconnected()
{
    linked_ = false;
    burstTimer_.cancel();
    if (kind_ == Kind::Characteristic) {
        sessions_.clear();
        closeNotifySocket();
        closeWriteSocket();
        if (canNotify())
            store(iface_.get(), "Notifying", g_variant_new_boolean(FALSE));
        subscriptionChanged();
    }
    if (kind_ != Kind::Service) {
        cached_.clear();
        presence_set_bytes(iface_.get(), "Value", bytes_variant({}));
    }
}

/* --------------------------------------------------------------- GattTree */

GattObject &GattTree::add(GattObject::Kind kind, const std::string &path, GDBusInterfaceSkeleton *iface,
                          Bytes value, std::vector<std::string> flags)
{
    objects_.push_back(std::make_unique<GattObject>(kind, path, iface, std::move(value), std::move(flags)));
    return *objects_.back();
}

GattTree::GattTree(BusFilter &filter, GDBusObjectManagerServer *manager, const std::string &devicePath,
                   const std::vector<ServiceDef> &services)
    : filter_(filter), manager_(manager)
{
    for (const auto &s : services)
        addService(devicePath, s);
}

void GattTree::addService(const std::string &devicePath, const ServiceDef &s)
{
    std::string spath = devicePath + "/" + (s.pathSuffix.empty() ? hex4("service", s.handle) : s.pathSuffix);
    /* BlueZ 5.66 lists no Characteristics on a remote device's service and
     * no Descriptors on its characteristics: the tree shows them. */
    GattObject &so = add(GattObject::Kind::Service, spath,
                         presence_skeleton_new(TYPE_ORG_BLUEZ_GATT_SERVICE1_SKELETON, {"Characteristics"},
                                               {{"Includes", "ao"}}),
                         {}, {});
    store(so.iface(), "UUID", g_variant_new_string(s.uuid.c_str()));
    store(so.iface(), "Device",
          g_variant_new_object_path(s.devicePath.empty() ? devicePath.c_str() : s.devicePath.c_str()));
    store(so.iface(), "Primary", g_variant_new_boolean(s.primary));
    store(so.iface(), "Includes", list_variant("ao", {}));
    servicePaths_.push_back(spath);
    for (const auto &c : s.characteristics)
        addCharacteristic(spath, c);
}

/* Notifying exists only with "notify" or "indicate", NotifyAcquired only
 * with "notify", WriteAcquired only with "write-without-response", as
 * BlueZ shows them. */
void GattTree::addCharacteristic(const std::string &spath, const CharacteristicDef &c)
{
    std::string cpath = spath + hex4("/char", c.handle);
    GattObject &co = add(GattObject::Kind::Characteristic, cpath,
                         presence_skeleton_new(
                             TYPE_ORG_BLUEZ_GATT_CHARACTERISTIC1_SKELETON,
                             {"Descriptors", "Notifying", "WriteAcquired", "NotifyAcquired"}, {{"MTU", "q"}}),
                         c.value, c.flags);
    GDBusInterfaceSkeleton *ci = co.iface();
    store(ci, "UUID", g_variant_new_string(c.uuid.c_str()));
    store(ci, "Service", g_variant_new_object_path(spath.c_str()));
    store(ci, "Flags", list_variant("as", c.flags));
    store(ci, "MTU", g_variant_new_uint16(kAttMtu));
    if (flags_allow_notify(c.flags))
        store(ci, "Notifying", g_variant_new_boolean(FALSE));
    if (has_flag(c.flags, "write-without-response"))
        store(ci, "WriteAcquired", g_variant_new_boolean(FALSE));
    if (has_flag(c.flags, "notify"))
        store(ci, "NotifyAcquired", g_variant_new_boolean(FALSE));
    co.notifyOnItsOwn(c);
    for (const auto &x : c.descriptors) {
        GattObject &xo =
            add(GattObject::Kind::Descriptor, cpath + hex4("/desc", x.handle),
                presence_skeleton_new(TYPE_ORG_BLUEZ_GATT_DESCRIPTOR1_SKELETON, {}), x.value, x.flags);
        store(xo.iface(), "UUID", g_variant_new_string(x.uuid.c_str()));
        store(xo.iface(), "Characteristic", g_variant_new_object_path(cpath.c_str()));
        if (x.uuid == kCccUuid)
            co.setConfiguration(&xo);
    }
}

GattTree::~GattTree()
{
    unexportAll();
}

void GattTree::exportAll()
{
    for (auto &o : objects_)
        o->connected();
    if (exported_)
        return;
    for (auto &o : objects_) {
        filter_.setExists(o->path(), true);
        g_dbus_object_manager_server_export(manager_, o->object());
    }
    exported_ = true;
}

/* In BlueZ 5.66's order: service by service in handle order, each
 * characteristic after its descriptors, each service after its
 * characteristics. */
void GattTree::unexportAll()
{
    if (!exported_)
        return;
    std::vector<GattObject *> order;
    GattObject *service = nullptr, *characteristic = nullptr;
    auto close = [&order](GattObject *&o) {
        if (o)
            order.push_back(o);
        o = nullptr;
    };
    for (auto &o : objects_) {
        if (o->kind() == GattObject::Kind::Descriptor) {
            order.push_back(o.get());
            continue;
        }
        close(characteristic);
        if (o->kind() == GattObject::Kind::Service) {
            close(service);
            service = o.get();
        } else {
            characteristic = o.get();
        }
    }
    close(characteristic);
    close(service);
    for (GattObject *o : order) {
        /* Gone for the filter before InterfacesRemoved goes out. */
        filter_.setExists(o->path(), false);
        g_dbus_object_manager_server_unexport(manager_, o->path().c_str());
        o->disconnected();
    }
    exported_ = false;
}

bool GattTree::remove(const std::string &path)
{
    const auto below = [&path](const std::string &p) {
        return p == path || (g_str_has_prefix(p.c_str(), path.c_str()) && p[path.size()] == '/');
    };
    const auto first = std::find_if(objects_.begin(), objects_.end(), [&](const auto &o) {
        return o->path() == path && o->kind() != GattObject::Kind::Descriptor;
    });
    if (first == objects_.end())
        return false;
    /* Export order puts each object before its children: backwards, each
     * goes after them. */
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        if (!below((*it)->path()) || !exported_)
            continue;
        filter_.setExists((*it)->path(), false);
        g_dbus_object_manager_server_unexport(manager_, (*it)->path().c_str());
    }
    objects_.erase(
        std::remove_if(objects_.begin(), objects_.end(), [&](const auto &o) { return below(o->path()); }),
        objects_.end());
    servicePaths_.erase(std::remove(servicePaths_.begin(), servicePaths_.end(), path), servicePaths_.end());
    return true;
}

void GattTree::disconnected()
{
    for (auto &o : objects_)
        o->disconnected();
}

GattObject *GattTree::characteristic(const std::string &path) const
{
    for (auto &o : objects_)
        if (o->kind() == GattObject::Kind::Characteristic && o->path() == path)
            return o.get();
    return nullptr;
}

void GattTree::clientGone(const std::string &sender)
{
    for (auto &o : objects_)
        o->clientGone(sender);
}

void GattTree::setSecurity(LinkSecurity *security)
{
    for (auto &o : objects_)
        o->setSecurity(security);
}

} // namespace vantle_sim
