/*
 * Plays BlueZ on a D-Bus connection from a scenario: one adapter, an agent manager and a set of
 * devices below an object manager. The Simulator owns the devices and tracks clients by their
 * unique bus name; each Device is driven by method calls and by its own timers, from being seen
 * through connecting and resolving to being dropped or removed. Properties are stored first and
 * announced by a flush, so the place of each flush fixes the order in which clients see notices,
 * replies and objects. A removed device is taken off the bus at once but destroyed later, because
 * its own callbacks may still be running.
 */
#include "bluez.h"

#include <algorithm>
#include <cinttypes>

#include "gatt.h"
#include "presence.h"
#include "sim-agentmanager.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/dbus-bluez-src/org-bluez-device1.h"

namespace vantle_sim {

namespace {

// Also the prefix of the device paths that devicePath() builds.
const char kAdapterPath[] = "/org/bluez/hci0";
const char kBluezPath[] = "/org/bluez";

/* RSSI wobble around the scenario's value; neighbours (also across the
 * wrap) differ, so that every step is a change. */
const int kRssiOffsets[] = {0, -3, 2, -5, 4, -2, 3, -4, 1, -1};

} // namespace

/* ----------------------------------------------------------------- Device */

Device::Device(Simulator &sim, DeviceDef def)
    : sim_(sim), def_(std::move(def)), path_(Simulator::devicePath(def_.address))
{
    // The object is only built here; exportNow() puts it on the bus, at start or once a discovery
    // has seen the device.
    object_.reset(g_dbus_object_skeleton_new(path_.c_str()));
    // The listed names are properties that a device may lack; the constructor stores those the
    // scenario gives, while RSSI and ManufacturerData wait for appear(). Bonded is declared here
    // with its type.
    iface_.reset(presence_skeleton_new(TYPE_ORG_BLUEZ_DEVICE1_SKELETON,
                                       {"Name", "Icon", "Class", "Appearance", "Modalias", "RSSI",
                                        "TxPower", "ManufacturerData", "ServiceData"},
                                       {{"Bonded", "b"}}));
    g_signal_connect(iface_.get(), "handle-connect", G_CALLBACK(onConnect), this);
    g_signal_connect(iface_.get(), "handle-disconnect", G_CALLBACK(onDisconnect), this);
    g_signal_connect(iface_.get(), "handle-pair", G_CALLBACK(onUnsupported), this);
    /* As BlueZ 5.66 answers them for an LE device: no pairing is under way,
     * and the simulator has no profile to connect. */
    auto cancel = +[](GDBusInterfaceSkeleton *, GDBusMethodInvocation *inv, gpointer) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.DoesNotExist", "Does Not Exist");
        return TRUE;
    };
    g_signal_connect(iface_.get(), "handle-cancel-pairing", G_CALLBACK(cancel), this);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast. One handler serves both profile calls, as each carries a single string.
    auto profile = +[](GDBusInterfaceSkeleton *, GDBusMethodInvocation *inv, const gchar *, gpointer) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.bluez.Error.Failed", "br-connection-profile-unavailable");
        return TRUE;
    };
    g_signal_connect(iface_.get(), "handle-connect-profile", G_CALLBACK(profile), this);
    g_signal_connect(iface_.get(), "handle-disconnect-profile", G_CALLBACK(profile), this);

    GDBusInterfaceSkeleton *d = iface_.get();
    store(d, "Address", g_variant_new_string(def_.address.c_str()));
    store(d, "AddressType", g_variant_new_string(def_.addressType.c_str()));
    // The alias is chosen in three steps: the address with dashes (AA:BB:CC:DD:EE:FF becomes
    // AA-BB-CC-DD-EE-FF), then the name if it is known from the start, then the scenario's own
    // alias, which wins over both.
    std::string alias = def_.address;
    std::replace(alias.begin(), alias.end(), ':', '-');
    // With a positive nameDelay the name stays out for now and learnName() supplies it later.
    if (def_.name && def_.nameDelay <= 0) {
        store(d, "Name", g_variant_new_string(def_.name->c_str()));
        alias = *def_.name;
    }
    store(d, "Alias", g_variant_new_string(def_.alias.value_or(alias).c_str()));
    store(d, "Adapter", g_variant_new_object_path(sim_.adapterPath().c_str()));
    store(d, "Paired", g_variant_new_boolean(def_.paired));
    store(d, "Trusted", g_variant_new_boolean(def_.trusted));
    // Bonded follows the scenario's paired flag; there is no separate setting.
    store(d, "Bonded", g_variant_new_boolean(def_.paired));
    store(d, "Blocked", g_variant_new_boolean(FALSE));
    store(d, "LegacyPairing", g_variant_new_boolean(FALSE));
    store(d, "Connected", g_variant_new_boolean(FALSE));
    store(d, "ServicesResolved", g_variant_new_boolean(FALSE));
    store(d, "GattServices", paths_variant({}));
    if (def_.appearance)
        store(d, "Appearance", g_variant_new_uint16(*def_.appearance));
    if (def_.icon)
        store(d, "Icon", g_variant_new_string(def_.icon->c_str()));
    if (def_.deviceClass)
        store(d, "Class", g_variant_new_uint32(*def_.deviceClass));
    if (def_.txPower)
        store(d, "TxPower", g_variant_new_int16(*def_.txPower));
    // The default when the scenario lists no UUIDs: the primary services in their order, each UUID
    // once. Services A, B, A give A, B.
    std::vector<std::string> uuids;
    for (const auto &s : def_.services)
        if (s.primary && std::find(uuids.begin(), uuids.end(), s.uuid) == uuids.end())
            uuids.push_back(s.uuid);
    store(d, "UUIDs", strv_variant(def_.uuids.value_or(uuids)));
    g_dbus_object_skeleton_add_interface(object_.get(), d);
    // The tree is prepared here, but its objects reach the bus only through exportGatt(), after a
    // connection.
    gatt_ = std::make_unique<GattTree>(sim_.filter(), sim_.manager(), path_, def_.services);
}

// A waiting Connect is answered first, so that its caller reads "Device removed"; unexport() would
// otherwise refuse it as aborted. After forget() both steps find nothing left to do.
Device::~Device()
{
    failPendingConnect("org.bluez.Error.Failed", "Device removed");
    unexport();
    // Someone else may still hold a reference to the skeleton, so the handlers that carry `this`
    // are cut before the device is gone.
    g_signal_handlers_disconnect_by_data(iface_.get(), this);
}

// Stores without announcing. Several calls before one flush() share a single notice, which
// resolve() and teardown() rely on.
void Device::set(const char *name, GVariant *value)
{
    store(iface_.get(), name, value);
}

/* Announces pending changes now, so that signals keep the order of events. */
void Device::flush()
{
    g_dbus_interface_skeleton_flush(iface_.get());
}

// Does nothing for a device already on the bus, so its timers are not armed again.
void Device::exportNow()
{
    if (exported_)
        return;
    // The filter knows the path from before the export until after the unexport, so it covers the
    // whole time the object is on the bus.
    sim_.filter().setExists(path_, true);
    g_dbus_object_manager_server_export(sim_.manager(), object_.get());
    exported_ = true;
    // Only a name held back by the constructor needs the timer. The delay counts from the export,
    // not from the start of the simulator.
    if (def_.nameDelay > 0 && !presence_is_present(iface_.get(), "Name"))
        nameTimer_.once(def_.nameDelay, [this] { learnName(); });
    // A negative removeAfter keeps the device for good; 0 removes it as soon as the timer can run.
    if (def_.removeAfter >= 0)
        removeTimer_.once(def_.removeAfter, [this] { sim_.forget(this); });
}

// Takes the device down from the inside out: connection, GATT objects, timers, then the object
// itself. The guard matters because forget() calls this and the destructor calls it again.
void Device::unexport()
{
    if (!exported_)
        return;
    // Must come while the object is still exported, or the notice of the lost connection would
    // have no object to come from.
    teardown();
    unexportGatt();
    // The callbacks use `this` and would change, or even export again, a device that has left the
    // bus.
    appearTimer_.cancel();
    nameTimer_.cancel();
    rssiTimer_.cancel();
    manufacturerTimer_.cancel();
    removeTimer_.cancel();
    g_dbus_object_manager_server_unexport(sim_.manager(), path_.c_str());
    sim_.filter().setExists(path_, false);
    exported_ = false;
}

// Called for devices already on the bus as well; appear() tells the two cases apart when the delay
// is over.
void Device::discoveryStarted()
{
    appearTimer_.once(def_.appear, [this] { appear(); });
}

// Stops only what discovery drives. The name and remove timers belong to the export and run on,
// and the last RSSI stays stored.
void Device::discoveryStopped()
{
    appearTimer_.cancel();
    rssiTimer_.cancel();
    manufacturerTimer_.cancel();
}

/* Seen by the running discovery: a new device is exported with what it
 * advertises; a known one gets its RSSI. */
void Device::appear()
{
    // RSSI and manufacturer data are stored before the export, so a new device is announced with
    // them in place.
    if (def_.rssi)
        set("RSSI", g_variant_new_int16(*def_.rssi));
    if (def_.manufacturerId)
        set("ManufacturerData", manufacturerVariant());
    // A new device's values travel with its export; one already on the bus needs a flush to tell
    // clients what changed.
    if (!exported_)
        exportNow();
    else
        flush();
    startUpdates();
}

void Device::learnName()
{
    set("Name", g_variant_new_string(def_.name->c_str()));
    // An alias set by the scenario is kept; otherwise the alias made from the address gives way to
    // the name, in the same notice.
    if (!def_.alias)
        set("Alias", g_variant_new_string(def_.name->c_str()));
    flush();
}

// Each kind of update needs both a value and a positive interval; without them the value stays as
// appear() left it. discoveryStopped() ends both.
void Device::startUpdates()
{
    if (def_.rssi && def_.rssiInterval > 0)
        rssiTimer_.every(def_.rssiInterval, [this] { rssiStep(true); });
    if (def_.manufacturerId && def_.manufacturerInterval > 0)
        manufacturerTimer_.every(def_.manufacturerInterval, [this] { manufacturerStep(); });
}

// Moves the RSSI one step along kRssiOffsets. Both the periodic timer and Simulator::burst()
// advance the same counter, so a burst shifts where the timer goes on.
void Device::rssiStep(bool flushNow)
{
    // A burst may reach a device without an RSSI in the scenario, so it gets a base of -60.
    int base = def_.rssi.value_or(-60);
    // The counter is raised before it is used: from 0 with base -60 the offset is -3 and the value
    // -63, then -58. From 9 it becomes 10, wraps to offset 0 and gives -60. The clamp holds the
    // sum in range: -125 with offset -5 is -130 and becomes -127.
    int value = std::clamp(base + kRssiOffsets[++rssiStep_ % G_N_ELEMENTS(kRssiOffsets)], -127, 20);
    set("RSSI", g_variant_new_int16(static_cast<gint16>(value)));
    // Without the flush the change stays pending, and a further step could replace it before
    // clients see it.
    if (flushNow)
        flush();
}

// Builds a dictionary with one entry, the manufacturer id mapped to its bytes. The id is
// dereferenced unchecked, so callers make sure of it: appear() tests it and startUpdates() arms
// the timer only with one. The result is floating, for set() to take.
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
    // back() needs an element, so empty data first gets a zero byte, which this same step raises
    // to 1.
    if (def_.manufacturerData.empty())
        def_.manufacturerData.push_back(0);
    // The byte wraps from 255 to 0 with no carry into the one before it. The count lives in def_,
    // so a later appear() goes on from the value reached.
    def_.manufacturerData.back()++;
    set("ManufacturerData", manufacturerVariant());
    flush();
}

void Device::exportGatt()
{
    // The objects are exported before GattServices names them, so the listed paths exist by then.
    // The property waits for the caller's flush().
    gatt_->exportAll();
    set("GattServices", paths_variant(gatt_->servicePaths()));
}

void Device::unexportGatt()
{
    // A device that never got as far as exporting its GATT objects has none to take back.
    if (!gatt_->exported())
        return;
    gatt_->unexportAll();
    set("GattServices", paths_variant({}));
}

// Answers the waiting Connect with an error, if there is one, and leaves state_ to the caller.
void Device::failPendingConnect(const char *name, const char *message)
{
    if (!pendingConnect_)
        return;
    g_dbus_method_invocation_return_dbus_error(pendingConnect_, name, message);
    // Answering gives up the invocation's reference, so the pointer must not be used again; null
    // also marks that no call is waiting.
    pendingConnect_ = nullptr;
}

// Answers at once only when the outcome is already clear. Otherwise the call is kept, and
// establish() or cancelConnection() replies later; TRUE tells GDBus that it is being handled.
gboolean Device::onConnect(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Device *>(data);
    if (self->state_ == State::Connected) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.AlreadyConnected",
                                                   "Already Connected");
        return TRUE;
    }
    // Only one Connect can wait at a time; a second would overwrite pendingConnect_ and leave the
    // first without an answer.
    if (self->state_ == State::Connecting) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InProgress", "In Progress");
        return TRUE;
    }
    // The device vanishes at the moment of connecting: the caller is told that the path is
    // unknown, then the object leaves the bus.
    if (self->def_.connect == ConnectOutcome::Gone) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownObject",
            ("No such object path '" + self->path_ + "'").c_str());
        // `self` stays valid until this handler returns, because forget() only parks the device
        // and destroys it from a later timer.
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
        // Back to Disconnected, so that the client can try Connect again.
        state_ = State::Disconnected;
        failPendingConnect(def_.connectError.c_str(), def_.connectMessage.c_str());
        return;
    }
    state_ = State::Connected;
    set("Connected", g_variant_new_boolean(TRUE));
    // Sent before the reply, so a client that waits for Connect has already been told Connected is
    // true.
    flush();
    if (pendingConnect_) {
        g_dbus_method_invocation_return_value(pendingConnect_, nullptr);
        pendingConnect_ = nullptr;
    }
    // The GATT objects appear here, ahead of ServicesResolved, or in resolve() after it, as the
    // scenario chooses.
    if (!def_.gattAfterResolve) {
        exportGatt();
        flush();
    }
    // Both delays count from this moment, and a negative one means never. With resolveDelay 500
    // and dropAfter 200 the drop comes first and cancels the resolve. If the device never
    // resolves, gattAfterResolve leaves its objects unexported.
    if (def_.resolveDelay >= 0)
        resolveTimer_.once(def_.resolveDelay, [this] { resolve(); });
    if (def_.dropAfter >= 0)
        dropTimer_.once(def_.dropAfter, [this] { drop(); });
}

/* ServicesResolved turns true in one notice with the UUIDs of every primary
 * service the device turned out to have (after those it advertised), as
 * BlueZ announces them; the skeleton lists the property written last
 * first. */
void Device::resolve()
{
    set("ServicesResolved", g_variant_new_boolean(TRUE));
    g_autoptr(GVariant) known = presence_get(iface_.get(), "UUIDs");
    // g_variant_get_strv allocates only the array; the strings still belong to `known`. So the
    // array alone is freed, and `known` has to live until the strings are copied on the next line.
    g_autofree const gchar **advertised = g_variant_get_strv(known, nullptr);
    std::vector<std::string> uuids(advertised, advertised + g_strv_length(const_cast<gchar **>(advertised)));
    // Adds each missing primary service at the end. With A advertised and services A and C primary
    // and B secondary, the list becomes A, C.
    for (const auto &svc : def_.services)
        if (svc.primary && std::find(uuids.begin(), uuids.end(), svc.uuid) == uuids.end())
            uuids.push_back(svc.uuid);
    set("UUIDs", strv_variant(uuids));
    flush();
    // The flush above has already announced ServicesResolved, so here the objects and then
    // GattServices follow it.
    if (def_.gattAfterResolve) {
        exportGatt();
        flush();
    }
}

/* Stops whatever a connection has scheduled; a Connect still waiting for
 * its outcome is refused. */
void Device::cancelConnection()
{
    // All three timers act on the current connection; one left running would resolve or drop a
    // later connection too early.
    connectTimer_.cancel();
    resolveTimer_.cancel();
    dropTimer_.cancel();
    // state_ is left as it is, since teardown() and onDisconnect() still read it afterwards and
    // then set Disconnected themselves.
    if (state_ == State::Connecting)
        failPendingConnect("org.bluez.Error.Failed", "Operation aborted");
}

/* The link is gone (the device dropped it, or the object goes away): one
 * notice carries ServicesResolved false and then Connected false, as BlueZ
 * reports a lost link; the GATT objects stay until the device is removed,
 * as BlueZ 5.66 keeps them.  The skeleton lists the property written last
 * first, hence the order of the writes. */
void Device::teardown()
{
    cancelConnection();
    // A device that was still connecting never announced Connected, so it has nothing to take back
    // here.
    if (state_ == State::Connected) {
        set("Connected", g_variant_new_boolean(FALSE));
        set("ServicesResolved", g_variant_new_boolean(FALSE));
        flush();
        gatt_->disconnected();
    }
    // Covers Connecting as well, whose waiting call was refused above.
    state_ = State::Disconnected;
}

// Reached from the dropAfter timer and from Simulator::dropConnection(). With no connection up it
// announces nothing, but a Connect still waiting is refused.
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
    // A Connect still waiting gets its refusal before this Disconnect is answered.
    self->cancelConnection();
    // Read once and used on both sides of the reply. A device that is not connected still gets a
    // plain success, without notices.
    const bool connected = self->state_ == State::Connected;
    if (connected) {
        self->gatt_->disconnected();
        self->set("ServicesResolved", g_variant_new_boolean(FALSE));
        // This flush and the one after the reply split the change into two notices; without it
        // both properties would go out together.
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

/* -------------------------------------------------------------- Simulator */

Simulator::Simulator(GDBusConnection *connection, Scenario scenario, BusFilter &filter)
    : connection_(G_DBUS_CONNECTION(g_object_ref(connection))), scenario_(std::move(scenario)),
      filter_(filter), manager_(g_dbus_object_manager_server_new("/"))
{
}

// The devices are destroyed here in the body, while the manager and the filter they use to
// unexport themselves still exist.
Simulator::~Simulator()
{
    // Ended first, so no NameOwnerChanged is delivered to a simulator that is being taken down. It
    // is 0 if start() never ran.
    if (nameOwnerSubscription_)
        g_dbus_connection_signal_unsubscribe(connection_, nameOwnerSubscription_);
    /* Leave the bus first: shutting down announces nothing. */
    g_dbus_object_manager_server_set_connection(manager_.get(), nullptr);
    devices_.clear();
    forgotten_.clear();
    // Null when start() was never called, as only exportAdapter() creates it.
    if (adapter_)
        g_signal_handlers_disconnect_by_data(adapter_.get(), this);
    if (agentManager_)
        g_signal_handlers_disconnect_by_data(agentManager_.get(), this);
    // Gives back the reference that the constructor took.
    g_object_unref(connection_);
}

const std::string &Simulator::adapterPath() const
{
    static const std::string path = kAdapterPath;
    return path;
}

// The colons become underscores, because a D-Bus path element allows only letters, digits and
// underscores: AA:BB:CC:DD:EE:FF gives /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF.
std::string Simulator::devicePath(const std::string &address)
{
    std::string p = std::string(kAdapterPath) + "/dev_" + address;
    std::replace(p.begin(), p.end(), ':', '_');
    return p;
}

// Builds the whole tree while the object manager has no connection. To be called once, after
// construction.
void Simulator::start()
{
    exportAgentManager();
    exportAdapter();
    // Each device gets its own copy of the definition, so what it changes there does not reach
    // scenario_.
    for (auto &def : scenario_.devices)
        devices_.push_back(std::make_unique<Device>(*this, def));
    // Devices not known from the start stay off the bus until a discovery sees them.
    for (auto &d : devices_)
        if (d->def().known)
            d->exportNow();
    nameOwnerSubscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onNameOwnerChanged, this, nullptr);
    // Last of all, so that clients find the finished tree and not one object after another.
    g_dbus_object_manager_server_set_connection(manager_.get(), connection_);
}

void Simulator::exportAgentManager()
{
    bluezObject_.reset(g_dbus_object_skeleton_new(kBluezPath));
    agentManager_.reset(G_DBUS_INTERFACE_SKELETON(org_bluez_agent_manager1_skeleton_new()));
    g_signal_connect(agentManager_.get(), "handle-register-agent", G_CALLBACK(onRegisterAgent), this);
    g_signal_connect(agentManager_.get(), "handle-unregister-agent", G_CALLBACK(onUnregisterAgent), this);
    g_signal_connect(agentManager_.get(), "handle-request-default-agent",
                     G_CALLBACK(onRequestDefaultAgent), this);
    // The interface goes on the object before the export, so the object is announced complete.
    g_dbus_object_skeleton_add_interface(bluezObject_.get(), agentManager_.get());
    g_dbus_object_manager_server_export(manager_.get(), bluezObject_.get());
}

// Values first, then handlers, then the export: no client can call the adapter or read it before
// it is filled.
void Simulator::exportAdapter()
{
    const AdapterDef &a = scenario_.adapter;
    adapterObject_.reset(g_dbus_object_skeleton_new(kAdapterPath));
    adapter_.reset(presence_skeleton_new(TYPE_ORG_BLUEZ_ADAPTER1_SKELETON, {"Modalias"}, {{"Roles", "as"}}));
    GDBusInterfaceSkeleton *s = adapter_.get();
    store(s, "Address", g_variant_new_string(a.address.c_str()));
    store(s, "AddressType", g_variant_new_string("public"));
    store(s, "Name", g_variant_new_string(a.name.c_str()));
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
    store(s, "Roles", strv_variant({"central", "peripheral"}));
    store(s, "UUIDs", strv_variant({"00001800-0000-1000-8000-00805f9b34fb",
                                    "00001801-0000-1000-8000-00805f9b34fb"}));
    g_signal_connect(s, "handle-start-discovery", G_CALLBACK(onStartDiscovery), this);
    g_signal_connect(s, "handle-stop-discovery", G_CALLBACK(onStopDiscovery), this);
    g_signal_connect(s, "handle-set-discovery-filter", G_CALLBACK(onSetDiscoveryFilter), this);
    g_signal_connect(s, "handle-remove-device", G_CALLBACK(onRemoveDevice), this);
    // Powered can be changed while the simulator runs; this is how such a change reaches the
    // discovery sessions.
    g_signal_connect(s, "notify::powered", G_CALLBACK(onPowered), this);
    g_dbus_object_skeleton_add_interface(adapterObject_.get(), s);
    g_dbus_object_manager_server_export(manager_.get(), adapterObject_.get());
    filter_.setExists(kAdapterPath, true);
}

void Simulator::beginDiscovery()
{
    store(adapter_.get(), "Discovering", g_variant_new_boolean(TRUE));
    g_dbus_interface_skeleton_flush(adapter_.get());
    // Devices already exported are started too, for their RSSI and data updates.
    for (auto &d : devices_)
        d->discoveryStarted();
}

void Simulator::endDiscovery()
{
    // Cancels the devices that have not appeared yet along with the running updates.
    for (auto &d : devices_)
        d->discoveryStopped();
    store(adapter_.get(), "Discovering", g_variant_new_boolean(FALSE));
    g_dbus_interface_skeleton_flush(adapter_.get());
}

void Simulator::endSession(const std::string &sender)
{
    // The && matters: an empty set alone must not end a discovery when this sender had no session.
    if (sessions_.erase(sender) && sessions_.empty())
        endDiscovery();
}

gboolean Simulator::onStartDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                     gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    g_autoptr(GVariant) powered = presence_get(self->adapter_.get(), "Powered");
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // Tested before the sessions, so an adapter that is off answers NotReady to whoever asks.
    if (!g_variant_get_boolean(powered)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.NotReady",
                                                   "Resource Not Ready");
        return TRUE;
    }
    if (self->sessions_.count(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InProgress",
                                                   "Operation already in progress");
        return TRUE;
    }
    self->sessions_.insert(sender);
    /* BlueZ answers first and announces Discovering after. */
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (self->sessions_.size() == 1)
        self->beginDiscovery();
    return TRUE;
}

gboolean Simulator::onStopDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    // Also the answer after a power-off, which clears the sessions of all clients.
    if (!self->sessions_.count(sender)) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                   "No discovery started");
        return TRUE;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    self->endSession(sender);
    return TRUE;
}

gboolean Simulator::onSetDiscoveryFilter(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                         GVariant *, gpointer)
{
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return TRUE;
}

gboolean Simulator::onRemoveDevice(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                   const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    for (auto &d : self->devices_) {
        // Compared as whole paths, and only with devices on the bus.
        if (d->path() == path && d->exported()) {
            // The device leaves devices_ here, so neither `d` nor the loop may be used after it.
            self->forget(d.get());
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return TRUE;
        }
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.DoesNotExist", "Does Not Exist");
    return TRUE;
}

/* Powering off ends every discovery, as on a real adapter. */
void Simulator::onPowered(GObject *, GParamSpec *, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    g_autoptr(GVariant) powered = presence_get(self->adapter_.get(), "Powered");
    // The handler runs for power-on too, which has nothing to end.
    if (g_variant_get_boolean(powered) || self->sessions_.empty())
        return;
    // Emptied at once and not through endSession(), so that endDiscovery() runs a single time for
    // all clients.
    self->sessions_.clear();
    self->endDiscovery();
}

/* A client that leaves the bus ends its discovery and its agents. */
void Simulator::onNameOwnerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *, GVariant *parameters, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    const gchar *name, *old_owner, *new_owner;
    // The three strings are borrowed from `parameters` and hold only for this call.
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    // An empty new owner means that the name is gone. Only unique names, which begin with a colon,
    // matter here, since sessions and agents are stored under them.
    if (*new_owner || name[0] != ':')
        return;
    self->endSession(name);
    for (auto &d : self->devices_)
        d->gatt().clientGone(name);
    // The erase returns the next iterator, so the loop itself must not advance; a client may have
    // left several agents.
    for (auto it = self->agents_.begin(); it != self->agents_.end();)
        it = it->first == name ? self->agents_.erase(it) : std::next(it);
}

gboolean Simulator::onRegisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                    const gchar *path, const gchar *capability, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    static const char *const caps[] = {"",         "DisplayOnly",     "DisplayYesNo", "KeyboardOnly",
                                       "NoInputNoOutput", "KeyboardDisplay"};
    // g_strcmp0 compares text, where == on the array's pointers would compare addresses.
    bool valid = std::any_of(std::begin(caps), std::end(caps),
                             [capability](const char *c) { return g_strcmp0(c, capability) == 0; });
    std::string sender = g_dbus_method_invocation_get_sender(invocation);
    if (!valid) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.InvalidArguments",
                                                   "Invalid Arguments in method call");
    } else if (!self->agents_.insert({sender, path}).second) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.AlreadyExists",
                                                   "Already Exists");
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    return TRUE;
}

gboolean Simulator::onUnregisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                      const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    // The key is sender and path together, so a client cannot remove another's agent.
    if (self->agents_.erase({g_dbus_method_invocation_get_sender(invocation), path}))
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.DoesNotExist",
                                                   "Does Not Exist");
    return TRUE;
}

gboolean Simulator::onRequestDefaultAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *invocation,
                                          const gchar *path, gpointer data)
{
    auto *self = static_cast<Simulator *>(data);
    // A lookup only; agents_ does not change.
    if (self->agents_.count({g_dbus_method_invocation_get_sender(invocation), path}))
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.DoesNotExist",
                                                   "Does Not Exist");
    return TRUE;
}

/* ---------------------------------------------------------------- control */

Device *Simulator::findDevice(const std::string &address) const
{
    // Only the argument is normalised; the device's address is compared as stored, so it has to be
    // in normalised form already. The pointer is borrowed from devices_.
    std::string a = address_normalise(address);
    for (auto &d : devices_)
        if (d->def().address == a)
            return d.get();
    return nullptr;
}

bool Simulator::addDevice(DeviceDef def, std::string &path, GError **error)
{
    // The path derives from the address, so a second device with the same address would claim the
    // same object path.
    if (findDevice(def.address)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "device %s exists already",
                    def.address.c_str());
        return false;
    }
    // Numbered only after the duplicate test, so a refused device does not use up an id.
    def.id = "added-" + std::to_string(++addedDevices_);
    devices_.push_back(std::make_unique<Device>(*this, std::move(def)));
    Device &d = *devices_.back();
    path = d.path();
    if (d.def().known)
        d.exportNow();
    // beginDiscovery() has already gone through its devices, so one that arrives during a
    // discovery must be started here.
    if (discovering())
        d.discoveryStarted();
    return true;
}

// Takes a device off the bus now and destroys it later. It is called from the device's own remove
// timer and from its Connect handler, and destroying it there would free the object whose code is
// still running.
void Simulator::forget(Device *device)
{
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [device](const std::unique_ptr<Device> &d) { return d.get() == device; });
    // Already forgotten or never listed: nothing to do, so a repeated call is harmless.
    if (it == devices_.end())
        return;
    (*it)->unexport();
    // Ownership moves before the erase, which then removes only an empty pointer.
    forgotten_.push_back(std::move(*it));
    devices_.erase(it);
    // A delay of 0 leaves the destruction to the main loop, after the present callback has
    // returned; one run clears all the devices parked by then.
    reaper_.once(0, [this] { forgotten_.clear(); });
}

bool Simulator::removeDevice(const std::string &address, GError **error)
{
    Device *d = findDevice(address);
    if (!d) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no device %s", address.c_str());
        return false;
    }
    forget(d);
    return true;
}

// An unknown address is the only failure; a device without a connection also counts as success.
bool Simulator::dropConnection(const std::string &address, GError **error)
{
    Device *d = findDevice(address);
    if (!d) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no device %s", address.c_str());
        return false;
    }
    d->drop();
    return true;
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
    // The lookup returned a reference of its own. Giving it back makes the result a borrowed
    // pointer, good only while the object stays exported.
    g_object_unref(found); /* the object manager keeps it alive */
    return G_DBUS_INTERFACE_SKELETON(found);
}

bool Simulator::setProperty(const std::string &path, const std::string &iface, const std::string &name,
                            GVariant *value, GError **error)
{
    // Takes over the value, floating or not, so it is released on the error paths as well.
    g_autoptr(GVariant) owned = g_variant_take_ref(value);
    GDBusInterfaceSkeleton *s = findInterface(path, iface, error);
    if (!s)
        return false;
    // Presence and old value must be read before presence_set() changes them, as the test further
    // down compares against both.
    bool wasPresent = presence_is_present(s, name.c_str());
    g_autoptr(GVariant) before = presence_get(s, name.c_str());
    if (!presence_set(s, name.c_str(), owned, error))
        return false;
    /* A property that appears with the value it had stored while absent is
     * still news to clients. */
    if (!wasPresent && before && g_variant_equal(before, owned)) {
        // Sends the notice by hand. For example, a property stored as -60 but absent, now set to
        // -60, has not changed in value, yet clients have to hear of it.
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
bool Simulator::emitPropertiesChanged(const std::string &path, const std::string &iface,
                                      GVariant *changed, GError **error)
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
    // A first pass checks the name and type of each entry before any is stored, so one bad entry
    // leaves the interface as it was.
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autoptr(GVariant) v = value;
        GDBusPropertyInfo *p = g_dbus_interface_info_lookup_property(info, name);
        if (!p || !g_variant_is_of_type(v, G_VARIANT_TYPE(p->signature))) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s: no property %s of type %s",
                        iface.c_str(), name, g_variant_get_type_string(v));
            return false;
        }
    }
    // Sends changes that were pending from earlier in their own notice; otherwise they would be
    // merged into the one that the filter drops.
    g_dbus_interface_skeleton_flush(s);
    std::vector<std::pair<std::string, GVariant *>> before;
    g_variant_iter_init(&iter, owned);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autoptr(GVariant) v = value;
        // Keeps the old value, with a reference that the comparison loop below gives back.
        before.emplace_back(name, presence_get(s, name));
        store(s, name, v);
    }
    bool differs = false;
    for (auto &[n, old] : before) {
        g_autoptr(GVariant) now = presence_get(s, n.c_str());
        differs = differs || !g_variant_equal(now, old);
        g_variant_unref(old);
    }
    // Armed only when the skeleton will have something to announce. If no value changed, the
    // filter would otherwise wait and swallow a later, genuine notice.
    if (differs)
        filter_.dropNextStandardChange(path, iface);
    // Has to stand between arming the filter and the signal below, so that the dropped notice is
    // the skeleton's and not this one.
    g_dbus_interface_skeleton_flush(s);
    // Sent to no particular destination, hence to all who listen, with the caller's entries and an
    // empty list of invalidated properties.
    return g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), "org.freedesktop.DBus.Properties",
                                         "PropertiesChanged",
                                         g_variant_new("(s@a{sv}@as)", iface.c_str(), owned,
                                                       g_variant_new_strv(nullptr, 0)),
                                         error);
}

// Searches only devices whose GATT objects are exported. On failure it returns null with the error
// set, so the callers need not set it again.
GattObject *Simulator::findNotifier(const std::string &path, GError **error) const
{
    for (auto &d : devices_) {
        GattObject *c = d->gatt().exported() ? d->gatt().characteristic(path) : nullptr;
        if (c && c->canNotify())
            return c;
        // The path was found, so no other device can have it; the search ends with the more
        // telling error.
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

// Success means that a characteristic able to notify was found and handed the value.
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
    // burst() returns false while an earlier one is still going. With no characteristic the test
    // is skipped and the error from findNotifier() stands.
    if (c && !c->burst(count, rate, stamp)) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "a burst of %s is still running", path.c_str());
        return false;
    }
    return c != nullptr;
}

// Spreads `count` RSSI steps in turn over the first exported devices, at most `devices` of them.
void Simulator::burst(uint32_t count, uint32_t devices)
{
    std::vector<Device *> targets;
    for (auto &d : devices_)
        if (d->exported() && targets.size() < devices)
            targets.push_back(d.get());
    // Also the case when `devices` is 0; going on would divide by zero in the modulo below.
    if (targets.empty())
        return;
    // With count 5 and two targets the order is 0, 1, 0, 1, 0: three steps for the first and two
    // for the second. Each step is flushed on its own, so steps of one device are not merged.
    for (uint32_t i = 0; i < count; i++)
        targets[i % targets.size()]->rssiStep(true);
}

} // namespace vantle_sim
