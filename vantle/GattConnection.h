// SPDX-License-Identifier: MIT
/* The open connection to one BlueZ device and its primary GATT services. */
#ifndef VANTLE_GATT_CONNECTION_H
#define VANTLE_GATT_CONNECTION_H

#include <pthread.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "vantle/dbus-bluez-src/org-bluez-device1.h"
#include "vantle/uuid.h"
#include "vantle/vantle-export.h"

/* One primary GATT service. */
typedef struct {
    uint16_t start_handle; /* the service's own attribute handle */
    uint16_t end_handle;   /* highest characteristic handle below it */
    uuid_t uuid;
} primary_service_t;

class VANTLE_EXPORT GattConnection {
public:
    GattConnection();
    ~GattConnection();
    /* The proxy, loop, object list and event thread are owned: a copy would
     * release them twice. */
    GattConnection(const GattConnection &) = delete;
    GattConnection &operator=(const GattConnection &) = delete;

    bool getProxy(const char *path);
    void freeProxy();
    void stopTimeout();
    bool connect(const char *path, GDBusObjectManager *manager);
    bool disconnect();
    bool discoverServices(GDBusObjectManager *manager, std::vector<primary_service_t> &services);
    bool discoverServices_vlow(std::vector<primary_service_t> &services);

    std::string mObjectPath;
    pthread_t mEventThread;
    OrgBluezDevice1 *mDeviceProxy;
    GMainLoop *mLoop;
    int32_t mTimeoutId;
    GList *mObjects;
};

/* Handler of the device proxy's "g-properties-changed" signal; `connection`
 * is the GattConnection.  Returns 1. */
VANTLE_EXPORT int on_handle_device_property_change(GDBusProxy *proxy, GVariant *changed,
                                                   const gchar *const *invalidated, gpointer connection);

#endif /* VANTLE_GATT_CONNECTION_H */
