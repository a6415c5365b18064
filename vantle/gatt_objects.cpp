// SPDX-License-Identifier: MIT
#include "vantle/gatt_objects.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "vantle/bluez_names.h"

namespace vantle_gatt {

bool object_carries(GDBusObject *object, const char *name)
{
    GDBusInterface *interface = g_dbus_object_get_interface(object, name);
    if (interface == nullptr)
        return false;
    g_object_unref(interface);
    return true;
}

namespace {

/* The key of the index in the manager's object data. */
const char INDEX_KEY[] = "vantle-gatt-objects";

/* Orders the look for an index against the attaching of one, so that a
 * manager gets one index, whichever threads ask. */
std::mutex attach_lock;

/*
 * One manager's GATT objects.  The manager's signals reach the handlers on
 * whichever thread runs the manager's main context, while walks read the
 * index from the connecting thread: everything here is guarded by `lock`, a
 * leaf lock (nothing is called under it but the containers' own code).
 *
 * Until the first pass over the manager's objects is merged in, the index
 * answers nothing (`populating`): the handlers already record what changes
 * meanwhile, and an object removed meanwhile is not taken from the pass's
 * list.  Every object the manager announced is recorded, those without a
 * GATT interface as 0, so that an object not recorded is one whose
 * object-added has not run yet.  Objects are compared by address only,
 * never read through the index: a listed object is held by its list, so
 * its address names it.
 */
struct GattIndex {
    std::mutex lock;
    std::unordered_map<const GDBusObject *, unsigned> kinds;   /* guarded by lock */
    bool populating = true;                                    /* guarded by lock */
    std::unordered_set<const GDBusObject *> removed_meanwhile; /* guarded by lock */
};

void free_index(gpointer index)
{
    delete static_cast<GattIndex *>(index);
}

unsigned kinds_of(GDBusObject *object)
{
    unsigned kinds = 0;
    if (object_carries(object, bluez::kGattServiceInterface))
        kinds |= kGattService;
    if (object_carries(object, bluez::kGattCharacteristicInterface))
        kinds |= kGattCharacteristic;
    return kinds;
}

/* Called with the index's lock held. */
void record_locked(GattIndex *index, const GDBusObject *object, unsigned kinds)
{
    index->kinds[object] = kinds;
}

void on_object_added(GDBusObjectManager *, GDBusObject *object, gpointer data)
{
    auto *index = static_cast<GattIndex *>(data);
    const unsigned kinds = kinds_of(object);
    std::lock_guard<std::mutex> guard(index->lock);
    index->removed_meanwhile.erase(object);
    record_locked(index, object, kinds);
}

void on_object_removed(GDBusObjectManager *, GDBusObject *object, gpointer data)
{
    auto *index = static_cast<GattIndex *>(data);
    std::lock_guard<std::mutex> guard(index->lock);
    index->kinds.erase(object);
    if (index->populating)
        index->removed_meanwhile.insert(object);
}

/* An interface added to or removed from an object the manager already
 * held: the object's kinds are read again. */
void on_interface_changed(GDBusObjectManager *, GDBusObject *object, GDBusInterface *, gpointer data)
{
    auto *index = static_cast<GattIndex *>(data);
    const unsigned kinds = kinds_of(object);
    std::lock_guard<std::mutex> guard(index->lock);
    record_locked(index, object, kinds);
}

GattIndex *index_of(GDBusObjectManager *manager)
{
    return static_cast<GattIndex *>(g_object_get_data(G_OBJECT(manager), INDEX_KEY));
}

} // namespace

void watch_gatt_objects(GDBusObjectManager *manager)
{
    if (manager == nullptr)
        return;
    GattIndex *index;
    {
        std::lock_guard<std::mutex> guard(attach_lock);
        if (index_of(manager) != nullptr)
            return;
        index = new GattIndex;
        /* The manager owns the index: its handlers go at its dispose, the
         * index at its finalization, after them. */
        g_object_set_data_full(G_OBJECT(manager), INDEX_KEY, index, free_index);
        g_signal_connect(manager, "object-added", G_CALLBACK(on_object_added), index);
        g_signal_connect(manager, "object-removed", G_CALLBACK(on_object_removed), index);
        g_signal_connect(manager, "interface-added", G_CALLBACK(on_interface_changed), index);
        g_signal_connect(manager, "interface-removed", G_CALLBACK(on_interface_changed), index);
    }

    /* The first pass, made without the lock: the handlers may run
     * meanwhile, and what they record is newer than the pass. */
    GList *objects = g_dbus_object_manager_get_objects(manager);
    std::vector<ListedGattObject> found;
    for (GList *item = objects; item != nullptr; item = item->next) {
        GDBusObject *object = static_cast<GDBusObject *>(item->data);
        found.push_back({object, kinds_of(object)});
    }
    {
        std::lock_guard<std::mutex> guard(index->lock);
        for (const ListedGattObject &listed : found)
            if (index->removed_meanwhile.count(listed.object) == 0)
                index->kinds.emplace(listed.object, listed.kinds);
        index->removed_meanwhile.clear();
        index->populating = false;
    }
    g_list_free_full(objects, g_object_unref);
}

bool listed_gatt_objects(GDBusObjectManager *manager, GList *objects, std::vector<ListedGattObject> &found)
{
    GattIndex *index = index_of(manager);
    if (index == nullptr)
        return false;
    /* GLib lists a new object before its object-added handler has run (on
     * the thread that dispatches the manager's context): an object the index
     * has not seen yet is asked itself, after the lock is let go. */
    const unsigned unseen = ~0u;
    std::vector<ListedGattObject> listed;
    {
        std::lock_guard<std::mutex> guard(index->lock);
        if (index->populating)
            return false;
        for (GList *item = objects; item != nullptr; item = item->next) {
            auto *object = static_cast<GDBusObject *>(item->data);
            auto at = index->kinds.find(object);
            if (at == index->kinds.end())
                listed.push_back({object, unseen});
            else if (at->second != 0)
                listed.push_back({object, at->second});
        }
    }
    for (ListedGattObject &entry : listed) {
        if (entry.kinds == unseen)
            entry.kinds = kinds_of(entry.object);
        if (entry.kinds != 0)
            found.push_back(entry);
    }
    return true;
}

} // namespace vantle_gatt
