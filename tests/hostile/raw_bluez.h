// SPDX-License-Identifier: MIT
/* A BlueZ stand-in that says whatever a test tells it to, type errors
 * included.  The simulator checks every value against the interfaces it
 * implements, as the real daemon does; a peer that breaks those rules can
 * only be made by hand.  It owns "org.bluez" on the harness's private bus,
 * serves a fixed object tree through GetManagedObjects, Get and GetAll,
 * accepts Set, StartDiscovery, StopDiscovery, Connect and Disconnect, and
 * sends the signals a test queues after StartDiscovery or Connect.
 *
 * Method calls are answered on a thread of the peer's own, so the library
 * can call it synchronously from the test's thread. */
#ifndef VANTLE_TESTS_RAW_BLUEZ_H
#define VANTLE_TESTS_RAW_BLUEZ_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "glib_handles.h"

namespace hostile_test {

/* One signal to send: object path, interface, member and body (any type). */
struct RawSignal {
    std::string path;
    std::string interface;
    std::string member;
    std::string body; /* GVariant text form, e.g. "('org.bluez.Device1', {...}, @as [])" */
};

/* An object tree in GVariant text form from its entries, each
 * "'PATH': {INTERFACE: {PROPERTY: <VALUE>, ...}, ...}". */
std::string tree(const std::vector<std::string> &objects);

class RawBlueZ {
public:
    /* `objects`: the tree that Get and GetAll read, in GVariant text form
     * (type a{oa{sa{sv}}}); `managed`: what GetManagedObjects lists, the
     * whole tree when empty (objects left out "appear" later through a
     * queued InterfacesAdded). */
    explicit RawBlueZ(const std::string &objects, const std::string &managed = "");
    ~RawBlueZ();
    RawBlueZ(const RawBlueZ &) = delete;
    RawBlueZ &operator=(const RawBlueZ &) = delete;

    bool ok() const { return queue_ != nullptr; }
    /* Signals sent right after StartDiscovery, or after Connect, is answered. */
    void afterStartDiscovery(std::vector<RawSignal> signals);
    void afterConnect(std::vector<RawSignal> signals);
    /* Sends those signals before the answer instead of after it, so that
     * they reach the caller ahead of its reply. */
    void signalsBeforeReply();
    /* Answers GetManagedObjects with this body (GVariant text form of any
     * type; "" for no body) instead of the tree. */
    void managedObjectsReply(const std::string &body);
    unsigned calls(const std::string &member) const;

private:
    void serve();
    void answer(GDBusMessage *call);
    GVariant *properties(const char *path, const char *interface) const;
    void send(const std::vector<RawSignal> &signals);
    static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer self);

    vantle_glib::Owned<GVariant> objects_;
    vantle_glib::Owned<GVariant> managed_;
    vantle_glib::Owned<GDBusConnection> connection_;
    vantle_glib::Owned<GAsyncQueue> queue_; /* GDBusMessage references, or the peer itself to stop */
    vantle_glib::MessageFilter filter_;
    std::thread thread_;
    mutable std::mutex mutex_; /* guards calls_, afterStart_, afterConnect_, before_ and managedReply_ */
    std::map<std::string, unsigned> calls_;
    bool before_ = false;
    std::unique_ptr<std::string> managedReply_; /* null: the tree */
    std::vector<RawSignal> afterStart_;
    std::vector<RawSignal> afterConnect_;
};

} // namespace hostile_test

#endif
