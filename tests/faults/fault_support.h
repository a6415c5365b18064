/* Pieces shared by the fault tests: a discovery on a thread of its own, and
 * timing (the host callbacks are recorded by vantle_test::HostEvents). */
#ifndef VANTLE_TESTS_FAULT_SUPPORT_H
#define VANTLE_TESTS_FAULT_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
class Discovery {
public:
    explicit Discovery(HostEvents &found)
        : thread_([this, &found] {
              result_ = vantle_start_discovery(HostEvents::found, &found);
              done_ = true;
          })
    {
    }
    ~Discovery()
    {
        if (thread_.joinable()) {
            ADD_FAILURE() << "discovery still running at the end of the test";
            join(5000ms);
        }
    }
    Discovery(const Discovery &) = delete;
    Discovery &operator=(const Discovery &) = delete;

    bool done() const { return done_; }
    bool result() const { return result_; }

    /* Waits for the discovery to return.  On time-out it fails, stops the
     * discovery and, if even that does not bring it back, ends the process:
     * the thread's stack holds the library's loop. */
    bool join(std::chrono::milliseconds deadline)
    {
        bool returned = vantle_test::waitUntilNoIterate([this] { return done_.load(); }, deadline);
        if (!returned) {
            ADD_FAILURE() << "discovery did not return within " << deadline.count() << " ms";
            vantle_stop_discovery();
            if (!vantle_test::waitUntilNoIterate([this] { return done_.load(); }, 5000ms))
                std::abort();
        }
        thread_.join();
        return returned;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> result_{false};
    std::thread thread_;
};

inline bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace fault_test

#endif
