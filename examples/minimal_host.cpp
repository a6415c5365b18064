// SPDX-License-Identifier: MIT
/*
 * A minimal host of libvantle: initialise, list the known devices, discover
 * with a callback until a wanted device turns up (stopping the discovery
 * from another thread), connect, disconnect, close.
 *
 *   vantle-example ADDRESS [-v]
 *
 * Exit status 0 when the device was found, connected and disconnected.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vantle/vantle.h>

/* Every host defines the library's log stream.  Null writes nothing; here
 * -v sends the library's lines to standard error. */
FILE *kestlog_fd = nullptr;

namespace {

/* Shared by the discovering thread (the callback) and the stopping thread;
 * guarded by `lock`. */
struct Search {
    std::string wanted;
    std::mutex lock;
    std::condition_variable changed;
    bool found = false;
    bool over = false; /* vantle_start_discovery has returned */
};

/* Runs on the thread blocked in vantle_start_discovery().  The record is a
 * temporary: copy what you keep. */
void on_device(__vantle_device *device, void *userData)
{
    auto *search = static_cast<Search *>(userData);
    printf("found %s %s\n", device->address.c_str(), device->name.c_str());
    std::lock_guard<std::mutex> guard(search->lock);
    if (device->address == search->wanted) {
        search->found = true;
        search->changed.notify_all();
    }
}

void on_connection(__vantle_device *device, void *, bool connected)
{
    printf("%s is now %s\n", device->address.c_str(), connected ? "connected" : "disconnected");
}

/* The stopping thread: ends the discovery once the device is found (or was
 * known before), or after 10 seconds.  vantle_stop_discovery() is the one
 * entry point meant for another thread while a discovery runs.  It ends a
 * discovery whose loop is running; a stop that comes before is lost, so it
 * is repeated every 100 ms until vantle_start_discovery() has returned. */
void stop_when_found(Search *search)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> guard(search->lock);
    search->changed.wait_until(guard, deadline, [search] { return search->found || search->over; });
    while (!search->over) {
        guard.unlock(); /* the callback takes the lock too */
        vantle_stop_discovery();
        guard.lock();
        search->changed.wait_for(guard, std::chrono::milliseconds(100), [search] { return search->over; });
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s ADDRESS [-v]\n", argv[0]);
        return 2;
    }
    if (argc > 2 && strcmp(argv[2], "-v") == 0)
        kestlog_fd = stderr;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!vantle_init_adapter(on_connection, nullptr)) {
        fprintf(stderr, "cannot open BlueZ's adapter\n");
        vantle_close_adapter();
        return 1;
    }

    /* The devices BlueZ already knows are registered too, and a discovery
     * does not report them again. */
    Search search;
    search.wanted = argv[1];
    std::vector<__vantle_device> known;
    vantle_load_local_devices(known);
    for (const __vantle_device &device : known) {
        printf("known %s %s\n", device.address.c_str(), device.name.c_str());
        search.found = search.found || device.address == search.wanted;
    }

    /* vantle_connect() needs one discovery first, even for a known device. */
    std::thread stopper(stop_when_found, &search);
    const bool ran = vantle_start_discovery(on_device, &search); /* blocks */
    {
        std::lock_guard<std::mutex> guard(search.lock);
        search.over = true;
        search.changed.notify_all();
    }
    stopper.join(); /* no stop may overlap the calls below */

    int status = 0;
    if (!ran) {
        fprintf(stderr, "the discovery could not start\n");
        status = 1;
    } else if (!search.found) {
        fprintf(stderr, "%s was not found\n", argv[1]);
        status = 1;
    } else if (!vantle_connect(argv[1])) {
        fprintf(stderr, "cannot connect to %s\n", argv[1]);
        status = 1;
    } else {
        printf("connected to %s\n", argv[1]);
        vantle_disconnect();
        printf("disconnected\n");
    }
    vantle_close_adapter(); /* last, after every other call has returned */
    return status;
}
