#include "vantle/VantleAdapter.h"

#include "vantle/log.h"

/* ==== Lifecycle ============================================================ */
/* STUB: replaced by the adapter implementation. */
VantleAdapter::VantleAdapter()
    : mDbusConnection(nullptr), mError(nullptr), mObjectManagerProxy(nullptr),
      mAdapterProxy(nullptr), mMainLoop(nullptr), mScanTimeout(0), mTimeoutSourceId(0),
      mObjectManager(nullptr), mGattConnection(nullptr), mObjectAddedHandlerId(0),
      mPropertiesChangedHandlerId(0), mDeviceDiscoveredCallback(nullptr),
      mConnectionChangedCallback(nullptr), mUserData(nullptr), mDiscovering(false)
{
}
VantleAdapter::~VantleAdapter() {}
bool VantleAdapter::initDefaultAdapter(vantle_connection_changed_callback, void *) { return false; }
bool VantleAdapter::initDbusConnection(const char *) { return false; }
bool VantleAdapter::openAdapter(const char *) { return false; }
GDBusObjectManager *VantleAdapter::getObjectManager() { return nullptr; }
void VantleAdapter::freeError() {}
void VantleAdapter::freeProxy() {}
void VantleAdapter::onDestroy() {}

/* ==== Discovery ============================================================ */
/* STUB: replaced by the adapter implementation. */
bool VantleAdapter::startDiscovery(vantle_device_discovered_callback, void *, int) { return false; }
bool VantleAdapter::_startInquery(int) { return false; }
void VantleAdapter::scanWithLoop() {}
void VantleAdapter::stopScanWithLoop() {}
void VantleAdapter::stopDiscovery() {}

/* ==== Device registry and bus notices ====================================== */
/* STUB: replaced by the adapter implementation. */
GattDevice *VantleAdapter::getGattDevice(std::string &) { return nullptr; }
void VantleAdapter::addGattDevice(GattDevice *) {}
bool VantleAdapter::removeGattDevice(std::string &) { return false; }
void VantleAdapter::clearDeviceList() {}
void VantleAdapter::onDevice1Signal(const char *) {}
void VantleAdapter::raiseConnectionChanged(const char *, bool) {}
bool VantleAdapter::onDeviceDiscovered(const std::string &, const std::string &, bool) { return true; }
void VantleAdapter::onDeviceConnectionChanged(const std::string &, const std::string &, bool) {}

/* ==== Known devices and property queries =================================== */
/* STUB: replaced by the known-devices implementation. */
bool VantleAdapter::loadDBusDevices(std::vector<__vantle_device> &) { return false; }
bool VantleAdapter::loadDBusDevicesByProxy(std::vector<__vantle_device> &) { return false; }
bool VantleAdapter::parseDevices(GVariant *, std::vector<__vantle_device> &) { return false; }
bool VantleAdapter::getProperty(const char *, const char *, const char *, std::string &) { return false; }
bool VantleAdapter::getDeviceProperty(const char *, const char *, std::string &) { return false; }
bool VantleAdapter::getPropertyByProxy(const char *, const char *, const char *, std::string &) { return false; }
bool VantleAdapter::getDevicePropertyByProxy(const char *, const char *, std::string &) { return false; }
bool VantleAdapter::getAdapterPropertyByProxy(const char *, const char *, std::string &) { return false; }
void VantleAdapter::loadProperties(const char *, const char *) {}
void VantleAdapter::loadDefaultAdapterPropertys() {}
bool VantleAdapter::parseAllProperties(GVariant *) { return false; }

/* ==== Connection =========================================================== */
/* STUB: replaced by the connection implementation. */
bool VantleAdapter::connect(const char *) { return false; }
void VantleAdapter::disconnect() {}
