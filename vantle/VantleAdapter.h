// SPDX-License-Identifier: MIT
/* The process-wide BlueZ adapter: bus connection, discovery, device registry
 * and the current connection. */
#ifndef VANTLE_VANTLE_ADAPTER_H
#define VANTLE_VANTLE_ADAPTER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "vantle/GattConnection.h"
#include "vantle/GattDevice.h"
#include "vantle/dbus-bluez-src/org-bluez-adapter1.h"
#include "vantle/vantle-export.h"
#include "vantle/vantle.h"

// Keeps in one object the D-Bus handles, the main loop, the host's callbacks and the device map
// that discovery, property queries and connecting draw on. Queries answer with a bool and hand
// text or device lists back through reference parameters, while one GError field serves the whole
// object. The members are public and no lock is declared among them, so the class definition
// itself enforces neither an order of calls nor a thread rule.
class VANTLE_EXPORT VantleAdapter {
public:
    VantleAdapter();
    ~VantleAdapter();
    // A copy would hold the same raw GLib handles and device pointers, with nothing in their types
    // to tell which object releases them.
    VantleAdapter(const VantleAdapter &) = delete;
    VantleAdapter &operator=(const VantleAdapter &) = delete;

    /* Lifecycle */
    bool initDefaultAdapter(vantle_connection_changed_callback callback, void *userData);
    bool initDbusConnection(const char *unused);
    bool openAdapter(const char *adapterName);
    GDBusObjectManager *getObjectManager();
    void freeError();
    void freeProxy();
    void onDestroy();

    /* Discovery */
    bool startDiscovery(vantle_device_discovered_callback callback, void *userData, int timeout);
    bool _startInquery(int timeout);
    void scanWithLoop();
    void stopScanWithLoop();
    void stopDiscovery();

    /* Device registry and bus notices */
    GattDevice *getGattDevice(std::string &address);
    void addGattDevice(GattDevice *device);
    bool removeGattDevice(std::string &address);
    void clearDeviceList();
    void onDevice1Signal(const char *objectPath);
    void raiseConnectionChanged(const char *objectPath, bool connected);
    bool onDeviceDiscovered(const std::string &name, const std::string &address, bool ignored);
    void onDeviceConnectionChanged(const std::string &name, const std::string &address, bool connected);

    /* Known devices and property queries */
    bool loadDBusDevices(std::vector<__vantle_device> &devices);
    bool loadDBusDevicesByProxy(std::vector<__vantle_device> &devices);
    bool parseDevices(GVariant *reply, std::vector<__vantle_device> &devices);
    bool getProperty(const char *name, const char *objectPath, const char *interfaceName, std::string &value);
    bool getDeviceProperty(const char *name, const char *objectPath, std::string &value);
    bool getPropertyByProxy(const char *name, const char *objectPath, const char *interfaceName,
                            std::string &value);
    bool getDevicePropertyByProxy(const char *name, const char *objectPath, std::string &value);
    bool getAdapterPropertyByProxy(const char *name, const char *objectPath, std::string &value);
    void loadProperties(const char *objectPath, const char *interfaceName);
    void loadDefaultAdapterPropertys();
    bool parseAllProperties(GVariant *reply);

    /* Connection */
    bool connect(const char *address);
    void disconnect();

    GDBusConnection *mDbusConnection;
    // GLib expects a GError pointer to be null on entry to a call, so an error held here must be
    // cleared before the field's address is passed again.
    GError *mError;
    GDBusProxy *mObjectManagerProxy;
    // The map stores plain pointers: erasing an entry or clearing the map does not delete the
    // GattDevice.
    std::map<std::string, GattDevice *> mGattDevices;
    std::string mAdapterName;
    OrgBluezAdapter1 *mAdapterProxy;
    GMainLoop *mMainLoop;
    int64_t mScanTimeout;
    // GLib source ids are greater than zero, so 0 can stand for no source.
    uint32_t mTimeoutSourceId;
    GDBusObjectManager *mObjectManager;
    GattConnection *mGattConnection;
    int32_t mObjectAddedHandlerId;
    int32_t mPropertiesChangedHandlerId;
    vantle_device_discovered_callback mDeviceDiscoveredCallback;
    vantle_connection_changed_callback mConnectionChangedCallback;
    // A single field, although initDefaultAdapter and startDiscovery each take a userData
    // argument.
    void *mUserData;
    bool mDiscovering;
};

#endif /* VANTLE_VANTLE_ADAPTER_H */
