// SPDX-License-Identifier: MIT
#include "vantle/VantleAdapter.h"

#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vantle/bluez_names.h"
#include "vantle/bus.h"
#include "vantle/gatt_objects.h"
#include "vantle/log.h"
#include "vantle/loop.h"

/* Discovery lock and file-local helpers. */
/*
 * discovery_lock guards, for every adapter, the four members that a stop
 * from another thread shares with the discovering thread: mMainLoop,
 * mTimeoutSourceId, mDiscovering and mDeviceDiscoveredCallback (and, with
 * the callback, mUserData as the handlers read it).  It is taken by the
 * discovery's time-out callback, so that a time-out firing on one thread and
 * a stop on another never both act on the time-out source.
 *
 * A plain mutex, held only for short blocks that look at or change those
 * members, most of them through the *_locked helpers below: never across a
 * D-Bus round trip, a main-context iteration, a host callback or a wait.  What a caller needs is taken under
 * it and used after it is released: the host's callback and user data are
 * copied out before the callback is called (which may stop the discovery
 * on the same thread), and a stop sends StopDiscovery with the lock
 * released and takes it again to end the loop once BlueZ has answered
 * (see stop_loop), so that StopDiscovery has been answered when
 * vantle_start_discovery returns.
 */
namespace {

std::mutex discovery_lock;

using DiscoveryGuard = std::lock_guard<std::mutex>;

/* Who holds the work claim of an adapter (see WorkClaim). */
struct WorkState {
    bool busy = false;       /* a claim is held */
    bool connecting = false; /* ... by a connect */
    std::thread::id owner;   /* the thread that holds it */
};

/* What an adapter keeps beyond the members its class fixes. */
struct AdapterRecord {
    /* A start request is in progress, from the moment startDiscovery
     * accepts it until it returns; a second one is refused. */
    bool starting = false;
    /* The id of the bus filter added to mDbusConnection, 0 while none is. */
    guint filter = 0;
    /* The registry's index by object path: how many registry entries live
     * at each path (two addresses can share one over a device's life).
     * addGattDevice, removeGattDevice and clearDeviceList keep it in step
     * with mGattDevices. */
    std::map<std::string, size_t> paths;
    /* The claim of the listing, connect and disconnect (see WorkClaim). */
    WorkState work;
};

/*
 * records_lock guards `records`, every record in it and exit_on_close:
 * adapters are made and deleted on whichever host thread calls in, and the
 * bus notices read the index on the thread that dispatches them.  A leaf
 * lock: it may be taken inside discovery_lock, never the other way round,
 * and nothing runs under it but the lookups, GLib's filter calls and log
 * lines.  work_done tells that a work claim was let go.
 */
std::mutex records_lock;
std::map<const VantleAdapter *, AdapterRecord> records;
std::condition_variable work_done;

/* The record of `adapter`, made on first use.  Callers hold records_lock. */
AdapterRecord &record_locked(const VantleAdapter *adapter)
{
    return records[adapter];
}

/* The record of `adapter`, or null while it has none.  Callers hold
 * records_lock. */
AdapterRecord *find_record_locked(const VantleAdapter *adapter)
{
    auto record = records.find(adapter);
    return record != records.end() ? &record->second : nullptr;
}

/* Drops the record of an adapter being destroyed. */
void forget_record(const VantleAdapter *adapter)
{
    std::lock_guard<std::mutex> guard(records_lock);
    records.erase(adapter);
}

/* Marks `adapter` busy for the lifetime of the object; `claimed` is false
 * when another start request of the same adapter was already running. */
class DiscoveryClaim {
public:
    explicit DiscoveryClaim(const VantleAdapter *adapter) : adapter_(adapter)
    {
        std::lock_guard<std::mutex> guard(records_lock);
        AdapterRecord &record = record_locked(adapter_);
        claimed_ = !record.starting;
        record.starting = true;
    }
    ~DiscoveryClaim()
    {
        if (!claimed_)
            return;
        std::lock_guard<std::mutex> guard(records_lock);
        record_locked(adapter_).starting = false;
    }
    DiscoveryClaim(const DiscoveryClaim &) = delete;
    DiscoveryClaim &operator=(const DiscoveryClaim &) = delete;
    bool claimed() const { return claimed_; }

private:
    const VantleAdapter *adapter_;
    bool claimed_;
};

/* Time-out of a discovery: quits the loop handed over as data, and ends
 * the source.  The source holds its own reference on the loop (see
 * add_loop_timeout). */
gboolean stop_scan_func(gpointer loop)
{
    DiscoveryGuard guard(discovery_lock);
    quit_loop(static_cast<GMainLoop *>(loop));
    return FALSE;
}

/* Drops signals of the two standard interfaces whose body lacks the
 * interface's own signature.  GLib's object-manager client unpacks
 * PropertiesChanged, InterfacesAdded and InterfacesRemoved without checking
 * their shape and crashes on a wrong one; no receiver can use such a signal. */
GDBusMessage *drop_malformed_signal(GDBusMessage *message)
{
    const char *interface = g_dbus_message_get_interface(message);
    const char *member = g_dbus_message_get_member(message);
    const char *expected = nullptr;
    if (g_strcmp0(interface, bluez::kPropertiesInterface) == 0 && g_strcmp0(member, "PropertiesChanged") == 0)
        expected = "sa{sv}as";
    else if (g_strcmp0(interface, bluez::kObjectManagerInterface) == 0 &&
             g_strcmp0(member, "InterfacesAdded") == 0)
        expected = "oa{sa{sv}}";
    else if (g_strcmp0(interface, bluez::kObjectManagerInterface) == 0 &&
             g_strcmp0(member, "InterfacesRemoved") == 0)
        expected = "oas";
    if (expected == nullptr || g_strcmp0(g_dbus_message_get_signature(message), expected) == 0)
        return message;
    g_object_unref(message);
    return nullptr;
}

/* The GetManagedObjects calls on their way, by connection and serial, until
 * their answer comes.  Shared by the filters of every adapter and never
 * freed: GDBus may still run a removed filter in its worker thread. */
struct PendingCalls {
    std::mutex lock; /* guards calls: the filters run in GDBus's worker thread */
    std::set<std::pair<const GDBusConnection *, guint32>> calls;
};

PendingCalls &pending_calls()
{
    static PendingCalls *pending = new PendingCalls();
    return *pending;
}

/* Forgets the calls on `connection` still waiting for an answer: those that
 * timed out or were cut by the bus closing never get one, and a later
 * connection at the same address would take their serials for its own. */
void forget_pending_calls(const GDBusConnection *connection)
{
    PendingCalls &pending = pending_calls();
    std::lock_guard<std::mutex> guard(pending.lock);
    auto first = pending.calls.lower_bound({connection, 0});
    auto last = pending.calls.upper_bound({connection, G_MAXUINT32});
    pending.calls.erase(first, last);
}

const char *const MANAGED_OBJECTS_SIGNATURE = "a{oa{sa{sv}}}";

/* To any destination: GLib's proxies address BlueZ by its unique name. */
bool is_managed_objects_call(GDBusMessage *message)
{
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
           g_strcmp0(g_dbus_message_get_interface(message), bluez::kObjectManagerInterface) == 0 &&
           g_strcmp0(g_dbus_message_get_member(message), "GetManagedObjects") == 0;
}

/* An error answer in place of `reply`, which answers GetManagedObjects
 * with a body of another type. */
GDBusMessage *managed_objects_error(GDBusMessage *reply)
{
    const char *signature = g_dbus_message_get_signature(reply);
    g_autofree gchar *text = g_strdup_printf("GetManagedObjects answered with type '(%s)', not '(%s)'",
                                             signature ? signature : "", MANAGED_OBJECTS_SIGNATURE);
    GDBusMessage *error = g_dbus_message_new();
    g_dbus_message_set_message_type(error, G_DBUS_MESSAGE_TYPE_ERROR);
    g_dbus_message_set_flags(error, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_message_set_reply_serial(error, g_dbus_message_get_reply_serial(reply));
    g_dbus_message_set_serial(error, g_dbus_message_get_serial(reply));
    g_dbus_message_set_sender(error, g_dbus_message_get_sender(reply));
    g_dbus_message_set_destination(error, g_dbus_message_get_destination(reply));
    g_dbus_message_set_error_name(error, bluez::kErrorInvalidSignature);
    g_dbus_message_set_body(error, g_variant_new("(s)", text));
    g_object_unref(reply);
    return error;
}

/* The answer to a GetManagedObjects call on its way: one of the wrong type
 * becomes an error.  GLib's object-manager client walks that answer without
 * checking its type, when it is made and whenever BlueZ's name gets a new
 * owner, and aborts or crashes on a wrong one. */
GDBusMessage *check_managed_objects_reply(const GDBusConnection *connection, GDBusMessage *message)
{
    {
        PendingCalls &pending = pending_calls();
        std::lock_guard<std::mutex> guard(pending.lock);
        if (pending.calls.erase({connection, g_dbus_message_get_reply_serial(message)}) == 0)
            return message;
    }
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_RETURN ||
        g_strcmp0(g_dbus_message_get_signature(message), MANAGED_OBJECTS_SIGNATURE) == 0)
        return message;
    return managed_objects_error(message);
}

/* The bus filter of an adapter: drops malformed signals and turns a
 * GetManagedObjects answer of the wrong type into an error.  Runs in
 * GDBus's worker thread and touches nothing but the message and the
 * pending calls. */
GDBusMessage *screen_messages(GDBusConnection *connection, GDBusMessage *message, gboolean incoming, gpointer)
{
    if (!incoming) {
        if (is_managed_objects_call(message)) {
            PendingCalls &pending = pending_calls();
            std::lock_guard<std::mutex> guard(pending.lock);
            pending.calls.insert({connection, g_dbus_message_get_serial(message)});
        }
        return message;
    }
    switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
        return drop_malformed_signal(message);
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR:
        return check_managed_objects_reply(connection, message);
    default:
        return message;
    }
}

/* Exit-on-close of each shared bus connection as the first adapter that
 * took it found it, and how many adapters hold it (guarded by
 * records_lock).  The last one to let go puts it back. */
struct ExitOnClose {
    gboolean found = FALSE;
    unsigned holders = 0;
};
std::map<GDBusConnection *, ExitOnClose> exit_on_close;

/* GLib's shared system-bus connection raises SIGTERM in the process when the
 * bus goes away.  A library must not end its host: while an adapter holds
 * the connection it just closes, and every later call fails with an error
 * instead.  Callers hold records_lock. */
void hold_exit_on_close_locked(GDBusConnection *connection)
{
    ExitOnClose &state = exit_on_close[connection];
    if (state.holders++ == 0)
        state.found = g_dbus_connection_get_exit_on_close(connection);
    g_dbus_connection_set_exit_on_close(connection, FALSE);
}

void release_exit_on_close_locked(GDBusConnection *connection)
{
    auto state = exit_on_close.find(connection);
    if (state == exit_on_close.end() || --state->second.holders > 0)
        return;
    g_dbus_connection_set_exit_on_close(connection, state->second.found);
    exit_on_close.erase(state);
}

/* Calls an argument-less method of the adapter interface.  The call goes to
 * the bus name itself, not to the owner the proxy last saw: a proxy learns
 * of a new owner only when GLib's default context is iterated, so a BlueZ
 * restarted between two discoveries of a host that runs no loop of its own
 * would otherwise never be reached again. */
bool call_adapter(OrgBluezAdapter1 *adapter, const char *method, GError **error)
{
    GDBusProxy *proxy = G_DBUS_PROXY(adapter);
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
        g_dbus_proxy_get_interface_name(proxy), method, nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, error);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

/* The registry's index by object path (AdapterRecord::paths). */
void index_add(const VantleAdapter *adapter, const std::string &path)
{
    std::lock_guard<std::mutex> guard(records_lock);
    record_locked(adapter).paths[path]++;
}

void index_remove(const VantleAdapter *adapter, const std::string &path)
{
    std::lock_guard<std::mutex> guard(records_lock);
    AdapterRecord *record = find_record_locked(adapter);
    if (record == nullptr)
        return;
    auto entry = record->paths.find(path);
    if (entry != record->paths.end() && --entry->second == 0)
        record->paths.erase(entry);
}

void index_clear(const VantleAdapter *adapter)
{
    std::lock_guard<std::mutex> guard(records_lock);
    AdapterRecord *record = find_record_locked(adapter);
    if (record != nullptr)
        record->paths.clear();
}

/* True when a device of the registry lives at `objectPath`. */
bool registered_at(const VantleAdapter *adapter, const char *objectPath)
{
    std::lock_guard<std::mutex> guard(records_lock);
    const AdapterRecord *record = find_record_locked(adapter);
    return record != nullptr && record->paths.count(objectPath) != 0;
}

/* True while the adapter's discovery still wants notices: from its start
 * request until a stop (the guard is what only a stop clears).  After a
 * stop, a backlog of notices that one main-context iteration may still
 * dispatch is passed over at once instead of being read from BlueZ; the
 * notices dispatched in the iteration of the time-out are still handled. */
bool discovery_live(const VantleAdapter *adapter)
{
    DiscoveryGuard guard(discovery_lock);
    return adapter->mDiscovering;
}

/* True when the text property `name` is in the interface's cache. */
bool cached_text(GDBusProxy *proxy, const char *name)
{
    g_autoptr(GVariant) value = g_dbus_proxy_get_cached_property(proxy, name);
    return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING);
}

/* The object-manager client keeps each device's Device1 properties, updated
 * by the very signal being handled.  Without a text "Address" and "Name"
 * there the device read would drop the notice too (a device counts only
 * with both), so such a notice is dropped without asking BlueZ. */
bool may_count(GDBusProxy *device)
{
    return cached_text(device, "Address") && cached_text(device, "Name");
}

/* True unless `owner` (a device's "Adapter", or null when BlueZ gives none)
 * names another adapter than the one `adapter` opened: devices of other
 * adapters are neither reported, listed nor registered.  A device without
 * one is taken as before. */
bool of_library_adapter(const VantleAdapter *adapter, const char *owner)
{
    const char *own = adapter->mAdapterProxy != nullptr
                          ? g_dbus_proxy_get_object_path(G_DBUS_PROXY(adapter->mAdapterProxy))
                          : bluez::kAdapterPath;
    return owner == nullptr || strcmp(owner, own) == 0;
}

/* The same test on the cached interface, before any read. */
bool cached_of_library_adapter(const VantleAdapter *adapter, GDBusProxy *device)
{
    g_autoptr(GVariant) owner = g_dbus_proxy_get_cached_property(device, "Adapter");
    if (owner == nullptr || !g_variant_is_of_type(owner, G_VARIANT_TYPE_OBJECT_PATH))
        return true;
    return of_library_adapter(adapter, g_variant_get_string(owner, nullptr));
}

/* Reads the identity of the device at `path` into `device` and releases
 * its proxy; false when it has no address or name, or belongs to another
 * adapter. */
bool read_device(const VantleAdapter *adapter, const char *path, GattDevice &device)
{
    if (!device.initDeviceProxy(path))
        return false;
    const bool own = of_library_adapter(adapter, org_bluez_device1_get_adapter(device.mDeviceProxy));
    device.freeDeviceProxy();
    return own;
}

void on_dbus_object_added(GDBusObjectManager *manager, GDBusObject *object, gpointer user_data);
void on_interface_proxy_properties_changed(GDBusObjectManagerClient *manager, GDBusObjectProxy *object_proxy,
                                           GDBusProxy *interface_proxy, GVariant *changed_properties,
                                           const gchar *const *invalidated_properties, gpointer user_data);

/*
 * The work claim of each adapter serialises its listing, connect and
 * disconnect across threads (doc/behaviour.md, "Listing, connect and
 * disconnect run one at a time").  A claim, not a mutex held for the call:
 * the calls make round trips, iterate the default context and join the
 * event thread.  records_lock guards the claims; the three cases in which
 * waiting could never end are refused instead.
 */
enum class Work { Listing, Connect, Disconnect };

class WorkClaim {
public:
    /* `function`: the operation asking, whose name a refusal's line carries. */
    WorkClaim(const VantleAdapter *adapter, Work work, const char *function) : adapter_(adapter)
    {
        std::unique_lock<std::mutex> lock(records_lock);
        WorkState &state = record_locked(adapter_).work;
        const std::thread::id self = std::this_thread::get_id();
        for (;;) {
            if (work == Work::Connect && state.connecting) {
                VLOG_ERROR_AS(function, "Another connect of this adapter is in progress: refused");
                return;
            }
            if (state.busy && state.owner == self) {
                VLOG_ERROR_AS(function, "Called from inside another call of this adapter: refused");
                return;
            }
            if (state.busy && running_on_event_thread()) {
                VLOG_ERROR_AS(function, "Called on the event thread while another call of this adapter "
                                        "runs: refused");
                return;
            }
            if (!state.busy)
                break;
            work_done.wait(lock);
        }
        state.busy = true;
        state.connecting = work == Work::Connect;
        state.owner = self;
        claimed_ = true;
    }
    ~WorkClaim()
    {
        if (!claimed_)
            return;
        {
            std::lock_guard<std::mutex> guard(records_lock);
            WorkState &state = record_locked(adapter_).work;
            state.busy = false;
            state.connecting = false;
            state.owner = std::thread::id();
        }
        work_done.notify_all();
    }
    WorkClaim(const WorkClaim &) = delete;
    WorkClaim &operator=(const WorkClaim &) = delete;
    bool claimed() const { return claimed_; }

private:
    const VantleAdapter *adapter_;
    bool claimed_ = false;
};

/* Tears down and deletes the held connection; the caller holds the claim. */
void drop_connection(VantleAdapter *adapter)
{
    GattConnection *connection = adapter->mGattConnection;
    if (connection == nullptr)
        return;
    connection->disconnect();
    if (adapter->mGattConnection == connection) {
        adapter->mGattConnection = nullptr;
        delete connection;
    }
}

} // namespace

/* ==== Lifecycle ============================================================ */
VantleAdapter::VantleAdapter()
    : mDbusConnection(nullptr), mError(nullptr), mObjectManagerProxy(nullptr), mAdapterProxy(nullptr),
      mMainLoop(nullptr), mScanTimeout(0), mTimeoutSourceId(0), mObjectManager(nullptr),
      mGattConnection(nullptr), mObjectAddedHandlerId(0), mPropertiesChangedHandlerId(0),
      mDeviceDiscoveredCallback(nullptr), mConnectionChangedCallback(nullptr), mUserData(nullptr),
      mDiscovering(false)
{
}

VantleAdapter::~VantleAdapter()
{
    VLOG_INFO("析构函数");
    onDestroy();
    clearDeviceList();
    forget_record(this);
}

bool VantleAdapter::initDefaultAdapter(vantle_connection_changed_callback callback, void *userData)
{
    /* The adapter proxy reaches the bus on its own, so a missing shared
     * connection does not stop the adapter from being opened. */
    initDbusConnection(nullptr);
    mConnectionChangedCallback = callback;
    {
        DiscoveryGuard guard(discovery_lock);
        mUserData = userData;
    }
    return openAdapter(nullptr);
}

bool VantleAdapter::initDbusConnection(const char *)
{
    if (mDbusConnection != nullptr)
        return true;

    freeError();
    mDbusConnection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &mError);
    if (mError != nullptr) {
        VLOG_ERROR("GDBusConnection init error: %s", mError->message);
        g_clear_object(&mDbusConnection);
        VLOG_ERROR("Not able to get connection to system bus.");
        return false;
    }
    if (mDbusConnection == nullptr) {
        VLOG_ERROR("Not able to get connection to system bus.");
        return false;
    }
    std::lock_guard<std::mutex> guard(records_lock);
    hold_exit_on_close_locked(mDbusConnection);
    record_locked(this).filter =
        g_dbus_connection_add_filter(mDbusConnection, screen_messages, nullptr, nullptr);
    return true;
}

bool VantleAdapter::openAdapter(const char *adapterName)
{
    if (mAdapterProxy != nullptr)
        return true;

    const char *name = adapterName != nullptr ? adapterName : "hci0";
    /* 19 characters at most: a longer name is cut. */
    char objectPath[20];
    snprintf(objectPath, sizeof objectPath, "%s/%s", bluez::kRootPath, name);

    freeError();
    mError = closed_bus_error(nullptr);
    if (mError == nullptr)
        mAdapterProxy = org_bluez_adapter1_proxy_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, bluez::kBusName, objectPath, nullptr, &mError);
    if (mAdapterProxy == nullptr) {
        if (mError != nullptr)
            VLOG_ERROR("Failed to get adapter %s: %s", objectPath, mError->message);
        else
            VLOG_ERROR("Failed to get adapter %s", objectPath);
        return false;
    }

    /* Sent without waiting: BlueZ's answer is not awaited. */
    org_bluez_adapter1_set_powered(mAdapterProxy, TRUE);
    mAdapterName = name;
    return true;
}

GDBusObjectManager *VantleAdapter::getObjectManager()
{
    if (mObjectManager != nullptr)
        return mObjectManager;

    freeError();
    mError = closed_bus_error(nullptr);
    if (mError == nullptr)
        mObjectManager = g_dbus_object_manager_client_new_for_bus_sync(
            G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName,
            bluez::kObjectManagerPath, nullptr, nullptr, nullptr, nullptr, &mError);
    if (mObjectManager != nullptr) {
        /* Indexed now, while the manager's objects have just been read, so
         * that no connect pays a pass over every known device. */
        vantle_gatt::watch_gatt_objects(mObjectManager);
        return mObjectManager;
    }

    if (mError != nullptr) {
        VLOG_ERROR("Failed to get Bluez Device Manager: %s", mError->message);
        freeError();
    } else {
        VLOG_ERROR("Failed to get Bluez Device Manager.");
    }
    return nullptr;
}

void VantleAdapter::freeError()
{
    g_clear_error(&mError);
}

void VantleAdapter::freeProxy()
{
    g_clear_object(&mObjectManagerProxy);
}

void VantleAdapter::onDestroy()
{
    stopDiscovery();
    disconnect();
    if (mDbusConnection != nullptr) {
        std::lock_guard<std::mutex> guard(records_lock);
        AdapterRecord *record = find_record_locked(this);
        if (record != nullptr && record->filter != 0) {
            g_dbus_connection_remove_filter(mDbusConnection, record->filter);
            record->filter = 0;
            release_exit_on_close_locked(mDbusConnection);
            /* The last adapter on the connection has let go of it: no
             * filter is left to see the answers. */
            if (exit_on_close.count(mDbusConnection) == 0)
                forget_pending_calls(mDbusConnection);
        }
    }
    g_clear_object(&mDbusConnection);
    g_clear_object(&mObjectManager);
    freeError();
    freeProxy();
    /* Last: stopping a discovery above still needed the adapter proxy. */
    g_clear_object(&mAdapterProxy);
}

/* ==== Discovery ============================================================ */
namespace {

/* Sets the guard of a new discovery; false while an earlier one still
 * holds it.  Callers hold discovery_lock. */
bool take_guard_locked(VantleAdapter *adapter)
{
    if (adapter->mDiscovering)
        return false;
    adapter->mDiscovering = true;
    return true;
}

/* Hands the discovery the host's callback.  A stop that came while
 * StartDiscovery was on its way cleared the guard: the discovery then ends
 * as soon as its loop exists, and reports nothing.  Callers hold
 * discovery_lock. */
void store_callback_locked(VantleAdapter *adapter, vantle_device_discovered_callback callback, void *userData)
{
    if (!adapter->mDiscovering)
        return;
    adapter->mDeviceDiscoveredCallback = callback;
    adapter->mUserData = userData;
}

/* Makes the discovery's loop and its time-out, and returns a reference of
 * the caller's own, which keeps the loop alive after a stop from another
 * thread has released mMainLoop.  The loop is created running, so that a
 * stop arriving before the first iteration still ends it (see
 * run_until_quit).  Callers hold discovery_lock. */
GMainLoop *make_loop_locked(VantleAdapter *adapter)
{
    adapter->mMainLoop = g_main_loop_new(nullptr, TRUE);
    if (adapter->mScanTimeout != 0)
        adapter->mTimeoutSourceId =
            add_loop_timeout(adapter->mMainLoop, static_cast<guint>(adapter->mScanTimeout), stop_scan_func);
    return g_main_loop_ref(adapter->mMainLoop);
}

/* Ends the discovery's loop, if one exists: removes a pending time-out,
 * quits the loop and logs how it ended, releases it.  Callers hold
 * discovery_lock. */
void end_loop_locked(VantleAdapter *adapter)
{
    if (adapter->mMainLoop == nullptr)
        return;
    const bool running = g_main_loop_is_running(adapter->mMainLoop);
    if (adapter->mTimeoutSourceId != 0) {
        /* A loop that no longer runs was ended by the time-out, whose
         * source is gone or going: only a pending one may be removed. */
        if (running)
            g_source_remove(adapter->mTimeoutSourceId);
        adapter->mTimeoutSourceId = 0;
    }
    if (running) {
        quit_loop(adapter->mMainLoop);
        VLOG_INFO_AS("stopScanWithLoop", "---- ---- 【蓝牙搜索 MainLoop 已停止】");
    } else {
        VLOG_INFO_AS("stopScanWithLoop", "---- ---- 【蓝牙搜索 MainLoop 已停止】-【超时时间到】");
    }
    g_main_loop_unref(adapter->mMainLoop);
    adapter->mMainLoop = nullptr;
}

/* The thread whose stop of an adapter's loop has its StopDiscovery on the
 * way, by adapter; stop_done tells that such a stop has ended the loop.
 * Both go with discovery_lock. */
std::map<const VantleAdapter *, std::thread::id> stoppers;
std::condition_variable stop_done;

/* The answer of an asynchronous StopDiscovery. */
void on_stop_answered(GObject *connection, GAsyncResult *result, gpointer answered)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    *static_cast<bool *>(answered) = true;
}

/* Asks BlueZ to stop discovering; the outcome is neither tested nor logged.
 * The error goes to a slot of its own, not to mError: a stop may come from
 * another thread while the discovering thread's device-found callback lists
 * the known devices, whose errors live in mError, and two threads must never
 * share that slot.
 *
 * With `iterate` (the discovering thread, once its loop has ended) the
 * default context keeps being dispatched until the answer comes, when this
 * thread may own it and is not inside one of its dispatches: BlueZ's answer
 * comes after every notice it sent before, and under a storm of notices
 * those would otherwise pile up on the context for the whole round trip.
 * Otherwise the call blocks: the discovery's loop still runs on its own
 * thread, or the caller is a host callback that this context dispatches
 * and must not be entered again. */
void send_stop_discovery(OrgBluezAdapter1 *adapter, bool iterate)
{
    GMainContext *context = g_main_context_default();
    if (!iterate || g_main_depth() > 0 || !g_main_context_acquire(context)) {
        g_autoptr(GError) error = nullptr;
        call_adapter(adapter, "StopDiscovery", &error);
        return;
    }
    GDBusProxy *proxy = G_DBUS_PROXY(adapter);
    bool answered = false;
    /* The answer is dispatched where the call is made: here. */
    g_main_context_push_thread_default(context);
    g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                           g_dbus_proxy_get_object_path(proxy), g_dbus_proxy_get_interface_name(proxy),
                           "StopDiscovery", nullptr, G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_stop_answered, &answered);
    g_main_context_pop_thread_default(context);
    while (!answered)
        g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
}

/* Ends the discovery's loop, if one exists, after its StopDiscovery has
 * been answered: the loop runs on meanwhile, dispatching what BlueZ sends
 * until it has stopped, and discovery_lock is not held across the round
 * trip.  The stop that finds the loop first sends the call; one that comes
 * while it is on its way waits until that stop has ended the loop.  With
 * `endDiscovery` the guard and the host's callback are cleared too, in the
 * same hold of the lock, so that no handler sees a discovery half ended.
 * See send_stop_discovery for `iterate`. */
void stop_loop(VantleAdapter *adapter, bool endDiscovery, bool iterate)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(discovery_lock);
    for (auto stopper = stoppers.find(adapter); stopper != stoppers.end(); stopper = stoppers.find(adapter)) {
        /* A stop from a source that the waiting stop itself dispatches:
         * that stop ends the loop once its answer is in. */
        if (stopper->second == self)
            break;
        stop_done.wait(lock);
    }
    if (adapter->mMainLoop != nullptr && stoppers.count(adapter) == 0) {
        if (adapter->mAdapterProxy != nullptr) {
            OrgBluezAdapter1 *proxy = ORG_BLUEZ_ADAPTER1(g_object_ref(adapter->mAdapterProxy));
            stoppers[adapter] = self;
            lock.unlock();
            send_stop_discovery(proxy, iterate);
            g_object_unref(proxy);
            lock.lock();
            stoppers.erase(adapter);
        }
        end_loop_locked(adapter);
    }
    if (endDiscovery) {
        adapter->mDiscovering = false;
        adapter->mDeviceDiscoveredCallback = nullptr;
    }
    lock.unlock();
    stop_done.notify_all();
}

} // namespace

/*
 * Overlapping start requests: while a start request of this adapter is in
 * progress (from acceptance until its discovery has ended), a further start
 * request is refused with the duplicate-task error and leaves the running
 * discovery alone.  One after the other, every start first ends what is
 * left of an earlier discovery.
 */
bool VantleAdapter::startDiscovery(vantle_device_discovered_callback callback, void *userData, int timeout)
{
    DiscoveryClaim claim(this);
    if (!claim.claimed()) {
        /* Refused with the lines of _startInquery finding the guard set. */
        VLOG_INFO_AS("_startInquery", "------- _startInquery --------");
        VLOG_ERROR_AS("_startInquery", " ############# 重复的搜索任务 ##############");
        VLOG_ERROR("启动失败！");
        return false;
    }

    stopDiscovery();
    if (!_startInquery(timeout)) {
        VLOG_ERROR("启动失败！");
        return false;
    }
    {
        DiscoveryGuard guard(discovery_lock);
        store_callback_locked(this, callback, userData);
    }
    VLOG_INFO("---- mDeviceDiscoveredCallback: %p", reinterpret_cast<void *>(callback));
    scanWithLoop();
    return true;
}

bool VantleAdapter::_startInquery(int timeout)
{
    VLOG_INFO("------- _startInquery --------");
    if (mAdapterProxy == nullptr) {
        VLOG_ERROR("为检测到 mAdapterProxy 属性");
        return false;
    }
    bool taken;
    {
        DiscoveryGuard guard(discovery_lock);
        taken = take_guard_locked(this);
    }
    if (!taken) {
        VLOG_ERROR(" ############# 重复的搜索任务 ##############");
        return false;
    }

    GDBusObjectManager *manager = getObjectManager();
    if (manager == nullptr) {
        VLOG_ERROR("getDeviceManager failed!");
        return false;
    }
    mScanTimeout = timeout;
    mObjectAddedHandlerId = static_cast<int32_t>(
        g_signal_connect(manager, "object-added", G_CALLBACK(on_dbus_object_added), this));
    mPropertiesChangedHandlerId =
        static_cast<int32_t>(g_signal_connect(manager, "interface-proxy-properties-changed",
                                              G_CALLBACK(on_interface_proxy_properties_changed), this));

    freeError();
    call_adapter(mAdapterProxy, "StartDiscovery", &mError);
    if (mError == nullptr)
        return true;

    VLOG_ERROR("Failed to start discovery: %s", mError->message);
    freeError();
    g_signal_handler_disconnect(manager, static_cast<gulong>(mObjectAddedHandlerId));
    g_signal_handler_disconnect(manager, static_cast<gulong>(mPropertiesChangedHandlerId));
    return false;
}

void VantleAdapter::scanWithLoop()
{
    GMainLoop *loop;
    bool stopped;
    {
        DiscoveryGuard guard(discovery_lock);
        loop = make_loop_locked(this);
        stopped = !mDiscovering;
    }
    VLOG_INFO("---- ---- GMainLoop 同步等待 【开始】");
    if (stopped)
        stopScanWithLoop(); /* stopped while StartDiscovery was sent */

    run_until_quit(loop);
    g_main_loop_unref(loop);

    {
        /* Under the lock: a stop from another thread quits the loop and
         * then logs, and its line comes first. */
        DiscoveryGuard guard(discovery_lock);
        VLOG_INFO("---- ---- GMainLoop 同步等待 【结束】");
        /* Either the time-out fired and its source is gone, or a stop has
         * removed it already. */
        mTimeoutSourceId = 0;
    }
    g_signal_handler_disconnect(mObjectManager, static_cast<gulong>(mObjectAddedHandlerId));
    g_signal_handler_disconnect(mObjectManager, static_cast<gulong>(mPropertiesChangedHandlerId));
    /* stopDiscovery, kept moving the default context while it waits. */
    stop_loop(this, true, true);
    /* What BlueZ sent before its answer to StopDiscovery is all here now;
     * left queued, it would wait for the host to iterate the default
     * context, which it may never do. */
    dispatch_queued();
}

void VantleAdapter::stopScanWithLoop()
{
    stop_loop(this, false, false);
}

void VantleAdapter::stopDiscovery()
{
    stop_loop(this, true, false);
}

/* ==== Device registry and bus notices ====================================== */
namespace {

void on_dbus_object_added(GDBusObjectManager *manager, GDBusObject *object, gpointer user_data)
{
    auto *adapter = static_cast<VantleAdapter *>(user_data);
    if (!discovery_live(adapter))
        return;
    const char *path = g_dbus_object_get_object_path(object);
    GDBusInterface *device = g_dbus_object_manager_get_interface(manager, path, bluez::kDeviceInterface);
    if (device == nullptr)
        return; /* adapters, services, characteristics, descriptors */

    VLOG_INFO("搜索到新的 DBUS 蓝牙设备： %s (has 'org.bluez.Device1')", path);
    if (may_count(G_DBUS_PROXY(device)) && cached_of_library_adapter(adapter, G_DBUS_PROXY(device)))
        adapter->onDevice1Signal(path);
    g_object_unref(device);
}

/* A notice that opens with "Connected" is a connection event and nothing
 * else; every other notice of a device is a sighting.  A "Connected" further
 * down the notice is reported as well, after the sighting: BlueZ announces a
 * lost link as ServicesResolved false followed by Connected false in one
 * notice, and the host must hear of it. */
void on_interface_proxy_properties_changed(GDBusObjectManagerClient *, GDBusObjectProxy *,
                                           GDBusProxy *interface_proxy, GVariant *changed_properties,
                                           const gchar *const *, gpointer user_data)
{
    if (g_strcmp0(g_dbus_proxy_get_interface_name(interface_proxy), bluez::kDeviceInterface) != 0)
        return;
    auto *adapter = static_cast<VantleAdapter *>(user_data);
    if (!discovery_live(adapter))
        return;
    /* Neither a sighting nor a connection event can be reported for a
     * device without both texts, nor for one of another adapter. */
    if (!may_count(interface_proxy) || !cached_of_library_adapter(adapter, interface_proxy))
        return;

    const char *path = g_dbus_proxy_get_object_path(interface_proxy);
    bool connectedSeen = false;
    bool connectedLater = false;
    gboolean connected = FALSE;
    if (changed_properties != nullptr && g_variant_n_children(changed_properties) > 0) {
        gchar *name = nullptr;
        GVariant *value = nullptr;
        g_variant_get_child(changed_properties, 0, "{sv}", &name, &value);
        /* A "Connected" that is not a boolean is not a connection state. */
        if (strcmp(name, "Connected") == 0 && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
            adapter->raiseConnectionChanged(path, g_variant_get_boolean(value));
            connectedSeen = true;
        } else {
            connectedLater = g_variant_lookup(changed_properties, "Connected", "b", &connected);
        }
        g_free(name);
        g_variant_unref(value);
    }
    if (!connectedSeen)
        adapter->onDevice1Signal(path);
    if (connectedLater)
        adapter->raiseConnectionChanged(path, connected);
}

} // namespace

GattDevice *VantleAdapter::getGattDevice(std::string &address)
{
    auto entry = mGattDevices.find(address);
    return entry != mGattDevices.end() ? entry->second : nullptr;
}

void VantleAdapter::addGattDevice(GattDevice *device)
{
    if (device == nullptr)
        return;
    removeGattDevice(device->mAddress);
    /* A copy of the identity only: registry entries never hold a proxy. */
    auto *copy = new GattDevice();
    copy->mAddress = device->mAddress;
    copy->mName = device->mName;
    copy->mAlias = device->mAlias;
    copy->mObjectPath = device->mObjectPath;
    mGattDevices[copy->mAddress] = copy;
    index_add(this, copy->mObjectPath);
}

bool VantleAdapter::removeGattDevice(std::string &address)
{
    auto entry = mGattDevices.find(address);
    if (entry == mGattDevices.end())
        return false;
    index_remove(this, entry->second->mObjectPath);
    delete entry->second;
    mGattDevices.erase(entry);
    return true;
}

void VantleAdapter::clearDeviceList()
{
    for (auto &entry : mGattDevices)
        delete entry.second;
    mGattDevices.clear();
    index_clear(this);
}

void VantleAdapter::onDevice1Signal(const char *objectPath)
{
    /* Known devices are neither reported again nor refreshed, so a notice
     * for one needs no read from BlueZ.  Reading it anyway costs a blocking
     * proxy per notice: in a crowded place the property changes of devices
     * in range then outrun the discovery, its queue of notices grows
     * without bound and new devices are reported ever later. */
    if (objectPath != nullptr && registered_at(this, objectPath))
        return;

    GattDevice device;
    if (!read_device(this, objectPath, device))
        return;
    if (getGattDevice(device.mAddress) != nullptr)
        return;
    addGattDevice(&device);
    onDeviceDiscovered(device.mName, device.mAddress, false);
}

void VantleAdapter::raiseConnectionChanged(const char *objectPath, bool connected)
{
    GattDevice device;
    if (!read_device(this, objectPath, device))
        return;
    onDeviceConnectionChanged(device.mName, device.mAddress, connected);
}

bool VantleAdapter::onDeviceDiscovered(const std::string &name, const std::string &address, bool)
{
    vantle_device_discovered_callback callback;
    void *userData;
    {
        DiscoveryGuard guard(discovery_lock);
        callback = mDeviceDiscoveredCallback;
        userData = mUserData;
    }
    __vantle_device record{name, address};
    /* Called without the lock: the callback may stop the discovery. */
    if (callback != nullptr)
        callback(&record, userData);
    return true;
}

void VantleAdapter::onDeviceConnectionChanged(const std::string &name, const std::string &address,
                                              bool connected)
{
    void *userData;
    {
        DiscoveryGuard guard(discovery_lock);
        userData = mUserData;
    }
    __vantle_device record{name, address};
    if (mConnectionChangedCallback != nullptr)
        mConnectionChangedCallback(&record, userData, connected);
}

/* ---- helpers of the known-device listing and the property queries ------- */
namespace {

/* Registers the device at `path` and appends its record, when BlueZ gives
 * it an address and a name and it belongs to the library's adapter.  It is
 * listed under its "Address", whatever its path spells. */
void list_device(VantleAdapter *adapter, const char *path, std::vector<__vantle_device> &devices)
{
    GattDevice device;
    if (!read_device(adapter, path, device))
        return;
    adapter->addGattDevice(&device);
    devices.push_back(__vantle_device{device.mName, device.mAddress});
}

/* The text inside a "(v)" reply of "Get", when it holds one. */
bool reply_text(GVariant *reply, std::string &value)
{
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)")))
        return false;
    g_autoptr(GVariant) inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (!g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH) &&
        !g_variant_is_of_type(inner, G_VARIANT_TYPE_SIGNATURE))
        return false;
    value = g_variant_get_string(inner, nullptr);
    return true;
}

bool property_arguments_valid(const char *name, const char *path, const char *interface)
{
    return name != nullptr && interface != nullptr && path != nullptr && g_variant_is_object_path(path);
}

/* Logs the listing's failure when there is no bus connection. */
bool listing_connected(const VantleAdapter *adapter, const char *function)
{
    if (adapter->mDbusConnection != nullptr)
        return true;
    VLOG_ERROR_AS(function, "DBUS: org.bluez 初始化失败!\n");
    return false;
}

/* The thread-default main context of a listing.  Each temporary device
 * proxy subscribes to its signals in the thread-default context of the
 * thread that made it, and its release queues the end of those
 * subscriptions there as idle sources: on the default context they would
 * stay until the host iterates it (three per listed device).  The listing
 * makes its proxies on a context of its own instead and drains it before
 * it returns, so the default context is left as it was found. */
class ListingContext {
public:
    ListingContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~ListingContext()
    {
        /* The proxies are gone: only their notices are left, and none can
         * come after them. */
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    ListingContext(const ListingContext &) = delete;
    ListingContext &operator=(const ListingContext &) = delete;

private:
    GMainContext *context_;
};

/* Walks a "GetManagedObjects" reply, then releases it. */
bool parse_listing(VantleAdapter *adapter, GVariant *reply, std::vector<__vantle_device> &devices)
{
    bool parsed;
    {
        ListingContext context;
        parsed = adapter->parseDevices(reply, devices);
    }
    g_variant_unref(reply);
    return parsed;
}

/* BlueZ's object list by a plain call on the bus connection; null after
 * a failure, which stays in mError. */
GVariant *objects_by_connection(VantleAdapter *adapter, const char *function)
{
    adapter->freeError();
    GVariant *reply = g_dbus_connection_call_sync(
        adapter->mDbusConnection, bluez::kBusName, bluez::kObjectManagerPath, bluez::kObjectManagerInterface,
        "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &adapter->mError);
    if (reply != nullptr)
        return reply;
    const GError *error = adapter->mError;
    VLOG_ERROR_AS(function, "GDBusConnection 打开失败(code=%d)！", error ? error->code : -1);
    VLOG_ERROR_AS(function, "%s", error ? error->message : "");
    return nullptr;
}

/* BlueZ's object list through an object-manager proxy, kept in
 * mObjectManagerProxy; null after a failure, which stays in mError. */
GVariant *objects_by_proxy(VantleAdapter *adapter, const char *function)
{
    adapter->freeProxy();
    adapter->freeError();
    adapter->mError = closed_bus_error(adapter->mDbusConnection);
    if (adapter->mError == nullptr)
        adapter->mObjectManagerProxy = g_dbus_proxy_new_sync(
            adapter->mDbusConnection, G_DBUS_PROXY_FLAGS_NONE, nullptr, bluez::kBusName,
            bluez::kObjectManagerPath, bluez::kObjectManagerInterface, nullptr, &adapter->mError);
    if (adapter->mObjectManagerProxy == nullptr) {
        const GError *error = adapter->mError;
        VLOG_ERROR_AS(function, "GDBusProxy 打开失败(code = %d)！", error ? error->code : -1);
        VLOG_ERROR_AS(function, "%s", error ? error->message : "");
        return nullptr;
    }
    return g_dbus_proxy_call_sync(adapter->mObjectManagerProxy, "GetManagedObjects", nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &adapter->mError);
}

/* One listing, for the listing function `function`: the claim (see
 * WorkClaim), the bus connection, BlueZ's object list by `fetch`, the
 * walk. */
bool run_listing(VantleAdapter *adapter, GVariant *(*fetch)(VantleAdapter *, const char *),
                 const char *function, std::vector<__vantle_device> &devices)
{
    WorkClaim claim(adapter, Work::Listing, function);
    if (!claim.claimed() || !listing_connected(adapter, function))
        return false;
    GVariant *reply = fetch(adapter, function);
    return reply != nullptr && parse_listing(adapter, reply, devices);
}

/* Stores the text of a "Get" reply, if any, then releases the reply. */
bool take_reply_text(GVariant *reply, std::string &value)
{
    if (reply == nullptr)
        return false;
    bool stored = reply_text(reply, value);
    g_variant_unref(reply);
    return stored;
}

/* Calls `entry` with the key (borrowed text) and the value of each entry
 * of `dictionary`, whose keys are texts or object paths. */
template <typename Entry> void for_each_entry(GVariant *dictionary, Entry entry)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, dictionary);
    while (GVariant *item = g_variant_iter_next_value(&iter)) {
        g_autoptr(GVariant) key = g_variant_get_child_value(item, 0);
        g_autoptr(GVariant) value = g_variant_get_child_value(item, 1);
        entry(g_variant_get_string(key, nullptr), value);
        g_variant_unref(item);
    }
}

/* What follows a property's name in the "GetAll" dump. */
void print_property_value(GVariant *value)
{
    switch (g_variant_get_type_string(value)[0]) {
    case 'a': {
        g_print("\n");
        if (!g_variant_type_equal(g_variant_get_type(value), G_VARIANT_TYPE_STRING_ARRAY))
            break;
        GVariantIter iter;
        const gchar *text;
        g_variant_iter_init(&iter, value);
        while (g_variant_iter_next(&iter, "&s", &text))
            g_print("\t\t%s\n", text);
        break;
    }
    case 'b':
        g_print("%d\n", g_variant_get_boolean(value) ? 1 : 0);
        break;
    case 's':
        g_print("%s\n", g_variant_get_string(value, nullptr));
        break;
    case 'u':
        g_print("%u\n", g_variant_get_uint32(value));
        break;
    default:
        g_print("Other\n");
        break;
    }
}

} // namespace

/* ==== Known devices and property queries =================================== */
bool VantleAdapter::loadDBusDevices(std::vector<__vantle_device> &devices)
{
    VLOG_INFO("Load DBus Device by 【 GDBusConnection 】。");
    return run_listing(this, objects_by_connection, __func__, devices);
}

bool VantleAdapter::loadDBusDevicesByProxy(std::vector<__vantle_device> &devices)
{
    VLOG_INFO("Load DBus Device by 【 GDBusProxy 】。");
    return run_listing(this, objects_by_proxy, __func__, devices);
}

bool VantleAdapter::parseDevices(GVariant *reply, std::vector<__vantle_device> &devices)
{
    /* A reply of another shape cannot be walked either. */
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
        VLOG_ERROR("参数错误！");
        return false;
    }

    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    for_each_entry(objects, [&](const gchar *path, GVariant *interfaces) {
        for_each_entry(interfaces, [&](const gchar *name, GVariant *) {
            g_autofree gchar *lower = g_ascii_strdown(name, -1);
            if (g_strstr_len(lower, -1, "device") != nullptr)
                list_device(this, path, devices);
        });
    });
    return true;
}

bool VantleAdapter::getProperty(const char *name, const char *objectPath, const char *interfaceName,
                                std::string &value)
{
    if (mDbusConnection == nullptr)
        return false;
    freeError();
    /* Refused after the old error is freed, as a call GLib refuses would
     * leave it. */
    if (!property_arguments_valid(name, objectPath, interfaceName))
        return false;
    GVariant *reply = g_dbus_connection_call_sync(
        mDbusConnection, bluez::kBusName, objectPath, bluez::kPropertiesInterface, "Get",
        g_variant_new("(ss)", interfaceName, name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &mError);
    return take_reply_text(reply, value);
}

bool VantleAdapter::getDeviceProperty(const char *name, const char *objectPath, std::string &value)
{
    return getProperty(name, objectPath, bluez::kDeviceInterface, value);
}

bool VantleAdapter::getPropertyByProxy(const char *name, const char *objectPath, const char *interfaceName,
                                       std::string &value)
{
    if (mDbusConnection == nullptr)
        return false;
    freeProxy();
    freeError();
    if (!property_arguments_valid(name, objectPath, interfaceName))
        return false;
    mError = closed_bus_error(mDbusConnection);
    if (mError == nullptr)
        mObjectManagerProxy =
            g_dbus_proxy_new_sync(mDbusConnection, G_DBUS_PROXY_FLAGS_NONE, nullptr, bluez::kBusName,
                                  objectPath, bluez::kPropertiesInterface, nullptr, &mError);
    if (mObjectManagerProxy == nullptr)
        return false;
    GVariant *reply =
        g_dbus_proxy_call_sync(mObjectManagerProxy, "Get", g_variant_new("(ss)", interfaceName, name),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &mError);
    return take_reply_text(reply, value);
}

bool VantleAdapter::getDevicePropertyByProxy(const char *name, const char *objectPath, std::string &value)
{
    return getPropertyByProxy(name, objectPath, bluez::kDeviceInterface, value);
}

bool VantleAdapter::getAdapterPropertyByProxy(const char *name, const char *objectPath, std::string &value)
{
    return getPropertyByProxy(name, objectPath, bluez::kAdapterInterface, value);
}

void VantleAdapter::loadProperties(const char *objectPath, const char *interfaceName)
{
    if (mDbusConnection == nullptr)
        return;
    freeError();
    if (objectPath == nullptr || interfaceName == nullptr || !g_variant_is_object_path(objectPath))
        return;
    GVariant *reply =
        g_dbus_connection_call_sync(mDbusConnection, bluez::kBusName, objectPath, bluez::kPropertiesInterface,
                                    "GetAll", g_variant_new("(s)", interfaceName), G_VARIANT_TYPE("(a{sv})"),
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &mError);
    if (reply == nullptr)
        return;
    parseAllProperties(reply);
    g_variant_unref(reply);
}

void VantleAdapter::loadDefaultAdapterPropertys()
{
    loadProperties(bluez::kAdapterPath, bluez::kAdapterInterface);
}

bool VantleAdapter::parseAllProperties(GVariant *reply)
{
    /* Only a "GetAll" reply can be walked. */
    if (mDbusConnection == nullptr || reply == nullptr ||
        !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})")))
        return false;

    g_print("\n\nUsing \"GetAll\":\n");
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    for_each_entry(properties, [](const gchar *name, GVariant *boxed) {
        g_autoptr(GVariant) value = g_variant_get_variant(boxed);
        g_print("\t%s : ", name);
        print_property_value(value);
    });
    return true;
}

/* ==== Connection =========================================================== */
bool VantleAdapter::connect(const char *address)
{
    if (address == nullptr)
        return false;
    WorkClaim claim(this, Work::Connect, __func__);
    if (!claim.claimed())
        return false;
    std::string key(address);
    GattDevice *device = getGattDevice(key);
    if (device == nullptr)
        return false;

    /* One connection at a time: a held one is torn down before the next is
     * made, so it never runs on without an owner. */
    drop_connection(this);
    GattConnection *connection = device->connect(mObjectManager);
    if (connection == nullptr)
        return false;
    mGattConnection = connection;
    return true;
}

void VantleAdapter::disconnect()
{
    WorkClaim claim(this, Work::Disconnect, __func__);
    if (claim.claimed())
        drop_connection(this);
}
