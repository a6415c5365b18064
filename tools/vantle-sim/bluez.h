// SPDX-License-Identifier: MIT
/* The simulated BlueZ: the adapter, its devices and their GATT objects,
 * exported through an object manager at "/" with the library's generated
 * skeletons, and the behaviour clients rely on. */
#ifndef VANTLE_SIM_BLUEZ_H
#define VANTLE_SIM_BLUEZ_H

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "bus_filter.h"
#include "discovery_filter.h"
#include "gatt.h"
#include "scenario.h"
#include "support.h"

namespace vantle_sim {

class Simulator;

/* An agent a client registered with AgentManager1. */
struct AgentRef {
    std::string owner; /* the client's unique name */
    std::string path;
    std::string capability;
};

/* BlueZ's answers to a pairing that did not end in a bond. */
inline constexpr char kErrorAuthenticationFailed[] = "org.bluez.Error.AuthenticationFailed";
inline constexpr char kErrorAuthenticationCanceled[] = "org.bluez.Error.AuthenticationCanceled";

/* How the device and the host's agent pair (LE Secure Connections' table
 * of IO capabilities, the host initiating). */
enum class PairMethod {
    JustWorks,
    EnterPasskey, /* the agent is asked for the passkey (RequestPasskey) */
    Compare,      /* the agent confirms the number both show (RequestConfirmation) */
    ShowPasskey,  /* the agent shows the passkey the device's user types (DisplayPasskey) */
};

class Device : public LinkSecurity {
public:
    Device(Simulator &sim, DeviceDef def);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const DeviceDef &def() const { return def_; }
    const std::string &path() const { return path_; }
    bool exported() const { return exported_; }
    GDBusInterfaceSkeleton *iface() const { return iface_.get(); }

    /* Discovery started or ended on the adapter. */
    void discoveryStarted();
    void discoveryStopped();
    /* The discovery's filters changed: a device in range that they hid
     * until now is seen if they let it through. */
    void discoveryFilterChanged();
    /* Makes the device visible now (known devices at start). */
    void exportNow();
    void unexport();
    /* The device ends its connection by itself. */
    void drop();
    /* The next RSSI value, announced at once in a signal of its own. */
    void rssiStep(bool flushNow);
    GattTree &gatt() const { return *gatt_; }
    /* Removes a service or characteristic and what is below it; false when
     * the device has no such object. */
    bool removeGatt(const std::string &path);

    /* The link's security for the GATT objects: the bond's strength while
     * connected; a request for more makes BlueZ pair by itself. */
    int securityLevel() const override;
    void raiseSecurity(int level, std::function<void(bool)> done) override;

private:
    /* A pairing under way. */
    struct Pairing {
        GDBusMethodInvocation *invocation = nullptr; /* Pair's, owned until answered; NULL for BlueZ's own */
        std::optional<AgentRef> agent;
        PairMethod method = PairMethod::JustWorks;
        uint32_t passkey = 0;
        int required = 1;                              /* the level the pairing must reach */
        bool connecting = false;                       /* waits for the link first */
        Owned<GCancellable> asking;                    /* the agent's request under way */
        std::vector<std::function<void(int)>> waiting; /* GATT requests, told the level reached (0: failed) */
        Timer timer;
    };
    enum class State { Disconnected, Connecting, Connected };

    void set(const char *name, GVariant *value);
    void flush();
    void appear();
    void learnName();
    void startUpdates();
    void manufacturerStep();
    GVariant *manufacturerVariant() const;
    void exportGatt();
    void unexportGatt();
    void establish();
    void resolve();
    void cancelConnection();
    void teardown();
    void failPendingConnect(const char *name, const char *message);

    static gboolean onConnect(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onDisconnect(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onUnsupported(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onPair(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onCancelPairing(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    /* Pairing: by Pair (`invocation` set, the caller's agent or else the
     * default one) or by BlueZ itself for a GATT request (the default
     * agent), connecting first when needed. */
    void startPairing(GDBusMethodInvocation *invocation, const std::string &client, int required);
    void pairingStep();
    void askAgent(const char *method, GVariant *parameters, const GVariantType *reply);
    static void onAgentReply(GObject *source, GAsyncResult *result, gpointer data);
    void agentAnswered(GVariant *reply, const GError *error);
    /* Ends the pairing: a bond of `level`, or the error (then the link
     * drops, as BlueZ drops it after a failed pairing). */
    void pairingDone(int level, const char *error = nullptr, const char *message = nullptr,
                     GDBusMethodInvocation *canceller = nullptr);
    /* Cancels what the agent was asked (it hears Cancel). */
    void cancelAgentRequest(Pairing &p);
    void tellAgentCancel(Pairing &p);
    void linkUpForPairing();

    Simulator &sim_;
    DeviceDef def_;
    std::string path_;
    Owned<GDBusObjectSkeleton> object_;
    Owned<GDBusInterfaceSkeleton> iface_; /* org.bluez.Device1 */
    bool exported_ = false;
    bool inRange_ = false;  /* its appear time has come in this discovery */
    bool reported_ = false; /* and this discovery has seen it */
    State state_ = State::Disconnected;
    GDBusMethodInvocation *pendingConnect_ = nullptr; /* owned */
    std::unique_ptr<GattTree> gatt_;
    std::unique_ptr<Pairing> pairing_;
    int bondLevel_ = 0; /* 0: no bond, else the level of its key */
    unsigned rssiStep_ = 0;
    Timer appearTimer_, nameTimer_, rssiTimer_, manufacturerTimer_, removeTimer_, connectTimer_,
        resolveTimer_, dropTimer_;
};

class Simulator {
public:
    Simulator(GDBusConnection *connection, Scenario scenario, BusFilter &filter);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    /* Exports the adapter, the agent manager and the known devices. */
    void start();

    GDBusConnection *connection() const { return connection_.get(); }
    GDBusObjectManagerServer *manager() const { return manager_.get(); }
    BusFilter &filter() { return filter_; }
    bool discovering() const { return !sessions_.empty(); }
    /* Whether the running discovery reports the device at this RSSI, by the
     * discovery filters of the clients that discover. */
    bool reports(const DeviceDef &device, int16_t rssi) const;
    const std::string &adapterPath() const;

    /* ---- control; values are floating or transferred references */
    bool addDevice(DeviceDef def, std::string &path, GError **error);
    bool removeDevice(const std::string &address, GError **error);
    bool dropConnection(const std::string &address, GError **error);
    bool removeGattObject(const std::string &path, GError **error);
    bool setProperty(const std::string &path, const std::string &iface, const std::string &name,
                     GVariant *value, GError **error);
    bool emitPropertiesChanged(const std::string &path, const std::string &iface, GVariant *changed,
                               GError **error);
    void burst(uint32_t count, uint32_t devices);
    /* A connected device's characteristic notifies one value, or a burst. */
    bool pushValue(const std::string &path, const Bytes &value, GError **error);
    bool notifyBurst(const std::string &path, uint32_t count, double rate, bool stamp, GError **error);

    /* Removes a device from the tree and the list; it is deleted later,
     * from the main loop, since this may run inside its own handlers. */
    void forget(Device *device);
    /* A client's RemoveDevice: the device and its bond are gone; the
     * device itself still advertises and is found anew by a discovery. */
    void removeByClient(Device *device);

    /* The agent that answers for `client`: its own, else the default one;
     * NULL when there is none. */
    const AgentRef *agentFor(const std::string &client) const;
    const AgentRef *defaultAgent() const;

private:
    void exportAdapter();
    void exportAgentManager();
    void dropAgent(const std::string &owner);
    void beginDiscovery();
    void endDiscovery();
    void endSession(const std::string &sender);
    /* The discovering clients or their filters changed. */
    void discoveryFiltersChanged();
    Device *findDevice(const std::string &address) const;
    GattObject *findNotifier(const std::string &path, GError **error) const;
    GDBusInterfaceSkeleton *findInterface(const std::string &path, const std::string &iface,
                                          GError **error) const;

    static gboolean onStartDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onStopDiscovery(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onSetDiscoveryFilter(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, GVariant *,
                                         gpointer self);
    static gboolean onRemoveDevice(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, const gchar *,
                                   gpointer self);
    static void onPowered(GObject *, GParamSpec *, gpointer self);
    static void onNameOwnerChanged(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                                   const gchar *, GVariant *, gpointer self);
    static gboolean onRegisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, const gchar *,
                                    const gchar *, gpointer self);
    static gboolean onUnregisterAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, const gchar *,
                                      gpointer self);
    static gboolean onRequestDefaultAgent(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, const gchar *,
                                          gpointer self);

    Owned<GDBusConnection> connection_;
    Scenario scenario_;
    BusFilter &filter_;
    Owned<GDBusObjectManagerServer> manager_;
    Owned<GDBusObjectSkeleton> adapterObject_;
    Owned<GDBusInterfaceSkeleton> adapter_;
    Owned<GDBusObjectSkeleton> bluezObject_;
    Owned<GDBusInterfaceSkeleton> agentManager_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<std::unique_ptr<Device>> forgotten_; /* deleted on the next idle */
    Timer reaper_;
    std::set<std::string> sessions_;                 /* senders with a running discovery */
    std::map<std::string, DiscoveryFilter> filters_; /* by sender: SetDiscoveryFilter */
    std::map<std::string, AgentRef> agents_;         /* by owner: one per client */
    std::vector<std::string> defaultAgents_;         /* owners, the default one first */
    vantle_glib::Subscription nameOwnerSubscription_;
    unsigned addedDevices_ = 0;
};

} // namespace vantle_sim

#endif
