// SPDX-License-Identifier: MIT
#ifndef VANTLE_GATT_OBJECTS_H
#define VANTLE_GATT_OBJECTS_H

/*
 * Which objects of an object manager carry a GATT service or characteristic,
 * kept up to date by the manager's own signals, so that a service walk over
 * the manager's object list looks at the few GATT objects instead of asking
 * every object (thousands of known devices) for an interface.
 */

#include <gio/gio.h>

#include <vector>

namespace vantle_gatt {

enum GattKind : unsigned {
    kGattService = 1u << 0,
    kGattCharacteristic = 1u << 1,
};

/* An object of the walked list that may carry the interfaces in `kinds`.
 * The manager confirms them: the index may name an interface that has just
 * gone, never miss one that the manager announced. */
struct ListedGattObject {
    GDBusObject *object;
    unsigned kinds;
};

/* True when the object itself holds an interface `name` (asked of the
 * object, not of a manager). */
bool object_carries(GDBusObject *object, const char *name);

/* Starts keeping the index of `manager` (once; later calls do nothing).
 * One pass over the objects the manager holds now; afterwards the manager's
 * object-added, object-removed, interface-added and interface-removed keep
 * it.  The index lives as long as the manager.  Any thread. */
void watch_gatt_objects(GDBusObjectManager *manager);

/* The objects of `objects` (a list of `manager`'s own objects, as
 * g_dbus_object_manager_get_objects() gives) that may carry a GATT service
 * or characteristic, in list order.  False, with `found` untouched, when
 * `manager` is not watched. */
bool listed_gatt_objects(GDBusObjectManager *manager, GList *objects, std::vector<ListedGattObject> &found);

} // namespace vantle_gatt

#endif
