// SPDX-License-Identifier: MIT
/* What the control interface asks of the simulated BlueZ: devices added,
 * removed or dropped, properties written and announced, values notified. */
#include "bluez.h"

#include <algorithm>

#include "gatt.h"
#include "presence.h"
#include "vantle/bluez_names.h"

namespace vantle_sim {

namespace {

/* The device found, or null with the control interface's error. */
Device *found_or_error(Device *d, const std::string &address, GError **error)
{
    // Passing the pointer through lets callers wrap findDevice() and test one result; the error is
    // already filled in when it is null.
    if (!d)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no device %s", address.c_str());
    return d;
}

} // namespace

bool Simulator::addDevice(DeviceDef def, std::string &path, GError **error)
{
    // The check comes before anything is built, so a refused address leaves the device list and
    // the id counter as they were.
    if (findDevice(def.address)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "device %s exists already",
                    def.address.c_str());
        return false;
    }
    // The counter only goes up, so ids run added-1, added-2 and a removed device's id is not
    // handed out again.
    def.id = "added-" + std::to_string(++addedDevices_);
    devices_.push_back(std::make_unique<Device>(*this, std::move(def)));
    Device &d = *devices_.back();
    path = d.path();
    if (d.def().known)
        d.exportNow();
    // A discovery already under way started before this device existed, so the device has to be
    // told of it here.
    if (discovering())
        d.discoveryStarted();
    return true;
}

bool Simulator::removeDevice(const std::string &address, GError **error)
{
    Device *d = found_or_error(findDevice(address), address, error);
    if (!d)
        return false;
    forget(d);
    return true;
}

bool Simulator::dropConnection(const std::string &address, GError **error)
{
    Device *d = found_or_error(findDevice(address), address, error);
    if (!d)
        return false;
    d->drop();
    return true;
}

bool Simulator::removeGattObject(const std::string &path, GError **error)
{
    for (auto &d : devices_)
        if (d->removeGatt(path))
            return true;
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no GATT service or characteristic %s",
                path.c_str());
    return false;
}

GDBusInterfaceSkeleton *Simulator::findInterface(const std::string &path, const std::string &iface,
                                                 GError **error) const
{
    GDBusInterface *found = g_dbus_object_manager_get_interface(G_DBUS_OBJECT_MANAGER(manager_.get()),
                                                                path.c_str(), iface.c_str());
    if (!found) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no interface %s at %s", iface.c_str(),
                    path.c_str());
        return nullptr;
    }
    // The result is borrowed: it stays valid while the interface is exported, so callers must not
    // unref it or keep it past a removal.
    g_object_unref(found); /* the object manager keeps it alive */
    return G_DBUS_INTERFACE_SKELETON(found);
}

bool Simulator::setProperty(const std::string &path, const std::string &iface, const std::string &name,
                            GVariant *value, GError **error)
{
    // Taking the reference at once means a floating value is freed on every return, and can be
    // used twice below.
    g_autoptr(GVariant) owned = g_variant_take_ref(value);
    GDBusInterfaceSkeleton *s = findInterface(path, iface, error);
    if (!s)
        return false;
    bool wasPresent = presence_is_present(s, name.c_str());
    g_autoptr(GVariant) before = presence_get(s, name.c_str());
    if (!presence_set(s, name.c_str(), owned, error))
        return false;
    /* A property that appears with the value it had stored while absent is
     * still news to clients. */
    if (!wasPresent && before && g_variant_equal(before, owned)) {
        // Example: a property absent with -60 stored is set to -60. The stored value does not
        // change, so the signal is sent by hand; emitPropertiesChanged() then stores -60 again,
        // sees no difference and asks the filter to drop nothing.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", name.c_str(), owned);
        return emitPropertiesChanged(path, iface, g_variant_builder_end(&b), error);
    }
    return true;
}

/* Stores the values and sends one PropertiesChanged with exactly these
 * entries: the skeleton's own announcement of the stored values is flushed
 * at once and dropped by the bus filter. */
bool Simulator::emitPropertiesChanged(const std::string &path, const std::string &iface, GVariant *changed,
                                      GError **error)
{
    g_autoptr(GVariant) owned = g_variant_take_ref(changed);
    GDBusInterfaceSkeleton *s = findInterface(path, iface, error);
    if (!s)
        return false;
    GDBusInterfaceInfo *info = g_dbus_interface_skeleton_get_info(s);
    GVariantIter iter;
    const gchar *name;
    GVariant *value;
    g_variant_iter_init(&iter, owned);
    // A first pass checks all entries before the second stores them, so one unknown name or wrong
    // type leaves every property untouched. A value of type i for a property declared n is
    // refused, for example.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autoptr(GVariant) v = value;
        GDBusPropertyInfo *p = g_dbus_interface_info_lookup_property(info, name);
        if (!p || !g_variant_is_of_type(v, G_VARIANT_TYPE(p->signature))) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: no property %s of type %s",
                        iface.c_str(), name, g_variant_get_type_string(v));
            return false;
        }
    }
    // Changes still queued in the skeleton go out now; otherwise they could be merged with the
    // ones stored below and dropped along with them.
    g_dbus_interface_skeleton_flush(s);
    std::vector<std::pair<std::string, GVariant *>> before;
    g_variant_iter_init(&iter, owned);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autoptr(GVariant) v = value;
        before.emplace_back(name, presence_get(s, name));
        store(s, name, v);
    }
    bool differs = false;
    for (auto &[n, old] : before) {
        g_autoptr(GVariant) now = presence_get(s, n.c_str());
        differs = differs || !g_variant_equal(now, old);
        g_variant_unref(old);
    }
    // A drop is requested only if something differs: storing equal values gives the skeleton
    // nothing to announce, and the unused request could swallow a later genuine signal.
    if (differs)
        filter_.dropNextStandardChange(path, iface);
    g_dbus_interface_skeleton_flush(s);
    return g_dbus_connection_emit_signal(
        connection_.get(), nullptr, path.c_str(), bluez::kPropertiesInterface, "PropertiesChanged",
        g_variant_new("(s@a{sv}@as)", iface.c_str(), owned, g_variant_new_strv(nullptr, 0)), error);
}

// Searches devices whose attributes are exported now. A path that exists but cannot notify stops
// the search with its own error, which tells it apart from an unknown path.
GattObject *Simulator::findNotifier(const std::string &path, GError **error) const
{
    for (auto &d : devices_) {
        GattObject *c = d->gatt().exported() ? d->gatt().characteristic(path) : nullptr;
        if (c && c->canNotify())
            return c;
        if (c) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s can neither notify nor indicate",
                        path.c_str());
            return nullptr;
        }
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no characteristic %s of a connected device",
                path.c_str());
    return nullptr;
}

bool Simulator::pushValue(const std::string &path, const Bytes &value, GError **error)
{
    GattObject *c = findNotifier(path, error);
    if (c)
        c->notify(value);
    return c != nullptr;
}

bool Simulator::notifyBurst(const std::string &path, uint32_t count, double rate, bool stamp, GError **error)
{
    GattObject *c = findNotifier(path, error);
    // A null characteristic skips burst(), and findNotifier() has set the error by then.
    if (c && !c->burst(count, rate, stamp)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "a burst of %s is still running", path.c_str());
        return false;
    }
    return c != nullptr;
}

void Simulator::burst(uint32_t count, uint32_t devices)
{
    std::vector<Device *> targets;
    for (auto &d : devices_)
        if (d->exported() && targets.size() < devices)
            targets.push_back(d.get());
    // Leaving here also keeps the modulo below from dividing by zero, as when devices is 0. With
    // count 5 and two targets the steps go 0, 1, 0, 1, 0: three to the first, two to the second.
    if (targets.empty())
        return;
    for (uint32_t i = 0; i < count; i++)
        targets[i % targets.size()]->rssiStep(true);
}

} // namespace vantle_sim
