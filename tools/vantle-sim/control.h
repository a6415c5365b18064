// SPDX-License-Identifier: MIT
/* The control and inspection interface io.vantle.Simulator1, exported at
 * /io/vantle/Simulator for tests (see io.vantle.Simulator1.xml). */
#ifndef VANTLE_SIM_CONTROL_H
#define VANTLE_SIM_CONTROL_H

#include <gio/gio.h>

#include "bluez.h"
#include "bus_filter.h"
#include "control_names.h"

namespace vantle_sim {

class Control {
public:
    Control(GDBusConnection *connection, Simulator &sim, BusFilter &filter);
    ~Control();
    Control(const Control &) = delete;
    Control &operator=(const Control &) = delete;
    bool exportOn(GError **error);

private:
    Owned<GDBusConnection> connection_;
    Simulator &sim_;
    BusFilter &filter_;
    Owned<GDBusInterfaceSkeleton> skeleton_;
};

} // namespace vantle_sim

#endif
