#include "gatt.h"

#include <algorithm>

#include "presence.h"
#include "vantle/dbus-bluez-src/org-bluez-gattcharacteristic1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattdescriptor1.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"

namespace vantle_sim {

namespace {

bool has_flag(const std::vector<std::string> &flags, const char *word)
{
    return std::any_of(flags.begin(), flags.end(),
                       [word](const std::string &f) { return f.find(word) != std::string::npos; });
}

/* The "offset" option of ReadValue and WriteValue, 0 when absent. */
guint16 offset_option(GVariant *options)
{
    guint16 offset = 0;
    if (options)
        g_variant_lookup(options, "offset", "q", &offset);
    return offset;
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

} // namespace

/* ------------------------------------------------------------- GattObject */

GattObject::GattObject(Kind kind, std::string path, GDBusInterfaceSkeleton *iface)
    : kind_(kind), path_(std::move(path)), object_(g_dbus_object_skeleton_new(path_.c_str())), iface_(iface)
{
    g_dbus_object_skeleton_add_interface(object_.get(), iface);
    connectHandlers();
}

GattObject::~GattObject()
{
    g_signal_handlers_disconnect_by_data(iface_.get(), this);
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

gboolean GattObject::onReadValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                 GVariant *options, gpointer data)
{
    GattObject *o = gatt_of(data);
    guint16 offset = offset_option(options);
    if (!o->flags.empty() && !has_flag(o->flags, "read")) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                   "Read not permitted");
        return TRUE;
    }
    if (offset > o->value.size()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidOffset",
                                                   "Invalid offset");
        return TRUE;
    }
    Bytes part(o->value.begin() + offset, o->value.end());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", bytes_variant(part)));
    return TRUE;
}

/* Both interfaces' WriteValue: the bytes are taken from the message itself,
 * so that zeros pass whatever the binding's argument type. */
gboolean GattObject::writeValue(GDBusMethodInvocation *invocation)
{
    GVariant *params = g_dbus_method_invocation_get_parameters(invocation);
    g_autoptr(GVariant) v = g_variant_get_child_value(params, 0);
    g_autoptr(GVariant) options = g_variant_get_child_value(params, 1);
    guint16 offset = offset_option(options);
    if (!flags.empty() && !has_flag(flags, "write")) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotPermitted",
                                                   "Write not permitted");
        return TRUE;
    }
    if (offset > value.size()) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidOffset",
                                                   "Invalid offset");
        return TRUE;
    }
    Bytes bytes = variant_bytes(v);
    value.resize(offset);
    value.insert(value.end(), bytes.begin(), bytes.end());
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean GattObject::onCharWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      GVariant *, GVariant *, gpointer data)
{
    return gatt_of(data)->writeValue(invocation);
}

gboolean GattObject::onDescWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      const gchar *, GVariant *, gpointer data)
{
    return gatt_of(data)->writeValue(invocation);
}

gboolean GattObject::onStartNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                   gpointer data)
{
    GattObject *o = gatt_of(data);
    if (!has_flag(o->flags, "notify") && !has_flag(o->flags, "indicate"))
        return return_not_supported(invocation);
    store(o->iface(), "Notifying", g_variant_new_boolean(TRUE));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean GattObject::onStopNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                  gpointer data)
{
    GattObject *o = gatt_of(data);
    g_autoptr(GVariant) notifying = presence_get(o->iface(), "Notifying");
    if (!g_variant_get_boolean(notifying)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                   "No notify session started");
        return TRUE;
    }
    store(o->iface(), "Notifying", g_variant_new_boolean(FALSE));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean GattObject::onAcquireWrite(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    GUnixFDList *, GVariant *, gpointer)
{
    return return_not_supported(invocation);
}

gboolean GattObject::onAcquireNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                     GVariant *, gpointer)
{
    return return_not_supported(invocation);
}

/* --------------------------------------------------------------- GattTree */

GattObject &GattTree::add(GattObject::Kind kind, const std::string &path, GDBusInterfaceSkeleton *iface)
{
    objects_.push_back(std::make_unique<GattObject>(kind, path, iface));
    return *objects_.back();
}

GattTree::GattTree(BusFilter &filter, GDBusObjectManagerServer *manager, const std::string &devicePath,
                   const std::vector<ServiceDef> &services)
    : filter_(filter), manager_(manager)
{
    using Kind = GattObject::Kind;
    for (const auto &s : services) {
        std::string spath = devicePath + "/" + (s.pathSuffix.empty() ? hex4("service", s.handle) : s.pathSuffix);
        std::vector<std::string> chars;
        for (const auto &c : s.characteristics)
            chars.push_back(spath + hex4("/char", c.handle));
        GattObject &so = add(Kind::Service, spath, presence_skeleton_new(TYPE_ORG_BLUEZ_GATT_SERVICE1_SKELETON, {}));
        store(so.iface(), "UUID", g_variant_new_string(s.uuid.c_str()));
        store(so.iface(), "Device",
              g_variant_new_object_path(s.devicePath.empty() ? devicePath.c_str() : s.devicePath.c_str()));
        store(so.iface(), "Primary", g_variant_new_boolean(s.primary));
        store(so.iface(), "Characteristics", paths_variant(chars));
        servicePaths_.push_back(spath);
        for (const auto &c : s.characteristics) {
            std::string cpath = spath + hex4("/char", c.handle);
            std::vector<std::string> descs;
            for (const auto &x : c.descriptors)
                descs.push_back(cpath + hex4("/desc", x.handle));
            GattObject &co = add(Kind::Characteristic, cpath,
                                 presence_skeleton_new(TYPE_ORG_BLUEZ_GATT_CHARACTERISTIC1_SKELETON,
                                                       {"Value", "WriteAcquired", "NotifyAcquired"}));
            co.value = c.value;
            co.flags = c.flags;
            store(co.iface(), "UUID", g_variant_new_string(c.uuid.c_str()));
            store(co.iface(), "Service", g_variant_new_object_path(spath.c_str()));
            store(co.iface(), "Flags", strv_variant(c.flags));
            store(co.iface(), "Notifying", g_variant_new_boolean(FALSE));
            store(co.iface(), "Descriptors", paths_variant(descs));
            for (const auto &x : c.descriptors) {
                GattObject &xo = add(Kind::Descriptor, cpath + hex4("/desc", x.handle),
                                     presence_skeleton_new(TYPE_ORG_BLUEZ_GATT_DESCRIPTOR1_SKELETON, {"Value"}));
                xo.value = x.value;
                xo.flags = x.flags;
                store(xo.iface(), "UUID", g_variant_new_string(x.uuid.c_str()));
                store(xo.iface(), "Characteristic", g_variant_new_object_path(cpath.c_str()));
            }
        }
    }
}

GattTree::~GattTree()
{
    unexportAll();
}

void GattTree::exportAll()
{
    for (auto &o : objects_) {
        filter_.setExists(o->path(), true);
        g_dbus_object_manager_server_export(manager_, o->object());
    }
    exported_ = true;
}

void GattTree::unexportAll()
{
    if (!exported_)
        return;
    for (auto it = objects_.rbegin(); it != objects_.rend(); ++it) {
        GattObject &o = **it;
        g_dbus_object_manager_server_unexport(manager_, o.path().c_str());
        filter_.setExists(o.path(), false);
        if (presence_is_present(o.iface(), "Notifying"))
            store(o.iface(), "Notifying", g_variant_new_boolean(FALSE));
    }
    exported_ = false;
}

} // namespace vantle_sim
