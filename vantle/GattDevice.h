// SPDX-License-Identifier: MIT
/* One BlueZ device object, read through an org.bluez.Device1 proxy. */
#ifndef VANTLE_GATT_DEVICE_H
#define VANTLE_GATT_DEVICE_H

#include <string>

#include <gio/gio.h>

#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/vantle-export.h"

class GattConnection;

class VANTLE_EXPORT GattDevice {
public:
    GattDevice();
    ~GattDevice();
    /* The proxy reference is owned: a copy would release it twice. */
    GattDevice(const GattDevice &) = delete;
    GattDevice &operator=(const GattDevice &) = delete;

    /* Opens the proxy for `path` (or for the stored path when null) and reads
     * address, name and alias.  False without a proxy, address or name. */
    bool initDeviceProxy(const char *path);
    /* Drops the proxy reference, if one is held. */
    void freeDeviceProxy();
    /* A new connection to this device, owned by the caller, or null. */
    GattConnection *connect(GDBusObjectManager *manager);

    OrgBluezDevice1 *mDeviceProxy;
    std::string mAddress;
    std::string mName;
    std::string mAlias;
    std::string mObjectPath;
};

/* Reserved for GATT descriptors; holds nothing. */
class VANTLE_EXPORT GattDescriptor {
public:
    GattDescriptor();
    ~GattDescriptor();
};

#endif /* VANTLE_GATT_DEVICE_H */
