// SPDX-License-Identifier: MIT
#include "vantle/GattConnection.h"

#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "vantle/bluez_names.h"
#include "vantle/bus.h"
#include "vantle/dbus-bluez-src/org-bluez-gattservice1.h"
#include "vantle/gatt_objects.h"
#include "vantle/log.h"
#include "vantle/loop.h"

namespace {

/* How GDBus begins the message of a remote UnknownObject error. */
const std::string UNKNOWN_OBJECT_ERROR = std::string("GDBus.Error:") + bluez::kErrorUnknownObject;
const guint CONNECT_WAIT_SECONDS = 4;
const int UUID_TEXT_SIZE = 38;

/*
 * connection_lock guards the state of every GattConnection: mObjectPath,
 * mEventThread, mDeviceProxy, mLoop, mTimeoutId and mObjects, and the
 * tables below (live_connections, disconnecting, links_lost).
 *
 * One lock for every connection, held only for short looks and changes,
 * never across a D-Bus round trip, a pthread_join or a main-context
 * iteration: a step that needs BlueZ takes what it needs under the lock,
 * lets it go for the call, and changes the state afterwards only if the
 * connection still holds that proxy (held_by_locked).  How two teardowns
 * of one connection meet: doc/behaviour.md ("Teardowns that meet").
 *
 * Lock order: connection_lock may be held while quit_loop takes the loop
 * lock and while a line is logged; nothing of the library takes
 * connection_lock under another lock.
 */
std::mutex connection_lock;

/* The connections alive now, guarded by connection_lock.  GLib's
 * g_signal_handlers_disconnect_by_data() does not wait for a handler that
 * another thread is running already, so a handler's connection may be
 * destroyed while it runs: a handler looks its connection up here, under the
 * lock, before it touches it.  The constructor adds, the destructor removes. */
std::set<const GattConnection *> live_connections;

/* The device proxies whose teardown has its Disconnect on the way (each
 * kept alive by that teardown's own reference until it is taken out), and
 * the condition that tells that one has come back; links_lost, those of
 * them whose "Connected" false came meanwhile (see disconnect_if_held).
 * Guarded by connection_lock. */
std::set<gconstpointer> disconnecting;
std::set<gconstpointer> links_lost;
std::condition_variable teardown_done;

/* True when `connection` is alive and `proxy` is still its device proxy (a
 * notice of a proxy it has released, or of a destroyed connection whose
 * address a new one took, is not for it).  Callers hold connection_lock. */
bool held_by_locked(const GattConnection *connection, gconstpointer proxy)
{
    return live_connections.count(connection) != 0 && connection->mDeviceProxy != nullptr &&
           static_cast<gconstpointer>(connection->mDeviceProxy) == proxy;
}

/* The wait's time-out: quits the loop it is given; GLib then removes it.
 * The source holds its own reference on the loop (see add_loop_timeout). */
gboolean stop_scan_func(gpointer loop)
{
    quit_loop(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

/* The event thread: runs the loop it is given until the loop is quit.  It
 * owns one reference to the loop, so the connection may drop its own at any
 * time.  The loop is created running and run by run_until_quit(), so a quit
 * that comes before the thread's first iteration still ends it. */
void *glib_event_thread(void *loop)
{
    GMainLoop *event_loop = static_cast<GMainLoop *>(loop);
    mark_as_event_thread();
    run_until_quit(event_loop);
    g_main_loop_unref(event_loop);
    return nullptr;
}

/* Ends the event thread from another thread: one quit, then the join.
 * Without a loop, the thread quit its own loop from inside it.  Called
 * without connection_lock. */
void quit_and_join(GMainLoop *loop, pthread_t thread)
{
    if (loop != nullptr)
        quit_loop(loop);
    pthread_join(thread, nullptr);
}

bool on_event_thread(const GattConnection *connection)
{
    return connection->mEventThread != 0 && pthread_equal(connection->mEventThread, pthread_self());
}

/* Callers hold connection_lock. */
void release_proxy_locked(GattConnection *connection)
{
    if (connection->mDeviceProxy == nullptr)
        return;
    /* A change notice being emitted on another thread keeps the proxy alive
     * past our unref; disconnecting first keeps it from reaching us then. */
    g_signal_handlers_disconnect_by_data(connection->mDeviceProxy, connection);
    g_object_unref(connection->mDeviceProxy);
    connection->mDeviceProxy = nullptr;
    /* A teardown waiting for another one's outcome has nothing left to do. */
    teardown_done.notify_all();
}

void release_objects_locked(GattConnection *connection)
{
    g_list_free_full(connection->mObjects, g_object_unref);
    connection->mObjects = nullptr;
}

/* Ends a wait in progress.  The time-out may already have fired in the same
 * main-context iteration that delivered the change, so the source is looked
 * up rather than removed blindly. */
void end_wait_locked(GattConnection *connection)
{
    if (connection->mTimeoutId <= 0)
        return;
    GSource *source = g_main_context_find_source_by_id(nullptr, static_cast<guint>(connection->mTimeoutId));
    if (source != nullptr)
        g_source_destroy(source);
    if (connection->mLoop != nullptr)
        quit_loop(connection->mLoop);
    connection->mTimeoutId = 0;
}

/* Dispatches the notices already queued on the default context, waiting
 * until `deadline` at most when another thread (a host's own loop) owns
 * it.  After a round trip to BlueZ, every signal BlueZ sent before its
 * answer is queued here.  Used before the Connect request and after the
 * wait: doc/behaviour.md ("The connect wait", "One round trip more"). */
void dispatch_queued_notices(gint64 deadline)
{
    dispatch_pending(deadline);
}

/* Milliseconds left until `deadline`, at least one. */
gint remaining_ms(gint64 deadline)
{
    return static_cast<gint>(MAX((deadline - g_get_monotonic_time()) / 1000, 1));
}

/* One round trip to BlueZ on the object manager's connection, then the
 * queued notices dispatched, so that every GATT object BlueZ exported
 * before answering is in the manager (doc/behaviour.md, "One round trip
 * more").  A read of the device's "Connected": BlueZ answers it from its
 * main loop (a Peer.Ping may be answered before); its outcome does not
 * matter.  Both steps end by `deadline`, the end of the connect wait. */
void settle_gatt_objects(GDBusObjectManager *manager, const std::string &device_path, gint64 deadline)
{
    if (!G_IS_DBUS_OBJECT_MANAGER_CLIENT(manager))
        return; /* nothing it holds comes from BlueZ's signals */
    GDBusConnection *bus = g_dbus_object_manager_client_get_connection(G_DBUS_OBJECT_MANAGER_CLIENT(manager));
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bluez::kBusName, device_path.c_str(), bluez::kPropertiesInterface, "Get",
        g_variant_new("(ss)", bluez::kDeviceInterface, "Connected"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        remaining_ms(deadline), nullptr, nullptr);
    dispatch_queued_notices(deadline);
}

/* True when the device's "Connected" false tore the connection down during
 * the wait; logged as a failed connect. */
bool lost_during_wait(const GattConnection *connection)
{
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (connection->mDeviceProxy != nullptr)
            return false;
    }
    VLOG_ERROR_AS("connect", "Device connect failed");
    VLOG_ERROR_AS("connect",
                  "Error message: the device ended the connection before its services were resolved");
    VLOG_ERROR_AS("connect", "BLE 设备链接失败！");
    return true;
}

/* True when the wait ended on "ServicesResolved" true (the proxy's cache
 * has it), with the connection still up. */
bool services_resolved(const GattConnection *connection)
{
    std::lock_guard<std::mutex> guard(connection_lock);
    return connection->mDeviceProxy != nullptr &&
           org_bluez_device1_get_services_resolved(connection->mDeviceProxy);
}

/* Sends "Connect"; logs a refusal.  True when BlueZ accepted. */
bool request_connect(OrgBluezDevice1 *proxy)
{
    g_autoptr(GError) error = nullptr;
    const bool connected = org_bluez_device1_call_connect_sync(proxy, nullptr, &error);
    if (error != nullptr) {
        if (g_str_has_prefix(error->message, UNKNOWN_OBJECT_ERROR.c_str()))
            VLOG_ERROR_AS("connect", "Device cannot be found");
        else
            VLOG_ERROR_AS("connect", "Device connect failed");
        VLOG_ERROR_AS("connect", "Error message: %s", error->message);
        VLOG_ERROR_AS("connect", "BLE 设备链接失败！");
        return false;
    }
    return connected;
}

/* Runs the default main context on the calling thread for at most the
 * connect wait; a "ServicesResolved" true or a teardown ends it early.
 * `requested`: BlueZ accepted the Connect request. */
void wait_for_services(GattConnection *connection, bool requested)
{
    /* Created running: a "ServicesResolved" true that another thread
     * running the default context dispatches before this thread's first
     * iteration quits it for good (see run_until_quit). */
    g_autoptr(GMainLoop) wait = g_main_loop_new(nullptr, TRUE);
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        connection->mLoop = g_main_loop_ref(wait);
        connection->mTimeoutId =
            static_cast<int32_t>(add_loop_timeout(wait, CONNECT_WAIT_SECONDS, stop_scan_func));
        /* After an accepted request, another thread running the default
         * context may have delivered "ServicesResolved" true before there
         * was a wait to end; the proxy's cache, updated before its handler
         * runs, has it then.  A refused request waits its 4 seconds
         * whatever the cache holds (a device connected already). */
        if (requested && connection->mDeviceProxy != nullptr &&
            org_bluez_device1_get_services_resolved(connection->mDeviceProxy))
            end_wait_locked(connection);
    }
    run_until_quit(wait);

    std::lock_guard<std::mutex> guard(connection_lock);
    /* A teardown during the wait has already dropped the loop. */
    if (connection->mLoop == wait) {
        g_main_loop_unref(connection->mLoop);
        connection->mLoop = nullptr;
    }
    connection->mTimeoutId = 0;
}

/* Takes the object list and starts the event thread on a new loop. */
bool start_event_thread(GattConnection *connection, GDBusObjectManager *manager)
{
    std::lock_guard<std::mutex> guard(connection_lock);
    release_objects_locked(connection);
    connection->mObjects = g_dbus_object_manager_get_objects(manager);
    connection->mLoop = g_main_loop_new(nullptr, TRUE);
    GMainLoop *thread_loop = g_main_loop_ref(connection->mLoop);
    /* Created under the lock, so that a handler on the new thread sees
     * mEventThread set and knows it runs there. */
    int rc = pthread_create(&connection->mEventThread, nullptr, glib_event_thread, thread_loop);
    if (rc == 0)
        return true;

    VLOG_ERROR_AS("connect", "Failed to start the event thread: %s", g_strerror(rc));
    g_main_loop_unref(thread_loop);
    g_main_loop_unref(connection->mLoop);
    connection->mLoop = nullptr;
    connection->mEventThread = 0;
    return false;
}

bool has_interface(GDBusObjectManager *manager, const char *path, const char *name)
{
    GDBusInterface *interface = g_dbus_object_manager_get_interface(manager, path, name);
    if (interface == nullptr)
        return false;
    g_object_unref(interface);
    return true;
}

/* The handle that the last four characters of an object path spell in
 * hexadecimal, or `preset` when they spell none. */
uint32_t handle_from_path(const char *path, uint32_t preset)
{
    unsigned int handle = preset;
    size_t length = strlen(path);
    if (length >= 4)
        sscanf(path + length - 4, "%x", &handle);
    return handle;
}

/* The list of g_dbus_object_manager_get_objects() holds GDBusObjects; its
 * data is cast unchecked: a checked cast to an interface type is a lookup
 * in the type system for every one of the thousands of objects a walk
 * passes (about 2 ms of a walk beside 10,000 other devices). */
GDBusObject *listed_object(GList *item)
{
    return static_cast<GDBusObject *>(item->data);
}

/* True when the listed objects are `manager`'s own: GLib's client adds and
 * removes a path's interfaces on the one object it holds for that path, so
 * an object without an interface is a path where `manager` has none.  A
 * host may walk with another manager than the one the list came from. */
bool listed_from(GList *objects, GDBusObjectManager *manager)
{
    GDBusObject *first = listed_object(objects);
    GDBusObject *held = g_dbus_object_manager_get_object(manager, g_dbus_object_get_object_path(first));
    if (held != nullptr)
        g_object_unref(held);
    return held == first;
}

/* The object paths of a service walk, taken from the object list in one
 * pass: those where the manager has a GATT service, in list order, those
 * below the device's own path, and the other objects that may carry a
 * characteristic.  The texts belong to their objects, of which the walk
 * holds references of its own, released with it: a teardown may release
 * the connection's list while the walk opens the services. */
class WalkPaths {
public:
    WalkPaths() = default;
    WalkPaths(const WalkPaths &) = delete;
    WalkPaths &operator=(const WalkPaths &) = delete;
    ~WalkPaths()
    {
        for (GDBusObject *object : held_)
            g_object_unref(object);
    }
    /* The path of `object`, which the walk holds from now on. */
    const char *hold(GDBusObject *object)
    {
        held_.push_back(G_DBUS_OBJECT(g_object_ref(object)));
        return g_dbus_object_get_object_path(object);
    }

    std::vector<const char *> services;
    std::vector<const char *> below_device;
    std::vector<const char *> elsewhere;

private:
    std::vector<GDBusObject *> held_; /* one reference each */
};

void walk_paths(GList *objects, GDBusObjectManager *manager, const std::string &device_path, WalkPaths &paths)
{
    const std::string prefix = device_path + "/";
    const bool own = listed_from(objects, manager);
    /* Most objects belong to other devices and carry no GATT interface:
     * the manager's index names the few that may, and the manager confirms
     * each service. */
    std::vector<vantle_gatt::ListedGattObject> gatt;
    if (own && vantle_gatt::listed_gatt_objects(manager, objects, gatt)) {
        for (const vantle_gatt::ListedGattObject &listed : gatt) {
            const char *path = paths.hold(listed.object);
            if ((listed.kinds & vantle_gatt::kGattCharacteristic) != 0)
                (strncmp(path, prefix.c_str(), prefix.size()) == 0 ? paths.below_device : paths.elsewhere)
                    .push_back(path);
            if ((listed.kinds & vantle_gatt::kGattService) != 0 &&
                has_interface(manager, path, bluez::kGattServiceInterface))
                paths.services.push_back(path);
        }
        return;
    }
    /* Without the index every object is asked.  Asking the listed object
     * is the cheap test; the manager's lookup validates and hashes the
     * whole path, so it only confirms the objects that carry a service. */
    for (GList *item = objects; item != nullptr; item = item->next) {
        GDBusObject *object = listed_object(item);
        const char *path = paths.hold(object);
        (strncmp(path, prefix.c_str(), prefix.size()) == 0 ? paths.below_device : paths.elsewhere)
            .push_back(path);
        if ((!own || vantle_gatt::object_carries(object, bluez::kGattServiceInterface)) &&
            has_interface(manager, path, bluez::kGattServiceInterface))
            paths.services.push_back(path);
    }
}

/* The highest handle of the characteristics below `service_path`, or
 * `start` when it has none.  A path that begins with the service's begins
 * with the device's too when the service lies below the device, as BlueZ
 * lays them out: then only the device's own objects are looked at, not
 * those of every other device BlueZ knows. */
uint16_t end_handle_below(const WalkPaths &paths, const std::string &device_path, GDBusObjectManager *manager,
                          const char *service_path, uint16_t start)
{
    uint16_t end = start;
    const size_t prefix = strlen(service_path);
    auto take = [&](const char *path) {
        /* Both are required; the prefix is the cheap test. */
        if (strncmp(path, service_path, prefix) != 0 ||
            !has_interface(manager, path, bluez::kGattCharacteristicInterface))
            return;
        uint32_t handle = handle_from_path(path, end);
        end = static_cast<uint16_t>(MAX(static_cast<uint32_t>(end), handle));
    };
    for (const char *path : paths.below_device)
        take(path);
    if (!g_str_has_prefix(service_path, device_path.c_str()) || service_path[device_path.size()] != '/')
        for (const char *path : paths.elsewhere)
            take(path);
    return end;
}

/* An unparseable or absent UUID text leaves the record's uuid unspecified
 * and zeroed. */
primary_service_t service_record(OrgBluezGattService1 *service, uint16_t start, uint16_t end)
{
    primary_service_t record;
    memset(&record, 0, sizeof record);
    record.start_handle = start;
    record.end_handle = end;
    record.uuid.type = UUID_DESC_UNSPEC;
    const char *uuid = org_bluez_gatt_service1_get_uuid(service);
    if (uuid != nullptr)
        gatt_string_to_uuid(uuid, UUID_TEXT_SIZE, &record.uuid);
    return record;
}

/* `function`: the service walk that asks, whose name its lines carry. */
OrgBluezGattService1 *open_service(const char *path, const char *function)
{
    g_autoptr(GError) error = closed_bus_error(nullptr);
    OrgBluezGattService1 *service =
        error != nullptr
            ? nullptr
            : org_bluez_gatt_service1_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                             bluez::kBusName, path, nullptr, &error);
    if (service != nullptr)
        return service;
    if (error != nullptr)
        VLOG_ERROR_AS(function, "Failed to open service '%s': %s", path, error->message);
    else
        VLOG_ERROR_AS(function, "Failed to open service '%s'.", path);
    return nullptr;
}

/* The record of the primary service at `path` if it belongs to the device
 * at `device_path`; false otherwise. */
bool collect_service(const std::string &device_path, GDBusObjectManager *manager, const WalkPaths &paths,
                     const char *path, primary_service_t &record)
{
    OrgBluezGattService1 *service = open_service(path, "discoverServices");
    if (service == nullptr)
        return false;

    bool collected = false;
    const char *device = org_bluez_gatt_service1_get_device(service);
    if (device == nullptr) {
        VLOG_ERROR_AS("discoverServices", "Failed to get service property '%s'.", path);
    } else if (device_path == device && org_bluez_gatt_service1_get_primary(service)) {
        uint16_t start = static_cast<uint16_t>(handle_from_path(path, 0xFFFF));
        uint16_t end = end_handle_below(paths, device_path, manager, path, start);
        record = service_record(service, start, end);
        collected = true;
    }
    g_object_unref(service);
    return collected;
}

/* The teardown of the connection's device proxy `proxy`, from disconnect()
 * (the proxy it holds) or from a handler (the proxy that sent the notice).
 * `lock` holds connection_lock; it is let go for the Disconnect round trip
 * and before the event thread is joined, after which nothing of
 * `connection` is touched.  False when BlueZ refused, or when `proxy` is not
 * (or no longer) the connection's: then another teardown, or the
 * destruction, has released it. */
bool teardown_locked(GattConnection *connection, gconstpointer proxy, std::unique_lock<std::mutex> &lock)
{
    /* Another teardown of this proxy is asking BlueZ: its outcome decides. */
    teardown_done.wait(lock,
                       [&] { return !held_by_locked(connection, proxy) || disconnecting.count(proxy) == 0; });
    if (!held_by_locked(connection, proxy))
        return false;

    /* Without an owner BlueZ has gone, and the connection with it: there is
     * nobody to ask, only what is held here to release. */
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(connection->mDeviceProxy));
    if (owner != nullptr) {
        /* Ours, so that `proxy` stays this proxy's address while it is
         * marked, whatever the connection releases meanwhile. */
        g_autoptr(GDBusProxy) device = G_DBUS_PROXY(g_object_ref(connection->mDeviceProxy));
        g_autoptr(GError) error = nullptr;
        disconnecting.insert(proxy);
        lock.unlock();
        org_bluez_device1_call_disconnect_sync(ORG_BLUEZ_DEVICE1(device), nullptr, &error);
        lock.lock();
        disconnecting.erase(proxy);
        const bool lost = links_lost.erase(proxy) != 0;
        teardown_done.notify_all();
        if (error != nullptr) {
            VLOG_ERROR_AS("disconnect", "Failed to disconnect DBus Bluez Device: %s", error->message);
            /* The teardown that the "Connected" false left to this one. */
            if (lost)
                teardown_locked(connection, proxy, lock);
            return false;
        }
        /* Destroyed, or the proxy released, while BlueZ answered. */
        if (!held_by_locked(connection, proxy))
            return false;
    }

    end_wait_locked(connection);
    release_proxy_locked(connection);
    release_objects_locked(connection);
    if (connection->mLoop == nullptr)
        return true;

    GMainLoop *loop = std::exchange(connection->mLoop, nullptr);
    if (connection->mEventThread == 0 || on_event_thread(connection)) {
        /* On the event thread the loop returns once this handler does; the
         * thread stays in mEventThread and is joined on destruction. */
        quit_loop(loop);
        g_main_loop_unref(loop);
        return true;
    }
    pthread_t thread = std::exchange(connection->mEventThread, 0);
    lock.unlock();
    quit_and_join(loop, thread);
    g_main_loop_unref(loop);
    return true;
}

/* The handlers' teardown: only while `proxy` is still the device proxy of
 * the live `connection`.  A handler runs on the thread that dispatches the
 * default context for every connection, so it does not wait for a teardown
 * of the proxy whose Disconnect is on its way: it leaves it a mark, and
 * that teardown, if BlueZ refuses it, tears down as the handler would. */
void disconnect_if_held(GattConnection *connection, gconstpointer proxy)
{
    std::unique_lock<std::mutex> lock(connection_lock);
    if (!held_by_locked(connection, proxy))
        return;
    if (disconnecting.count(proxy) != 0) {
        links_lost.insert(proxy);
        return;
    }
    teardown_locked(connection, proxy, lock);
}

void stop_timeout_if_held(GattConnection *connection, gconstpointer proxy)
{
    std::lock_guard<std::mutex> guard(connection_lock);
    if (held_by_locked(connection, proxy))
        end_wait_locked(connection);
}

/* The device proxy's owner changed.  Without an owner BlueZ has left the
 * bus (stopped or crashed): no "Connected" false will come, and the
 * connection is over, so it is torn down as that change would. */
void on_device_owner_changed(GObject *proxy, GParamSpec *, gpointer connection)
{
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(proxy));
    if (owner != nullptr)
        return;
    /* Under the name of the handler of the device's changes: this is one. */
    VLOG_ERROR_AS("on_handle_device_property_change",
                  "---- ---- BlueZ has left the bus: the connection is over");
    disconnect_if_held(static_cast<GattConnection *>(connection), proxy);
}

} // namespace

GattConnection::GattConnection()
    : mEventThread(0), mDeviceProxy(nullptr), mLoop(nullptr), mTimeoutId(0), mObjects(nullptr)
{
    std::lock_guard<std::mutex> guard(connection_lock);
    live_connections.insert(this);
}

/* Releases what is still held, without asking BlueZ for anything.  The
 * event thread is joined, or detached when it is the one destroying us. */
GattConnection::~GattConnection()
{
    std::unique_lock<std::mutex> lock(connection_lock);
    live_connections.erase(this);
    end_wait_locked(this);
    release_proxy_locked(this);
    release_objects_locked(this);
    GMainLoop *loop = std::exchange(mLoop, nullptr);
    pthread_t thread = std::exchange(mEventThread, 0);
    const bool self = thread != 0 && pthread_equal(thread, pthread_self());
    lock.unlock();

    if (thread != 0 && !self) {
        quit_and_join(loop, thread);
    } else {
        if (loop != nullptr)
            quit_loop(loop);
        if (thread != 0)
            pthread_detach(thread);
    }
    if (loop != nullptr)
        g_main_loop_unref(loop);
}

bool GattConnection::getProxy(const char *path)
{
    std::string object_path;
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (mDeviceProxy != nullptr)
            return true;
        if (path == nullptr)
            return false;
        mObjectPath = path;
        object_path = mObjectPath;
    }
    /* GLib refuses text that is no object path; report it as a failure. */
    if (!g_variant_is_object_path(object_path.c_str())) {
        VLOG_ERROR("Failed to new device_proxy: %s", object_path.c_str());
        return false;
    }
    /* The property load is a round trip: made without the lock. */
    g_autoptr(GError) error = closed_bus_error(nullptr);
    OrgBluezDevice1 *proxy =
        error != nullptr
            ? nullptr
            : org_bluez_device1_proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                                       bluez::kBusName, object_path.c_str(), nullptr, &error);
    if (proxy == nullptr) {
        VLOG_ERROR("Failed to new device_proxy: %s", object_path.c_str());
        if (error != nullptr)
            VLOG_ERROR("Error message: %s", error->message);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (mDeviceProxy == nullptr) {
            mDeviceProxy = proxy;
            return true;
        }
    }
    /* Another getProxy of this connection made one meanwhile: that one is
     * kept. */
    g_object_unref(proxy);
    return true;
}

void GattConnection::freeProxy()
{
    std::lock_guard<std::mutex> guard(connection_lock);
    release_proxy_locked(this);
}

void GattConnection::stopTimeout()
{
    std::lock_guard<std::mutex> guard(connection_lock);
    end_wait_locked(this);
}

bool GattConnection::connect(const char *path, GDBusObjectManager *manager)
{
    if (!getProxy(path))
        return false;
    if (manager == nullptr)
        return false;
    /* Before the request: the GATT objects it brings are indexed as the
     * manager receives them. */
    vantle_gatt::watch_gatt_objects(manager);
    dispatch_queued_notices(g_get_monotonic_time() + CONNECT_WAIT_SECONDS * G_USEC_PER_SEC);

    OrgBluezDevice1 *proxy;
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        proxy = ORG_BLUEZ_DEVICE1(g_object_ref(mDeviceProxy));
        g_signal_connect(proxy, "g-properties-changed", G_CALLBACK(on_handle_device_property_change), this);
        g_signal_connect(proxy, "notify::g-name-owner", G_CALLBACK(on_device_owner_changed), this);
    }
    const bool requested = request_connect(proxy);
    g_object_unref(proxy);

    /* The end of the connect wait, which bounds the settling too. */
    const gint64 wait_end = g_get_monotonic_time() + CONNECT_WAIT_SECONDS * G_USEC_PER_SEC;
    wait_for_services(this, requested);
    if (!requested || lost_during_wait(this))
        return false;
    if (services_resolved(this))
        settle_gatt_objects(manager, mObjectPath, wait_end);
    if (!start_event_thread(this, manager)) {
        /* BlueZ has connected the device: leave nothing connected. */
        disconnect();
        return false;
    }

    std::vector<primary_service_t> services;
    discoverServices(manager, services);
    return true;
}

bool GattConnection::disconnect()
{
    std::unique_lock<std::mutex> lock(connection_lock);
    if (mDeviceProxy == nullptr)
        return false;
    return teardown_locked(this, mDeviceProxy, lock);
}

/* The walk makes a service proxy, a round trip each, for every service: it
 * goes over the object list under the lock, with references of its own of
 * the objects it names and a copy of the path, and opens the services
 * without it.  Beside thousands of other devices those objects are few: a
 * copy of the whole list would be a reference more, and one less, on every
 * object BlueZ holds. */
bool GattConnection::discoverServices(GDBusObjectManager *manager, std::vector<primary_service_t> &services)
{
    WalkPaths paths;
    std::string device_path;
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (mDeviceProxy == nullptr)
            return false;

        const bool has_uuids = org_bluez_device1_get_uuids(mDeviceProxy) != nullptr;
        services.clear();
        if (!has_uuids || mObjects == nullptr || manager == nullptr)
            return true;
        walk_paths(mObjects, manager, mObjectPath, paths);
        device_path = mObjectPath;
    }

    for (const char *path : paths.services) {
        primary_service_t record;
        if (collect_service(device_path, manager, paths, path, record))
            services.push_back(record);
    }
    return true;
}

bool GattConnection::discoverServices_vlow(std::vector<primary_service_t> &services)
{
    g_auto(GStrv) copy = nullptr;
    {
        std::lock_guard<std::mutex> guard(connection_lock);
        if (mDeviceProxy == nullptr)
            return false;

        const gchar *const *paths = org_bluez_device1_get_gatt_services(mDeviceProxy);
        if (paths == nullptr)
            return true;
        /* The cached array may be replaced by a change notice on the event
         * thread; the walk, made without the lock, goes over a copy. */
        copy = g_strdupv(const_cast<gchar **>(paths));
    }
    for (gchar **path = copy; *path != nullptr; path++) {
        OrgBluezGattService1 *service = open_service(*path, __func__);
        if (service == nullptr)
            continue;
        if (org_bluez_gatt_service1_get_primary(service))
            services.push_back(service_record(service, 0, 0));
        g_object_unref(service);
    }
    return true;
}

int on_handle_device_property_change(GDBusProxy *proxy, GVariant *changed, const gchar *const *,
                                     gpointer connection)
{
    if (changed == nullptr || g_variant_n_children(changed) == 0)
        return 1;

    auto *self = static_cast<GattConnection *>(connection);
    GVariantIter iter;
    const gchar *name;
    GVariant *value;
    g_variant_iter_init(&iter, changed);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_autofree gchar *text = g_variant_print(value, TRUE);
        VLOG_INFO("---- ---- device_property_change: %s: %s", name, text);
        const bool flag = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        const bool boolean = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
        g_variant_unref(value);

        if (boolean && !flag && g_strcmp0(name, "Connected") == 0) {
            VLOG_INFO("---- ---- disconnect");
            disconnect_if_held(self, proxy);
        } else if (flag && g_strcmp0(name, "ServicesResolved") == 0) {
            VLOG_INFO("---- ---- stop timeout");
            stop_timeout_if_held(self, proxy);
        }
    }
    return 1;
}
