// SPDX-License-Identifier: MIT
/* The index of an object manager's GATT objects, which the service walk
 * looks objects up in.  GLib lists a new object before its object-added
 * handlers have run, so a walk made meanwhile (on another thread than the
 * one that dispatches the manager's context) must still find it. */
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "tests/connection/connection_support.h"
#include "tests/support/harness.h"
#include "vantle/bluez_names.h"
#include "vantle/gatt_objects.h"

namespace {

using namespace vantle_test;
using namespace connection_test;

const char *const SENSOR = "AA:BB:CC:00:00:03"; /* three services */

struct Seen {
    std::vector<std::string> services; /* announced */
    std::vector<std::string> missed;   /* announced, not named by the index */
};

/* Connected before the index's own handler, so it runs in the window where
 * the manager lists the object and the index has not heard of it. */
void on_object_added(GDBusObjectManager *manager, GDBusObject *object, gpointer data)
{
    auto *seen = static_cast<Seen *>(data);
    g_autoptr(GDBusInterface) service = g_dbus_object_get_interface(object, bluez::kGattServiceInterface);
    if (service == nullptr)
        return;
    const std::string path = g_dbus_object_get_object_path(object);
    seen->services.push_back(path);

    GList *objects = g_dbus_object_manager_get_objects(manager);
    std::vector<vantle_gatt::ListedGattObject> found;
    bool named = false;
    if (vantle_gatt::listed_gatt_objects(manager, objects, found)) {
        for (const vantle_gatt::ListedGattObject &listed : found)
            named = named || (listed.object == object && (listed.kinds & vantle_gatt::kGattService) != 0);
    }
    g_list_free_full(objects, g_object_unref);
    if (!named)
        seen->missed.push_back(path);
}

class GattIndex : public SimTest {
protected:
    void SetUp() override { startSim("connect.ini"); }
};

TEST_F(GattIndex, NamesAnObjectTheManagerListsBeforeItsAdditionIsHandled)
{
    vantle_glib::Owned<GDBusObjectManager> manager = bluezManager();
    ASSERT_NE(manager, nullptr);
    Seen seen;
    g_signal_connect(manager.get(), "object-added", G_CALLBACK(on_object_added), &seen);
    vantle_gatt::watch_gatt_objects(manager.get());

    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bluez::kBusName, pathOf(SENSOR).c_str(), bluez::kDeviceInterface, "Connect", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << error->message;
    ASSERT_TRUE(iterateUntil([&] { return seen.services.size() >= 3; }))
        << seen.services.size() << " services announced";
    EXPECT_TRUE(seen.missed.empty()) << "not named by the index: " << seen.missed.front();
    g_signal_handlers_disconnect_by_data(manager.get(), &seen);
}

} // namespace
