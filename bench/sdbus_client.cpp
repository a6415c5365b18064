// SPDX-License-Identifier: MIT
/* vantle-bench-sdbus: the cheapest client a host could have on the same
 * bus, for the floors of the benchmark's rows.  A bare sd-bus client (no
 * proxies, no object manager, no main loop of GLib) doing a row's work in a
 * process of its own, so that the CPU it reports is its own.  It is built
 * for the benchmark only; the library never links sd-bus.
 *
 *   vantle-bench-sdbus watch
 *       Subscribes to the PropertiesChanged signals below /org/bluez (each
 *       Device1 change decoded down to its RSSI) and to InterfacesAdded
 *       (each Device1 decoded down to its address and name), prints
 *       "ready" once both match rules are in force, then one line per
 *       device added:
 *         added PATH MONOTONIC_US CPU_US NOTICES
 *       (receipt time, the process's CPU and the Device1 changes received
 *       so far, all taken as it arrives).
 *   vantle-bench-sdbus list COUNT
 *       COUNT GetManagedObjects at "/" after one to warm, every Device1
 *       decoded down to its address and name; prints
 *         list DEVICES MEDIAN_US CPU_US
 *       (CPU per listing).
 *   vantle-bench-sdbus connect PATH COUNT
 *       COUNT times: a match rule on PATH's PropertiesChanged, Connect, the
 *       wait for "ServicesResolved" true, the match removed (timed); then
 *       Disconnect and the wait for "Connected" false (not timed); prints
 *         connect MEDIAN_US CPU_US
 *       (CPU per timed connect). */
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <systemd/sd-bus.h>

namespace {

const char kBluez[] = "org.bluez";
const char kDevice[] = "org.bluez.Device1";

int64_t monotonic_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

int64_t cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval &t) { return int64_t(t.tv_sec) * 1000000 + t.tv_usec; };
    return us(u.ru_utime) + us(u.ru_stime);
}

[[noreturn]] void die(const char *what, int r)
{
    fprintf(stderr, "vantle-bench-sdbus: %s: %s\n", what, strerror(-r));
    exit(1);
}

void check(int r, const char *what)
{
    if (r < 0)
        die(what, r);
}

/* Reads the a{sv} at the cursor; `want(key)` says which string values to
 * keep (into `out`), and an "n" value named RSSI is read into `rssi`. */
struct DeviceFields {
    std::string address, name;
    int16_t rssi = 0;
    bool hasRssi = false;
    bool servicesResolved = false, hasServicesResolved = false;
    bool connected = true, hasConnected = false;
};

void read_properties(sd_bus_message *m, DeviceFields &out)
{
    check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter a{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *key = nullptr;
        check(sd_bus_message_read(m, "s", &key), "read key");
        if (strcmp(key, "Address") == 0 || strcmp(key, "Name") == 0) {
            const char *v = nullptr;
            check(sd_bus_message_read(m, "v", "s", &v), "read string");
            (key[0] == 'A' ? out.address : out.name) = v;
        } else if (strcmp(key, "RSSI") == 0) {
            check(sd_bus_message_read(m, "v", "n", &out.rssi), "read RSSI");
            out.hasRssi = true;
        } else if (strcmp(key, "ServicesResolved") == 0 || strcmp(key, "Connected") == 0) {
            int b = 0;
            check(sd_bus_message_read(m, "v", "b", &b), "read boolean");
            if (key[0] == 'S') {
                out.servicesResolved = b;
                out.hasServicesResolved = true;
            } else {
                out.connected = b;
                out.hasConnected = true;
            }
        } else {
            check(sd_bus_message_skip(m, "v"), "skip value");
        }
        check(sd_bus_message_exit_container(m), "exit entry");
    }
    check(sd_bus_message_exit_container(m), "exit a{sv}");
}

/* Reads the a{sa{sv}} at the cursor: true when it holds a Device1. */
bool read_interfaces(sd_bus_message *m, DeviceFields &out)
{
    bool device = false;
    check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "enter a{sa{sv}}");
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
        const char *interface = nullptr;
        check(sd_bus_message_read(m, "s", &interface), "read interface");
        if (strcmp(interface, kDevice) == 0) {
            device = true;
            read_properties(m, out);
        } else {
            check(sd_bus_message_skip(m, "a{sv}"), "skip interface");
        }
        check(sd_bus_message_exit_container(m), "exit interface");
    }
    check(sd_bus_message_exit_container(m), "exit a{sa{sv}}");
    return device;
}

/* ------------------------------------------------------------------ watch */

uint64_t notices = 0;

int on_changed(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || strcmp(interface, kDevice) != 0)
        return 0;
    DeviceFields f;
    read_properties(m, f);
    notices++;
    return 0;
}

int on_added(sd_bus_message *m, void *, sd_bus_error *)
{
    const int64_t t = monotonic_us();
    const char *path = nullptr;
    check(sd_bus_message_read(m, "o", &path), "read path");
    DeviceFields f;
    if (!read_interfaces(m, f) || f.address.empty())
        return 0;
    printf("added %s %" PRId64 " %" PRId64 " %" PRIu64 "\n", path, t, cpu_us(), notices);
    fflush(stdout);
    return 0;
}

[[noreturn]] void run(sd_bus *bus)
{
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        check(r, "process");
        if (r > 0)
            continue;
        check(sd_bus_wait(bus, UINT64_MAX), "wait");
    }
}

[[noreturn]] void watch(sd_bus *bus)
{
    check(sd_bus_add_match(bus, nullptr,
                           "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                           "member='PropertiesChanged',path_namespace='/org/bluez'",
                           on_changed, nullptr),
          "match PropertiesChanged");
    check(sd_bus_add_match(bus, nullptr,
                           "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
                           "member='InterfacesAdded'",
                           on_added, nullptr),
          "match InterfacesAdded");
    /* sd_bus_add_match waits for the daemon's answer: the rules hold now. */
    printf("ready\n");
    fflush(stdout);
    run(bus);
}

/* ------------------------------------------------------------------- list */

size_t list_once(sd_bus *bus)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_call_method(bus, kBluez, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                               &error, &reply, "");
    if (r < 0) {
        fprintf(stderr, "vantle-bench-sdbus: GetManagedObjects: %s\n", error.message);
        exit(1);
    }
    size_t devices = 0;
    check(sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}"), "enter objects");
    while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
        const char *path = nullptr;
        check(sd_bus_message_read(reply, "o", &path), "read path");
        DeviceFields f;
        if (read_interfaces(reply, f) && !f.address.empty())
            devices++;
        check(sd_bus_message_exit_container(reply), "exit object");
    }
    sd_bus_message_unref(reply);
    return devices;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

int list(sd_bus *bus, unsigned count)
{
    size_t devices = list_once(bus);
    std::vector<double> times;
    const int64_t cpu0 = cpu_us();
    for (unsigned i = 0; i < count; i++) {
        const int64_t t0 = monotonic_us();
        devices = list_once(bus);
        times.push_back(double(monotonic_us() - t0));
    }
    printf("list %zu %.1f %.1f\n", devices, median(times), double(cpu_us() - cpu0) / count);
    return 0;
}

/* ---------------------------------------------------------------- connect */

struct Waited {
    bool resolved = false;
    bool disconnected = false;
};

int on_device_changed(sd_bus_message *m, void *data, sd_bus_error *)
{
    auto *w = static_cast<Waited *>(data);
    const char *interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0 || strcmp(interface, kDevice) != 0)
        return 0;
    DeviceFields f;
    read_properties(m, f);
    if (f.hasServicesResolved && f.servicesResolved)
        w->resolved = true;
    if (f.hasConnected && !f.connected)
        w->disconnected = true;
    return 0;
}

void wait_until(sd_bus *bus, const bool &flag)
{
    const int64_t deadline = monotonic_us() + 10000000;
    while (!flag) {
        int r = sd_bus_process(bus, nullptr);
        check(r, "process");
        if (r > 0)
            continue;
        if (monotonic_us() > deadline) {
            fprintf(stderr, "vantle-bench-sdbus: no answer within 10 s\n");
            exit(1);
        }
        check(sd_bus_wait(bus, 100000), "wait");
    }
}

void device_call(sd_bus *bus, const char *path, const char *method)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, kBluez, path, kDevice, method, &error, nullptr, "");
    if (r < 0) {
        fprintf(stderr, "vantle-bench-sdbus: %s: %s\n", method, error.message);
        exit(1);
    }
}

int connect(sd_bus *bus, const char *path, unsigned count)
{
    const std::string rule = std::string("type='signal',sender='org.bluez',interface='org.freedesktop.DBus."
                                         "Properties',member='PropertiesChanged',path='") +
                             path + "'";
    std::vector<double> times;
    int64_t cpu = 0;
    for (unsigned i = 0; i <= count; i++) { /* the first one warms */
        Waited w;
        const int64_t t0 = monotonic_us(), c0 = cpu_us();
        sd_bus_slot *slot = nullptr;
        check(sd_bus_add_match(bus, &slot, rule.c_str(), on_device_changed, &w), "match device");
        device_call(bus, path, "Connect");
        wait_until(bus, w.resolved);
        sd_bus_slot_unref(slot);
        if (i > 0) {
            times.push_back(double(monotonic_us() - t0));
            cpu += cpu_us() - c0;
        }
        Waited gone;
        check(sd_bus_add_match(bus, &slot, rule.c_str(), on_device_changed, &gone), "match device");
        device_call(bus, path, "Disconnect");
        wait_until(bus, gone.disconnected);
        sd_bus_slot_unref(slot);
    }
    printf("connect %.1f %.1f\n", median(times), double(cpu) / count);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    sd_bus *bus = nullptr;
    /* DBUS_SYSTEM_BUS_ADDRESS names the benchmark's private bus. */
    check(sd_bus_open_system(&bus), "open the system bus");
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "watch")
        watch(bus);
    if (mode == "list" && argc == 3)
        return list(bus, unsigned(strtoul(argv[2], nullptr, 10)));
    if (mode == "connect" && argc == 4)
        return connect(bus, argv[2], unsigned(strtoul(argv[3], nullptr, 10)));
    fprintf(stderr, "usage: vantle-bench-sdbus watch | list COUNT | connect PATH COUNT\n");
    return 2;
}
