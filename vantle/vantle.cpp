#include "vantle/vantle.h"

#include "vantle/VantleAdapter.h"
#include "vantle/log.h"

/* STUB: replaced by the entry-point implementation. */
bool vantle_init_adapter(vantle_connection_changed_callback, void *) { return false; }
void vantle_close_adapter() {}
bool vantle_start_discovery(vantle_device_discovered_callback, void *) { return false; }
bool vantle_stop_discovery() { return false; }
bool vantle_load_local_devices(std::vector<__vantle_device> &) { return false; }
bool vantle_connect(const char *) { return false; }
void vantle_disconnect() {}
