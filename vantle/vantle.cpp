// SPDX-License-Identifier: MIT
#include "vantle/vantle.h"

#include "vantle/VantleAdapter.h"
#include "vantle/log.h"

namespace {

/* The one adapter of the process.  Created by vantle_init_adapter() and
 * deleted by vantle_close_adapter(); the host keeps those two calls apart
 * from every other call, so the pointer itself needs no lock. */
VantleAdapter *adapter = nullptr;

/* Discovery length of the entry point, in seconds. */
constexpr int kDiscoveryTimeout = 30;

} // namespace

bool vantle_init_adapter(vantle_connection_changed_callback callback, void *userData)
{
    if (adapter == nullptr)
        adapter = new VantleAdapter();
    return adapter->initDefaultAdapter(callback, userData);
}

void vantle_close_adapter()
{
    if (adapter == nullptr)
        return;
    delete adapter;
    adapter = nullptr;
}

bool vantle_start_discovery(vantle_device_discovered_callback callback, void *userData)
{
    if (adapter == nullptr)
        return false;
    VLOG_INFO("vantle_start_discovery, callback = %p", reinterpret_cast<void *>(callback));
    return adapter->startDiscovery(callback, userData, kDiscoveryTimeout);
}

bool vantle_stop_discovery()
{
    if (adapter == nullptr)
        return false;
    adapter->stopDiscovery();
    return true;
}

bool vantle_load_local_devices(std::vector<__vantle_device> &devices)
{
    if (adapter == nullptr)
        return false;
    return adapter->loadDBusDevices(devices);
}

bool vantle_connect(const char *address)
{
    if (adapter == nullptr)
        return false;
    return adapter->connect(address);
}

void vantle_disconnect()
{
    if (adapter == nullptr)
        return;
    adapter->disconnect();
}
