// SPDX-License-Identifier: MIT
/* The GATT objects of one simulated device: its services, characteristics
 * and descriptors, built from the scenario once, exported while the device
 * is connected, and keeping the device's values across connections.  They
 * answer as BlueZ 5.66's GATT client does for a remote device. */
#ifndef VANTLE_SIM_GATT_H
#define VANTLE_SIM_GATT_H

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "bus_filter.h"
#include "scenario.h"
#include "support.h"

namespace vantle_sim {

/* The simulator's end of a socket pair handed out by AcquireNotify or
 * AcquireWrite (SOCK_SEQPACKET, one value per packet, as BlueZ makes them).
 * `closed` runs once the client has closed its end; it may destroy this. */
class AcquiredSocket {
public:
    AcquiredSocket(int fd, std::function<void(const Bytes &)> received, std::function<void()> closed);
    ~AcquiredSocket();
    AcquiredSocket(const AcquiredSocket &) = delete;
    AcquiredSocket &operator=(const AcquiredSocket &) = delete;

    /* Sends one packet; packets wait in order while the reader has no room. */
    void send(const Bytes &packet);

private:
    static gboolean onReady(gint fd, GIOCondition condition, gpointer self);
    static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
    void drain();
    bool receive();

    int fd_;
    vantle_glib::SourceId watch_;    /* readable, hang-up */
    vantle_glib::SourceId outWatch_; /* writable, while packets wait */
    std::deque<Bytes> waiting_;
    std::function<void(const Bytes &)> received_;
    std::function<void()> closed_;
};

/* The security of a device's link as its attributes need it: 0 none, 1
 * encrypted with an unauthenticated key, 2 authenticated, 3 authenticated
 * over Secure Connections.  raiseSecurity() answers `done` once the link
 * has at least `level` (true) or will not get it (false); it may answer at
 * once. */
class LinkSecurity {
public:
    virtual ~LinkSecurity() = default;
    virtual int securityLevel() const = 0;
    virtual void raiseSecurity(int level, std::function<void(bool)> done) = 0;
};

/* The level an attribute's flags ask for to read (or write): encrypt-*,
 * encrypt-authenticated-* and secure-*, as BlueZ names them. */
int flags_security(const std::vector<std::string> &flags, bool write);

/* One exported GATT object: a service, characteristic or descriptor.  Its
 * skeleton's handlers point at it, so it never moves. */
class GattObject {
public:
    enum class Kind { Service, Characteristic, Descriptor };

    GattObject(Kind kind, std::string path, GDBusInterfaceSkeleton *iface, Bytes value,
               std::vector<std::string> flags);
    ~GattObject();
    GattObject(const GattObject &) = delete;
    GattObject &operator=(const GattObject &) = delete;

    Kind kind() const { return kind_; }
    const std::string &path() const { return path_; }
    GDBusObjectSkeleton *object() const { return object_.get(); }
    GDBusInterfaceSkeleton *iface() const { return iface_.get(); }
    bool canNotify() const;

    /* A characteristic's Client Characteristic Configuration descriptor,
     * whose value follows the subscriptions. */
    void setConfiguration(GattObject *ccc) { ccc_ = ccc; }
    /* The scenario's own notifications while subscribed: the next value
     * every notify-interval, or the recorded ones at their notify-times. */
    void notifyOnItsOwn(const CharacteristicDef &def);

    /* The device notifies (or indicates) a value: it is delivered to the
     * subscribers, nothing is sent without one. */
    void notify(const Bytes &value);
    /* `count` values at `rate` per second (0: at once); false while another
     * burst is still running. */
    bool burst(uint32_t count, double rate, bool stamp);

    /* A bus client left: its notification sessions end. */
    void clientGone(const std::string &sender);
    /* The link is gone: sessions, sockets and cached values end, and until
     * connected() the object answers its methods as BlueZ does for a
     * disconnected device. */
    void disconnected();
    void connected() { linked_ = true; }
    void setSecurity(LinkSecurity *security) { security_ = security; }

private:
    /* Runs `go` once the link is as secure as `write` (or a read) needs;
     * answers the invocation with BlueZ's error when it will not be. */
    gboolean secured(GDBusMethodInvocation *invocation, bool write, std::function<gboolean()> go);
    void connectHandlers();
    bool subscribed() const { return !sessions_.empty() || notifySocket_ != nullptr; }
    void subscriptionChanged();
    void tick();
    void scheduleNotify(double seconds);
    void burstStep();
    void cache(guint16 offset, const Bytes &part);
    void emitValue();
    void closeNotifySocket();
    void closeWriteSocket();
    bool writePermitted() const;

    static gboolean onReadValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, GVariant *options,
                                gpointer self);
    static gboolean onCharWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, GVariant *,
                                     GVariant *, gpointer self);
    static gboolean onDescWriteValue(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, const gchar *,
                                     GVariant *, gpointer self);
    static gboolean onStartNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onStopNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, gpointer self);
    static gboolean onAcquireWrite(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, GUnixFDList *,
                                   GVariant *, gpointer self);
    static gboolean onAcquireNotify(GDBusInterfaceSkeleton *, GDBusMethodInvocation *, GVariant *,
                                    gpointer self);
    gboolean readValue(GDBusMethodInvocation *invocation);
    gboolean readAt(GDBusMethodInvocation *invocation, guint16 offset);
    gboolean writeCharacteristic(GDBusMethodInvocation *invocation);
    gboolean writeDescriptor(GDBusMethodInvocation *invocation);
    /* The value kept up to `offset`, then the written bytes. */
    void writeAt(guint16 offset, GVariant *bytes);
    gboolean startNotify(GDBusMethodInvocation *invocation);
    gboolean stopNotify(GDBusMethodInvocation *invocation);
    gboolean acquire(GDBusMethodInvocation *invocation, bool write);

    Kind kind_;
    std::string path_;
    Owned<GDBusObjectSkeleton> object_;
    Owned<GDBusInterfaceSkeleton> iface_;
    bool linked_ = true; /* the device is connected */
    LinkSecurity *security_ = nullptr;
    Bytes value_;  /* the device's own value */
    Bytes cached_; /* what BlueZ has read or been notified: the Value property */
    std::vector<std::string> flags_;
    GattObject *ccc_ = nullptr;      /* a descriptor of this object's tree */
    std::set<std::string> sessions_; /* senders with a StartNotify session */
    std::unique_ptr<AcquiredSocket> notifySocket_, writeSocket_;
    std::string notifyOwner_; /* the sender that acquired notifySocket_ */
    std::vector<Bytes> notifyValues_;
    /* The wait before each value (from the subscription for the first),
     * and before the first again after the last; < 0: no repeat. */
    std::vector<double> notifyGaps_;
    double notifyRepeatGap_ = -1;
    size_t nextNotify_ = 0;
    Timer notifyTimer_;
    struct {
        uint32_t count = 0, sent = 0;
        double rate = 0;
        bool stamp = false;
        gint64 start = 0;
    } burst_;
    Timer burstTimer_;
};

/* A device's GATT objects, in export order (services before their
 * characteristics, characteristics before their descriptors). */
class GattTree {
public:
    GattTree(BusFilter &filter, GDBusObjectManagerServer *manager, const std::string &devicePath,
             const std::vector<ServiceDef> &services);
    ~GattTree();
    GattTree(const GattTree &) = delete;
    GattTree &operator=(const GattTree &) = delete;

    /* Exports the objects; if BlueZ still holds them from an earlier
     * connection, they only answer again. */
    void exportAll();
    /* Removes the objects (each after its children, in BlueZ's order);
     * notifications end. */
    void unexportAll();
    /* The link is gone: the objects stay exported, as BlueZ 5.66 keeps a
     * device's attributes until the device is removed, and answer "Not
     * connected". */
    void disconnected();
    /* Removes the service or characteristic at `path` and every object
     * below it for good, each after its children; false when there is no
     * such object. */
    bool remove(const std::string &path);
    bool exported() const { return exported_; }
    const std::vector<std::string> &servicePaths() const { return servicePaths_; }
    /* The characteristic at `path`, or NULL. */
    GattObject *characteristic(const std::string &path) const;
    void clientGone(const std::string &sender);
    void setSecurity(LinkSecurity *security);

private:
    GattObject &add(GattObject::Kind kind, const std::string &path, GDBusInterfaceSkeleton *iface,
                    Bytes value, std::vector<std::string> flags);
    void addService(const std::string &devicePath, const ServiceDef &s);
    void addCharacteristic(const std::string &servicePath, const CharacteristicDef &c);

    BusFilter &filter_;
    GDBusObjectManagerServer *manager_; /* the simulator's */
    std::vector<std::unique_ptr<GattObject>> objects_;
    std::vector<std::string> servicePaths_;
    bool exported_ = false;
};

} // namespace vantle_sim

#endif
