// SPDX-License-Identifier: MIT
#include "vantle/GattDevice.h"

#include "vantle/GattConnection.h"
#include "vantle/bluez_names.h"
#include "vantle/bus.h"
#include "vantle/log.h"

GattDevice::GattDevice() : mDeviceProxy(nullptr) {}

GattDevice::~GattDevice()
{
    freeDeviceProxy();
}

bool GattDevice::initDeviceProxy(const char *path)
{
    if (path == nullptr) {
        if (mObjectPath.empty())
            return false;
        if (mDeviceProxy != nullptr)
            return true;
        /* Re-open the stored path and read the identity again. */
    } else {
        if (!mObjectPath.empty() && mObjectPath == path)
            return true;
        freeDeviceProxy();
        mObjectPath = path;
    }

    const char *objectPath = mObjectPath.c_str();
    /* GLib refuses malformed object paths with a critical warning and no
     * error; they come from outside, so turn them away here. */
    if (!g_variant_is_object_path(objectPath)) {
        VLOG_ERROR("Failed to new device_proxy: %s", objectPath);
        return false;
    }

    GError *error = closed_bus_error(nullptr);
    if (error == nullptr)
        mDeviceProxy = org_bluez_device1_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                                bluez::kBusName, objectPath, nullptr, &error);
    if (error != nullptr) {
        VLOG_ERROR("Failed to new device_proxy: %s", objectPath);
        VLOG_ERROR("---- Error message: %s", error->message);
        g_error_free(error);
        freeDeviceProxy();
        return false;
    }
    if (mDeviceProxy == nullptr) {
        VLOG_ERROR("Failed to new device_proxy: %s", objectPath);
        return false;
    }

    const char *address = org_bluez_device1_get_address(mDeviceProxy);
    const char *name = org_bluez_device1_get_name(mDeviceProxy);
    const char *alias = org_bluez_device1_get_alias(mDeviceProxy);
    if (address == nullptr || name == nullptr) {
        freeDeviceProxy();
        return false;
    }
    mAddress = address;
    mName = name;
    /* The alias is optional: without one it reads as empty. */
    mAlias = alias != nullptr ? alias : "";
    return true;
}

void GattDevice::freeDeviceProxy()
{
    if (mDeviceProxy == nullptr)
        return;
    g_object_unref(mDeviceProxy);
    mDeviceProxy = nullptr;
}

GattConnection *GattDevice::connect(GDBusObjectManager *manager)
{
    /* Every connect gets a fresh connection with a proxy of its own. */
    GattConnection *connection = new GattConnection();
    if (!connection->connect(mObjectPath.c_str(), manager)) {
        delete connection;
        return nullptr;
    }
    return connection;
}

GattDescriptor::GattDescriptor() {}

GattDescriptor::~GattDescriptor() {}
