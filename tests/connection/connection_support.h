// SPDX-License-Identifier: MIT
/* Shared pieces of the connection tests: object paths as BlueZ lays them
 * out and an object-manager client of the test's own. */
#ifndef VANTLE_TESTS_CONNECTION_SUPPORT_H
#define VANTLE_TESTS_CONNECTION_SUPPORT_H

#include <algorithm>
#include <memory>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "glib_handles.h"
#include "tests/support/harness.h"
#include "vantle/bluez_names.h"

namespace connection_test {

/* The object path BlueZ gives the device with this address. */
inline std::string pathOf(const char *address)
{
    std::string path = std::string("/org/bluez/hci0/dev_") + address;
    std::replace(path.begin(), path.end(), ':', '_');
    return path;
}

/* BlueZ's object manager, made on the calling thread. */
inline vantle_glib::Owned<GDBusObjectManager> bluezManager()
{
    g_autoptr(GError) error = nullptr;
    GDBusObjectManager *manager = g_dbus_object_manager_client_new_for_bus_sync(
        G_BUS_TYPE_SYSTEM, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, bluez::kBusName, "/", nullptr, nullptr,
        nullptr, nullptr, &error);
    EXPECT_NE(manager, nullptr) << (error ? error->message : "");
    return vantle_glib::Owned<GDBusObjectManager>(manager);
}

/* Fixture: the connection tests' scenario served by the simulator, and
 * BlueZ's object manager made on the test's thread. */
class ManagedSimTest : public vantle_test::SimTest {
protected:
    void SetUp() override
    {
        startSim("connect.ini");
        manager_ = bluezManager();
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override
    {
        manager_.reset();
        SimTest::TearDown();
    }
    GDBusObjectManager *manager() { return manager_.get(); }

private:
    vantle_glib::Owned<GDBusObjectManager> manager_;
};

} // namespace connection_test

#endif
