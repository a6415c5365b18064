// SPDX-License-Identifier: MIT
#include "control.h"

#include "sim-control.h"

namespace vantle_sim {

namespace {

// Turns D-Bus calls on the control interface into calls on the simulator or the bus filter. The
// constructor connects one handler per method to the generated skeleton and gives them all the
// same Context; exportOn() then makes the skeleton reachable, and the destructor withdraws it. A
// handler unpacks its arguments, forwards them, answers the invocation exactly once and returns
// TRUE. Simulator calls act on devices and GATT objects, while filter calls queue faults or read
// and reset the log of calls.
struct Context {
    Simulator *sim;
    BusFilter *filter;
};

Context *ctx(gpointer data)
{
    return static_cast<Context *>(data);
}

// Common ending for methods without a return value: success sends an empty reply, failure sends
// the error. Answering uses up the invocation, so a caller must not touch it afterwards. The error
// is only read here and stays with the caller's g_autoptr. TRUE tells the skeleton that the call
// was handled.
gboolean finish(GDBusMethodInvocation *invocation, bool ok, GError *error)
{
    if (ok)
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_gerror(invocation, error);
    return TRUE;
}

gboolean on_add_device(IoVantleSimulator1 *object, GDBusMethodInvocation *invocation, const gchar *address,
                       GVariant *options, gpointer data)
{
    DeviceDef def;
    def.address = address_normalise(address);
    // An empty result means the text was not accepted as an address; the reply quotes what the
    // client sent.
    if (def.address.empty()) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "'%s' is not a device address", address);
        return TRUE;
    }
    const gchar *s = nullptr;
    gint16 rssi = 0;
    gboolean known = FALSE;
    // A lookup fails both when the key is absent and when its type differs, so an option of the
    // wrong type is ignored and the default in def stays. RSSI sent as a 32-bit "i" instead of
    // "n", for example, leaves def.rssi as it was. The "&s" strings are borrowed from options and
    // assigned to def at once.
    if (g_variant_lookup(options, "Name", "&s", &s))
        def.name = s;
    if (g_variant_lookup(options, "Alias", "&s", &s))
        def.alias = s;
    if (g_variant_lookup(options, "AddressType", "&s", &s))
        def.addressType = s;
    if (g_variant_lookup(options, "RSSI", "n", &rssi))
        def.rssi = rssi;
    if (g_variant_lookup(options, "Known", "b", &known))
        def.known = known;
    std::string path;
    g_autoptr(GError) error = nullptr;
    // def is moved from here on; path is filled in by addDevice() and becomes the method's reply.
    if (!ctx(data)->sim->addDevice(std::move(def), path, &error))
        return finish(invocation, false, error);
    io_vantle_simulator1_complete_add_device(object, invocation, path.c_str());
    return TRUE;
}

gboolean on_remove_device(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *address,
                          gpointer data)
{
    g_autoptr(GError) error = nullptr;
    bool ok = ctx(data)->sim->removeDevice(address, &error);
    return finish(invocation, ok, error);
}

gboolean on_set_property(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *path,
                         const gchar *iface, const gchar *name, GVariant *value, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    // The argument arrives boxed as a "v"; unwrapping it passes on the property's own type, such
    // as "b" or "n".
    bool ok = ctx(data)->sim->setProperty(path, iface, name, g_variant_get_variant(value), &error);
    return finish(invocation, ok, error);
}

gboolean on_emit_properties_changed(IoVantleSimulator1 *, GDBusMethodInvocation *invocation,
                                    const gchar *path, const gchar *iface, GVariant *changed, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    // changed is borrowed from the caller of this handler, hence the extra reference for the value
    // passed on.
    bool ok = ctx(data)->sim->emitPropertiesChanged(path, iface, g_variant_ref(changed), &error);
    return finish(invocation, ok, error);
}

gboolean on_burst(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, guint count, guint devices,
                  gpointer data)
{
    // burst() gives no result to check, so the client gets its answer as soon as the call returns.
    ctx(data)->sim->burst(count, devices);
    return finish(invocation, true, nullptr);
}

gboolean on_push_value(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *path,
                       const gchar *, gpointer data)
{
    /* The bytes from the message itself: the binding's "ay" is a byte string. */
    GVariant *params = g_dbus_method_invocation_get_parameters(invocation);
    // Child 0 is the path and child 1 the value. A byte string ends at its first zero, so the
    // bytes 01 00 02 would shrink to 01 if taken from the handler's unnamed argument.
    g_autoptr(GVariant) value = g_variant_get_child_value(params, 1);
    g_autoptr(GError) error = nullptr;
    bool ok = ctx(data)->sim->pushValue(path, variant_bytes(value), &error);
    return finish(invocation, ok, error);
}

gboolean on_notify_burst(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *path,
                         guint count, gdouble rate, gboolean stamp, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    bool ok = ctx(data)->sim->notifyBurst(path, count, rate, stamp, &error);
    return finish(invocation, ok, error);
}

gboolean on_drop_connection(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *address,
                            gpointer data)
{
    g_autoptr(GError) error = nullptr;
    bool ok = ctx(data)->sim->dropConnection(address, &error);
    return finish(invocation, ok, error);
}

gboolean on_remove_gatt_object(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *path,
                               gpointer data)
{
    g_autoptr(GError) error = nullptr;
    bool ok = ctx(data)->sim->removeGattObject(path, &error);
    return finish(invocation, ok, error);
}

gboolean on_fail_next(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *method,
                      const gchar *path, const gchar *name, const gchar *message, gpointer data)
{
    // Checked before anything is queued, so a malformed name is refused in this call and leaves no
    // fault behind.
    if (!g_dbus_is_error_name(name)) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "'%s' is not a D-Bus error name", name);
        return TRUE;
    }
    // Only the fault is queued here, and the reply does not wait for it to be used. The last field
    // is the delay, which only on_delay_next() fills.
    ctx(data)->filter->addFault({FaultKind::Fail, method, path, name, message, 0});
    return finish(invocation, true, nullptr);
}

gboolean on_delay_next(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *method,
                       const gchar *path, guint ms, gpointer data)
{
    // The two empty strings stand where on_fail_next() puts the error name and message.
    ctx(data)->filter->addFault({FaultKind::Delay, method, path, "", "", ms});
    return finish(invocation, true, nullptr);
}

gboolean on_ignore_next(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, const gchar *method,
                        const gchar *path, gpointer data)
{
    ctx(data)->filter->addFault({FaultKind::Ignore, method, path, "", "", 0});
    return finish(invocation, true, nullptr);
}

gboolean on_get_calls(IoVantleSimulator1 *object, GDBusMethodInvocation *invocation, gpointer data)
{
    GVariantBuilder b;
    // The array type is given in full so that an empty log still yields a valid, empty reply. Each
    // entry holds method, interface, path, sender and time, in the order of the format string
    // below.
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ssssd)"));
    for (const auto &c : ctx(data)->filter->calls())
        g_variant_builder_add(&b, "(ssssd)", c.method.c_str(), c.interface.c_str(), c.path.c_str(),
                              c.sender.c_str(), c.time);
    // The builder's result is a floating reference, which the reply takes over, so nothing is
    // released here.
    io_vantle_simulator1_complete_get_calls(object, invocation, g_variant_builder_end(&b));
    return TRUE;
}

gboolean on_watch_calls(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, gpointer data)
{
    // The watcher is identified by the bus name of the caller, so a client can register only
    // itself.
    ctx(data)->filter->watchCalls(g_dbus_method_invocation_get_sender(invocation));
    return finish(invocation, true, nullptr);
}

gboolean on_clear_calls(IoVantleSimulator1 *, GDBusMethodInvocation *invocation, gpointer data)
{
    ctx(data)->filter->clearCalls();
    return finish(invocation, true, nullptr);
}

} // namespace

Control::Control(GDBusConnection *connection, Simulator &sim, BusFilter &filter)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), sim_(sim), filter_(filter),
      skeleton_(G_DBUS_INTERFACE_SKELETON(io_vantle_simulator1_skeleton_new()))
{
    // Context points at the simulator and the filter without owning them; both must outlive this
    // object.
    auto *c = new Context{&sim_, &filter_};
    // Ties the Context to the skeleton's lifetime, so the data pointer given to the handlers below
    // stays valid as long as the skeleton can emit signals.
    g_object_set_data_full(G_OBJECT(skeleton_.get()), "vantle-sim-context", c,
                           [](gpointer p) { delete static_cast<Context *>(p); });
    GObject *s = G_OBJECT(skeleton_.get());
    // G_CALLBACK casts the handler's type away, so the compiler checks neither the signal name nor
    // the parameters. Each handler must match the arguments that the interface's XML gives its
    // method, followed by the data pointer.
    g_signal_connect(s, "handle-add-device", G_CALLBACK(on_add_device), c);
    g_signal_connect(s, "handle-remove-device", G_CALLBACK(on_remove_device), c);
    g_signal_connect(s, "handle-set-property", G_CALLBACK(on_set_property), c);
    g_signal_connect(s, "handle-emit-properties-changed", G_CALLBACK(on_emit_properties_changed), c);
    g_signal_connect(s, "handle-burst", G_CALLBACK(on_burst), c);
    g_signal_connect(s, "handle-push-value", G_CALLBACK(on_push_value), c);
    g_signal_connect(s, "handle-notify-burst", G_CALLBACK(on_notify_burst), c);
    g_signal_connect(s, "handle-drop-connection", G_CALLBACK(on_drop_connection), c);
    g_signal_connect(s, "handle-remove-gatt-object", G_CALLBACK(on_remove_gatt_object), c);
    g_signal_connect(s, "handle-fail-next", G_CALLBACK(on_fail_next), c);
    g_signal_connect(s, "handle-delay-next", G_CALLBACK(on_delay_next), c);
    g_signal_connect(s, "handle-ignore-next", G_CALLBACK(on_ignore_next), c);
    g_signal_connect(s, "handle-get-calls", G_CALLBACK(on_get_calls), c);
    g_signal_connect(s, "handle-clear-calls", G_CALLBACK(on_clear_calls), c);
    g_signal_connect(s, "handle-watch-calls", G_CALLBACK(on_watch_calls), c);
}

Control::~Control()
{
    // An exported skeleton is also referenced by GDBus, so dropping skeleton_ alone would leave
    // the methods callable after this object is gone.
    g_dbus_interface_skeleton_unexport(skeleton_.get());
}

bool Control::exportOn(GError **error)
{
    // Kept apart from the constructor so that a failed export can be reported through error.
    return g_dbus_interface_skeleton_export(skeleton_.get(), connection_.get(), kControlPath, error);
}

} // namespace vantle_sim
