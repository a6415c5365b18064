// SPDX-License-Identifier: MIT
/* vantle-bench-host-scan SECONDS: the least a host of the library's entry
 * points does to show a scan, the figure `vantle scan` is set against.
 * vantle_init_adapter, one vantle_start_discovery whose callback prints one
 * line per device (address and name), and vantle_stop_discovery from a
 * second thread after SECONDS or at SIGTERM or SIGINT, then
 * vantle_close_adapter: the same clean end as `vantle scan`'s when the
 * benchmark ends it. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include <vantle/vantle.h>

FILE *kestlog_fd = nullptr;

namespace {

void on_device(__vantle_device *device, void *)
{
    printf("%s\t%s\n", device->address.c_str(), device->name.c_str());
}

/* What ends the scan early: SIGTERM and SIGINT. */
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? strtod(argv[1], nullptr) : 5;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    kestlog_fd = fopen("/dev/null", "w");
    /* SIGTERM and SIGINT are the stopper's, blocked here before any thread
     * starts (the library's threads inherit the mask). */
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (!vantle_init_adapter(nullptr, nullptr)) {
        fprintf(stderr, "host-scan: no adapter\n");
        return 1;
    }
    std::mutex lock;
    bool over = false;
    /* The stopper waits for the time or a signal; a stop that comes before
     * the discovery's loop runs is lost, so it is repeated every 100 ms
     * until the discovery has returned. */
    std::thread stopper([&] {
        timespec wait{time_t(seconds), long((seconds - time_t(seconds)) * 1e9)};
        for (;;) {
            const int got = sigtimedwait(&ending, nullptr, &wait);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (over)
                    return;
            }
            if (got > 0 || errno == EAGAIN) {
                vantle_stop_discovery();
                wait = {0, 100000000};
            }
        }
    });
    vantle_start_discovery(on_device, nullptr);
    {
        std::lock_guard<std::mutex> guard(lock);
        over = true;
    }
    /* Wakes the stopper, which sees `over`. */
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    vantle_close_adapter();
    return 0;
}
