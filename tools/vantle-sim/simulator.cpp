// SPDX-License-Identifier: MIT
/* The simulated BlueZ as a whole: its object tree on the bus, its devices,
 * and the clients that leave the bus. */
#include "bluez.h"

#include <algorithm>
#include <iterator>

#include "gatt.h"

namespace vantle_sim {

Simulator::Simulator(GDBusConnection *connection, Scenario scenario, BusFilter &filter)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), scenario_(std::move(scenario)),
      filter_(filter), manager_(g_dbus_object_manager_server_new("/"))
{
}

Simulator::~Simulator()
{
    // Unsubscribing comes first, because the handler holds a raw pointer to this object and walks
    // the devices and agents being torn down.
    nameOwnerSubscription_.reset();
    /* Leave the bus first: shutting down announces nothing. */
    g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
    devices_.clear();
    forgotten_.clear();
    // Other references may keep the skeletons alive, so their handlers are cut off from this
    // object, which is about to disappear.
    if (adapter_)
        g_signal_handlers_disconnect_by_data(adapter_.get(), this);
    if (agentManager_)
        g_signal_handlers_disconnect_by_data(agentManager_.get(), this);
}

void Simulator::start()
{
    exportAgentManager();
    exportAdapter();
    for (auto &def : scenario_.devices)
        devices_.push_back(std::make_unique<Device>(*this, def));
    for (auto &d : devices_)
        if (d->def().known)
            d->exportNow();
    nameOwnerSubscription_ = vantle_glib::Subscription(
        connection_.get(),
        g_dbus_connection_signal_subscribe(connection_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged, this, nullptr));
    // The connection is given to the object manager last: while it has none, exporting objects
    // sends no InterfacesAdded, so the starting tree appears without a signal for each device.
    g_dbus_object_manager_server_set_connection(manager_.get(), connection_.get());
}

void Simulator::onNameOwnerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *, GVariant *parameters, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    const gchar *name, *old_owner, *new_owner;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (*new_owner || name[0] != ':')
        return;
    self->filters_.erase(name);
    self->endSession(name);
    self->filter_.forgetWatcher(name);
    for (auto &d : self->devices_)
        d->gatt().clientGone(name);
    self->dropAgent(name);
}

Device *Simulator::findDevice(const std::string &address) const
{
    std::string a = address_normalise(address);
    for (auto &d : devices_)
        if (d->def().address == a)
            return d.get();
    return nullptr;
}

void Simulator::forget(Device *device)
{
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [device](const std::unique_ptr<Device> &d) { return d.get() == device; });
    if (it == devices_.end())
        return;
    (*it)->unexport();
    // The device is moved aside, not destroyed, since the call may have come from one of its own
    // methods. A zero-second timer frees it from the main loop, and a second forget before then
    // shares that one clearing.
    forgotten_.push_back(std::move(*it));
    devices_.erase(it);
    reaper_.once(0, [this] { forgotten_.clear(); });
}

} // namespace vantle_sim
