// SPDX-License-Identifier: MIT
/*
 * Integration-test harness: a private dbus-daemon per test process, the
 * simulator on it, a capture of what the library logs, and waits with
 * deadlines.
 *
 * Typical use:
 *
 *   class Discovery : public vantle_test::SimTest {};
 *   TEST_F(Discovery, FindsDevice) {
 *       startSim("two-devices.ini");          // found by scenario()
 *       ...
 *       EXPECT_EQ(sim().callCount("StopDiscovery"), 1u);
 *       EXPECT_THAT(log().messages(), Contains("INFO: ---- ---- GMainLoop 同步等待 【开始】"));
 *   }
 */
#ifndef VANTLE_TEST_HARNESS_H
#define VANTLE_TEST_HARNESS_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "scenarios.h"

namespace vantle_test {

using namespace std::chrono_literals;

/* The waits of last resort, for a condition that nothing announces (a
 * reference count, a thread count, GLib's own state): they look again every
 * millisecond or two.  Wait on an event where there is one: a Latch, the
 * log capture, Simulator::waitForCalls, the host-event recorder.
 *
 * waitUntil iterates GLib's global default main context until `condition`
 * holds or the deadline passes; true when it held.  It blocks in the context
 * until a source fires or a short tick elapses. */
bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline = 5000ms);

/* Iterates GLib's global default main context until `condition` holds or the
 * deadline passes, for a condition that a source dispatched there makes true
 * (an asynchronous call's answer, a child's exit, a proxy's notice): each
 * dispatch wakes it, nothing else does.  While another thread runs the
 * default context it can only look, as waitUntil does. */
bool iterateUntil(const std::function<bool()> &condition, std::chrono::milliseconds deadline = 5000ms);

/* Like waitUntil, but does not iterate any main context (for conditions that
 * another thread makes true, e.g. while a library loop runs elsewhere). */
bool waitUntilNoIterate(const std::function<bool()> &condition, std::chrono::milliseconds deadline = 5000ms);

/* Waits until `name` has an owner on `connection` (`owned`), or none; told
 * by a watch of the name. */
bool waitForName(GDBusConnection *connection, const std::string &name, bool owned,
                 std::chrono::milliseconds deadline = 5000ms);

/* Something that happens once, told across threads: set() by the thread
 * that sees it happen, wait() by the test. */
class Latch {
public:
    void set();
    bool isSet() const;
    /* True once set(); false when the deadline passed first. */
    bool wait(std::chrono::milliseconds deadline = 5000ms) const;

private:
    mutable std::mutex lock_; /* guards set_ */
    mutable std::condition_variable changed_;
    bool set_ = false;
};

/* The private dbus-daemon of this test process.  Started on first use (the
 * SimTest fixture's constructor uses it), in a temporary folder, with
 * DBUS_SYSTEM_BUS_ADDRESS (and DBUS_SESSION_BUS_ADDRESS) pointing at it
 * before anything opens a bus; stopped at process exit.
 *
 * GLib's shared system-bus connection (what g_bus_get(G_BUS_TYPE_SYSTEM)
 * returns, and the library uses) raises SIGTERM in the process when its bus
 * goes away.  So PrivateBus takes that singleton first, turns exit-on-close
 * off, keeps one reference for the process lifetime and closes it before it
 * stops the daemon at exit.  Tests must not turn exit-on-close back on. */
class PrivateBus {
public:
    static PrivateBus &instance();
    const std::string &address() const;
    /* A connection of the harness's own (not the shared system-bus
     * singleton), used for control calls. */
    GDBusConnection *connection() const;
    /* A new connection to the bus, owned by the caller (g_object_unref); null
     * with `error` set when the bus cannot be reached.  Unlike the shared
     * singleton it never exits the process when the bus closes. */
    GDBusConnection *openConnection(GError **error) const;
    /* Unique name of the shared system-bus connection, the one the library
     * uses: the sender of the library's calls in Simulator::calls(). */
    std::string systemBusName() const;

private:
    PrivateBus();
    ~PrivateBus();
    struct State;
    std::unique_ptr<State> state_;
    friend struct PrivateBusDeleter;
};

/* One call that the simulator received. */
struct SimCall {
    std::string method;    /* "StartDiscovery", "Connect", "Get", ... */
    std::string interface; /* "org.bluez.Adapter1", ... */
    std::string path;
    std::string sender;
    double time; /* seconds, monotonic clock of the simulator */
};

/* The simulator process, serving a scenario on the private bus. */
class Simulator {
public:
    /* Starts vantle-sim with the scenario (an absolute path, or a name that
     * scenario() finds) and waits until it owns "org.bluez". */
    explicit Simulator(const std::string &scenario);
    ~Simulator(); /* stops it and waits until "org.bluez" is gone */
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    /* Kills the process at once (SIGKILL) and waits until the name is gone. */
    void kill();
    bool running() const;

    /* ---- control interface (io.vantle.Simulator1 at /io/vantle/Simulator) */
    /* Adds a device; `name` empty means no Name property.  Known devices
     * exist at once; unknown ones appear at once if a discovery runs, else
     * when the next discovery starts.  Returns the object path. */
    std::string addDevice(const std::string &address, const std::string &name, int16_t rssi = -60,
                          bool known = false);
    void removeDevice(const std::string &address);
    /* Sets a property of any simulated object; announced through the
     * standard PropertiesChanged as BlueZ does. */
    void setProperty(const std::string &path, const std::string &interface, const std::string &name,
                     GVariant *value /* floating ok */);
    /* Emits one org.freedesktop.DBus.Properties.PropertiesChanged for the
     * object with exactly these changed entries, in this order (GVariant
     * "a{sv}", floating ok), and stores the values. */
    void emitPropertiesChanged(const std::string &path, const std::string &interface, GVariant *changed);
    /* `count` RSSI changes spread round-robin over the first `devices`
     * devices, emitted as fast as possible. */
    void burst(uint32_t count, uint32_t devices);
    /* The characteristic at `path` (of a connected device) notifies `value`
     * to its subscribers. */
    void pushValue(const std::string &path, const std::vector<uint8_t> &value);
    /* `count` notifications of the characteristic, `rate` per second (0: as
     * fast as possible): uint32 little-endian sequence numbers, after an
     * int64 little-endian monotonic time of sending with `stamp`.  Returns
     * at once; the values follow. */
    void notifyBurst(const std::string &path, uint32_t count, double rate = 0, bool stamp = false);
    /* The device ends its connection by itself. */
    void dropConnection(const std::string &address);
    /* A GATT service or characteristic and what is below it go away. */
    void removeGattObject(const std::string &path);
    /* The next call of `method` (on any object, or on `path` if not empty)
     * fails with the D-Bus error `errorName` and `message`, without taking
     * effect.  Works for every method the simulator receives, those GDBus
     * answers itself too (GetManagedObjects, Get, GetAll, Set); faults
     * queue up in order. */
    void failNext(const std::string &method, const std::string &errorName, const std::string &message,
                  const std::string &path = "");
    /* The next call of `method` takes effect at once but is answered
     * after `ms` milliseconds. */
    void delayNext(const std::string &method, uint32_t ms, const std::string &path = "");
    /* The next call of `method` is dropped: it never takes effect and is
     * never answered (the caller's own timeout ends it). */
    void ignoreNext(const std::string &method, const std::string &path = "");

    /* Every call the simulator received, oldest first (its control
     * interface excluded), including faulted ones. */
    std::vector<SimCall> calls();
    uint32_t callCount(const std::string &method, const std::string &path = "");
    void clearCalls();
    /* Waits until the simulator has received `count` calls of `method` (on
     * `path` if not empty);
     * woken by the simulator's CallRecorded of each one. */
    bool waitForCalls(const std::string &method, uint32_t count, std::chrono::milliseconds deadline = 5000ms,
                      const std::string &path = "");

    /* Object path of the device with this address, as the simulator lays it
     * out ("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"). */
    static std::string devicePath(const std::string &address);

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* One log line as a flow table lists it: the source file's base name, the
 * function the prefix names, the level ("INFO" or "ERROR") and the message;
 * the line number is left out. */
struct LogRow {
    std::string file;
    std::string function;
    std::string level;
    std::string text;
    bool operator==(const LogRow &other) const
    {
        return file == other.file && function == other.function && level == other.level && text == other.text;
    }
};
void PrintTo(const LogRow &row, std::ostream *out);

/* Points kestlog_fd at a stream of its own for its lifetime, keeps what the
 * library writes in memory and wakes its waits at the end of each line. */
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /* Every finished line (one the library has ended with its newline), as
     * written, with the time stamp replaced by "[T]":
     * "[T] [VantleAdapter.cpp::startDiscovery(123)] [INFO ]: text". */
    std::vector<std::string> lines() const;
    /* Only level and message: "INFO: text" or "ERROR: text". */
    std::vector<std::string> messages() const;
    /* Every finished line as a LogRow; a line of another form is a row
     * whose text is the whole line and whose other fields are empty. */
    std::vector<LogRow> rows() const;
    /* The raw bytes written so far. */
    std::string raw() const;
    void clear();
    /* Waits (without iterating a main context) until a message equal to
     * `message` ("INFO: text" form) has been written, `count` times for the
     * second form; woken by each line the library finishes. */
    bool waitForMessage(const std::string &message, std::chrono::milliseconds deadline = 5000ms) const;
    bool waitForMessages(const std::string &message, size_t count,
                         std::chrono::milliseconds deadline = 5000ms) const;
    /* Waits until a message for which `match` holds has been written. */
    bool waitForMessageWith(const std::function<bool(const std::string &message)> &match,
                            std::chrono::milliseconds deadline = 5000ms) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

/* Fixture: a log capture for every test, a simulator on request. */
class SimTest : public ::testing::Test {
protected:
    SimTest(); /* makes sure the private bus exists before the test body */
    void TearDown() override;
    Simulator &startSim(const std::string &scenario = "default.ini");
    Simulator &sim();
    LogCapture &log() { return log_; }

private:
    LogCapture log_;
    std::unique_ptr<Simulator> sim_;
};

} // namespace vantle_test

#endif /* VANTLE_TEST_HARNESS_H */
