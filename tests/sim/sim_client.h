// SPDX-License-Identifier: MIT
/* A plain GDBus client of the simulator for its own tests: calls on the
 * harness's connection and a record of the signals org.bluez sends. */
#ifndef VANTLE_TEST_SIM_CLIENT_H
#define VANTLE_TEST_SIM_CLIENT_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "glib_handles.h"

namespace vantle_test {


/* A connection of its own to the private bus; its signals are recorded from
 * GDBus's worker thread, so no main context has to run, and each one wakes
 * the waits below. */
class SimClient {
public:
    SimClient();
    ~SimClient();
    SimClient(const SimClient &) = delete;
    SimClient &operator=(const SimClient &) = delete;

    GDBusConnection *connection() const { return connection_.get(); }
    const char *uniqueName() const { return g_dbus_connection_get_unique_name(connection_.get()); }

    /* Calls org.bluez; on failure returns NULL and the D-Bus error name in
     * `errorName` (and message in `errorMessage`). */
    GVariant *call(const std::string &path, const std::string &interface, const std::string &method,
                   GVariant *parameters, std::string *errorName = nullptr,
                   std::string *errorMessage = nullptr, int timeoutMs = 5000);
    /* The error name of the call, empty when it succeeded. */
    std::string callError(const std::string &path, const std::string &interface, const std::string &method,
                          GVariant *parameters = nullptr);
    GVariant *property(const std::string &path, const std::string &interface, const std::string &name);
    GVariant *managedObjects();

    /* Signals received so far, as "member path" strings with the body
     * printed, e.g. "PropertiesChanged /org/bluez/hci0 ('org.bluez.Adapter1', {'Discovering': <true>}, @as [])". */
    std::vector<std::string> signals();
    size_t signalCount();
    void clearSignals();
    bool waitForSignal(const std::string &text, int timeoutMs = 5000);
    /* Index of the first recorded signal containing every one of `parts`
     * (-1 when none); waits up to the deadline for it to arrive. */
    int waitForSignalWith(const std::vector<std::string> &parts, int timeoutMs = 5000);
    /* Number of recorded signals containing every one of `parts`. */
    size_t countSignalsWith(const std::vector<std::string> &parts);
    /* Waits until `count` recorded signals contain every one of `parts`. */
    bool waitForSignalsWith(const std::vector<std::string> &parts, size_t count, int timeoutMs = 5000);
    /* The bytes of every Value announced by a PropertiesChanged of the
     * object at `path`, in order, exactly as sent. */
    std::vector<std::vector<uint8_t>> values(const std::string &path);
    /* Waits until `count` values of `path` have arrived. */
    bool waitForValues(const std::string &path, size_t count, int timeoutMs = 5000);

    /* How the agent served by serveAgent() answers: RequestPasskey with
     * `passkey`, every request with org.bluez.Error.Rejected when `reject`,
     * none at all when `stall` (Cancel is always answered). */
    struct AgentAnswers {
        uint32_t passkey = 0;
        bool reject = false;
        bool stall = false;
    };
    /* Serves org.bluez.Agent1 at `path` on this connection (not yet
     * registered with BlueZ); each call is recorded among the signals, in
     * the order it arrived, as "Agent1.METHOD (ARGUMENTS)". */
    void serveAgent(const std::string &path, AgentAnswers answers);
    /* From now on error replies this connection receives are recorded too,
     * as "Error NAME: MESSAGE", in the order they arrive among the signals. */
    void recordErrors();
    /* Adds a line of the test's own to the record (e.g. that a call it
     * made from another thread has been answered). */
    void note(const std::string &text);

private:
    /* Answers a call to the served agent; false when it is not one. */
    bool answerAgent(GDBusMessage *message);
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self);
    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::MessageFilter filter_;
    /* Waits until `done` holds over the record, lock_ held while it looks. */
    bool waitFor(const std::function<bool()> &done, int timeoutMs);
    /* lock_ guards signals_ and values_: filled from GDBus's worker thread,
     * which notifies arrived_ for each signal. */
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<std::string> signals_;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> values_; /* (path, Value) */
    std::optional<std::string> agentPath_; /* guarded by lock_, as agentAnswers_ */
    AgentAnswers agentAnswers_;
    bool recordErrors_ = false;
};

} // namespace vantle_test

#endif
