// SPDX-License-Identifier: MIT
/*
 * A record of the host callbacks: every device-found and connection-changed
 * call, in order, with the time it came, and waits with deadlines that the
 * callbacks themselves wake.
 *
 *   vantle_test::HostEvents events;
 *   vantle_init_adapter(HostEvents::changed, &events);
 *   std::thread discovery([&] { vantle_start_discovery(HostEvents::found, &events); });
 *   ASSERT_TRUE(events.waitFound("F4:12:FA:6C:3B:01", 5000ms));
 *
 * Header-only and free of gtest and the simulator, so that the end-to-end
 * suite and the benchmarks use it as the tests do.  The callbacks may run
 * on any thread; every member is readable from any thread.
 */
#ifndef VANTLE_TEST_HOST_EVENTS_H
#define VANTLE_TEST_HOST_EVENTS_H

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

#include "vantle/vantle.h"

namespace vantle_test {

/* One call of a host callback. */
struct HostEvent {
    std::string name;
    std::string address;
    void *userData;
    bool connected; /* connection events only */
    int64_t at;     /* g_get_monotonic_time() as the callback was entered */
};

class HostEvents {
public:
    HostEvents() = default;
    HostEvents(const HostEvents &) = delete;
    HostEvents &operator=(const HostEvents &) = delete;

    /* The two callbacks, each with the recorder as its user data. */
    static void found(__vantle_device *device, void *userData)
    {
        const int64_t at = g_get_monotonic_time();
        auto *self = static_cast<HostEvents *>(userData);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->reports_.emplace(device->address, self->found_.size());
            self->found_.push_back({device->name, device->address, userData, false, at});
        }
        self->told_.notify_all();
        if (self->onFound)
            self->onFound(*device);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->foundReturned_++;
        }
        self->told_.notify_all();
    }

    static void changed(__vantle_device *device, void *userData, bool connected)
    {
        const int64_t at = g_get_monotonic_time();
        auto *self = static_cast<HostEvents *>(userData);
        {
            std::lock_guard<std::mutex> guard(self->mutex_);
            self->changed_.push_back({device->name, device->address, userData, connected, at});
        }
        self->told_.notify_all();
    }

    /* Runs inside the device-found callback, after the call is recorded and
     * outside the recorder's lock.  Set it before the discovery starts. */
    std::function<void(const __vantle_device &)> onFound;

    std::vector<HostEvent> foundEvents() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return found_;
    }
    std::vector<HostEvent> changedEvents() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return changed_;
    }
    size_t foundCount() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return found_.size();
    }
    /* How often `address` was reported. */
    size_t foundCount(const std::string &address) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return reports_.count(address);
    }
    bool hasFound(const std::string &address) const { return foundCount(address) > 0; }
    /* Time of the first report of `address`; 0 when there was none. */
    int64_t foundAt(const std::string &address) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return firstAt_locked(address);
    }
    /* Device-found callbacks that have returned. */
    size_t foundReturned() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return foundReturned_;
    }
    bool sawChange(const std::string &address, bool connected) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return sawChange_locked(address, connected);
    }

    /* ---- waits, woken by the callbacks; true when the condition held
     * before the deadline */
    static constexpr std::chrono::milliseconds kDeadline{5000};
    bool waitFound(size_t count, std::chrono::milliseconds deadline = kDeadline) const
    {
        return waitLocked([&] { return found_.size() >= count; }, deadline);
    }
    bool waitFound(const std::string &address, std::chrono::milliseconds deadline = kDeadline) const
    {
        return waitLocked([&] { return reports_.count(address) > 0; }, deadline);
    }
    /* Every one of `addresses` reported. */
    bool waitFound(const std::vector<std::string> &addresses,
                   std::chrono::milliseconds deadline = kDeadline) const
    {
        return waitLocked(
            [&] {
                return std::all_of(addresses.begin(), addresses.end(),
                                   [&](const std::string &a) { return reports_.count(a) > 0; });
            },
            deadline);
    }
    /* Time of the first report of `address`, waiting for it; 0 when none
     * came before the deadline. */
    int64_t waitFoundAt(const std::string &address, std::chrono::milliseconds deadline = kDeadline) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        told_.wait_for(lock, deadline, [&] { return reports_.count(address) > 0; });
        return firstAt_locked(address);
    }
    bool waitChanged(size_t count, std::chrono::milliseconds deadline = kDeadline) const
    {
        return waitLocked([&] { return changed_.size() >= count; }, deadline);
    }
    bool waitChanged(const std::string &address, bool connected,
                     std::chrono::milliseconds deadline = kDeadline) const
    {
        return waitLocked([&] { return sawChange_locked(address, connected); }, deadline);
    }

private:
    bool waitLocked(const std::function<bool()> &condition, std::chrono::milliseconds deadline) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return told_.wait_for(lock, deadline, condition);
    }
    int64_t firstAt_locked(const std::string &address) const
    {
        auto first = reports_.lower_bound(address); /* equal keys keep their order */
        return first == reports_.end() || first->first != address ? 0 : found_[first->second].at;
    }
    bool sawChange_locked(const std::string &address, bool connected) const
    {
        return std::any_of(changed_.begin(), changed_.end(), [&](const HostEvent &e) {
            return e.address == address && e.connected == connected;
        });
    }

    /* mutex_ guards found_, reports_, changed_ and foundReturned_: the
     * callbacks write them on the thread that dispatches the library's
     * events, the test reads them on its own. */
    mutable std::mutex mutex_;
    mutable std::condition_variable told_;
    std::vector<HostEvent> found_;
    /* Each report's index in found_, by address. */
    std::multimap<std::string, size_t> reports_;
    std::vector<HostEvent> changed_;
    size_t foundReturned_ = 0;
};

/* The names, or the addresses, of these events, in order. */
inline std::vector<std::string> namesOf(const std::vector<HostEvent> &events)
{
    std::vector<std::string> names;
    for (const HostEvent &event : events)
        names.push_back(event.name);
    return names;
}
inline std::vector<std::string> addressesOf(const std::vector<HostEvent> &events)
{
    std::vector<std::string> addresses;
    for (const HostEvent &event : events)
        addresses.push_back(event.address);
    return addresses;
}

/* An `onFound` that stops the discovery once `address` has been reported. */
inline std::function<void(const __vantle_device &)> stopDiscoveryAt(const std::string &address)
{
    return [address](const __vantle_device &device) {
        if (device.address == address)
            vantle_stop_discovery();
    };
}

} // namespace vantle_test

#endif /* VANTLE_TEST_HOST_EVENTS_H */
