// SPDX-License-Identifier: MIT
/* Where the simulator's control and inspection interface lives on the bus
 * (io.vantle.Simulator1.xml describes its methods and signals).  Shared by
 * the simulator, the test harness, the tests, bench and e2e (CMake target
 * vantle_sim_control_names). */
#ifndef VANTLE_SIM_CONTROL_NAMES_H
#define VANTLE_SIM_CONTROL_NAMES_H

namespace vantle_sim {

inline constexpr char kControlBusName[] = "io.vantle.Simulator";
inline constexpr char kControlPath[] = "/io/vantle/Simulator";
inline constexpr char kControlInterface[] = "io.vantle.Simulator1";

} // namespace vantle_sim

#endif /* VANTLE_SIM_CONTROL_NAMES_H */
