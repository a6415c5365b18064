// SPDX-License-Identifier: MIT
/* Everything the simulator does to messages before GDBus dispatches them or
 * after it answers: the record of received calls, injected faults, the
 * BlueZ-like answer for objects that are gone, dropping one standard
 * PropertiesChanged where the simulator sends its own instead, and the
 * object manager's messages in BlueZ's shape (see reshape_objects). */
#ifndef VANTLE_SIM_BUS_FILTER_H
#define VANTLE_SIM_BUS_FILTER_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "glib_handles.h"

namespace vantle_sim {

struct RecordedCall {
    std::string method, interface, path, sender;
    double time; /* seconds on the monotonic clock */
};

enum class FaultKind { Fail, Delay, Ignore };

struct Fault {
    FaultKind kind;
    std::string method;
    std::string path; /* empty: any object */
    std::string errorName, message;
    uint32_t delayMs = 0;
};

class BusFilter {
public:
    explicit BusFilter(GDBusConnection *connection);
    ~BusFilter();
    BusFilter(const BusFilter &) = delete;
    BusFilter &operator=(const BusFilter &) = delete;

    std::vector<RecordedCall> calls();
    void clearCalls();
    /* From now on each call recorded is also sent to `watcher` (a unique bus
     * name), before the call takes effect, as the control interface's
     * CallRecorded signal; until forgetWatcher(). */
    void watchCalls(const std::string &watcher);
    void forgetWatcher(const std::string &watcher);
    /* Applies to the next matching call; several queue up in order. */
    void addFault(Fault fault);
    /* Paths below the adapter that exist; calls to other paths below it are
     * answered with UnknownObject, as BlueZ answers them. */
    void setExists(const std::string &path, bool exists);
    /* The next standard PropertiesChanged of this object and interface is
     * not sent. */
    void dropNextStandardChange(const std::string &path, const std::string &interface);

private:
    static GDBusMessage *filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                gpointer user_data);
    GDBusMessage *onIncoming(GDBusMessage *message);
    GDBusMessage *onOutgoing(GDBusMessage *message);
    void answerLater(GDBusMessage *reply, uint32_t delayMs);
    void record(GDBusMessage *message, const std::string &member, const std::string &iface,
                const std::string &path);

    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::MessageFilter filter_;

    /* lock_ guards every member below: the filter runs in GDBus's worker
     * thread, the simulator's code on the main thread. */
    std::mutex lock_;
    std::vector<RecordedCall> calls_;
    std::set<std::string> watchers_;
    std::deque<Fault> faults_;
    std::set<std::string> existing_;
    std::map<std::pair<std::string, guint32>, uint32_t> delayedReplies_; /* (sender, serial) -> ms */
    std::set<std::pair<std::string, guint32>> treeReplies_; /* GetManagedObjects calls: (sender, serial) */
    std::map<std::pair<std::string, std::string>, unsigned> dropChanges_;
};

} // namespace vantle_sim

#endif
