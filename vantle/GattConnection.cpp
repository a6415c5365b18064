#include "vantle/GattConnection.h"

#include "vantle/log.h"

/* STUB: replaced by the connection implementation. */
GattConnection::GattConnection()
    : mEventThread(0), mDeviceProxy(nullptr), mLoop(nullptr), mTimeoutId(0), mObjects(nullptr)
{
}
GattConnection::~GattConnection() {}
bool GattConnection::getProxy(const char *) { return false; }
void GattConnection::freeProxy() {}
void GattConnection::stopTimeout() {}
bool GattConnection::connect(const char *, GDBusObjectManager *) { return false; }
bool GattConnection::disconnect() { return false; }
bool GattConnection::discoverServices(GDBusObjectManager *, std::vector<primary_service_t> &) { return false; }
bool GattConnection::discoverServices_vlow(std::vector<primary_service_t> &) { return false; }

int on_handle_device_property_change(GDBusProxy *, GVariant *, const gchar *const *, gpointer)
{
    return 1;
}
