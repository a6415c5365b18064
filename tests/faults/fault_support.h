// SPDX-License-Identifier: MIT
/* Pieces shared by the fault tests: a discovery on a thread of its own, and
 * timing (the host callbacks are recorded by vantle_test::HostEvents). */
#ifndef VANTLE_TESTS_FAULT_SUPPORT_H
#define VANTLE_TESTS_FAULT_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/discovery_thread.h"
#include "tests/support/harness.h"
#include "tests/support/host_events.h"
#include "vantle/vantle.h"

namespace fault_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vantle_test::HostEvents;
using vantle_test::stopDiscoveryAt;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* vantle_start_discovery on a thread of its own. */
class Discovery : public vantle_test::DiscoveryThread {
public:
    explicit Discovery(HostEvents &found)
        : DiscoveryThread([&found] { return vantle_start_discovery(HostEvents::found, &found); })
    {
    }
};

inline bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace fault_test

#endif
