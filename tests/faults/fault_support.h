/* Pieces shared by the fault and hostile-data tests: a record of the
 * host callbacks, a discovery on a thread of its own, and timing. */
#ifndef VANTLE_TESTS_FAULT_SUPPORT_H
#define VANTLE_TESTS_FAULT_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/harness.h"
#include "vantle/vantle.h"

namespace fault_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/* Records the device-found callback; stops the discovery from inside the
 * callback once `stopAt` (if set) has been reported.  Readable from any
 * thread. */
class Found {
public:
    explicit Found(std::string stopAt = "") : stopAt_(std::move(stopAt)) {}

    static void callback(__vantle_device *device, void *self)
    {
        auto *found = static_cast<Found *>(self);
        {
            std::lock_guard<std::mutex> guard(found->mutex_);
            found->devices_.push_back(*device);
        }
        if (!found->stopAt_.empty() && device->address == found->stopAt_)
            vantle_stop_discovery();
    }

    std::vector<__vantle_device> devices() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return devices_;
    }
    bool has(const std::string &address) const
    {
        auto all = devices();
        return std::any_of(all.begin(), all.end(),
                           [&](const __vantle_device &d) { return d.address == address; });
    }
    size_t count() const { return devices().size(); }

private:
    const std::string stopAt_;
    mutable std::mutex mutex_;
    std::vector<__vantle_device> devices_;
};

/* vantle_start_discovery on a thread of its own. */
class Discovery {
public:
    explicit Discovery(Found &found)
        : thread_([this, &found] {
              result_ = vantle_start_discovery(Found::callback, &found);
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
