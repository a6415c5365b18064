// SPDX-License-Identifier: MIT
/* A blocking discovery (or any blocking library call) on a thread of its
 * own, whose end is told to the test that joins it. */
#ifndef VANTLE_TEST_DISCOVERY_THREAD_H
#define VANTLE_TEST_DISCOVERY_THREAD_H

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "vantle/vantle.h"

namespace vantle_test {

class DiscoveryThread {
public:
    /* Runs `run` at once; `stop` ends it if the test leaves it running. */
    explicit DiscoveryThread(
        std::function<bool()> run, std::function<void()> stop = [] { vantle_stop_discovery(); })
        : stop_(std::move(stop)), thread_([this, run] {
              result_ = run();
              returned_.set();
          })
    {
    }
    ~DiscoveryThread()
    {
        if (thread_.joinable()) {
            ADD_FAILURE() << "discovery thread still running at the end of the test";
            join();
        }
    }
    DiscoveryThread(const DiscoveryThread &) = delete;
    DiscoveryThread &operator=(const DiscoveryThread &) = delete;

    bool done() const { return returned_.isSet(); }

    /* Waits for the call to return; false (and a failure) on time-out.  A
     * thread that does not come back even after a stop ends the test
     * process, since its stack still holds the library's loop. */
    bool join(std::chrono::milliseconds deadline = 5000ms)
    {
        bool finished = returned_.wait(deadline);
        if (!finished) {
            ADD_FAILURE() << "discovery did not return within " << deadline.count() << " ms";
            stop_();
            if (!returned_.wait(5000ms))
                std::abort();
        }
        thread_.join();
        return finished;
    }
    bool result() const { return result_; }

private:
    std::function<void()> stop_;
    Latch returned_;
    std::atomic<bool> result_{false};
    std::thread thread_;
};

} // namespace vantle_test

#endif /* VANTLE_TEST_DISCOVERY_THREAD_H */
