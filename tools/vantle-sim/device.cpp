// SPDX-License-Identifier: MIT
/* org.bluez.Device1: a simulated device's presence, advertising and
 * connection, with its GATT objects below it. */
#include "bluez.h"

#include <algorithm>

#include "gatt.h"
#include "presence.h"
#include "vantle/bluez_names.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"

namespace vantle_sim {

namespace {

/* RSSI wobble around the scenario's value; neighbours (also across the
 * wrap) differ, so that every step is a change. */
const int kRssiOffsets[] = {0, -3, 2, -5, 4, -2, 3, -4, 1, -1};

} // namespace

Device::Device(Simulator &sim, DeviceDef def)
    : sim_(sim), def_(std::move(def)), path_(bluez::devicePath(def_.address))
{
    object_.reset(g_dbus_object_skeleton_new(path_.c_str()));
    iface_.reset(presence_skeleton_new(TYPE_ORG_BLUEZ_DEVICE1_SKELETON,
                                       {"Name", "Icon", "Class", "Appearance", "Modalias", "RSSI", "TxPower",
                                        "ManufacturerData", "ServiceData"},
                                       {{"Bonded", "b"}}));
    g_signal_connect(iface_.get(), "handle-connect", G_CALLBACK(onConnect), this);
    g_signal_connect(iface_.get(), "handle-disconnect", G_CALLBACK(onDisconnect), this);
    g_signal_connect(iface_.get(), "handle-pair", G_CALLBACK(onPair), this);
    g_signal_connect(iface_.get(), "handle-cancel-pairing", G_CALLBACK(onCancelPairing), this);
    /* As BlueZ 5.66 answers them for an LE device: the simulator has no
     * profile to connect. */
    auto profile = +[](GDBusInterfaceSkeleton *, GDBusMethodInvocation *inv, const gchar *, gpointer) {
        g_dbus_method_invocation_return_dbus_error(inv, bluez::kErrorFailed,
                                                   "br-connection-profile-unavailable");
        return TRUE;
    };
    g_signal_connect(iface_.get(), "handle-connect-profile", G_CALLBACK(profile), this);
    g_signal_connect(iface_.get(), "handle-disconnect-profile", G_CALLBACK(profile), this);

    GDBusInterfaceSkeleton *d = iface_.get();
    store(d, "Address", g_variant_new_string(def_.address.c_str()));
    store(d, "AddressType", g_variant_new_string(def_.addressType.c_str()));
    std::string alias = def_.address;
    std::replace(alias.begin(), alias.end(), ':', '-');
    if (def_.name && def_.nameDelay <= 0) {
        store(d, "Name", g_variant_new_string(def_.name->c_str()));
        alias = *def_.name;
    }
    store(d, "Alias", g_variant_new_string(def_.alias.value_or(alias).c_str()));
    store(d, "Adapter", g_variant_new_object_path(sim_.adapterPath().c_str()));
    store(d, "Paired", g_variant_new_boolean(def_.paired));
    store(d, "Trusted", g_variant_new_boolean(def_.trusted));
    store(d, "Bonded", g_variant_new_boolean(def_.paired));
    /* A bond of the scenario's is as strong as the device's pairing makes
     * it. */
    if (def_.paired)
        bondLevel_ = def_.pairing == PairingKind::JustWorks ? 1 : 3;
    store(d, "Blocked", g_variant_new_boolean(FALSE));
    store(d, "LegacyPairing", g_variant_new_boolean(FALSE));
    store(d, "Connected", g_variant_new_boolean(FALSE));
    store(d, "ServicesResolved", g_variant_new_boolean(FALSE));
    store(d, "GattServices", list_variant("ao", {}));
    if (def_.appearance)
        store(d, "Appearance", g_variant_new_uint16(*def_.appearance));
    if (def_.icon)
        store(d, "Icon", g_variant_new_string(def_.icon->c_str()));
    if (def_.deviceClass)
        store(d, "Class", g_variant_new_uint32(*def_.deviceClass));
    if (def_.txPower)
        store(d, "TxPower", g_variant_new_int16(*def_.txPower));
    std::vector<std::string> uuids;
    for (const auto &s : def_.services)
        if (s.primary && std::find(uuids.begin(), uuids.end(), s.uuid) == uuids.end())
            uuids.push_back(s.uuid);
    store(d, "UUIDs", list_variant("as", def_.uuids.value_or(uuids)));
    g_dbus_object_skeleton_add_interface(object_.get(), d);
    gatt_ = std::make_unique<GattTree>(sim_.filter(), sim_.manager(), path_, def_.services);
    gatt_->setSecurity(this);
}


void Device::set(const char *name, GVariant *value)
{
    store(iface_.get(), name, value);
}

/* Announces pending changes now, so that signals keep the order of events. */
void Device::flush()
{
    g_dbus_interface_skeleton_flush(iface_.get());
}

void Device::exportNow()
{
    if (exported_)
        return;
    sim_.filter().setExists(path_, true);
    g_dbus_object_manager_server_export(sim_.manager(), object_.get());
    exported_ = true;
    if (def_.nameDelay > 0 && !presence_is_present(iface_.get(), "Name"))
        nameTimer_.once(def_.nameDelay, [this] { learnName(); });
    if (def_.removeAfter >= 0)
        removeTimer_.once(def_.removeAfter, [this] { sim_.forget(this); });
}

void Device::unexport()
{
    if (!exported_)
        return;
    teardown();
    unexportGatt();
    appearTimer_.cancel();
    nameTimer_.cancel();
    rssiTimer_.cancel();
    manufacturerTimer_.cancel();
    removeTimer_.cancel();
    /* Gone for the filter first: a client told by InterfacesRemoved may
     * call at once, and must hear UnknownObject, not GDBus's UnknownMethod. */
    sim_.filter().setExists(path_, false);
    g_dbus_object_manager_server_unexport(sim_.manager(), path_.c_str());
    exported_ = false;
}

void Device::discoveryStarted()
{
    appearTimer_.once(def_.appear, [this] {
        inRange_ = true;
        appear();
    });
}

void Device::discoveryFilterChanged()
{
    if (inRange_ && !reported_)
        appear();
}

void Device::discoveryStopped()
{
    inRange_ = reported_ = false;
    appearTimer_.cancel();
    rssiTimer_.cancel();
    manufacturerTimer_.cancel();
}

/* Seen by the running discovery: a new device is exported with what it
 * advertises; a known one gets its RSSI. */
void Device::appear()
{
    if (!sim_.reports(def_, def_.rssi.value_or(-127)))
        return; /* filtered out: not seen by this discovery */
    reported_ = true;
    if (def_.rssi)
        set("RSSI", g_variant_new_int16(*def_.rssi));
    if (def_.manufacturerId)
        set("ManufacturerData", manufacturerVariant());
    if (!def_.serviceData.empty()) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        for (const auto &[uuid, bytes] : def_.serviceData)
            g_variant_builder_add(&b, "{sv}", uuid.c_str(), bytes_variant(bytes));
        set("ServiceData", g_variant_builder_end(&b));
    }
    if (!exported_)
        exportNow();
    else
        flush();
    startUpdates();
}

void Device::learnName()
{
    set("Name", g_variant_new_string(def_.name->c_str()));
    if (!def_.alias)
        set("Alias", g_variant_new_string(def_.name->c_str()));
    flush();
}

void Device::startUpdates()
{
    if (def_.rssi && def_.rssiInterval > 0)
        rssiTimer_.every(def_.rssiInterval, [this] { rssiStep(true); });
    if (def_.manufacturerId && def_.manufacturerInterval > 0)
        manufacturerTimer_.every(def_.manufacturerInterval, [this] { manufacturerStep(); });
}

void Device::rssiStep(bool flushNow)
{
    int base = def_.rssi.value_or(-60);
    int value = std::clamp(base + kRssiOffsets[++rssiStep_ % G_N_ELEMENTS(kRssiOffsets)], -127, 20);
    set("RSSI", g_variant_new_int16(static_cast<gint16>(value)));
    if (flushNow)
        flush();
}

GVariant *Device::manufacturerVariant() const
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{qv}"));
    g_variant_builder_add(&b, "{qv}", *def_.manufacturerId, bytes_variant(def_.manufacturerData));
    return g_variant_builder_end(&b);
}

/* The last byte counts up, as a beacon's sequence number would. */
void Device::manufacturerStep()
{
    if (def_.manufacturerData.empty())
        def_.manufacturerData.push_back(0);
    def_.manufacturerData.back()++;
    set("ManufacturerData", manufacturerVariant());
    flush();
}

void Device::exportGatt()
{
    gatt_->exportAll();
    set("GattServices", list_variant("ao", gatt_->servicePaths()));
}

void Device::unexportGatt()
{
    if (!gatt_->exported())
        return;
    gatt_->unexportAll();
    set("GattServices", list_variant("ao", {}));
}

bool Device::removeGatt(const std::string &path)
{
    if (!gatt_->remove(path))
        return false;
    if (gatt_->exported())
        set("GattServices", list_variant("ao", gatt_->servicePaths()));
    flush();
    return true;
}

void Device::failPendingConnect(const char *name, const char *message)
{
    if (!pendingConnect_)
        return;
    g_dbus_method_invocation_return_dbus_error(pendingConnect_, name, message);
    pendingConnect_ = nullptr;
}

gboolean Device::onConnect(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Device *>(data);
    if (self->state_ == State::Connected) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorAlreadyConnected,
                                                   "Already Connected");
        return TRUE;
    }
    if (self->state_ == State::Connecting) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorInProgress, "In Progress");
        return TRUE;
    }
    if (self->def_.connect == ConnectOutcome::Gone) {
        g_dbus_method_invocation_return_dbus_error(invocation, bluez::kErrorUnknownObject,
                                                   ("No such object path '" + self->path_ + "'").c_str());
        self->sim_.forget(self);
        return TRUE;
    }
    self->state_ = State::Connecting;
    self->pendingConnect_ = invocation; /* the handler owns it until it answers */
    self->connectTimer_.once(self->def_.connectDelay, [self] { self->establish(); });
    return TRUE;
}

/* Connect's outcome after its delay: refused, or Connected, then the answer
 * (then the GATT objects with before-resolve); ServicesResolved follows
 * after its own delay. */
void Device::establish()
{
    if (def_.connect == ConnectOutcome::Refuse) {
        state_ = State::Disconnected;
        failPendingConnect(def_.connectError.c_str(), def_.connectMessage.c_str());
        if (pairing_)
            pairingDone(0, def_.connectError.c_str(), def_.connectMessage.c_str());
        return;
    }
    state_ = State::Connected;
    set("Connected", g_variant_new_boolean(TRUE));
    flush();
    if (pendingConnect_) {
        g_dbus_method_invocation_return_value(pendingConnect_, nullptr);
        pendingConnect_ = nullptr;
    }
    if (!def_.gattAfterResolve) {
        exportGatt();
        flush();
    }
    if (def_.resolveDelay >= 0)
        resolveTimer_.once(def_.resolveDelay, [this] { resolve(); });
    if (def_.dropAfter >= 0)
        dropTimer_.once(def_.dropAfter, [this] { drop(); });
    linkUpForPairing();
}

/* ServicesResolved turns true in one notice with the UUIDs of every primary
 * service the device turned out to have (after those it advertised), as
 * BlueZ announces them; the skeleton lists the property written last
 * first. */
void Device::resolve()
{
    set("ServicesResolved", g_variant_new_boolean(TRUE));
    g_autoptr(GVariant) known = presence_get(iface_.get(), "UUIDs");
    g_autofree const gchar **advertised = g_variant_get_strv(known, nullptr);
    std::vector<std::string> uuids(advertised, advertised + g_strv_length(const_cast<gchar **>(advertised)));
    for (const auto &svc : def_.services)
        if (svc.primary && std::find(uuids.begin(), uuids.end(), svc.uuid) == uuids.end())
            uuids.push_back(svc.uuid);
    set("UUIDs", list_variant("as", uuids));
    flush();
    if (def_.gattAfterResolve) {
        exportGatt();
        flush();
    }
}

/* Stops whatever a connection has scheduled; a Connect still waiting for
 * its outcome is refused. */
void Device::cancelConnection()
{
    if (pairing_)
        pairingDone(0, kErrorAuthenticationFailed, "Authentication Failed");
    connectTimer_.cancel();
    resolveTimer_.cancel();
    dropTimer_.cancel();
    if (state_ == State::Connecting)
        failPendingConnect(bluez::kErrorFailed, "Operation aborted");
}

/* The link is gone (the device dropped it, or the object goes away): one
 * notice carries ServicesResolved false and then Connected false, as BlueZ
 * reports a lost link; the GATT objects stay until the device is removed,
 * as BlueZ 5.66 keeps them.  The skeleton lists the property written last
 * first, hence the order of the writes. */
void Device::teardown()
{
    cancelConnection();
    if (state_ == State::Connected) {
        set("Connected", g_variant_new_boolean(FALSE));
        set("ServicesResolved", g_variant_new_boolean(FALSE));
        flush();
        gatt_->disconnected();
    }
    state_ = State::Disconnected;
}

void Device::drop()
{
    teardown();
}

/* A client's Disconnect: ServicesResolved turns false, the call is
 * answered, and only then does Connected turn false; the GATT objects stay
 * (see teardown). */
gboolean Device::onDisconnect(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Device *>(data);
    self->cancelConnection();
    const bool connected = self->state_ == State::Connected;
    if (connected) {
        self->gatt_->disconnected();
        self->set("ServicesResolved", g_variant_new_boolean(FALSE));
        self->flush();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (connected) {
        self->set("Connected", g_variant_new_boolean(FALSE));
        self->flush();
    }
    self->state_ = State::Disconnected;
    return TRUE;
}

gboolean Device::onUnsupported(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer)
{
    return return_not_supported(invocation);
}

} // namespace vantle_sim
