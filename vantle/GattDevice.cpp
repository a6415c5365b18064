#include "vantle/GattDevice.h"

#include "vantle/GattConnection.h"
#include "vantle/log.h"

/* STUB: replaced by the device implementation. */
GattDevice::GattDevice() : mDeviceProxy(nullptr) {}
GattDevice::~GattDevice() {}
bool GattDevice::initDeviceProxy(const char *) { return false; }
void GattDevice::freeDeviceProxy() {}
GattConnection *GattDevice::connect(GDBusObjectManager *) { return nullptr; }

GattDescriptor::GattDescriptor() {}
GattDescriptor::~GattDescriptor() {}
