// SPDX-License-Identifier: MIT
/*
 * Scenario files of the simulator, found by name.
 *
 *   startSim("fault.ini");                 // what the Simulator does itself
 *   std::string path = scenario("fault.ini");
 *
 * A name is looked up, in this order, in
 *   1. the test's own folder: scenarios/ below it, then the folder itself
 *      (tests/adapter for a test built into <build>/tests/adapter);
 *   2. tests/scenarios/, the scenarios shared by every folder;
 *   3. tools/vantle-sim/scenarios/, the simulator's own.
 * The first folder that holds the name wins, so a folder's own file of a
 * shared name is the one its tests get.
 */
#ifndef VANTLE_TEST_SCENARIOS_H
#define VANTLE_TEST_SCENARIOS_H

#include <string>
#include <vector>

namespace vantle_test {

/* The path of the scenario `name`; an absolute path is returned as it is.
 * Throws std::runtime_error naming every folder it looked in when none
 * holds the name. */
std::string scenario(const std::string &name);

/* The folders scenario() looks in, in order. */
std::vector<std::string> scenarioFolders();

} // namespace vantle_test

#endif /* VANTLE_TEST_SCENARIOS_H */
