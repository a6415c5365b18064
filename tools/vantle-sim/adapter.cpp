// SPDX-License-Identifier: MIT
/* org.bluez.Adapter1 at /org/bluez/hci0: discovery sessions, power and
 * RemoveDevice; device paths live below the adapter's. */
#include "bluez.h"

#include <algorithm>

#include "presence.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"

namespace vantle_sim {

// Hands out a reference, so the string has to outlive the call; the function-local static is built
// on first use and then shared by later callers.
const std::string &Simulator::adapterPath() const
{
    static const std::string path = bluez::kAdapterPath;
    return path;
}

// Fills the adapter's skeleton from the scenario, connects the method handlers and only then
// exports the object. The handlers get `this` as data, so they must be disconnected before the
// Simulator goes away.
void Simulator::exportAdapter()
{
    const AdapterDef &a = scenario_.adapter;
    adapterObject_.reset(g_dbus_object_skeleton_new(bluez::kAdapterPath));
    adapter_.reset(presence_skeleton_new(TYPE_ORG_BLUEZ_ADAPTER1_SKELETON, {"Modalias"}, {{"Roles", "as"}}));
    GDBusInterfaceSkeleton *s = adapter_.get();
    store(s, "Address", g_variant_new_string(a.address.c_str()));
    store(s, "AddressType", g_variant_new_string("public"));
    store(s, "Name", g_variant_new_string(a.name.c_str()));
    // Without an alias of its own the adapter shows its name as alias.
    store(s, "Alias", g_variant_new_string(a.alias.value_or(a.name).c_str()));
    store(s, "Class", g_variant_new_uint32(a.deviceClass));
    store(s, "Powered", g_variant_new_boolean(a.powered));
    store(s, "Discoverable", g_variant_new_boolean(a.discoverable));
    store(s, "DiscoverableTimeout", g_variant_new_uint32(180));
    store(s, "Pairable", g_variant_new_boolean(a.pairable));
    store(s, "PairableTimeout", g_variant_new_uint32(0));
    store(s, "Discovering", g_variant_new_boolean(FALSE));
    /* BlueZ 5.66's own device ID (its vendor, product and version). */
    store(s, "Modalias", g_variant_new_string("usb:v1D6Bp0246d0542"));
    store(s, "Roles", list_variant("as", {"central", "peripheral"}));
    store(
        s, "UUIDs",
        list_variant("as", {"00001800-0000-1000-8000-00805f9b34fb", "00001801-0000-1000-8000-00805f9b34fb"}));
    g_signal_connect(s, "handle-start-discovery", G_CALLBACK(onStartDiscovery), this);
    g_signal_connect(s, "handle-stop-discovery", G_CALLBACK(onStopDiscovery), this);
    g_signal_connect(s, "handle-set-discovery-filter", G_CALLBACK(onSetDiscoveryFilter), this);
    g_signal_connect(s, "handle-remove-device", G_CALLBACK(onRemoveDevice), this);
    // Connected after the first Powered has been stored, so the starting value cannot run
    // onPowered.
    g_signal_connect(s, "notify::powered", G_CALLBACK(onPowered), this);
    g_dbus_object_skeleton_add_interface(adapterObject_.get(), s);
    g_dbus_object_manager_server_export(manager_.get(), adapterObject_.get());
    filter_.setExists(bluez::kAdapterPath, true);
}

// Runs when the set of sessions goes from empty to one. The flush sends Discovering before a
// device is started, so clients read that notice ahead of what the devices announce.
void Simulator::beginDiscovery()
{
    store(adapter_.get(), "Discovering", g_variant_new_boolean(TRUE));
    g_dbus_interface_skeleton_flush(adapter_.get());
    for (auto &d : devices_)
        d->discoveryStarted();
}

// Reverses beginDiscovery: the devices stop first, so that nothing they had scheduled for the
// discovery follows the notice that Discovering is false.
void Simulator::endDiscovery()
{
    for (auto &d : devices_)
        d->discoveryStopped();
    store(adapter_.get(), "Discovering", g_variant_new_boolean(FALSE));
    g_dbus_interface_skeleton_flush(adapter_.get());
}

void Simulator::endSession(const std::string &sender)
{
    if (sessions_.erase(sender) && sessions_.empty())
        endDiscovery();
    else
        discoveryFiltersChanged();
}

void Simulator::discoveryFiltersChanged()
{
    if (!discovering())
        return;
    for (auto &d : devices_)
        d->discoveryFilterChanged();
}

gboolean Simulator::onStartDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                     gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    g_autoptr(GVariant) powered = presence_get(self->adapter_.get(), "Powered");
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (!g_variant_get_boolean(powered)) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorNotReady, "Resource Not Ready");
        return TRUE;
    }
    if (self->sessions_.count(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorInProgress,
                                                   "Operation already in progress");
        return TRUE;
    }
    self->sessions_.insert(sender);
    /* BlueZ answers first and announces Discovering after. */
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->sessions_.size() == 1)
        self->beginDiscovery();
    else
        self->discoveryFiltersChanged();
    return TRUE;
}

gboolean Simulator::onStopDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // Another client's session does not count: a client can stop only what it started itself.
    if (!self->sessions_.count(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorFailed, "No discovery started");
        return TRUE;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // After the answer, so the caller has its reply before Discovering may turn false.
    self->endSession(sender);
    return TRUE;
}

/* One filter per client; a dictionary of nothing but defaults (the empty
 * one) drops it.  It applies to what the discovery reports from then on. */
gboolean Simulator::onSetDiscoveryFilter(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                         GVariant *dict, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    g_autoptr(GVariant) powered = presence_get(self->adapter_.get(), "Powered");
    if (!g_variant_get_boolean(powered)) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorNotReady, "Resource Not Ready");
        return TRUE;
    }
    DiscoveryFilter filter;
    bool cleared = false;
    std::string errorName, message;
    if (!parse_discovery_filter(dict, filter, cleared, errorName, message)) {
        g_dbus_method_invocation_return_dbus_error(invocation, errorName.c_str(), message.c_str());
        return TRUE;
    }
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (cleared)
        self->filters_.erase(sender);
    else
        self->filters_[sender] = std::move(filter);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->sessions_.count(sender))
        self->discoveryFiltersChanged();
    return TRUE;
}

bool Simulator::reports(const DeviceDef &device, int16_t rssi) const
{
    std::vector<const DiscoveryFilter *> filters;
    bool unfiltered = false;
    for (const auto &sender : sessions_) {
        auto it = filters_.find(sender);
        if (it == filters_.end())
            unfiltered = true;
        else
            filters.push_back(&it->second);
    }
    return discovery_reports(filters, unfiltered, device, rssi);
}

gboolean Simulator::onRemoveDevice(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                   const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    for (auto &d : self->devices_) {
        if (d->path() == path && d->exported()) {
            self->removeByClient(d.get());
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return TRUE;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorDoesNotExist, "Does Not Exist");
    return TRUE;
}

/* Powering off ends every discovery, as on a real adapter. */
void Simulator::onPowered(GObject *, GParamSpec *, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    g_autoptr(GVariant) powered = presence_get(self->adapter_.get(), "Powered");
    if (g_variant_get_boolean(powered) || self->sessions_.empty())
        return;
    // Cleared first, so that a later endSession() for one of these clients finds nothing to erase
    // and does not end the discovery a second time.
    self->sessions_.clear();
    self->endDiscovery();
}

/* A client that leaves the bus ends its discovery and its agents. */
} // namespace vantle_sim
