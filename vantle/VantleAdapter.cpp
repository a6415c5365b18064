#include "vantle/VantleAdapter.h"

#include "vantle/log.h"

/* ==== Lifecycle ============================================================ */
/* STUB: replaced by the adapter implementation. */
VantleAdapter::VantleAdapter()
    : mDbusConnection(nullptr), mError(nullptr), mObjectManagerProxy(nullptr),
      mAdapterProxy(nullptr), mMainLoop(nullptr), mScanTimeout(0), mTimeoutSourceId(0),
      mObjectManager(nullptr), mGattConnection(nullptr), mObjectAddedHandlerId(0),
      mPropertiesChangedHandlerId(0), mDeviceDiscoveredCallback(nullptr),
      mConnectionChangedCallback(nullptr), mUserData(nullptr), mDiscovering(false)
{
}
VantleAdapter::~VantleAdapter() {}
bool VantleAdapter::initDefaultAdapter(vantle_connection_changed_callback, void *) { return false; }
bool VantleAdapter::initDbusConnection(const char *) { return false; }
bool VantleAdapter::openAdapter(const char *) { return false; }
GDBusObjectManager *VantleAdapter::getObjectManager() { return nullptr; }
void VantleAdapter::freeError() {}
void VantleAdapter::freeProxy() {}
void VantleAdapter::onDestroy() {}

/* ==== Discovery ============================================================ */
/* STUB: replaced by the adapter implementation. */
bool VantleAdapter::startDiscovery(vantle_device_discovered_callback, void *, int) { return false; }
bool VantleAdapter::_startInquery(int) { return false; }
void VantleAdapter::scanWithLoop() {}
void VantleAdapter::stopScanWithLoop() {}
void VantleAdapter::stopDiscovery() {}

/* ==== Device registry and bus notices ====================================== */
/* STUB: replaced by the adapter implementation. */
GattDevice *VantleAdapter::getGattDevice(std::string &) { return nullptr; }
void VantleAdapter::addGattDevice(GattDevice *) {}
bool VantleAdapter::removeGattDevice(std::string &) { return false; }
void VantleAdapter::clearDeviceList() {}
void VantleAdapter::onDevice1Signal(const char *) {}
void VantleAdapter::raiseConnectionChanged(const char *, bool) {}
bool VantleAdapter::onDeviceDiscovered(const std::string &, const std::string &, bool) { return true; }
void VantleAdapter::onDeviceConnectionChanged(const std::string &, const std::string &, bool) {}

/* ---- helpers of the known-device listing and the property queries ------- */
namespace {

const char *const KNOWN_DEVICES_BUS_NAME = "org.bluez";
const char *const KNOWN_DEVICES_MANAGER_INTERFACE = "org.freedesktop.DBus.ObjectManager";
const char *const PROPERTY_QUERY_INTERFACE = "org.freedesktop.DBus.Properties";

/* Registers the device at `path` and appends its record, when BlueZ gives
 * it an address and a name. */
void list_device(VantleAdapter *adapter, const char *path, std::vector<__vantle_device> &devices)
{
    GattDevice device;
    if (!device.initDeviceProxy(path))
        return;
    device.freeDeviceProxy();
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
    return name != nullptr && interface != nullptr && path != nullptr &&
           g_variant_is_object_path(path);
}

/* Logs the listing's failure when there is no bus connection. */
bool listing_connected(const VantleAdapter *adapter)
{
    if (adapter->mDbusConnection != nullptr)
        return true;
    VLOG_ERROR("DBUS: org.bluez 初始化失败!\n");
    return false;
}

/* Walks a "GetManagedObjects" reply, then releases it. */
bool parse_listing(VantleAdapter *adapter, GVariant *reply, std::vector<__vantle_device> &devices)
{
    bool parsed = adapter->parseDevices(reply, devices);
    g_variant_unref(reply);
    return parsed;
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
    if (!listing_connected(this))
        return false;

    freeError();
    GVariant *reply = g_dbus_connection_call_sync(
        mDbusConnection, KNOWN_DEVICES_BUS_NAME, "/", KNOWN_DEVICES_MANAGER_INTERFACE,
        "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &mError);
    if (reply == nullptr) {
        VLOG_ERROR("GDBusConnection 打开失败(code=%d)！", mError ? mError->code : -1);
        VLOG_ERROR("%s", mError ? mError->message : "");
        return false;
    }
    return parse_listing(this, reply, devices);
}

bool VantleAdapter::loadDBusDevicesByProxy(std::vector<__vantle_device> &devices)
{
    VLOG_INFO("Load DBus Device by 【 GDBusProxy 】。");
    if (!listing_connected(this))
        return false;

    freeProxy();
    freeError();
    mObjectManagerProxy = g_dbus_proxy_new_sync(mDbusConnection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                                KNOWN_DEVICES_BUS_NAME, "/",
                                                KNOWN_DEVICES_MANAGER_INTERFACE, nullptr, &mError);
    if (mObjectManagerProxy == nullptr) {
        VLOG_ERROR("GDBusProxy 打开失败(code = %d)！", mError ? mError->code : -1);
        VLOG_ERROR("%s", mError ? mError->message : "");
        return false;
    }

    GVariant *reply = g_dbus_proxy_call_sync(mObjectManagerProxy, "GetManagedObjects", nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &mError);
    if (reply == nullptr)
        return false;
    return parse_listing(this, reply, devices);
}

bool VantleAdapter::parseDevices(GVariant *reply, std::vector<__vantle_device> &devices)
{
    /* A reply of another shape cannot be walked either. */
    if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) {
        VLOG_ERROR("参数错误！");
        return false;
    }

    g_autoptr(GVariant) objects = g_variant_get_child_value(reply, 0);
    GVariantIter object_iter;
    const gchar *path;
    GVariant *interfaces;
    g_variant_iter_init(&object_iter, objects);
    while (g_variant_iter_next(&object_iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariantIter interface_iter;
        const gchar *name;
        GVariant *properties;
        g_variant_iter_init(&interface_iter, interfaces);
        while (g_variant_iter_next(&interface_iter, "{&s@a{sv}}", &name, &properties)) {
            g_variant_unref(properties);
            g_autofree gchar *lower = g_ascii_strdown(name, -1);
            if (g_strstr_len(lower, -1, "device") != nullptr)
                list_device(this, path, devices);
        }
        g_variant_unref(interfaces);
    }
    return true;
}

bool VantleAdapter::getProperty(const char *name, const char *objectPath,
                                const char *interfaceName, std::string &value)
{
    if (mDbusConnection == nullptr || !property_arguments_valid(name, objectPath, interfaceName))
        return false;
    freeError();
    GVariant *reply = g_dbus_connection_call_sync(
        mDbusConnection, KNOWN_DEVICES_BUS_NAME, objectPath, PROPERTY_QUERY_INTERFACE, "Get",
        g_variant_new("(ss)", interfaceName, name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &mError);
    return take_reply_text(reply, value);
}

bool VantleAdapter::getDeviceProperty(const char *name, const char *objectPath, std::string &value)
{
    return getProperty(name, objectPath, "org.bluez.Device1", value);
}

bool VantleAdapter::getPropertyByProxy(const char *name, const char *objectPath,
                                       const char *interfaceName, std::string &value)
{
    if (mDbusConnection == nullptr || !property_arguments_valid(name, objectPath, interfaceName))
        return false;
    freeProxy();
    freeError();
    mObjectManagerProxy = g_dbus_proxy_new_sync(mDbusConnection, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                                KNOWN_DEVICES_BUS_NAME, objectPath,
                                                PROPERTY_QUERY_INTERFACE, nullptr, &mError);
    if (mObjectManagerProxy == nullptr)
        return false;
    GVariant *reply = g_dbus_proxy_call_sync(mObjectManagerProxy, "Get",
                                             g_variant_new("(ss)", interfaceName, name),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &mError);
    return take_reply_text(reply, value);
}

bool VantleAdapter::getDevicePropertyByProxy(const char *name, const char *objectPath,
                                             std::string &value)
{
    return getPropertyByProxy(name, objectPath, "org.bluez.Device1", value);
}

bool VantleAdapter::getAdapterPropertyByProxy(const char *name, const char *objectPath,
                                              std::string &value)
{
    return getPropertyByProxy(name, objectPath, "org.bluez.Adapter1", value);
}

void VantleAdapter::loadProperties(const char *objectPath, const char *interfaceName)
{
    if (mDbusConnection == nullptr || objectPath == nullptr || interfaceName == nullptr ||
        !g_variant_is_object_path(objectPath))
        return;
    freeError();
    GVariant *reply = g_dbus_connection_call_sync(
        mDbusConnection, KNOWN_DEVICES_BUS_NAME, objectPath, PROPERTY_QUERY_INTERFACE, "GetAll",
        g_variant_new("(s)", interfaceName), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &mError);
    if (reply == nullptr)
        return;
    parseAllProperties(reply);
    g_variant_unref(reply);
}

void VantleAdapter::loadDefaultAdapterPropertys()
{
    loadProperties("/org/bluez/hci0", "org.bluez.Adapter1");
}

bool VantleAdapter::parseAllProperties(GVariant *reply)
{
    /* Only a "GetAll" reply can be walked. */
    if (mDbusConnection == nullptr || reply == nullptr ||
        !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{sv})")))
        return false;

    g_print("\n\nUsing \"GetAll\":\n");
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    const gchar *name;
    GVariant *value;
    g_variant_iter_init(&iter, properties);
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) {
        g_print("\t%s : ", name);
        print_property_value(value);
        g_variant_unref(value);
    }
    return true;
}

/* ==== Connection =========================================================== */
bool VantleAdapter::connect(const char *address)
{
    if (address == nullptr)
        return false;
    std::string key(address);
    GattDevice *device = getGattDevice(key);
    if (device == nullptr)
        return false;

    /* One connection at a time: a held one is torn down before the next is
     * made, so it never runs on without an owner. */
    disconnect();
    GattConnection *connection = device->connect(mObjectManager);
    if (connection == nullptr)
        return false;
    mGattConnection = connection;
    return true;
}

void VantleAdapter::disconnect()
{
    GattConnection *connection = mGattConnection;
    if (connection == nullptr)
        return;
    connection->disconnect();
    if (mGattConnection == connection) {
        mGattConnection = nullptr;
        delete connection;
    }
}
