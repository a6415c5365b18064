/* The GATT objects of one simulated device: its services, characteristics
 * and descriptors, built from the scenario once, exported while the device
 * is connected, and keeping their values across connections. */
#ifndef VANTLE_SIM_GATT_H
#define VANTLE_SIM_GATT_H

#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "bus_filter.h"
#include "scenario.h"
#include "support.h"

namespace vantle_sim {

/* One exported GATT object: a service, characteristic or descriptor.  Its
 * skeleton's handlers point at it, so it never moves. */
class GattObject {
public:
    enum class Kind { Service, Characteristic, Descriptor };

    GattObject(Kind kind, std::string path, GDBusInterfaceSkeleton *iface);
    ~GattObject();
    GattObject(const GattObject &) = delete;
    GattObject &operator=(const GattObject &) = delete;

    Kind kind() const { return kind_; }
    const std::string &path() const { return path_; }
    GDBusObjectSkeleton *object() const { return object_.get(); }
    GDBusInterfaceSkeleton *iface() const { return iface_.get(); }

    Bytes value;
    std::vector<std::string> flags;

private:
    void connectHandlers();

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
    gboolean writeValue(GDBusMethodInvocation *invocation);

    Kind kind_;
    std::string path_;
    GPtr<GDBusObjectSkeleton> object_;
    GPtr<GDBusInterfaceSkeleton> iface_;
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

    void exportAll();
    /* Removes the objects, children first; notifications end. */
    void unexportAll();
    bool exported() const { return exported_; }
    const std::vector<std::string> &servicePaths() const { return servicePaths_; }

private:
    GattObject &add(GattObject::Kind kind, const std::string &path, GDBusInterfaceSkeleton *iface);

    BusFilter &filter_;
    GDBusObjectManagerServer *manager_; /* the simulator's */
    std::vector<std::unique_ptr<GattObject>> objects_;
    std::vector<std::string> servicePaths_;
    bool exported_ = false;
};

} // namespace vantle_sim

#endif
